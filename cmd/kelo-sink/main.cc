// kelo-sink: the other end of kelo-bot. Subscribes to a topic on a broker or
// gateway over TLS and writes each journal entry it receives to standard
// output once, whole, in one of three forms.
//
//   kelo-sink -target HOST:PORT -topic TOPIC [-ca FILE] [-cert FILE -key FILE]
//             [-durable NAME] [-compression gzip]
//             [-o short|json|export [-sender-field NAME] | -journal DIR [-sender-field NAME]]
//
// With -journal it writes a central journal in DIR itself, through a
// systemd-journal-remote it runs, each entry once whatever is killed
// (sink/journal_output.h). Otherwise standard output carries the entries only; standard error the log (outages,
// skipped input, a summary at the end). SIGINT or SIGTERM end it with status
// 0 once everything received is written. Bad options or TLS files exit with
// status 2; standard output failing, or the broker refusing the subscription
// for good, with status 1.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "service/front.h"
#include "service/options.h"
#include "sink/format.h"
#include "sink/journal_output.h"
#include "sink/sink.h"
#include "sink/subscriber.h"

namespace {

struct Flags {
  bool version = false;  // -version
  std::string target;
  std::string topic;
  std::string ca;
  std::string cert;
  std::string key;
  std::string durable;
  kelo::rpc::Compression compression = kelo::rpc::Compression::kNone;
  kelo::sink::Form form = kelo::sink::Form::kShort;
  bool form_given = false;  // -o
  std::string journal;      // -journal DIR
  std::string sender_field;
};

std::vector<kelo::service::Flag> FlagTable(Flags& flags) {
  using kelo::service::Flag;
  using kelo::service::TextFlag;
  return {
      TextFlag("ca", "FILE", "PEM CA certificates trusted for the broker; empty: $SSL_CERT_FILE, else the system's",
               flags.ca),
      TextFlag("cert", "FILE", "PEM client certificate (chain) to present, with -key (mutual TLS)", flags.cert),
      {"compression", "gzip", "ask the broker to compress what it delivers (gRPC's gzip); empty: as it is", "",
       [&flags](const std::string& value) -> std::string {
         auto compression = kelo::rpc::ParseCompression(value);
         if (!compression.ok()) return "-compression: " + compression.error().text();
         flags.compression = compression.value();
         return {};
       }},
      {"durable", "NAME", "resume as this durable subscriber (1 to 64 letters, digits, '-' or '_'; a NATS gateway)",
       "", [&flags](const std::string& value) -> std::string {
         if (!kelo::protocol::ValidDurableName(value)) {
           return "-durable: use 1 to 64 letters, digits, '-' or '_', got " + kelo::platform::Quote(value);
         }
         flags.durable = value;
         return {};
       }},
      TextFlag("journal", "DIR",
               "write a central journal in DIR through systemd-journal-remote, each entry once (in place of standard "
               "output)",
               flags.journal),
      TextFlag("key", "FILE", "PEM private key of -cert", flags.key),
      {"o", "short|json|export", "output form: journalctl's short lines, the payload JSON, or the journal export format",
       "\"short\"", [&flags](const std::string& value) -> std::string {
         auto form = kelo::sink::ParseForm(value);
         if (!form) return "-o must be short, json or export, got " + kelo::platform::Quote(value);
         flags.form = *form;
         flags.form_given = true;
         return {};
       }},
      {"sender-field", "NAME",
       "with -o export: add to each entry the field NAME holding the subject of the certificate that sent it "
       "(e.g. KELO_SENDER)",
       "", [&flags](const std::string& value) -> std::string {
         if (!kelo::sink::ValidFieldName(value)) {
           return "-sender-field: use 1 to 64 upper-case letters, digits and '_', not starting with a digit or "
                  "\"__\", got " + kelo::platform::Quote(value);
         }
         flags.sender_field = value;
         return {};
       }},
      TextFlag("target", "HOST:PORT", "the broker or gateway (required)", flags.target),
      TextFlag("topic", "TOPIC", "the topic to receive (required)", flags.topic),
      kelo::service::VersionFlag(flags.version),
  };
}

std::string Usage() {
  Flags defaults;
  return kelo::service::FlagUsage("kelo-sink", FlagTable(defaults));
}

// Parses the options (see FlagTable). Returns nullopt to go on, else the
// status to exit with (0 after -h or -version).
std::optional<int> ParseFlags(int argc, char** argv, Flags& flags) {
  const kelo::service::Front front("kelo-sink", Usage());
  if (auto status = front.Parse(FlagTable(flags), flags.version, std::vector<std::string>(argv + 1, argv + argc))) {
    return status;
  }
  if (flags.target.empty() || flags.topic.empty()) return front.Refuse("-target and -topic are required");
  if (std::string complaint = kelo::service::CheckHostPort("target", flags.target, /*allow_zero=*/false);
      !complaint.empty()) {
    return front.Refuse(complaint);
  }
  if (flags.cert.empty() != flags.key.empty()) return front.Refuse("-cert and -key go together: give both or neither");
  if (!flags.journal.empty()) {
    if (flags.form_given && flags.form != kelo::sink::Form::kExport) {
      return front.Refuse("-journal writes the export form: -o short and -o json are for standard output");
    }
    struct stat st {};
    if (::stat(flags.journal.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return front.Refuse("-journal: " + kelo::platform::Quote(flags.journal) + " is not a folder");
    }
    flags.form = kelo::sink::Form::kExport;
  }
  if (!flags.sender_field.empty() && flags.form != kelo::sink::Form::kExport) {
    return front.Refuse("-sender-field goes with -o export");
  }
  return std::nullopt;
}

// What a TLS file error of Connect adds so that it names the option (and,
// for a bundle without a certificate, the file): the client pair's errors
// start with the file they are about; the others are the bundle's.
std::string OptionsNamed(const Flags& flags, const std::string& error) {
  if (error.starts_with("client certificate") || error.starts_with("private key")) return " (-cert, -key)";
  const std::string bundle = flags.ca.empty() ? kelo::pubsub::DefaultBundlePath() : flags.ca;
  const std::string option = flags.ca.empty() ? "-ca not given: the default bundle" : "-ca";
  if (error.find(kelo::platform::EscapeUnprintable(bundle)) == std::string::npos) {
    return " (no certificate in " + kelo::platform::EscapeUnprintable(bundle) + ", " + option + ")";
  }
  return " (" + option + ")";
}

// Writes all of `text` to standard output.
kelo::platform::Error WriteOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kelo::platform::Error("write standard output: " + kelo::platform::ErrnoText(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return kelo::platform::Error();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (std::optional<int> status = ParseFlags(argc, argv, flags)) return *status;

  // SIGINT and SIGTERM are taken by sigwait below, and SIGUSR1 is how the
  // reading thread says it ended by itself; blocked before any thread starts
  // so that none of them receives one. A closed standard output shows as a
  // failed write, not as SIGPIPE.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  kelo::rpc::RouteGrpcLogging();

  kelo::pubsub::Client client(flags.target, {.bundle_file = flags.ca,
                                             .cert_file = flags.cert,
                                             .key_file = flags.key,
                                             .deliveries = flags.compression});
  if (kelo::platform::Error err = client.Connect()) {
    kelo::platform::Log(kelo::platform::Priority::kError, err.text() + OptionsNamed(flags, err.text()));
    return 2;
  }

  // The subscription's window holds the largest entry joined and room for
  // what other hosts send meanwhile; what the joiner holds stays within it.
  constexpr uint64_t kWindowBytes = kelo::sink::kDefaultMaxEntryBytes + (uint64_t{16} << 20);
  const auto log = [](std::string_view line) { kelo::platform::Log(line); };
  const kelo::sink::SinkOptions sink_options = {.form = flags.form,
                                                .topic = flags.topic,
                                                .max_held_bytes = kWindowBytes,
                                                .sender_field = flags.sender_field};
  kelo::sink::Sink sink(sink_options, WriteOut, log);
  kelo::platform::Logf("kelo-sink receiving topic %s from %s%s", kelo::platform::Quote(flags.topic).c_str(),
                       flags.target.c_str(),
                       flags.durable.empty() ? "" : (" as durable subscriber " + flags.durable).c_str());

  const pthread_t main_thread = pthread_self();
  kelo::platform::Error failure;
  std::jthread reader([&](std::stop_token stop) {
    const kelo::sink::SubscriberOptions receive = {
        .topic = flags.topic, .durable = flags.durable, .window_bytes = kWindowBytes};
    if (flags.journal.empty()) {
      failure = kelo::sink::RunReceiver(client, receive, sink, log, stop);
    } else {
      // A sink for each run of the journal's writer; each one's summary
      // is logged as it ends.
      failure = kelo::sink::RunIntoJournal(
          client, receive, {.dir = flags.journal},
          [&](kelo::sink::Store& store) {
            kelo::sink::SinkOptions with_store = sink_options;
            with_store.store = &store;
            return std::make_unique<kelo::sink::Sink>(with_store, WriteOut, log);
          },
          [](const kelo::sink::Sink& done) { kelo::platform::Log(done.Summary()); }, log, stop);
    }
    if (!stop.stop_requested()) pthread_kill(main_thread, SIGUSR1);
  });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  if (sig != SIGUSR1) kelo::platform::Logf("received SIG%s, shutting down", sigabbrev_np(sig));
  // The stop cancels the stream being read; closing the client also cuts
  // short a Subscribe call still waiting for a broker that does not answer.
  reader.request_stop();
  (void)client.Disconnect();
  reader.join();
  if (flags.journal.empty()) {
    sink.Finish();
    kelo::platform::Log(sink.Summary());
  }
  int status = 0;
  if (failure) {
    kelo::platform::Log(kelo::platform::Priority::kError, failure.text());
    status = 1;
  }
  // Everything received is written (each entry with one write). Returning
  // would run gRPC's library teardown, which waits well over a second for
  // its internal threads; there is nothing left for it to release.
  std::fflush(nullptr);
  std::_Exit(status);
}
