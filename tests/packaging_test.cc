// The agent as a systemd service: the unit passes systemd's own checks, the
// Debian packages hold what an installation needs, and build/kelo-bot
// reports readiness, liveness and stopping on a notify socket the way a
// service manager expects (Type=notify, WatchdogSec=).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/agent_fixture.h"
#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::BinaryPath;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::Subprocess;
using testsupport::TempDir;

const std::string kSourceDir = KELO_SOURCE_DIR;
const std::string kUnitFile = kSourceDir + "/packaging/kelo-bot.service";

// The full path of a program found on PATH (Subprocess does not search it);
// the name itself when not found.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Runs a program found on PATH and expects it to succeed.
RunResult MustRun(std::vector<std::string> argv, std::chrono::milliseconds timeout = 60s) {
  argv[0] = Which(argv[0]);
  RunResult r = testsupport::Run(argv, {}, timeout);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
  return r;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names of the plain files in `dir`, sorted.
std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_type == DT_REG) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// The unit.

TEST(ServiceUnitTest, SystemdAcceptsItAndRatesItOkOrBetter) {
  // verify checks that ExecStart names an executable, so the unit is checked
  // inside a root that holds the binary where the unit expects it.
  TempDir root;
  root.WriteFile("usr/lib/systemd/system/kelo-bot.service", ReadFile(kUnitFile));
  const std::string bin = root.WriteFile("usr/bin/kelo-bot", ReadFile(BinaryPath("kelo-bot")));
  ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
  RunResult verify = MustRun({"systemd-analyze", "verify", "--root=" + root.path(), "--man=no", "--generators=no",
                              "--recursive-errors=no", "/usr/lib/systemd/system/kelo-bot.service"});
  // Unknown or mistyped settings are only warned about: there must be none.
  EXPECT_EQ(verify.err, "");

  RunResult security = MustRun({"systemd-analyze", "security", "--offline=true", kUnitFile});
  std::smatch m;
  const std::regex overall(R"(Overall exposure level for kelo-bot\.service: (\d+\.\d) (\w+))");
  ASSERT_TRUE(std::regex_search(security.out, m, overall)) << security.out << security.err;
  const std::string score = m[1], rating = m[2];
  EXPECT_TRUE(rating == "PERFECT" || rating == "SAFE" || rating == "OK") << score << " " << rating;
  // The README quotes the rating; it must be the one systemd gives today.
  EXPECT_TRUE(Contains(ReadFile(kSourceDir + "/README.md"), "exposure level " + score + " " + rating))
      << "README.md does not record \"exposure level " << score << " " << rating << "\"";

  // The agent tells its own journal entries apart by this boot's id, read
  // from /proc/sys; a unit that hid it (ProcSubset=pid) would make the agent
  // ship its own log lines back to itself without end.
  EXPECT_FALSE(std::regex_search(ReadFile(kUnitFile), std::regex(R"(\nProcSubset=pid)")));
}

// ---------------------------------------------------------------------------
// The packages.

