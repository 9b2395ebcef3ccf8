/*
 * Runs the agent and the broker as child processes for a test, all out of one scratch folder. The
 * steps depend on each other through broker_port_: starting a broker sets it and Yaml turns it
 * into text, so the configuration has to be written once the port is known and before the agent
 * starts. Every way of running the agent uses the same argv builder and points SSL_CERT_FILE at
 * the test CA. NotifySocket is the receiving end through which StartReadyAgent learns that the
 * agent is up.
 */
#include "testsupport/agent_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelo::testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) (void)::close(fd_);
}

std::optional<NotifySocket::Datagram> NotifySocket::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A time-out (0) and a poll error (-1) both end as nullopt. With fd_ at -1 poll ignores the
  // entry, so the call just waits out the timeout.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return Datagram{std::string(buf, static_cast<size_t>(n)), Clock::now()};
}

std::vector<NotifySocket::Datagram> NotifySocket::Until(Clock::time_point until) {
  std::vector<Datagram> got;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    // The cast rounds down, so the extra millisecond keeps the last stretch from becoming a busy
    // loop: 0.4 ms left would give a timeout of 0, but is passed as 1. A nullopt does not end the
    // loop, only the clock does.
    auto d = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
    if (d) got.push_back(*d);
  }
  return got;
}

void AgentFixture::SetUp() {
  ASSERT_TRUE(certs_.ok());
  journal_dir_ = dir_.Join("journal");
  ASSERT_EQ(::mkdir(journal_dir_.c_str(), 0755), 0) << journal_dir_;
}

std::unique_ptr<Subprocess> AgentFixture::StartBroker(int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinaryPath("kelo-broker"), "-listen", "127.0.0.1:" + std::to_string(port),
                                   "-cert", certs_.server_pem(), "-key", certs_.server_key()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto broker = std::make_unique<Subprocess>(argv);
  // Without a port, broker_port_ keeps its old value, and the caller still gets the process to
  // inspect.
  if (const int got = WaitForBrokerPort(*broker); got > 0) broker_port_ = got;
  return broker;
}

void AgentFixture::WriteEntries(const std::vector<std::string>& messages, const std::string& file) const {
  std::vector<JournalFixtureEntry> entries;
  for (const auto& m : messages) entries.push_back({{"MESSAGE", m}, {"PRIORITY", "6"}});
  WriteJournal(entries, file);
}

void AgentFixture::WriteJournal(const std::vector<JournalFixtureEntry>& entries, const std::string& file) const {
  const platform::Error err = testsupport::WriteJournal(journal_dir_, entries, file);
  // A fatal assertion returns from this helper only; the calling test runs on unless it checks for
  // the failure itself.
  ASSERT_FALSE(err) << err.text();
}

// Indentation decides where each piece lands: link follows port under kelo_link_client, and window
// follows max_batch. The text in extra comes after upload_topic, so lines indented four spaces
// still belong to uploader.log, while unindented ones open a new section.
std::string AgentFixture::Yaml(const AgentConfig& config) const {
  return "kelo_link_client:\n  host: localhost\n  port: " + std::to_string(broker_port_) + "\n" + config.link +
         "uploader:\n  log:\n    journal:\n" +
         (config.journal.empty() ? "      path: " + journal_dir_ + "\n" : config.journal) +
         "    window:\n      max_batch: " + std::to_string(config.max_batch) + "\n" + config.window +
         "    upload_topic: logs\n" + config.extra;
}

void AgentFixture::WriteConfigYaml(const std::string& yaml) const { dir_.WriteFile("config.yaml", yaml); }

std::vector<std::string> AgentFixture::AgentArgv(std::vector<std::string> prefix) const {
  prefix.push_back(BinaryPath("kelo-bot"));
  prefix.push_back("-cp");
  prefix.push_back(dir_.path());
  return prefix;
}

std::unique_ptr<Subprocess> AgentFixture::StartAgent(std::vector<std::string> prefix,
                                                     Subprocess::Options options) const {
  options.env["SSL_CERT_FILE"] = certs_.ca_pem();
  return std::make_unique<Subprocess>(AgentArgv(std::move(prefix)), options);
}

std::unique_ptr<Subprocess> AgentFixture::StartReadyAgent(std::vector<std::string> prefix,
                                                          Subprocess::Options options) {
  // Bound before the agent starts, so that its first message finds a receiver. Later starts in the
  // same test reuse the socket, because binding the same path again would fail.
  if (!ready_socket_) ready_socket_ = std::make_unique<NotifySocket>(dir_.Join("ready.sock"));
  EXPECT_TRUE(ready_socket_->ok()) << ready_socket_->path();
  options.env["NOTIFY_SOCKET"] = ready_socket_->path();
  // This replaces any unset_env list the caller passed in.
  options.unset_env = {"WATCHDOG_USEC", "WATCHDOG_PID"};
  auto agent = StartAgent(std::move(prefix), options);
  // Anything else the agent says first would be a fault of its own; the
  // readiness is what matters here.
  bool ready = false;
  while (!ready) {
    const auto d = ready_socket_->Next(10s);
    if (!d) break;
    ready = d->text == "READY=1";
  }
  EXPECT_TRUE(ready) << "no READY=1 from the agent within 10 s; stderr:\n" << agent->Stderr();
  return agent;
}

RunResult AgentFixture::RunAgent(std::chrono::milliseconds timeout) const {
  Subprocess::Options options;
  options.env["SSL_CERT_FILE"] = certs_.ca_pem();
  return testsupport::Run(AgentArgv(), options, timeout);
}

}  // namespace kelo::testsupport
