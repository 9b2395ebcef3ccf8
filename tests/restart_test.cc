// Restarts, end to end: build/kelo-bot with a state file, against
// build/kelo-broker, over journal directories written by
// systemd-journal-remote. What a restart repeats or skips is measured at the
// broker.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/agent_fixture.h"
#include "testsupport/http.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::PayloadString;
using testsupport::Subprocess;

// "e0", "e1", ... for entries from..to-1.
std::vector<std::string> Names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

// The shared fixture with a state file path, a broker and a subscriber on
// topic "logs" that sees every run's messages.
class RestartTest : public testsupport::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    state_ = dir_.Join("state/position");
    ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0755), 0);
    broker_ = std::make_unique<testsupport::BrokerProcess>(certs_.server_pem(), certs_.server_key());
    ASSERT_TRUE(broker_->ok());
    broker_port_ = broker_->port();
    sub_ = std::make_unique<testsupport::Subscriber>(broker_->target(), certs_.ca_pem(), "logs");
    ASSERT_TRUE(sub_->error().ok()) << sub_->error().text();
  }

  // The configuration: the fixture journal, the broker, the state file.
  void WriteConfig(const std::string& journal_extra = "", const std::string& extra = "",
                   int messages_per_second = 0) {
    WriteConfigYaml(Yaml({.window = "      messages_per_second: " + std::to_string(messages_per_second) + "\n",
                          .journal = "      path: " + journal_dir_ + "\n      state_file: " + state_ + "\n" +
                                     journal_extra,
                          .extra = extra}));
  }

  std::vector<std::string> Received() {
    std::vector<std::string> out;
    for (const auto& m : sub_->Messages()) out.push_back(PayloadString(m.payload(), "MESSAGE"));
    return out;
  }

  std::string state_;
  std::unique_ptr<testsupport::BrokerProcess> broker_;
  std::unique_ptr<testsupport::Subscriber> sub_;
};

// First run: the configured start point applies and the position is saved.
// An orderly stop, entries appended meanwhile, a restart: every entry exactly
// once, in order.
TEST_F(RestartTest, OrderlyStopAndRestartShipEveryEntryExactlyOnce) {
  WriteEntries(Names(0, 5));
  WriteConfig("      num_from_tail: 2\n");
  auto first = StartAgent();
  ASSERT_TRUE(sub_->WaitForCount(2, 10s)) << first->Stderr();
  EXPECT_TRUE(first->WaitForStderr(
      "no journal position saved in \"" + state_ + "\" yet: starting at num_from_tail 2\n", 1s))
      << first->Stderr();
  // The broker hands a message on before its answer reaches the agent; stop
  // only once the agent has logged the last one as published, or the stop
  // cancels that call and the entry is rightly shipped again.
  ASSERT_TRUE(first->WaitForStderr(PayloadString(sub_->Messages().back().payload(), "Cursor"), 10s)) << first->Stderr();
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(10s), 0) << first->Stderr();
  const std::string saved = testsupport::ReadFile(state_);
  EXPECT_NE(saved.find("\nversion=1\ncursor=" + PayloadString(sub_->Messages().back().payload(), "Cursor") + "\n"),
            std::string::npos)
      << saved;

  WriteEntries(Names(5, 8));
  auto second = StartAgent();
  ASSERT_TRUE(sub_->WaitForCount(5, 10s)) << second->Stderr();
  EXPECT_TRUE(second->WaitForStderr("resuming after the journal position saved in \"" + state_ +
                                        "\": cursor " + PayloadString(sub_->Messages()[1].payload(), "Cursor") + "\n",
                                    1s))
      << second->Stderr();
  // Anything repeated comes before an entry written after them all.
  WriteEntries(Names(8, 9));
  ASSERT_TRUE(sub_->WaitForCount(6, 10s)) << second->Stderr();
  EXPECT_EQ(Received(), (std::vector<std::string>{"e3", "e4", "e5", "e6", "e7", "e8"}));
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(10s), 0);
  EXPECT_EQ(second->Stderr().find("may have been missed"), std::string::npos);
}

