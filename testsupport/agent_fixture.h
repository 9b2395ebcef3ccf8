// The shared fixture of the black-box tests of build/kelo-bot: a scratch
// folder holding throw-away TLS material, a journal directory written by
// systemd-journal-remote, the agent's config.yaml, and the kelo-broker and
// kelo-bot processes started from it. Also the service manager's end of the
// sd_notify protocol, to learn when an agent is ready.
//
// A test derives its fixture from AgentFixture (TEST_F needs a class of its
// own), then: StartBroker, WriteEntries, WriteConfig, StartAgent (or
// StartReadyAgent when it must know that entries it writes from then on are
// followed), and waits for what the agent does through Subprocess's and
// Subscriber's waits or WaitUntil. Everything goes away with the fixture:
// processes still running are killed, the folder is removed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo::testsupport {

// A notify socket as a service manager offers it: a Unix datagram socket
// bound at `path`, whose path goes to the service as NOTIFY_SOCKET. Used by
// one test thread.
class NotifySocket {
 public:
  struct Datagram {
    std::string text;
    std::chrono::steady_clock::time_point at;  // when it was taken
  };

  // Binds the socket; ok() tells whether that worked (`path` must fit a Unix
  // socket address, 107 bytes).
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next datagram, or nullopt when none comes within `timeout`.
  std::optional<Datagram> Next(std::chrono::milliseconds timeout);
  // Every datagram that comes until `until`.
  std::vector<Datagram> Until(std::chrono::steady_clock::time_point until);

 private:
  std::string path_;
  int fd_ = -1;
};

// What the usual configuration file says; see AgentFixture::Yaml.
struct AgentConfig {
  // Further lines under kelo_link_client, each indented two spaces and ending
  // in a line feed.
  std::string link;
  // uploader.log.window.max_batch.
  int64_t max_batch = 100;
  // Further lines under uploader.log.window, each indented six spaces and
  // ending in a line feed.
  std::string window;
  // The lines under uploader.log.journal, each indented six spaces and ending
  // in a line feed; empty: "path: " and the fixture's journal directory.
  std::string journal;
  // Text added after the uploader section as it is: further top-level
  // sections, such as pprof.
  std::string extra;
};

class AgentFixture : public ::testing::Test {
 protected:
  // Fails the test unless the certificates were made; creates journal_dir_.
  void SetUp() override;

  // ---- the broker

  // Starts build/kelo-broker serving the test server certificate on
  // 127.0.0.1:`port` (0: a port of its own choosing), with `args` after its
  // -listen, -cert and -key, and waits up to 10 s for it to listen. Sets
  // broker_port_ to the port it took. When it does not listen, the failure is
  // reported to GoogleTest and the process is returned all the same.
  std::unique_ptr<Subprocess> StartBroker(int port = 0, const std::vector<std::string>& args = {"-payloads"});
  // "localhost:<broker_port_>": a target the test server certificate names.
  std::string Target() const { return "localhost:" + std::to_string(broker_port_); }

  // ---- the journal

  // Appends one entry per message to the fixture journal's `file`, each with
  // PRIORITY=6 beside its MESSAGE.
  void WriteEntries(const std::vector<std::string>& messages, const std::string& file = "x.journal") const;
  // Appends `entries` as they are to the fixture journal's `file`.
  void WriteJournal(const std::vector<JournalFixtureEntry>& entries, const std::string& file = "x.journal") const;

  // ---- the configuration

  // The usual configuration: the broker at localhost:<broker_port_> (the
  // port as it is when Yaml is called), the journal settings of `config`,
  // its window settings, topic "logs", then its extra text.
  std::string Yaml(const AgentConfig& config = {}) const;
  // Writes config.yaml into the scratch folder, where the agent reads it.
  void WriteConfigYaml(const std::string& yaml) const;
  void WriteConfig(const AgentConfig& config = {}) const { WriteConfigYaml(Yaml(config)); }

  // ---- the agent

  // The agent's argv: `prefix` (a wrapper such as valgrind, a shell or
  // systemd-cat, which ends by running its arguments), then build/kelo-bot -cp
  // and the scratch folder.
  std::vector<std::string> AgentArgv(std::vector<std::string> prefix = {}) const;
  // Starts the agent with SSL_CERT_FILE naming the test CA, added to the
  // environment `options` give.
  std::unique_ptr<Subprocess> StartAgent(std::vector<std::string> prefix = {},
                                         Subprocess::Options options = {}) const;
  // Starts the agent as StartAgent does, with a notify socket of the
  // fixture's as NOTIFY_SOCKET (and no watchdog), and waits up to 10 s for
  // its "READY=1": the journal is open and watched, so entries written from
  // then on will be followed. When it does not come, the failure is reported
  // to GoogleTest.
  std::unique_ptr<Subprocess> StartReadyAgent(std::vector<std::string> prefix = {},
                                              Subprocess::Options options = {});
  // Runs the agent to its end (at most `timeout`): exit status and output.
  RunResult RunAgent(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  TempDir dir_;
  TestCerts certs_;
  // The fixture journal's directory, inside dir_.
  std::string journal_dir_;
  // The broker's port: set by StartBroker, or by a test that wants the agent
  // to try a port before anything listens on it.
  int broker_port_ = 0;

 private:
  std::unique_ptr<NotifySocket> ready_socket_;
};

}  // namespace kelo::testsupport
