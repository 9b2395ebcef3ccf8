// Fault injection, end to end: build/kelo-bot against build/kelo-broker as
// real processes, with the broker killed, slowed down or restarted, the real
// journald rotating and vacuuming its files, odd and huge entries, signal
// storms and a closed standard output. Each test states what the agent must
// still promise when that happens.
//
// Tests that take more than about half a minute, or that rotate and vacuum
// the host's journal (which other tests reading it at the same moment would
// notice), are LongFaultsTest.* and run only when KELO_LONG_TESTS is set to
// a non-empty value; CI sets it and runs them on their own
// (scripts/ci-sanitizers).
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "protocol/protocol.h"
#include "testsupport/agent_fixture.h"
#include "testsupport/http.h"
#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::JournalFixtureEntry;
using testsupport::Subprocess;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

bool LongTestsEnabled() {
  const char* v = std::getenv("KELO_LONG_TESTS");
  return v != nullptr && *v != '\0';
}

// "entry-00042" for 42: the MESSAGE of backlog entry 42.
std::string EntryName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "entry-%05d", i);
  return buf;
}

// The entry numbers of "entry-NNNNN" marks in `text`, in order of appearance.
std::vector<int> EntryNumbers(const std::string& text) {
  std::vector<int> out;
  for (size_t at = text.find("entry-"); at != std::string::npos; at = text.find("entry-", at + 1)) {
    if (at + 11 > text.size()) break;
    const std::string digits = text.substr(at + 6, 5);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.push_back(std::stoi(digits));
    }
  }
  return out;
}

// The entry numbers the broker logged as published, in order (one per
// "publish:" line of a broker started with -payloads).
std::vector<int> PublishedByBroker(const std::string& broker_stderr) {
  std::vector<int> out;
  std::istringstream in(broker_stderr);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" publish: topic ") == std::string::npos) continue;
    for (int n : EntryNumbers(line)) out.push_back(n);
  }
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Brokers and agents started from the shared fixture.
class FaultsTest : public testsupport::AgentFixture {
 protected:
  // Writes entries "entry-<from>" .. "entry-<to - 1>" to the fixture journal.
  void WriteBacklog(int from, int to) {
    std::vector<std::string> messages;
    for (int i = from; i < to; ++i) messages.push_back(EntryName(i));
    WriteEntries(messages);
  }
};

// The tests that run only when KELO_LONG_TESTS is set (see the top).
class LongFaultsTest : public FaultsTest {
 protected:
  void SetUp() override {
    if (!LongTestsEnabled()) GTEST_SKIP() << "long test: set KELO_LONG_TESTS=1 to run it";
    FaultsTest::SetUp();
  }
};

// SIGKILL of the broker in the middle of a backlog, with a publish in flight,
// then a new broker on the same port: every entry is published, in order;
// only the chunk that was in flight at the kill may arrive twice (when the
// old broker logged it but died before its answer came, and the agent tried
// again).
TEST_F(FaultsTest, BrokerKilledAndRestartedWhileBacklogDrains) {
  constexpr int kEntries = 80;
  WriteBacklog(0, kEntries);
  const int port = testsupport::FreePort();
  // The first broker holds each publish for 200 ms, so the kill below lands
  // while a publish is held: in flight, unanswered, to be sent again.
  auto first = StartBroker(port, {"-payloads", "-publish-delay", "200ms"});
  ASSERT_EQ(broker_port_, port);
  WriteConfig({.max_batch = 5});
  auto agent = StartAgent();
  ASSERT_TRUE(first->WaitForStderr(EntryName(20), 20s)) << agent->Stderr();
  // The bus holds the next chunks, so entry 21 goes out as soon as 20 is
  // answered and is held for 200 ms: kill half-way.
  std::this_thread::sleep_for(100ms);
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(5s), 128 + SIGKILL);
  ASSERT_TRUE(agent->WaitForStderr("failed to publish using kelo-link client: ", 10s)) << agent->Stderr();

  auto second = StartBroker(port);
  ASSERT_TRUE(second->WaitForStderr(EntryName(kEntries - 1), 60s)) << agent->Stderr();

  const std::vector<int> before = PublishedByBroker(first->Stderr());
  const std::vector<int> after = PublishedByBroker(second->Stderr());
  ASSERT_GE(before.size(), 21u);
  EXPECT_EQ(before, Range(0, static_cast<int>(before.size())));
  ASSERT_FALSE(after.empty());
  // The second broker picks up at the first entry the first one did not
  // log, or at the last one it did (the chunk in flight at the kill).
  const int resume = after.front();
  EXPECT_TRUE(resume == static_cast<int>(before.size()) || resume == static_cast<int>(before.size()) - 1)
      << "first broker got 0.." << before.size() - 1 << ", second starts at " << resume;
  EXPECT_EQ(after, Range(resume, kEntries));
  std::printf("first broker logged entries 0..%zu; the second started at %d (%s)\n", before.size() - 1, resume,
              resume == static_cast<int>(before.size()) ? "no duplicate" : "the chunk in flight came twice");

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0) << agent->Stderr();
}

