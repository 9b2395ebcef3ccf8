// kelo-bot: follows the systemd journal and publishes every entry to a
// pub/sub broker.
//
// Start-up, in order: the configuration, the optional diagnostics listener,
// the broker client. Then the uploader is built and started in its own
// thread, and the main thread waits for SIGINT or SIGTERM. Shutdown: close
// the broker client, stop the uploader, exit 0.
//
// Exit statuses: 0 after a stop; 1 when the diagnostics listener fails or
// the broker client cannot be closed; 2 on a start-up failure, a failure of
// the follower, or a bad option. With -check it stops after the checks a
// start makes (cmd/kelo-bot/check.h), connecting to nothing: 0 when they
// all pass, 2 otherwise. A SIGINT or SIGTERM during start-up ends
// the process at once by that signal (a shell shows 130 or 143).
#include <signal.h>
#include <string.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "agent/config/loader.h"
#include "agent/diagnostics/pages.h"
#include "agent/uploader/uploader.h"
#include "cmd/kelo-bot/check.h"
#include "cmd/kelo-bot/service_notify.h"
#include "cmd/kelo-bot/stop_signals.h"
#include "platform/log.h"
#include "pubsub/client.h"
#include "service/server.h"

namespace {

using kelo::platform::Error;

// Ends the process abnormally: the error text logged (timestamped, a
// failure), exit status 2.
[[noreturn]] void Fatal(const Error& err) {
  std::fflush(stdout);
  kelo::platform::Log(kelo::platform::Priority::kError, err.text());
  std::_Exit(2);
}

// The broker client of the `kelo_link_client` settings: the target
// "host:port" as configured, trusting `ca_file` (empty: $SSL_CERT_FILE, else
// the system's bundle), presenting the client certificate of `cert_file` and
// `key_file` when they are set; connected in the background, so an
// unreachable broker is no error. Errors: the first of TlsFileProblems
// (only one of `cert_file` and `key_file` set, the bundle, the client
// certificate or key, each naming the key), a `compression` other than gzip
// or empty, then Connect's.
kelo::platform::Result<std::unique_ptr<kelo::pubsub::Client>> ConnectBroker(
    const kelo::config::KeloLinkClient& settings) {
  if (std::vector<std::string> problems = kelo::cmd::TlsFileProblems(settings); !problems.empty()) {
    return Error(problems.front());
  }
  auto compression = kelo::cmd::LinkCompression(settings);
  if (!compression.ok()) return compression.error();
  auto client = std::make_unique<kelo::pubsub::Client>(
      settings.BrokerAddress(), kelo::pubsub::ClientOptions{.bundle_file = settings.CaFile,
                                                            .cert_file = settings.CertFile,
                                                            .key_file = settings.KeyFile,
                                                            .compression = compression.value()});
  if (Error err = client->Connect()) return err;
  return client;
}

// Under AddressSanitizer: the leak check it runs at a normal exit, run now
// (a leak ends the process with the sanitizer's status); nothing otherwise.
void LeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe (a stdout or a socket whose reader went away)
  // must fail with EPIPE, not end the agent.
  signal(SIGPIPE, SIG_IGN);
  // A stop signal ends start-up at once; after it, it starts the shutdown.
  kelo::cmd::InstallStopSignals();
  kelo::rpc::RouteGrpcLogging();

  using kelo::config::Config;
  kelo::config::LoadReport report;
  if (Error err = kelo::config::NewConfiguration(Config, argc, argv, &report)) Fatal(err);
  if (report.Check) std::_Exit(kelo::cmd::CheckConfiguration(Config, report.Warnings));
  if (std::vector<std::string> problems = kelo::config::ValueProblems(Config); !problems.empty()) {
    for (size_t i = 0; i + 1 < problems.size(); ++i) kelo::platform::Log(kelo::platform::Priority::kError, problems[i]);
    Fatal(Error(problems.back()));
  }

  // The pages read the uploader until the listener stops: declared first, the
  // uploader outlives the listener, which is destroyed before it on every
  // return from here.
  std::unique_ptr<kelo::uploader::LogUploader> uploader;
  std::unique_ptr<kelo::service::Server> listener;
  if (Config.PProf.Enable) {
    auto server = kelo::service::Server::Listen(Config.PProf.Address());
    if (!server.ok()) {
      kelo::platform::Log(kelo::platform::Priority::kError, server.error().text());
      std::_Exit(1);
    }
    listener = std::move(server).value();
  }

  auto connected = ConnectBroker(Config.KeloLinkClient);
  if (!connected.ok()) Fatal(connected.error());
  kelo::cmd::StartUpDone();
  // Never destroyed (every exit is _Exit): gRPC's threads and a follower
  // still running while the process exits must not see it go. Held by a
  // static, so a sanitizer build's leak check finds it reachable.
  static std::unique_ptr<kelo::pubsub::Client> client = std::move(connected).value();
  kelo::pubsub::Client* broker = client.get();

  // The main routine. The uploader publishes through the broker client,
  // over publish streams when the configuration asks for them.
  kelo::uploader::PublishRoute route;
  if (Config.KeloLinkClient.Stream) {
    const kelo::config::Journal& journal = Config.Uploader.Log.Journal;
    route = {.Stream = true,
             .Publisher = kelo::uploader::PublisherName(kelo::uploader::MachineId(), journal.Path,
                                                        journal.Matches.value_or(std::map<std::string, std::string>{}))};
  }
  auto built = kelo::uploader::NewLogUploader(Config.Uploader.Log, *broker, std::move(route));
  if (!built.ok()) {
    // The state file's errors name the file; the line also names its key.
    const std::string& state = Config.Uploader.Log.Journal.StateFile;
    const std::string text = built.error().text();
    if (!state.empty() && text.find(kelo::platform::Quote(state)) != std::string::npos) {
      Fatal(Error(text + " (uploader.log.journal.state_file)"));
    }
    Fatal(built.error());
  }
  uploader = std::move(built).value();
  if (listener) {
    kelo::diagnostics::WatchBroker(*broker);
    kelo::diagnostics::RegisterPages({.figures = [u = uploader.get()] { return u->Figures(); },
                                      .configuration = kelo::config::DumpConfiguration(Config)});
  }
  // Under systemd: ready once the follow loop turns, the watchdog fed from it.
  kelo::cmd::ServiceNotifier notifier;
  notifier.Watch(*uploader);

  std::atomic<bool> stopping{false};
  std::thread follower([&] {
    Error err = uploader->Start();
    // The end of the follow loop that the stop itself causes is part of a
    // normal shutdown; any other end of the follower is a failure.
    if (!stopping.load()) Fatal(err ? err : Error("journal follower ended"));
  });

  const int sig = kelo::cmd::WaitForStopSignal();
  kelo::cmd::EndStopSignals();
  kelo::platform::Logf("received SIG%s, shutting down", sigabbrev_np(sig));
  stopping = true;
  notifier.Stopping();

  if (Error err = broker->Disconnect()) {
    kelo::platform::Log(kelo::platform::Priority::kError, err.text());
    std::_Exit(1);
  }
  (void)uploader->Stop();
  follower.join();
  listener.reset();  // the listener stops, then the uploader goes
  uploader.reset();
  // gRPC's threads may still be inside a TLS handshake with the broker (one
  // the stop cut short): returning from main would run the TLS library's
  // exit-time cleanup under them, a crash now and then. Nothing is left to
  // release, so leave without the exit handlers, after the leak check that a
  // sanitizer build would otherwise run at exit.
  std::fflush(nullptr);
  LeakCheck();
  std::_Exit(0);
}