TEST(DebianPackageTest, HoldsTheAgentItsUnitAndItsConfiguration) {
  // What `make package` runs, into a scratch folder.
  TempDir out;
  MustRun({"cpack", "-G", "DEB", "--config", std::string(KELO_BINARY_DIR) + "/CPackConfig.cmake", "-B", out.path()},
          300s);

  // NAME_VERSION_ARCH.deb, one for each package.
  std::vector<std::string> names = FileNames(out.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  const std::string deb = out.Join(names[0]), broker_deb = out.Join(names[1]);
  std::string version = MustRun({"dpkg-deb", "-f", deb, "Version"}).out;
  if (!version.empty()) version.pop_back();
  EXPECT_EQ(names[0], "kelo-bot_" + version + "_amd64.deb");
  EXPECT_EQ(names[1], "kelo-broker_" + version + "_amd64.deb");

  const std::string files = MustRun({"dpkg-deb", "-c", deb}).out;
  for (const char* path : {"./usr/bin/kelo-bot", "./usr/lib/systemd/system/kelo-bot.service",
                           "./etc/kelo-bot/config.yaml"}) {
    EXPECT_TRUE(Contains(files, std::string(path) + "\n")) << path << " missing from\n" << files;
  }
  EXPECT_FALSE(Contains(files, "kelo-broker")) << files;

  // Dependencies come from the libraries the binary links.
  const std::string depends = MustRun({"dpkg-deb", "-f", deb, "Depends"}).out;
  for (const char* lib : {"libsystemd0", "libgrpc++", "libc6", "libstdc++6"}) {
    EXPECT_TRUE(Contains(depends, lib)) << lib << " missing from Depends: " << depends;
  }

  // The configuration is one dpkg keeps across upgrades.
  TempDir control;
  MustRun({"dpkg-deb", "-e", deb, control.Join("DEBIAN")});
  EXPECT_EQ(ReadFile(control.Join("DEBIAN/conffiles")), "/etc/kelo-bot/config.yaml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    MustRun({"sh", "-n", control.Join(std::string("DEBIAN/") + script)});
  }

  // The packaged files are the project's own, and the binary runs.
  TempDir tree;
  MustRun({"dpkg-deb", "-x", deb, tree.path()});
  EXPECT_EQ(ReadFile(tree.Join("usr/lib/systemd/system/kelo-bot.service")), ReadFile(kUnitFile));
  EXPECT_EQ(ReadFile(tree.Join("etc/kelo-bot/config.yaml")), ReadFile(kSourceDir + "/examples/config.yaml"));
  const std::string bot = tree.Join("usr/bin/kelo-bot");
  RunResult help = testsupport::Run({bot, "-h"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.err.starts_with("Usage of " + bot + ":\n  -check\n")) << help.err;

  // The test broker comes in a package of its own.
  const std::string broker_files = MustRun({"dpkg-deb", "-c", broker_deb}).out;
  EXPECT_TRUE(Contains(broker_files, "./usr/bin/kelo-broker\n"));
  EXPECT_TRUE(Contains(broker_files, "./usr/bin/kelo-sink\n"));

  // Each package carries its manual pages, copyright and changelog where
  // Debian keeps them (lintian in CI checks their form).
  for (const char* path : {"./usr/share/man/man8/kelo-bot.8.gz", "./usr/share/man/man5/kelo-bot.yaml.5.gz",
                           "./usr/share/doc/kelo-bot/copyright", "./usr/share/doc/kelo-bot/changelog.gz"}) {
    EXPECT_TRUE(Contains(files, std::string(path) + "\n")) << path << " missing from\n" << files;
  }
  for (const char* path : {"./usr/share/man/man8/kelo-broker.8.gz", "./usr/share/man/man8/kelo-sink.8.gz",
                           "./usr/share/doc/kelo-broker/copyright",
                           "./usr/share/doc/kelo-broker/changelog.gz"}) {
    EXPECT_TRUE(Contains(broker_files, std::string(path) + "\n")) << path << " missing from\n" << broker_files;
  }
  TempDir broker_tree;
  MustRun({"dpkg-deb", "-x", broker_deb, broker_tree.path()});
  EXPECT_EQ(testsupport::Run({broker_tree.Join("usr/bin/kelo-broker"), "-h"}).status, 0);
  EXPECT_EQ(testsupport::Run({broker_tree.Join("usr/bin/kelo-sink"), "-h"}).status, 0);
}

// Every option a binary's usage lists is in its manual page, so the pages
// keep up with the options.
TEST(ManualPageTest, NamesEveryOptionOfTheUsage) {
  for (const char* binary : {"kelo-bot", "kelo-broker", "kelo-sink"}) {
    SCOPED_TRACE(binary);
    const std::string page = ReadFile(kSourceDir + "/packaging/man/" + binary + ".8.scd");
    RunResult help = testsupport::Run({BinaryPath(binary), "-h"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::regex option(R"(\n  -([a-z-]+))");
    int options = 0;
    for (std::sregex_iterator it(help.err.begin(), help.err.end(), option), end; it != end; ++it, ++options) {
      EXPECT_TRUE(Contains(page, "*-" + (*it)[1].str() + "*")) << "-" << (*it)[1] << " is not in " << binary << ".8.scd";
    }
    EXPECT_GE(options, 2) << help.err;
  }
}

// ---------------------------------------------------------------------------
// Readiness and the watchdog.

// The times of the "WATCHDOG=1" datagrams among `got`.
std::vector<Clock::time_point> FeedTimes(const std::vector<testsupport::NotifySocket::Datagram>& got) {
  std::vector<Clock::time_point> times;
  for (const auto& d : got) {
    if (d.text == "WATCHDOG=1") times.push_back(d.at);
  }
  return times;
}

// The longest quiet stretch between `from`, the feeds and `to`.
Clock::duration LongestGap(Clock::time_point from, const std::vector<Clock::time_point>& feeds,
                           Clock::time_point to) {
  Clock::duration longest{0};
  Clock::time_point prev = from;
  for (auto t : feeds) {
    longest = std::max(longest, t - prev);
    prev = t;
  }
  return std::max(longest, to - prev);
}

// build/kelo-bot run as systemd would run it with WatchdogSec=1s, following a
// fixture journal directory.
class ServiceNotifyTest : public testsupport::AgentFixture {
 protected:
  static constexpr auto kInterval = 1000ms;

  void SetUp() override {
    AgentFixture::SetUp();
    ASSERT_TRUE(notify_.ok()) << notify_.path();
  }

  // Entries whose text takes several chunks each: shipping one keeps the
  // follower waiting for room on the bus until every chunk is on its way.
  void WriteLargeEntries(int count) {
    std::vector<testsupport::JournalFixtureEntry> entries;
    for (int i = 0; i < count; i++) entries.push_back({{"MESSAGE", std::string(200000, 'a' + i)}});
    WriteJournal(entries);
  }

  // Starts the agent against the broker port, with a hand-over-only bus.
  void StartAgent(int broker_port) {
    broker_port_ = broker_port;
    WriteConfig({.max_batch = 0});
    Subprocess::Options o;
    o.env["NOTIFY_SOCKET"] = notify_.path();
    o.env["WATCHDOG_USEC"] = std::to_string(std::chrono::microseconds(kInterval).count());
    o.unset_env = {"WATCHDOG_PID"};
    agent_ = AgentFixture::StartAgent({}, o);
  }

  // Waits for "READY=1", which must be the first datagram.
  void ExpectReady() {
    auto first = notify_.Next(10s);
    ASSERT_TRUE(first.has_value()) << agent_->Stderr();
    EXPECT_EQ(first->text, "READY=1");
  }

  // Stops the agent: "STOPPING=1" arrives and it exits with status 0.
  void ExpectCleanStop() {
    agent_->Signal(SIGTERM);
    bool stopping = false;
    for (auto d = notify_.Next(5s); d && !stopping; d = notify_.Next(5s)) stopping = d->text == "STOPPING=1";
    EXPECT_TRUE(stopping);
    EXPECT_EQ(agent_->Wait(10s), 0) << agent_->Stderr();
  }

  testsupport::NotifySocket notify_{dir_.Join("notify")};
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(ServiceNotifyTest, ReadyThenWatchdogEveryHalfIntervalThenStopping) {
  testsupport::BrokerProcess broker(certs_.server_pem(), certs_.server_key());
  ASSERT_TRUE(broker.ok());
  StartAgent(broker.port());
  ASSERT_NO_FATAL_FAILURE(ExpectReady());

  // Idle, the follow loop turns once per half interval, to feed the
  // watchdog; the watchdog hears from it at least once an interval, but not
  // more than about twice.
  const auto threads = testsupport::ThreadsNamed(agent_->pid(), "kelo-bot");
  auto wake_ups = [&] {
    std::vector<long> n;
    for (pid_t tid : threads) n.push_back(std::max(testsupport::VoluntarySwitches(agent_->pid(), tid), 0L));
    return n;
  };
  const std::vector<long> wake_ups_before = wake_ups();
  const auto from = Clock::now();
  const auto got = notify_.Until(from + 4 * kInterval);
  const std::vector<long> wake_ups_after = wake_ups();
  long idle_wake_ups = 0;
  long most_of_one_thread = 0;
  for (size_t i = 0; i < threads.size(); ++i) {
    idle_wake_ups += wake_ups_after[i] - wake_ups_before[i];
    most_of_one_thread = std::max(most_of_one_thread, wake_ups_after[i] - wake_ups_before[i]);
  }
  const auto feeds = FeedTimes(got);
  EXPECT_EQ(feeds.size(), got.size()) << "only WATCHDOG=1 expected while running";
  EXPECT_GE(feeds.size(), 4u);
  EXPECT_LE(feeds.size(), 9u);
  EXPECT_LT(LongestGap(from, feeds, Clock::now()), kInterval);
  // The agent's own threads (gRPC's name themselves) wake up only for the
  // watchdog: the follow loop and the keeper each about twice an interval,
  // 16 in all over these four (19-20 measured on a quiet machine); a loop on
  // a fixed short step would show many more on the thread that runs it. The
  // bound is per thread, since on a loaded machine (sanitizers, other tests)
  // every thread picks up a stray wake-up or two that no loop causes.
  std::printf("idle for %d watchdog intervals: %ld wake-ups of the agent's own %zu threads, at most %ld of one\n",
              4, idle_wake_ups, threads.size(), most_of_one_thread);
  EXPECT_LE(most_of_one_thread, 12) << threads.size() << " threads";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer on a loaded machine the agent runs several times
  // slower and gRPC starts more threads that keep the process's name (10 in
  // place of 7, 35 wake-ups in all on 2 cores): the total there measures the
  // load, so only the bound per thread holds.
#else
  EXPECT_LE(idle_wake_ups, 32) << threads.size() << " threads";
#endif

  ExpectCleanStop();
}

TEST_F(ServiceNotifyTest, WatchdogStaysFedWhileThePublisherRetriesABrokerThatIsDown) {
  // Nothing listens on the port: every publish fails and is retried, the bus
  // stays full and the follower waits for room on it; that is not a stuck agent.
  WriteLargeEntries(2);
  StartAgent(testsupport::FreePort());
  ASSERT_NO_FATAL_FAILURE(ExpectReady());
  ASSERT_TRUE(agent_->WaitForStderr("failed to publish using kelo-link client: ", 10s)) << agent_->Stderr();

  const auto from = Clock::now();
  const auto feeds = FeedTimes(notify_.Until(from + 5 * kInterval));
  EXPECT_GE(feeds.size(), 5u);
  EXPECT_LT(LongestGap(from, feeds, Clock::now()), kInterval) << agent_->Stderr();

  ExpectCleanStop();
}

TEST_F(ServiceNotifyTest, WatchdogStarvesWhenAPublishNeverReturns) {
  // The broker holds every publish for an hour: the publisher never comes
  // back, the follower waits for room on the bus for good, and the watchdog must stop
  // hearing from the agent so that the service manager restarts it.
  testsupport::BrokerProcess broker(certs_.server_pem(), certs_.server_key(), {"-publish-delay", "1h"});
  ASSERT_TRUE(broker.ok());
  WriteLargeEntries(2);
  StartAgent(broker.port());
  ASSERT_NO_FATAL_FAILURE(ExpectReady());

  const auto deadline = Clock::now() + 15s;
  bool starved = false;
  while (!starved && Clock::now() < deadline) {
    auto d = notify_.Next(std::chrono::duration_cast<std::chrono::milliseconds>(3 * kInterval));
    starved = !d.has_value();
    if (d) {
      EXPECT_EQ(d->text, "WATCHDOG=1");
    }
  }
  EXPECT_TRUE(starved) << "the watchdog was fed for 15 s by an agent whose publish never returns";
  EXPECT_FALSE(Contains(agent_->Stderr(), "published message: ")) << agent_->Stderr();

  ExpectCleanStop();
}

}  // namespace
}  // namespace kelo