// Every publish takes 500 ms: the follower is held back by the full bus and the
// journal keeps the rest; nothing is dropped, nothing repeated, and no
// publish fails.
TEST_F(FaultsTest, SlowBrokerDropsNothing) {
  constexpr int kEntries = 20;
  WriteBacklog(0, kEntries);
  auto broker = StartBroker(0, {"-payloads", "-publish-delay", "500ms"});
  testsupport::Subscriber sub(Target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();
  WriteConfig({.max_batch = 2});
  const auto t0 = Clock::now();
  auto agent = StartAgent();
  ASSERT_TRUE(sub.WaitForCount(kEntries, 60s)) << agent->Stderr();
  // One publish at a time, each taking half a second.
  EXPECT_GE(Clock::now() - t0, kEntries * 500ms);
  // A stray duplicate comes before an entry written after them all.
  WriteBacklog(kEntries, kEntries + 1);
  ASSERT_TRUE(sub.WaitForCount(kEntries + 1, 10s)) << agent->Stderr();

  std::vector<int> got;
  for (const auto& m : sub.Messages()) {
    for (int n : EntryNumbers(m.payload())) got.push_back(n);
  }
  EXPECT_EQ(got, Range(0, kEntries + 1));
  EXPECT_EQ(CountOf(agent->Stderr(), "failed to publish"), 0u) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0) << agent->Stderr();
}

// SIGTERM while the pipeline is busy: exit 0 within a second, with the follower's
// one line on standard output. Once with a backlog streaming to a quick
// broker, once with a publish held in flight by a slow one.
TEST_F(FaultsTest, SigtermUnderLoadExitsZeroWithinASecond) {
  WriteBacklog(0, 2000);
  struct Case {
    const char* name;
    std::vector<std::string> broker_args;
    int published_before_stop;  // publishes to wait for before the signal
  } cases[] = {
      {"streaming backlog", {"-payloads"}, 15},
      {"publish in flight", {"-payloads", "-publish-delay", "3s"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = StartBroker(0, c.broker_args);
    // With a publish held, the agent's /metrics tells when it is in flight.
    const int diagnostics = testsupport::FreePort();
    WriteConfig({.max_batch = 100,
                 .extra = c.published_before_stop > 0 ? std::string()
                                                      : "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: " +
                                                            std::to_string(diagnostics) + "\n"});
    auto agent = StartAgent();
    ASSERT_TRUE(agent->WaitForStderr("\"downloader\"", 10s)) << agent->Stderr();
    if (c.published_before_stop > 0) {
      ASSERT_TRUE(WaitUntil(
          [&] { return CountOf(agent->Stderr(), "published message: ") >= size_t(c.published_before_stop); },
          20s))
          << agent->Stderr();
    } else {
      // The first publish is made as soon as the connection is up and is
      // then held by the broker for 3 s: stopped once the agent says it is
      // in flight.
      ASSERT_TRUE(WaitUntil(
          [&] {
            const std::string metrics = testsupport::HttpGet(diagnostics, "/metrics", 2s).body;
            return metrics.find("\nkelo_publish_in_flight_seconds ") != std::string::npos &&
                   metrics.find("\nkelo_publish_in_flight_seconds 0\n") == std::string::npos;
          },
          10s))
          << agent->Stderr();
      ASSERT_EQ(CountOf(agent->Stderr(), "published message: "), 0u);
    }
    const auto t0 = Clock::now();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(5s), 0) << agent->Stderr();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(agent->Stdout(), "close journal follower pipe\n");
  }
}

// The text a value gets as a JSON string.
std::string Json(const std::string& s) {
  std::string out;
  platform::AppendJsonString(out, s);
  return out;
}

// The payload of an entry up to its cursor: {"Fields":{...},"Cursor":
// Fields are sorted by name, as the payload orders them.
std::string PayloadHead(JournalFixtureEntry fields) {
  std::sort(fields.begin(), fields.end());
  std::string out = "{\"Fields\":{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += Json(fields[i].first) + ":" + Json(fields[i].second);
  }
  return out + "},\"Cursor\":";
}