// SIGKILL while a backlog drains, then a restart: every entry at least once,
// in order on each side of the restart, and the repeats bounded by about a
// second of publishing (the position is saved once a second), at the default
// pace and at a raised one.
TEST_F(RestartTest, KillDuringBacklogRepeatsAboutASecondOfPublishing) {
  struct Case {
    std::string name;
    int messages_per_second;  // 0: the default, ten
    int entries;              // about six seconds of publishing
  };
  const std::vector<Case> cases = {
      {"the default pace", 0, 60},
      {"a hundred a second", 100, 600},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int pace = c.messages_per_second == 0 ? 10 : c.messages_per_second;
    // A fresh journal folder and state file for each case; the subscriber
    // sees both, so count from here.
    journal_dir_ = dir_.Join("journal" + std::to_string(run));
    state_ = dir_.Join("state/position" + std::to_string(run));
    ++run;
    ASSERT_EQ(::mkdir(journal_dir_.c_str(), 0755), 0);
    const size_t base = sub_->Messages().size();
    WriteEntries(Names(0, c.entries));
    WriteConfig("", "", c.messages_per_second);
    auto first = StartAgent();
    // Kill it half way.
    ASSERT_TRUE(sub_->WaitForCount(base + c.entries / 2, 60s)) << first->Stderr();
    first->Signal(SIGKILL);
    ASSERT_EQ(first->Wait(5s), 128 + SIGKILL);
    const size_t before_restart = sub_->Messages().size() - base;

    auto second = StartAgent();
    const std::string last = "e" + std::to_string(c.entries - 1);
    const auto got_all = [&] {
      const auto r = Received();
      return r.size() > base && r.back() == last;
    };
    ASSERT_TRUE(testsupport::WaitUntil(got_all, 60s)) << second->Stderr();
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait(10s), 0);
    const std::vector<std::string> all = Received();
    const std::vector<std::string> got(all.begin() + static_cast<ptrdiff_t>(base), all.end());

    // The first run's messages are e0..eK in order; the second run starts at
    // some eJ with J <= K + 1 and goes on in order to the end.
    std::vector<int> numbers;
    for (const auto& m : got) numbers.push_back(std::stoi(m.substr(1)));
    for (size_t i = 0; i < before_restart; ++i) ASSERT_EQ(numbers[i], static_cast<int>(i));
    const int last_before = numbers[before_restart - 1];
    const int resumed_at = numbers[before_restart];
    ASSERT_LE(resumed_at, last_before + 1) << "entries were skipped";
    for (size_t i = before_restart; i < numbers.size(); ++i) {
      ASSERT_EQ(numbers[i], resumed_at + static_cast<int>(i - before_restart));
    }
    const int repeats = last_before + 1 - resumed_at;
    std::printf("repeats after SIGKILL at %d messages a second: %d (%.2f s of publishing), %zu messages before "
                "the kill\n",
                pace, repeats, static_cast<double>(repeats) / pace, before_restart);
    // About a second of publishing, with room for a loaded machine.
    EXPECT_LE(repeats, 2 * pace);
  }
}

