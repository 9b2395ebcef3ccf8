/*
 * Turns broker-link settings and a whole configuration into lists of plain-text problems.
 * TlsFileProblems and LinkCompression serve two callers: a normal start, where ConnectBroker gives
 * up on the first failure, and CheckConfiguration, which collects the failures of every stage
 * before it logs any. Each problem found here carries the configuration key it came from, since
 * callers log the text as it stands.
 */
#include "cmd/kelo-bot/check.h"

#include <cstdlib>

#include "agent/uploader/reader_settings.h"
#include "agent/uploader/state_file.h"
#include "agent/uploader/uploader.h"
#include "journal/journal.h"
#include "platform/error.h"
#include "platform/log.h"
#include "pubsub/client.h"
#include "pubsub/identity.h"

namespace kelo::cmd {

std::vector<std::string> TlsFileProblems(const config::KeloLinkClient& settings) {
  std::vector<std::string> out;
  // True when exactly one of the two is empty. This goes first in the list, and a normal start
  // reports just the first entry, so a half-set pair is named ahead of a bad bundle.
  if (settings.CertFile.empty() != settings.KeyFile.empty()) {
    out.push_back(settings.CertFile.empty()
                      ? "kelo_link_client.key_file is set but kelo_link_client.cert_file is not: "
                        "a client certificate needs both"
                      : "kelo_link_client.cert_file is set but kelo_link_client.key_file is not: "
                        "a client certificate needs both");
  }
  const std::string bundle = settings.CaFile.empty() ? pubsub::DefaultBundlePath() : settings.CaFile;
  if (auto roots = pubsub::LoadRootCertificates(bundle); !roots.ok()) {
    std::string text = roots.error().text();
    // The variable only picks the wording here; the path was settled above. Unset and
    // set-but-empty both read as the system's bundle.
    const char* env = std::getenv("SSL_CERT_FILE");
    const std::string named = !settings.CaFile.empty() ? "kelo_link_client.ca_file"
                              : env != nullptr && env[0] != '\0'
                                  ? "kelo_link_client.ca_file is empty: the bundle $SSL_CERT_FILE names"
                                  : "kelo_link_client.ca_file is empty: the system's bundle";
    // The read errors name the file; the missing certificates do not.
    if (text.find(platform::EscapeUnprintable(bundle)) == std::string::npos) {
      text += " (no certificate in " + platform::EscapeUnprintable(bundle) + ", " + named + ")";
    } else {
      text += " (" + named + ")";
    }
    out.push_back(std::move(text));
  }
  // With one file set the mismatch is already reported above; with neither there is no client
  // certificate to load.
  if (!settings.CertFile.empty() && !settings.KeyFile.empty()) {
    if (auto identity = pubsub::LoadClientIdentity(settings.CertFile, settings.KeyFile); !identity.ok()) {
      out.push_back(identity.error().text() + " (kelo_link_client.cert_file, kelo_link_client.key_file)");
    }
  }
  return out;
}

platform::Result<rpc::Compression> LinkCompression(const config::KeloLinkClient& settings) {
  auto compression = rpc::ParseCompression(settings.Compression);
  if (!compression.ok()) return platform::Error("kelo_link_client.compression: " + compression.error().text());
  return compression;
}

int CheckConfiguration(const config::Configuration& c, const std::vector<std::string>& warnings) {
  std::vector<std::string> problems = config::ValueProblems(c);
  for (std::string& p : TlsFileProblems(c.KeloLinkClient)) problems.push_back(std::move(p));
  if (auto compression = LinkCompression(c.KeloLinkClient); !compression.ok()) {
    problems.push_back(compression.error().text());
  }
  const config::LogUploader& log = c.Uploader.Log;
  for (std::string& p : uploader::SettingsProblems(log)) problems.push_back(std::move(p));
  // An empty path skips the check and is no problem in itself.
  if (!log.Journal.StateFile.empty()) {
    if (platform::Error err = uploader::CheckStateFile(log.Journal.StateFile)) {
      problems.push_back(err.text() + " (uploader.log.journal.state_file)");
    }
  }
  // Opening places the read position too: the cursor and the start point
  // are checked as a start checks them.
  if (auto jr = journal::JournalReader::Open(uploader::NewJournalReaderConfig(log.Journal)); !jr.ok()) {
    problems.push_back(jr.error().text() + " (uploader.log.journal)");
  } else {
    (void)jr.value()->Close();
  }
  for (const std::string& p : problems) platform::Log(platform::Priority::kError, p);
  // Warnings add to the count but are not logged again: no problems and one warning gives
  // "configuration has 1 problem(s)" and status 2.
  const size_t count = problems.size() + warnings.size();
  if (count == 0) {
    platform::Log("configuration OK");
    return 0;
  }
  platform::Logf(platform::Priority::kError, "configuration has %zu problem(s)", count);
  return 2;
}

}  // namespace kelo::cmd