// A 10 MiB field, an entry with as many fields as the journal takes, and an
// empty value are each shipped whole and byte for byte: the messages of one
// entry joined give exactly its payload, every piece but the last holds
// 65,536 bytes, and no piece mixes two entries.
TEST_F(LongFaultsTest, HugeWideAndEmptyEntriesShipWholeAndExact) {
  // 10 MiB cycling through text that needs every kind of escape, multi-byte
  // UTF-8 (which the 64 KiB pieces cut through) and invalid bytes.
  const std::string unit = "plain text <&> \"quoted\" back\\slash\ttab\nline caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 "
                           "\xE2\x80\xA8 bad\xFF\xC3 \x01\x7F|";
  std::string big;
  big.reserve(10 << 20);
  while (big.size() < (10u << 20)) big += unit;
  big.resize(10u << 20);

  // systemd's journal writers refuse entries of more than 1,024 fields
  // (journald and systemd-journal-remote alike), so that is the widest entry
  // a journal can hold: 1,020 of ours plus MESSAGE and the 3 the fixture adds.
  JournalFixtureEntry wide = {{"MESSAGE", "wide"}};
  for (int i = 0; i < 1020; ++i) wide.push_back({"F" + std::to_string(10000 + i), "value " + std::to_string(i)});

  const std::vector<JournalFixtureEntry> entries = {
      {{"MESSAGE", "huge"}, {"BIG", big}},
      wide,
      {{"MESSAGE", "empty"}, {"EMPTY", ""}},
  };
  std::vector<JournalFixtureEntry> written;
  uint64_t realtime = 1700000000000000;
  uint64_t monotonic = 5000000;
  for (JournalFixtureEntry e : entries) {
    e.push_back({"__REALTIME_TIMESTAMP", std::to_string(realtime)});
    e.push_back({"__MONOTONIC_TIMESTAMP", std::to_string(monotonic)});
    e.push_back({"_BOOT_ID", std::string(testsupport::kFixtureBootId)});
    written.push_back(e);
    ++realtime;
    ++monotonic;
  }
  WriteJournal(written);

  auto broker = StartBroker(0, {});  // no -payloads: the log would hold the 10 MiB
  testsupport::Subscriber sub(Target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();
  WriteConfig({.max_batch = 10});
  auto agent = StartAgent();

  // The expected payloads, cursors aside.
  struct Expected {
    std::string head, tail;
  };
  std::vector<Expected> expected;
  for (size_t i = 0; i < entries.size(); ++i) {
    JournalFixtureEntry fields = entries[i];
    fields.push_back({"_BOOT_ID", std::string(testsupport::kFixtureBootId)});
    expected.push_back({PayloadHead(fields), ",\"RealtimeTimestamp\":" + std::to_string(1700000000000000 + i) +
                                                  ",\"MonotonicTimestamp\":" + std::to_string(5000000 + i) + "}"});
  }
  const size_t min_messages = (expected[0].head.size() + 65535) / 65536 + 2;
  ASSERT_TRUE(sub.WaitForCount(min_messages, 120s)) << agent->Stderr().substr(0, 4000);
  // The last entry is one short piece: once it is in, everything is.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto got = sub.Messages();
        return !got.empty() && got.back().payload().find("\"MESSAGE\":\"empty\"") != std::string::npos;
      },
      20s))
      << agent->Stderr().substr(0, 4000);
  const std::vector<protocol::Message> msgs = sub.Messages();

  // Walk the messages entry by entry.
  size_t m = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    std::string payload;
    size_t pieces = 0;
    // An entry's pieces are full (65,536 bytes) until its last one.
    while (m < msgs.size()) {
      const std::string& p = msgs[m++].payload();
      ++pieces;
      payload += p;
      if (p.size() < 65536) break;
    }
    ASSERT_TRUE(payload.starts_with(expected[i].head))
        << "payload starts " << payload.substr(0, 200) << "\nexpected   " << expected[i].head.substr(0, 200);
    ASSERT_TRUE(payload.ends_with(expected[i].tail)) << payload.substr(payload.size() - std::min<size_t>(200, payload.size()));
    // Between the two: the cursor, one JSON string.
    const std::string cursor =
        payload.substr(expected[i].head.size(), payload.size() - expected[i].head.size() - expected[i].tail.size());
    EXPECT_TRUE(cursor.starts_with("\"s=") && cursor.ends_with("\"") &&
                cursor.find('"', 1) == cursor.size() - 1)
        << cursor;
    EXPECT_EQ(pieces, (payload.size() + 65535) / 65536);
  }
  EXPECT_EQ(m, msgs.size()) << "messages beyond the three entries";

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0) << agent->Stderr().substr(0, 4000);
}

