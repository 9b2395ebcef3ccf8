/*
 * Runs the start-up sequence that fills a configuration record. NewConfiguration parses the
 * options, resolves the search directory, loads the file with its environment overrides, logs the
 * result and then the warnings. Help, version and bad options end the process here, while later
 * failures go back to the caller before the record is touched.
 */
#include "agent/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/config/loader.h"
#include "platform/log.h"
#include "platform/version.h"
#include "agent/config/command_line.h"

namespace kelo::config {

Configuration Config;

namespace {

// "host:port"; an empty host gives ":port".
std::string HostPort(const std::string& host, int64_t port) {
  // The cast makes the argument match "%lld" on platforms where int64_t is `long`.
  return platform::Sprintf("%s:%lld", host.c_str(), static_cast<long long>(port));
}

// Writes `text` to standard error in one piece and ends the process.
[[noreturn]] void ExitWith(const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace

std::string PProf::Address() const { return HostPort(Host, Port); }

std::string KeloLinkClient::BrokerAddress() const { return HostPort(Host, Port); }

platform::Error NewConfiguration(Configuration& c, int argc, const char* const argv[], LoadReport* report) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "kelo-bot";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");

  ParsedOptions options = ParseOptions(args);
  switch (options.outcome) {
    case ParsedOptions::Outcome::kHelp:
      // ExitWith does not return, so control cannot fall into the next case.
      ExitWith(Usage(program), 0);
    case ParsedOptions::Outcome::kBad:
      ExitWith(options.error + "\n" + Usage(program), 2);
    case ParsedOptions::Outcome::kVersion:
      std::printf("kelo-bot %s\n", platform::kPackageVersion);
      std::fflush(stdout);
      std::exit(0);
    case ParsedOptions::Outcome::kOk:
      break;
  }

  std::vector<std::string> dirs;
  // An empty -cp leaves `dirs` empty, and the working directory is then not needed.
  if (!options.values.ConfigPath.empty()) {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      return platform::Error("getwd: " + platform::ErrnoText(errno)).Wrap("fail to read the configuration file");
    }
    // Cuts the buffer at the terminator; otherwise the padding bytes would become part of the
    // joined path.
    cwd.resize(cwd.find('\0'));
    dirs.push_back(SearchDirectory(options.values.ConfigPath, ProcessEnv, cwd));
  }
  const std::string stem = options.values.ConfigName.empty() ? CommandLine().ConfigName : options.values.ConfigName;

  std::vector<std::string> warnings;
  platform::Result<Configuration> loaded = LoadConfiguration(dirs, stem, ProcessEnv, &warnings);
  // Returning before the assignment below is what leaves `c` untouched on failure.
  if (!loaded.ok()) return loaded.error();
  c = std::move(loaded).value();
  // The JSON writer cannot fail (bytes that are not UTF-8 become U+FFFD), so
  // there is no marshalling error to report here.
  platform::Log(DumpConfiguration(c));
  // Added after the loader's warnings, which fixes the order in the log and the report.
  if (std::string empty = EmptySettingsWarning(c); !empty.empty()) warnings.push_back(std::move(empty));
  for (const std::string& w : warnings) platform::Log(platform::Priority::kWarning, w);
  if (report != nullptr) {
    report->Check = options.values.Check;
    // Moved only after the loop above has logged them.
    report->Warnings = std::move(warnings);
  }
  return {};
}

}  // namespace kelo::config