// The saved entry was vacuumed away while the agent was down: reading
// resumes at the nearest later entry, the log says entries may have been
// missed, and /metrics counts it.
TEST_F(RestartTest, VacuumedPositionResumesAtTheNearestLaterEntryAndSaysSo) {
  WriteEntries(Names(0, 3), "a.journal");
  const int port = testsupport::FreePort();
  WriteConfig("", "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n");
  auto first = StartAgent();
  ASSERT_TRUE(sub_->WaitForCount(3, 10s)) << first->Stderr();
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(10s), 0);

  // Rotation, then vacuuming: the file holding the saved entry goes.
  WriteEntries(Names(3, 6), "b.journal");
  ASSERT_EQ(::unlink((journal_dir_ + "/a.journal").c_str()), 0);
  auto second = StartAgent();
  ASSERT_TRUE(sub_->WaitForCount(6, 10s)) << second->Stderr();
  EXPECT_TRUE(second->WaitForStderr("the saved journal position is no longer in the journal", 1s))
      << second->Stderr();
  const std::string log = second->Stderr();
  const size_t line = log.find("the saved journal position is no longer in the journal");
  const std::string text = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(text.find("entries written after "), std::string::npos) << text;
  EXPECT_NE(text.find(" and before "), std::string::npos) << text;
  EXPECT_NE(text.find("may have been missed"), std::string::npos) << text;

  const auto metrics = testsupport::HttpGet(port, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.error;
  EXPECT_NE(metrics.body.find("\nkelo_state_resume_gaps_total 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("\nkelo_state_saves_total "), std::string::npos);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(10s), 0);
  EXPECT_EQ(Received(), Names(0, 6));
}

// A saved position from another journal, a year ahead: the agent says so,
// starts at the configured start point, and ships what is there and what
// comes after the start.
TEST_F(RestartTest, PositionAfterTheNewestEntryStartsAtTheConfiguredStartPoint) {
  WriteEntries(Names(0, 2));
  const uint64_t year_ahead = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count()) +
                              366ull * 86400 * 1000000;
  char text[512];
  std::snprintf(text, sizeof text,
                "version=1\ncursor=s=0123456789abcdef0123456789abcdef;i=1;b=fedcba9876543210fedcba9876543210;"
                "m=1;t=%llx;x=0123456789abcdef\nrealtime_usec=%llu\n",
                static_cast<unsigned long long>(year_ahead), static_cast<unsigned long long>(year_ahead));
  dir_.WriteFile("state/position", text);
  WriteConfig();
  auto agent = StartAgent();
  ASSERT_TRUE(sub_->WaitForCount(2, 10s)) << agent->Stderr();
  WriteEntries(Names(2, 4));
  ASSERT_TRUE(sub_->WaitForCount(4, 10s)) << agent->Stderr();
  EXPECT_TRUE(agent->WaitForStderr(
      ") is not in the journal, which holds no entry at or after it (another machine's journal, a clock that was "
      "ahead, or everything vacuumed): starting at the beginning of the journal\n",
      1s))
      << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_EQ(Received(), Names(0, 4));
}

// A state file that is not one, a place where none can be written, or one
// that could be turned against the agent (a link or a FIFO at the path, a
// folder other users can write): the agent does not start (exit status 2, at
// once), names the file and why, and leaves everything as it was.
TEST_F(RestartTest, BadUnwritableOrUnsafeStateFileStopsStartUp) {
  WriteEntries(Names(0, 1));
  const std::string plain = dir_.WriteFile("plain", "x");
  const std::string victim = dir_.WriteFile("victim", "precious\n");
  struct Case {
    std::string name, path, content, want;
    // Puts something at `path` instead of `content`.
    std::function<void(const std::string& path)> plant;
  };
  const auto folder = [&](const std::string& name, mode_t mode) {
    const std::string d = dir_.Join(name);
    EXPECT_EQ(::mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(::chmod(d.c_str(), mode), 0);
    return d;
  };
  const std::vector<Case> cases = {
      {"garbage", dir_.Join("state/garbage"), "\x89PNG\r\n\x1a\n", "no version line"},
      {"truncated", dir_.Join("state/truncated"), "version=1\ncursor=s=0123", "truncated"},
      {"an unknown version", dir_.Join("state/v9"), "version=9\ncursor=s=1\nrealtime_usec=1\n",
       "unknown version \"9\""},
      {"a missing folder", dir_.Join("missing/position"), "", "No such file or directory"},
      {"a path through a regular file", plain + "/position", "", "Not a directory"},
      {"a link at the path", dir_.Join("state/link"), "", "is a symbolic link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }},
      {"a FIFO at the path", dir_.Join("state/fifo"), "", "not a regular file",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a folder everyone can write", folder("open", 0777) + "/position", "",
       "can be written by other users (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) dir_.WriteFile(c.path.substr(dir_.path().size() + 1), c.content);
    if (c.plant) c.plant(c.path);
    state_ = c.path;
    WriteConfig();
    const auto start = std::chrono::steady_clock::now();
    auto r = RunAgent(20s);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_NE(last.find("\"" + c.path + "\""), std::string::npos) << last;
    EXPECT_NE(last.find(c.want), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with(" (uploader.log.journal.state_file)\n")) << last;
    if (!c.content.empty()) {
      EXPECT_EQ(testsupport::ReadFile(c.path), c.content);
    }
  }
  EXPECT_EQ(testsupport::ReadFile(victim), "precious\n");
  EXPECT_TRUE(Received().empty());
}

// Two agents given one state file: the second does not start (exit status
// 2, naming the file and the first agent). Links and FIFOs planted beside
// the state file where saves once wrote are never opened: the first agent
// saves its position, leaves the link's target alone, and stops within a
// second.
TEST_F(RestartTest, OneAgentPerStateFileAndPlantedTemporaryNamesAreHarmless) {
  WriteEntries(Names(0, 3));
  const std::string victim = dir_.WriteFile("victim", "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), (state_ + ".tmp").c_str()), 0);
  ASSERT_EQ(::mkfifo((state_ + ".tmp-0000000000000000").c_str(), 0644), 0);
  WriteConfig();
  auto first = StartAgent();
  ASSERT_TRUE(sub_->WaitForCount(3, 10s)) << first->Stderr();
  ASSERT_TRUE(first->WaitForStderr(PayloadString(sub_->Messages().back().payload(), "Cursor"), 10s));

  auto second = RunAgent(20s);
  EXPECT_EQ(second.status, 2) << second.err;
  EXPECT_NE(second.err.find("the state file \"" + state_ + "\" is in use by another agent (process " +
                            std::to_string(first->pid()) + " holds \"" + state_ + ".lock\")"),
            std::string::npos)
      << second.err;

  // A save of the first agent's has happened (once a second at most).
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !testsupport::ReadFile(state_).empty(); }, 5s));
  const auto stop = std::chrono::steady_clock::now();
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0) << first->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
  EXPECT_EQ(testsupport::ReadFile(victim), "precious\n");
  EXPECT_NE(testsupport::ReadFile(state_).find(
                "\ncursor=" + PayloadString(sub_->Messages().back().payload(), "Cursor") + "\n"),
            std::string::npos);
  EXPECT_EQ(Received(), Names(0, 3));
}

// Run as a service (INVOCATION_ID set, the process in the unit's control
// group, its output going to journald), a restarted agent does not ship the
// lines an earlier run of its unit logged ("published message: ..." with a
// whole payload in it), although their _PID is not its own.
TEST_F(RestartTest, LinesOfAnEarlierRunOfTheServiceAreNotShipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run journald and make a control group";
  ASSERT_FALSE(testsupport::EnsureLocalJournald());
  const std::string unit = "kelo-restart-test-" + std::to_string(::getpid()) + ".service";
  const std::string group = "/sys/fs/cgroup/unified/" + unit;
  if (::mkdir(group.c_str(), 0755) != 0) {
    GTEST_SKIP() << "cannot make a control group at " << group << ": " << std::strerror(errno);
  }
  const std::string tag = testsupport::UniqueJournalTag("kelo-restart");
  // The agent's own output goes to journald under the same identifier as the
  // entries it ships, so only the unit tells them apart.
  WriteConfigYaml(Yaml({.max_batch = 10,
                        .journal = "      since: -1m\n      matches:\n        syslog_identifier: " + tag +
                                   "\n      state_file: " + state_ + "\n"}));
  // Started, and ready: its journal is open and watched.
  const auto start_in_unit = [&] {
    Subprocess::Options o;
    o.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    return StartReadyAgent({"/bin/sh", "-c",
                            "echo $$ > " + group + "/cgroup.procs && exec /usr/bin/systemd-cat -t " + tag + " \"$@\"",
                            "sh"},
                           o);
  };
  const auto published_lines = [&] {
    size_t n = 0;
    for (const auto& m : sub_->Messages()) n += m.payload().find("published message") != std::string::npos;
    return n;
  };
  // Waits until the journal holds `n` "published message" lines of the
  // agent's runs.
  const auto journal_holds_published_lines = [&](size_t n) {
    return testsupport::WaitForLocalJournal(tag, "published message: ", n, 10s);
  };

  ASSERT_FALSE(testsupport::WriteLocalJournal(tag, {"hello"}));
  auto first = start_in_unit();
  ASSERT_TRUE(sub_->WaitForCount(1, 10s)) << first->Stderr();
  // Its "published message" line reaches the journal, then it stops.
  ASSERT_TRUE(journal_holds_published_lines(1)) << first->Stderr();
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);

  auto second = start_in_unit();
  ASSERT_FALSE(testsupport::WriteLocalJournal(tag, {"world"}));
  ASSERT_TRUE(sub_->WaitForCount(2, 10s)) << second->Stderr();
  // Its own line for "world" is in the journal; "done", written after it,
  // is shipped only once the agent has passed that line (and, before
  // "world", the first run's).
  ASSERT_TRUE(journal_holds_published_lines(2)) << second->Stderr();
  ASSERT_FALSE(testsupport::WriteLocalJournal(tag, {"done"}));
  ASSERT_TRUE(sub_->WaitForCount(3, 10s)) << second->Stderr();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(10s), 0);
  (void)::rmdir(group.c_str());
  EXPECT_EQ(published_lines(), 0u);
  EXPECT_EQ(Received(), (std::vector<std::string>{"hello", "world", "done"}));
}

}  // namespace
}  // namespace kelo