// Signals the agent does not handle and that default to being ignored leave
// it running and publishing; a storm of SIGTERM and SIGINT stops it once,
// with status 0 and the follower's one line, within a second.
TEST_F(FaultsTest, SignalStormStopsOnceWithStatusZero) {
  WriteBacklog(0, 500);
  auto broker = StartBroker(0);
  WriteConfig({.max_batch = 50});
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr("published message: ", 10s)) << agent->Stderr();

  for (int i = 0; i < 200; ++i) {
    for (int sig : {SIGCHLD, SIGWINCH, SIGURG, SIGPIPE, SIGCONT}) agent->Signal(sig);
  }
  const size_t published = CountOf(agent->Stderr(), "published message: ");
  ASSERT_TRUE(WaitUntil([&] { return CountOf(agent->Stderr(), "published message: ") >= published + 5; }, 10s))
      << "publishing stopped after the noise signals\n" << agent->Stderr();
  ASSERT_TRUE(agent->Running());

  const auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) agent->Signal(i % 2 ? SIGINT : SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0) << agent->Stderr();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(agent->Stdout(), "close journal follower pipe\n");
}

// Agents stopped while their TLS handshake with the broker is under way,
// again and again: against a real broker, at moments spread over the
// handshake, and against an address that takes the connection and its
// ClientHello and then drops it just as the stop comes. Each run ends with
// status 0 and nothing from a sanitizer: the process does not tear the TLS
// library down under a handshake (under AddressSanitizer, exiting with one
// still running crashed now and then).
TEST_F(FaultsTest, StopDuringATlsHandshakeExitsCleanly) {
  auto broker = StartBroker(0);
  const int broker_port = broker_port_;
  int tarpit_port = 0;
  const int listener = testsupport::ListenLoopback(64, &tarpit_port);
  ASSERT_GE(listener, 0);
  // The tarpit: takes every connection, answers nothing, and drops what it
  // holds when asked.
  std::mutex mu;
  std::vector<int> held;  // guarded by mu
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::thread tarpit([&] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      held.push_back(fd);
      ++accepted;
    }
  });
  const auto drop_held = [&] {
    std::lock_guard lock(mu);
    for (int fd : held) ::close(fd);
    held.clear();
  };

  WriteBacklog(0, 3);
  constexpr int kRuns = 24;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const bool to_tarpit = run % 2 == 1;
    broker_port_ = to_tarpit ? tarpit_port : broker_port;
    WriteConfig();
    const int before = accepted;
    // Ready: start-up is over (a stop before that ends the process by the
    // signal), and the first publish, which opens the connection, is due.
    auto agent = StartReadyAgent();
    if (to_tarpit) {
      ASSERT_TRUE(WaitUntil([&] { return accepted > before; }, 10s)) << agent->Stderr();
      std::this_thread::sleep_for(std::chrono::milliseconds(run % 3 * 10));
      agent->Signal(SIGTERM);
      drop_held();
    } else {
      // Moments spread over the handshake.
      std::this_thread::sleep_for(std::chrono::milliseconds(run * 2));
      agent->Signal(SIGTERM);
    }
    EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
    for (const char* finding : {"AddressSanitizer", "LeakSanitizer", "runtime error", "SEGV"}) {
      EXPECT_EQ(agent->Stderr().find(finding), std::string::npos) << agent->Stderr();
    }
  }
  done = true;
  tarpit.join();
  drop_held();
  ::close(listener);
}

// A standard output that is closed, or a pipe nobody reads any more, does not
// crash the agent: it runs, publishes and stops with status 0 as usual, and
// its one standard output line is simply lost.
TEST_F(FaultsTest, ClosedStandardOutput) {
  WriteBacklog(0, 30);
  auto broker = StartBroker(0);
  struct Case {
    const char* name;
    const char* shell;  // runs the agent's argv with its standard output changed
  } cases[] = {
      {"closed", "exec \"$@\" >&-"},
      {"pipe without reader", "exec \"$@\" > >(exec true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig({.max_batch = 10});
    // bash replaces itself with the agent: the pid is the agent's.
    auto agent = StartAgent({"/bin/bash", "-c", c.shell, "kelo-bot"});
    // Publishing goes on after the first standard output write failed.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(agent->Stderr(), "published message: ") >= 3; }, 10s))
        << agent->Stderr();
    const auto t0 = Clock::now();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(5s), 0) << agent->Stderr();
    EXPECT_LT(Clock::now() - t0, 1s);
  }
}

// The real journald rotates its files while the agent follows them (in the
// middle of a backlog), and a vacuum then deletes the archived file the agent
// has read: no entry is lost or repeated, and new entries keep coming.
TEST_F(LongFaultsTest, JournalRotationAndVacuumWhileFollowing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run journald";
  ASSERT_TRUE(testsupport::EnsureLocalJournald().ok());
  auto broker = StartBroker(0);
  testsupport::Subscriber sub(Target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok());
  const std::string tag = testsupport::UniqueJournalTag("kelo-rotate");
  WriteConfig({.max_batch = 10, .journal = "      since: -1s\n      matches:\n        SYSLOG_IDENTIFIER: " + tag + "\n"});
  auto agent = StartReadyAgent();

  auto write = [&](int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) lines.push_back(EntryName(i));
    ASSERT_TRUE(testsupport::WriteLocalJournal(tag, lines).ok());
  };
  auto journalctl = [&](const std::string& arg) {
    auto r = testsupport::Run({"/bin/journalctl", arg}, {}, 30s);
    ASSERT_EQ(r.status, 0) << "journalctl " << arg << ": " << r.err;
  };
  auto numbers = [&] {
    std::vector<int> got;
    for (const auto& m : sub.Messages()) {
      for (int n : EntryNumbers(m.payload())) got.push_back(n);
    }
    return got;
  };

  // Rotate while 30 entries wait to be shipped (three seconds' worth), then
  // add 30 more to the new file.
  write(0, 30);
  journalctl("--rotate");
  write(30, 60);
  ASSERT_TRUE(sub.WaitForCount(60, 30s)) << agent->Stderr();
  // Everything in the archived files has been read: delete them all.
  journalctl("--vacuum-size=1");
  write(60, 90);
  journalctl("--rotate");
  write(90, 120);
  const auto t0 = Clock::now();
  ASSERT_TRUE(sub.WaitForCount(120, 30s)) << agent->Stderr();
  // Sixty entries at ten a second: no stall on top of the pacing.
  EXPECT_LT(Clock::now() - t0, 12s);
  // A stray duplicate comes before an entry written after them all.
  write(120, 121);
  ASSERT_TRUE(sub.WaitForCount(121, 10s)) << agent->Stderr();
  EXPECT_EQ(numbers(), Range(0, 121));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0) << agent->Stderr();
}

// Private memory of a process, in kB: anonymous pages (heap, thread stacks
// touched, mmapped buffers), from /proc/PID/smaps_rollup.
long AnonymousKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  // A header line with the address range, then "Name:   value kB" lines.
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("Anonymous:")) return std::stol(line.substr(10));
  }
  return -1;
}

// 100,000 entries wait in the journal. The agent drains them at its paced
// ten chunks a second, so the whole backlog takes hours; over the first
// minute and a half its private memory must stay flat and small: the journal
// is the buffer, not the agent.
TEST_F(LongFaultsTest, BacklogOfHundredThousandDrainsWithFlatMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's quarantine and shadow memory hide the agent's own use";
  constexpr int kEntries = 100000;
  {
    std::vector<JournalFixtureEntry> entries;
    entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      entries.push_back({{"MESSAGE", EntryName(i) + " " + std::string(200, 'p')}, {"PRIORITY", "6"}});
    }
    WriteJournal(entries);
  }
  auto broker = StartBroker(0, {});
  WriteConfig({.max_batch = 100});
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr("published message: ", 10s)) << agent->Stderr();

  // One sample a second for 90 s.
  std::vector<long> samples;
  for (int s = 0; s < 90; ++s) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(agent->Running()) << agent->Stderr().substr(0, 4000);
    samples.push_back(AnonymousKb(agent->pid()));
    ASSERT_GT(samples.back(), 0);
  }
  const std::string log = agent->Stderr();
  const size_t published = CountOf(log, "published message: ");
  std::ostringstream trace;
  for (size_t i = 0; i < samples.size(); i += 10) trace << " " << samples[i];
  RecordProperty("anonymous_kb_every_10s", trace.str());
  std::printf("anonymous kB every 10 s:%s; %zu published\n", trace.str().c_str(), published);

  // Draining at the pace: about 900 in 90 s, and nowhere near done.
  EXPECT_GE(published, 600u);
  EXPECT_LT(published, 1200u);
  // Flat: after a warm-up of 20 s, the highest sample of the last 20 s is
  // within 1 MiB of the highest of the 20 s after the warm-up, although
  // several hundred more entries went through.
  const long early = *std::max_element(samples.begin() + 20, samples.begin() + 40);
  const long late = *std::max_element(samples.end() - 20, samples.end());
  EXPECT_LE(late - early, 1024) << trace.str();
  // Small: far less than the backlog's own size (100,000 payloads of about
  // 400 bytes: 40 MB).
  EXPECT_LT(late, 32 * 1024) << trace.str();

  const auto t0 = Clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A full run, from start-up through publishing (a two-piece entry among
// them) to the shutdown on SIGTERM, leaks nothing: under AddressSanitizer its
// leak checker runs at exit (a leak makes the exit status 1); in a plain
// build the agent runs under valgrind's memcheck, where a definite or
// indirect leak or a memory error makes the exit status 99.
TEST_F(LongFaultsTest, FullRunLeaksNothing) {
  std::vector<std::string> wrapper;
  std::map<std::string, std::string> env;
  if (kAddressSanitizer) {
    env["LSAN_OPTIONS"] = "suppressions=" + std::string(KELO_SOURCE_DIR) + "/scripts/lsan.supp";
  } else {
    if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    wrapper = {"/usr/bin/valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
               "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
               "--suppressions=" + std::string(KELO_SOURCE_DIR) + "/scripts/valgrind.supp"};
  }
  std::vector<JournalFixtureEntry> entries;
  for (int i = 0; i < 10; ++i) entries.push_back({{"MESSAGE", EntryName(i)}});
  entries.push_back({{"MESSAGE", EntryName(10)}, {"LONG", std::string(70000, 'l')}});
  WriteJournal(entries);
  auto broker = StartBroker(0);
  WriteConfig({.max_batch = 20});
  Subprocess::Options options;
  options.env = env;
  auto agent = StartAgent(wrapper, options);
  ASSERT_TRUE(broker->WaitForStderr(EntryName(10), 120s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  const auto status = agent->Wait(120s);
  // The report, without the published messages' long log lines.
  std::string report;
  std::istringstream lines(agent->Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("published message: ") == std::string::npos) report += line + "\n";
  }
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(report.find("LeakSanitizer"), std::string::npos) << report;
  EXPECT_EQ(report.find("definitely lost"), std::string::npos) << report;
  EXPECT_EQ(agent->Stdout(), "close journal follower pipe\n");
}

}  // namespace
}  // namespace kelo
