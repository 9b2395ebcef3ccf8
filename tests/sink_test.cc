// kelo-sink end to end: the journal -> kelo-bot -> kelo-broker (or NATS
// gateways) -> kelo-sink, and from there through systemd-journal-remote into a
// central journal that journalctl reads. Everything is the real program.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/agent_fixture.h"
#include "testsupport/nats_fixture.h"
#include "platform/log.h"
#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::JournalFixtureEntry;
using testsupport::Subprocess;

using ExportEntry = std::map<std::string, std::string>;

// Parses journal export text (as journalctl -o export writes it) into its
// entries, each a map of field to value (binary values decoded).
std::vector<ExportEntry> ParseExport(const std::string& text) {
  std::vector<ExportEntry> entries;
  ExportEntry e;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) {
      if (!e.empty()) entries.push_back(std::move(e));
      e.clear();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      e[line.substr(0, eq)] = line.substr(eq + 1);
      continue;
    }
    uint64_t size = 0;
    if (at + 8 > text.size()) break;
    for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(text[at + i]);
    at += 8;
    e[line] = text.substr(at, size);
    at += size + 1;
  }
  if (!e.empty()) entries.push_back(std::move(e));
  return entries;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The fields that say what an entry is: its data fields, timestamps and boot
// id, without the addresses a journal gives it (cursor, sequence numbers).
ExportEntry Content(ExportEntry e) {
  for (auto it = e.begin(); it != e.end();) {
    const bool address = it->first.rfind("__", 0) == 0 && it->first != "__REALTIME_TIMESTAMP" &&
                         it->first != "__MONOTONIC_TIMESTAMP";
    it = address ? e.erase(it) : std::next(it);
  }
  return e;
}

class SinkTest : public testsupport::AgentFixture {
 protected:
  std::unique_ptr<Subprocess> StartSink(const std::string& target, std::vector<std::string> args,
                                        Subprocess::Options options = {}) {
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-sink"), "-target", target, "-topic", "logs",
                                     "-ca", certs_.ca_pem()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Subprocess>(argv, options);
  }

  // The agent's configuration: the fixture journal with a state file, at
  // `pace` messages a second, to the broker on broker_port_, over the
  // publish stream when `stream`.
  void WriteAgentConfig(int pace, bool stream = false) {
    ASSERT_TRUE(::mkdir(dir_.Join("state").c_str(), 0755) == 0 || errno == EEXIST);
    WriteConfig({.link = stream ? "  stream: true\n" : "",
                 .window = "      messages_per_second: " + std::to_string(pace) + "\n",
                 .journal = "      path: " + journal_dir_ + "\n      state_file: " + dir_.Join("state/position") + "\n"});
  }

  // Ends `sink` with SIGTERM, expecting status 0; returns its standard output.
  static std::string Stop(Subprocess& sink) {
    sink.Signal(SIGTERM);
    EXPECT_EQ(sink.Wait(10s), 0) << sink.Stderr();
    return sink.Stdout();
  }
};

// A journal of text entries, a 200 KiB one and binary fields, shipped by an
// agent that is killed and restarted half way through the backlog: the
// central journal kelo-sink's export form builds through
// systemd-journal-remote holds every entry once, in order, with the same
// fields and timestamps. Values that were not UTF-8 come back as the payload
// carries them (each bad byte as U+FFFD); control bytes come back exact.
TEST_F(SinkTest, ExportIntoJournalRemoteKeepsEveryEntryOnce) {
  constexpr int kEntries = 300;
  std::vector<JournalFixtureEntry> entries;
  for (int i = 0; i < kEntries; ++i) {
    JournalFixtureEntry e = {{"MESSAGE", "entry " + std::to_string(i)}, {"PRIORITY", "6"},
                             {"SYSLOG_IDENTIFIER", "app"}, {"_HOSTNAME", "host-1"}, {"_PID", "42"}};
    if (i == 10) e.push_back({"BIG", std::string(200 * 1024, 'b')});
    if (i == 20) e.push_back({"CONTROL", std::string("two\nlines\0nul\x01\x1b", 16)});
    if (i == 21) e.push_back({"NOT_UTF8", "a\xff\xfe" "b"});
    if (i == 22) e[0].second = "multi\nline message";
    entries.push_back(std::move(e));
  }
  WriteJournal(entries);
  auto broker = StartBroker(0, {});
  auto sink = StartSink(Target(), {"-o", "export"});
  ASSERT_TRUE(broker->WaitForStderr("subscribe: topic \"logs\", 1 stream(s)", 10s)) << sink->Stderr();

  WriteAgentConfig(200);
  auto agent = StartAgent();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(sink->Stdout(), "\n__CURSOR=") >= kEntries / 2; }, 20s))
      << agent->Stderr();
  agent->Signal(SIGKILL);
  ASSERT_EQ(agent->Wait(5s), 128 + SIGKILL);
  agent = StartAgent();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink->Stdout().find("MESSAGE=entry 299\n") != std::string::npos; },
                                     20s))
      << agent->Stderr() << sink->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  const std::string exported = Stop(*sink);
  std::printf("kelo-sink: %s", sink->Stderr().substr(sink->Stderr().rfind("received ")).c_str());

  const std::string central = dir_.Join("central");
  ASSERT_EQ(::mkdir(central.c_str(), 0755), 0);
  const auto remote = testsupport::Run({"/lib/systemd/systemd-journal-remote", "-o", central + "/all.journal", "-"},
                                       {.stdin_text = exported});
  ASSERT_EQ(remote.status, 0) << remote.err;
  const auto got = testsupport::Run({"/usr/bin/journalctl", "-D", central, "-o", "export"});
  const auto want = testsupport::Run({"/usr/bin/journalctl", "-D", journal_dir_, "-o", "export"});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::vector<ExportEntry> got_entries = ParseExport(got.out);
  const std::vector<ExportEntry> want_entries = ParseExport(want.out);
  ASSERT_EQ(want_entries.size(), static_cast<size_t>(kEntries));
  ASSERT_EQ(got_entries.size(), want_entries.size());
  for (size_t i = 0; i < want_entries.size(); ++i) {
    ExportEntry expected = Content(want_entries[i]);
    if (expected.count("NOT_UTF8")) expected["NOT_UTF8"] = "a\xef\xbf\xbd\xef\xbf\xbd" "b";
    ASSERT_EQ(Content(got_entries[i]), expected) << "entry " << i;
  }
  // journalctl's JSON of the central journal: one object per entry, the
  // binary field as an array of bytes.
  const auto json = testsupport::Run({"/usr/bin/journalctl", "-D", central, "-o", "json", "--all"});
  EXPECT_EQ(Count(json.out, "\n"), static_cast<size_t>(kEntries));
  EXPECT_NE(json.out.find("\"CONTROL\":[116,119,111,10,"), std::string::npos);
  EXPECT_NE(json.out.find("\"__REALTIME_TIMESTAMP\":\"" + want_entries[0].at("__REALTIME_TIMESTAMP") + "\""),
            std::string::npos);
}

// With -sender-field, the central journal says which certificate sent each
// entry: journalctl finds what one certificate sent by the field, a forged
// _HOSTNAME stands beside the true sender, and a forged sender field is
// gone.
TEST_F(SinkTest, SenderFieldInTheCentralJournalNamesTheCertificate) {
  ASSERT_TRUE(certs_.Issue("agent1", {"-c"}, {"agent-1"}));
  ASSERT_TRUE(certs_.Issue("sink", {"-c"}, {"sink-1"}));
  constexpr int kEntries = 5;
  std::vector<JournalFixtureEntry> entries;
  for (int i = 0; i < kEntries; ++i) {
    entries.push_back({{"MESSAGE", "entry " + std::to_string(i)}, {"_HOSTNAME", "victim"},
                       {"KELO_SENDER", "CN=victim"}});
  }
  WriteJournal(entries);
  auto broker = StartBroker(0, {"-client-ca", certs_.ca_pem()});
  auto sink = StartSink(Target(), {"-o", "export", "-sender-field", "KELO_SENDER", "-cert", certs_.pem("sink"),
                                   "-key", certs_.key("sink")});
  ASSERT_TRUE(broker->WaitForStderr("acknowledged (window", 10s)) << sink->Stderr() << broker->Stderr();
  ASSERT_TRUE(::mkdir(dir_.Join("state").c_str(), 0755) == 0 || errno == EEXIST);
  WriteConfig({.link = "  stream: true\n  cert_file: " + certs_.pem("agent1") + "\n  key_file: " +
                       certs_.key("agent1") + "\n",
               .journal = "      path: " + journal_dir_ + "\n      state_file: " + dir_.Join("state/position") + "\n"});
  auto agent = StartAgent();
  ASSERT_TRUE(sink->WaitForStdout("MESSAGE=entry " + std::to_string(kEntries - 1) + "\n", 20s))
      << agent->Stderr() << sink->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  const std::string exported = Stop(*sink);

  const std::string central = dir_.Join("central");
  ASSERT_EQ(::mkdir(central.c_str(), 0755), 0);
  const auto remote = testsupport::Run({"/lib/systemd/systemd-journal-remote", "-o", central + "/all.journal", "-"},
                                       {.stdin_text = exported});
  ASSERT_EQ(remote.status, 0) << remote.err;
  const auto by_sender =
      testsupport::Run({"/usr/bin/journalctl", "-D", central, "-o", "export", "KELO_SENDER=CN=agent-1"});
  ASSERT_EQ(by_sender.status, 0) << by_sender.err;
  const std::vector<ExportEntry> found = ParseExport(by_sender.out);
  ASSERT_EQ(found.size(), static_cast<size_t>(kEntries)) << by_sender.out;
  for (const ExportEntry& e : found) {
    EXPECT_EQ(e.at("_HOSTNAME"), "victim");
    EXPECT_EQ(e.at("KELO_SENDER"), "CN=agent-1");
  }
  const auto forged = testsupport::Run({"/usr/bin/journalctl", "-D", central, "-q", "KELO_SENDER=CN=victim"});
  EXPECT_EQ(forged.out, "") << forged.out;
}

// Entries systemd-journal-remote refuses make it stop reading, so that every
// later entry would be lost: a _BOOT_ID that is not 32 hex digits, a
// realtime timestamp of 0 or past 2^55-1, a monotonic one past that. Sent
// straight to the broker (no journal holds such entries), they reach the
// central journal with the cursor's boot id, or are reported, counted and
// skipped, and the entries after them are stored.
TEST_F(SinkTest, ExportNeverStopsJournalRemote) {
  auto broker = StartBroker(0, {});
  auto sink = StartSink(Target(), {"-o", "export"});
  ASSERT_TRUE(broker->WaitForStderr("subscribe: topic \"logs\", 1 stream(s)", 10s)) << sink->Stderr();
  const std::string boot(testsupport::kFixtureBootId);
  const auto payload = [](const std::string& message, const std::string& boot_id, const std::string& cursor,
                          const std::string& realtime, const std::string& monotonic) {
    return R"({"Fields":{"MESSAGE":")" + message + R"(","_BOOT_ID":")" + boot_id + R"("},"Cursor":")" + cursor +
           R"(","RealtimeTimestamp":)" + realtime + R"(,"MonotonicTimestamp":)" + monotonic + "}";
  };
  const std::string now = "1765800000000000";
  const std::vector<std::string> payloads = {
      payload("first", boot, "s=1;i=1;b=" + boot, now, "5"),
      payload("boot id from the cursor", "xyz", "s=1;i=2;b=" + boot, now, "6"),
      payload("no boot id anywhere", "xyz", "s=1;i=3", now, "7"),
      payload("realtime 0", boot, "s=1;i=4;b=" + boot, "0", "8"),
      payload("realtime 2^55", boot, "s=1;i=5;b=" + boot, "36028797018963968", "9"),
      payload("monotonic 2^55", boot, "s=1;i=6;b=" + boot, now, "36028797018963968"),
      payload("last", boot, "s=1;i=7;b=" + boot, "1765800000000001", "10"),
  };
  pubsub::Client publisher(Target(), pubsub::ClientOptions{.bundle_file = certs_.ca_pem()});
  ASSERT_FALSE(publisher.Connect());
  for (const std::string& p : payloads) {
    const grpc::Status st = publisher.Publish(testsupport::MakeMessage("logs", p));
    ASSERT_TRUE(st.ok()) << rpc::StatusText(st);
  }
  ASSERT_TRUE(sink->WaitForStdout("MESSAGE=last\n", 10s)) << sink->Stderr();
  const std::string exported = Stop(*sink);
  const std::string err = sink->Stderr();
  EXPECT_NE(err.find("entry \"s=1;i=2;b=" + boot + "\": its _BOOT_ID is not 32 hex digits; wrote its cursor's boot id"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("skipped entry \"s=1;i=3\", which the journal cannot store: its _BOOT_ID \"xyz\" is not 32 hex "
                     "digits, nor is the boot id in its cursor"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("skipped entry \"s=1;i=4;b=" + boot + "\", which the journal cannot store: its realtime "
                     "timestamp 0 is outside the journal's range (1 to 36028797018963967)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("wrote 3 entries (0 joined from pieces); dropped 0 repeats, 0 payloads that were not entries, 0 "
                     "broken pieces or entries; skipped 4 entries the journal cannot store; wrote the cursor's boot id "
                     "for 1 entries whose _BOOT_ID is not one"),
            std::string::npos)
      << err;

  const std::string central = dir_.Join("central");
  ASSERT_EQ(::mkdir(central.c_str(), 0755), 0);
  const auto remote = testsupport::Run({"/lib/systemd/systemd-journal-remote", "-o", central + "/all.journal", "-"},
                                       {.stdin_text = exported});
  ASSERT_EQ(remote.status, 0) << remote.err;
  EXPECT_NE(remote.err.find("Finishing after writing 3 entries"), std::string::npos) << remote.err;
  const auto got = testsupport::Run({"/usr/bin/journalctl", "-D", central, "-o", "export"});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::vector<ExportEntry> entries = ParseExport(got.out);
  ASSERT_EQ(entries.size(), 3u) << got.out;
  const char* const want[] = {"first", "boot id from the cursor", "last"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].at("MESSAGE"), want[i]);
    EXPECT_EQ(entries[i].at("_BOOT_ID"), boot);
  }
}

// The short form is journalctl's own short output of the same entries.
TEST_F(SinkTest, ShortFormIsWhatJournalctlShows) {
  const std::vector<JournalFixtureEntry> entries = {
      {{"MESSAGE", "hello"}, {"_HOSTNAME", "h1"}, {"SYSLOG_IDENTIFIER", "app"}, {"_PID", "42"}},
      {{"MESSAGE", "line1\nline2\n\nline4\n"}, {"_HOSTNAME", "h1"}, {"_COMM", "comm"}, {"SYSLOG_PID", "7"}},
      {{"MESSAGE", std::string("bin\x01" "ary", 7)}, {"_HOSTNAME", "h1"}},
      {{"MESSAGE", "from the source"}, {"_SOURCE_REALTIME_TIMESTAMP", "1765796400000000"},
       {"SYSLOG_IDENTIFIER", std::string(300, 'x')}},
      {{"MESSAGE", ""}, {"_HOSTNAME", "h1"}, {"SYSLOG_IDENTIFIER", "e"}},
      {{"PRIORITY", "3"}},
      {{"MESSAGE", "tab\there \x1b[1mbold\x1b[0m"}, {"SYSLOG_IDENTIFIER", "e"}, {"_PID", "9"}},
      {{"MESSAGE", "caf\xc3\xa9 \xe2\x9c\x93"}, {"_HOSTNAME", "h2"}, {"SYSLOG_IDENTIFIER", "utf8"}},
  };
  WriteJournal(entries);
  auto broker = StartBroker(0, {});
  Subprocess::Options utc{.env = {{"TZ", "UTC"}}};
  auto sink = StartSink(Target(), {}, utc);
  ASSERT_TRUE(broker->WaitForStderr("subscribe: topic \"logs\", 1 stream(s)", 10s)) << sink->Stderr();
  WriteAgentConfig(100);
  auto agent = StartAgent();
  ASSERT_TRUE(sink->WaitForStdout(": caf\xc3\xa9", 10s)) << agent->Stderr() << sink->Stderr();
  const std::string shown = Stop(*sink);
  const auto journalctl = testsupport::Run({"/usr/bin/journalctl", "-q", "-D", journal_dir_, "-o", "short"}, utc);
  ASSERT_EQ(journalctl.status, 0) << journalctl.err;
  EXPECT_EQ(shown, journalctl.out);
}

// A durable kelo-sink lives through its gateway being killed and restarted,
// and resumes through another gateway after its own restart: nothing is
// missing, nothing comes twice. The agent publishes over the publish stream.
TEST_F(SinkTest, DurableSinkMissesNothingAcrossGatewaysAndRestarts) {
  testsupport::NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  const std::vector<std::string> gw_args = {"-nats", nats.url(), "-nats-timeout", "2s"};
  auto a = StartBroker(0, gw_args);
  const int port_a = broker_port_;
  auto b = StartBroker(0, gw_args);
  const int port_b = broker_port_;
  const auto target = [](int port) { return "localhost:" + std::to_string(port); };
  const auto write = [&](int from, int to) {
    std::vector<JournalFixtureEntry> entries;
    for (int i = from; i < to; ++i) entries.push_back({{"MESSAGE", "n" + std::to_string(i)}});
    WriteJournal(entries);
  };
  const auto messages = [](const std::string& json) {
    std::vector<std::string> out;
    for (size_t at = json.find("\"MESSAGE\":\""); at != std::string::npos; at = json.find("\"MESSAGE\":\"", at + 1)) {
      const size_t from = at + 11;
      out.push_back(json.substr(from, json.find('"', from) - from));
    }
    return out;
  };

  auto sink = StartSink(target(port_a), {"-durable", "central-1", "-o", "json"});
  ASSERT_TRUE(a->WaitForStderr("subscribe: topic \"logs\", consumer central-1", 10s)) << sink->Stderr();
  write(0, 10);
  broker_port_ = port_b;
  WriteAgentConfig(100, /*stream=*/true);
  auto agent = StartAgent();
  ASSERT_TRUE(sink->WaitForStdout("\"n9\"", 10s)) << agent->Stderr() << sink->Stderr();
  EXPECT_NE(agent->Stderr().find("\"stream\": true"), std::string::npos) << agent->Stderr();

  // Gateway A dies; entries go on through B meanwhile; A comes back.
  a->Signal(SIGKILL);
  ASSERT_EQ(a->Wait(5s), 128 + SIGKILL);
  ASSERT_TRUE(sink->WaitForStderr("lost: rpc error: code = Unavailable", 10s)) << sink->Stderr();
  write(10, 20);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return agent->Stderr().find("n19") != std::string::npos; }, 10s))
      << agent->Stderr();
  a = StartBroker(port_a, gw_args);
  ASSERT_TRUE(sink->WaitForStdout("\"n19\"", 15s)) << sink->Stderr();
  EXPECT_TRUE(sink->WaitForStderr("is back: receiving again after", 1s)) << sink->Stderr();
  EXPECT_EQ(Count(sink->Stderr(), " lost: "), 1u) << sink->Stderr();  // once per outage
  std::string received = Stop(*sink);

  // kelo-sink is away; more entries; it comes back through gateway B.
  write(20, 30);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return agent->Stderr().find("n29") != std::string::npos; }, 10s))
      << agent->Stderr();
  sink = StartSink(target(port_b), {"-durable", "central-1", "-o", "json"});
  ASSERT_TRUE(sink->WaitForStdout("\"n29\"", 10s)) << sink->Stderr();
  received += Stop(*sink);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) want.push_back("n" + std::to_string(i));
  EXPECT_EQ(messages(received), want) << a->Stderr() << "\n-----\n" << b->Stderr();

  // A durable name belongs to its topic: another topic is refused for good,
  // and kelo-sink ends rather than trying for ever.
  auto refused = StartSink(target(port_b), {"-durable", "central-1", "-topic", "metrics"});
  EXPECT_EQ(refused->Wait(10s), 1) << refused->Stderr();
  EXPECT_NE(refused->Stderr().find("subscribing to topic \"metrics\": rpc error: code = FailedPrecondition"),
            std::string::npos)
      << refused->Stderr();
}

// The MESSAGE of every entry in kelo-sink's json form, in order.
std::vector<std::string> MessagesOf(const std::string& json) {
  std::vector<std::string> out;
  for (size_t at = json.find("\"MESSAGE\":\""); at != std::string::npos; at = json.find("\"MESSAGE\":\"", at + 1)) {
    const size_t from = at + 11;
    out.push_back(json.substr(from, json.find('"', from) - from));
  }
  return out;
}

// kelo-sink with a durable name through a gateway, SIGKILLed three times
// while it drains a backlog and started again: every entry arrives, and
// what comes twice is only what it had written and not yet acknowledged
// (at most about one batch per kill), not what it had received before.
TEST_F(SinkTest, DurableSinkKilledMidBacklogLosesNothing) {
  testsupport::NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto gw = StartBroker(0, {"-nats", nats.url(), "-nats-timeout", "2s"});
  // The durable subscription exists before the entries do.
  auto sink = StartSink(Target(), {"-durable", "central", "-o", "json"});
  ASSERT_TRUE(gw->WaitForStderr("consumer central (durable), acknowledged", 10s)) << sink->Stderr();
  sink->Signal(SIGKILL);
  ASSERT_EQ(sink->Wait(5s), 128 + SIGKILL);

  constexpr int kEntries = 20000;
  std::vector<JournalFixtureEntry> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back({{"MESSAGE", "n" + std::to_string(i)}});
  WriteJournal(entries);
  WriteConfig({.link = "  stream: true\n", .max_batch = 1000, .window = "      messages_per_second: 1000000\n",
               .extra = "    quiet: true\n"});
  auto agent = StartAgent();

  std::string received;
  for (int kill = 0; kill < 3; ++kill) {
    sink = StartSink(Target(), {"-durable", "central", "-o", "json"});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(sink->Stdout(), "\n") >= 2500; }, 20s)) << sink->Stderr();
    sink->Signal(SIGKILL);
    ASSERT_EQ(sink->Wait(5s), 128 + SIGKILL);
    received += sink->Stdout();
  }
  sink = StartSink(Target(), {"-durable", "central", "-o", "json"});
  ASSERT_TRUE(sink->WaitForStdout("\"n" + std::to_string(kEntries - 1) + "\"", 30s)) << sink->Stderr();
  received += Stop(*sink);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  const std::vector<std::string> got = MessagesOf(received);
  std::vector<std::string> unique = got;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kEntries));
  // Three kills, each repeating at most what the batches under way held.
  EXPECT_LE(got.size() - unique.size(), 3u * 512) << got.size();
  EXPECT_GE(got.size(), static_cast<size_t>(kEntries));
}

// A durable kelo-sink SIGKILLed every 0.7 s while an agent streams a
// backlog through a gateway, some of its runs killed before they
// acknowledged anything, then started twice more once all is written: no
// run goes back to the topic's start (each writes again at most what the one
// before had written and not acknowledged), and the entry shipped last is
// the only new one the final run writes.
TEST_F(SinkTest, DurableSinkKilledQuicklyNeverGoesBack) {
  testsupport::NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto gw = StartBroker(0, {"-nats", nats.url(), "-nats-timeout", "2s"});
  const std::string subscribed = "consumer quick (durable), acknowledged";
  auto start = [&] {
    const size_t before = Count(gw->Stderr(), subscribed);
    auto sink = StartSink(Target(), {"-durable", "quick", "-o", "json"});
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Count(gw->Stderr(), subscribed) > before; }, 10s))
        << sink->Stderr();
    return sink;
  };
  constexpr int kEntries = 4000;
  std::vector<JournalFixtureEntry> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back({{"MESSAGE", "n" + std::to_string(i)}});
  WriteJournal(entries);
  WriteConfig({.link = "  stream: true\n", .max_batch = 1000, .window = "      messages_per_second: 1500\n",
               .extra = "    quiet: true\n"});
  auto sink = start();
  auto agent = StartAgent();
  std::string received;
  auto unique = [](const std::string& json) {
    std::vector<std::string> got = MessagesOf(json);
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    return got.size();
  };
  for (int kill = 0; kill < 6; ++kill) {
    std::this_thread::sleep_for(700ms);
    sink->Signal(SIGKILL);
    ASSERT_EQ(sink->Wait(5s), 128 + SIGKILL);
    received += sink->Stdout();
    sink = start();
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return unique(received + sink->Stdout()) == kEntries; }, 30s))
      << sink->Stderr();
  // Everything is written: a run stopped, one killed before it had anything
  // to acknowledge, and the last, which gets one more entry.
  received += Stop(*sink);
  sink = start();
  sink->Signal(SIGKILL);
  ASSERT_EQ(sink->Wait(5s), 128 + SIGKILL);
  received += sink->Stdout();
  sink = start();
  WriteJournal({{{"MESSAGE", "last"}}});
  ASSERT_TRUE(sink->WaitForStdout("\"last\"", 20s)) << sink->Stderr();
  received += Stop(*sink);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);

  const std::vector<std::string> got = MessagesOf(received);
  EXPECT_EQ(unique(received), static_cast<size_t>(kEntries + 1));
  // Six kills, each repeating at most what the batches under way held.
  EXPECT_LE(got.size() - unique(received), 6u * 512) << got.size();
}

// An agent payload for cursor `cursor` whose MESSAGE is `size` bytes of
// `fill`, from a host that names itself "same-name".
std::string LongPayload(const std::string& cursor, size_t size, char fill) {
  return R"({"Fields":{"MESSAGE":")" + std::string(size, fill) + R"(","_HOSTNAME":"same-name"},"Cursor":")" +
         cursor + R"(","RealtimeTimestamp":1765800000000000,"MonotonicTimestamp":2})";
}

// Two hosts' long entries interleaved on one topic piece by piece, through
// the in-memory broker and through a gateway: both arrive whole, though
// the hosts give themselves the same name and the same cursor.
TEST_F(SinkTest, LongEntriesOfTwoHostsInterleavedAreBothWhole) {
  testsupport::NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  for (const bool gateway : {false, true}) {
    SCOPED_TRACE(gateway ? "through a gateway" : "in memory");
    auto broker = gateway ? StartBroker(0, {"-nats", nats.url()}) : StartBroker();
    auto sink = StartSink(Target(), {"-o", "json"});
    ASSERT_TRUE(broker->WaitForStderr("subscribe: topic \"logs\"", 10s)) << sink->Stderr();
    pubsub::Client client(Target(), {.bundle_file = certs_.ca_pem()});
    ASSERT_TRUE(client.Connect().ok());
    const std::string payloads[] = {LongPayload("c", 150000, 'a'), LongPayload("c", 150000, 'b')};
    std::unique_ptr<pubsub::PublishStream> streams[] = {client.OpenPublishStream(), client.OpenPublishStream()};
    const char* const publishers[] = {"host-a", "host-b"};
    for (size_t piece = 0; piece < 3; ++piece) {
      for (size_t host = 0; host < 2; ++host) {
        protocol::PublishRequest request;
        request.set_publisher(publishers[host]);
        request.set_first_sequence(piece + 1);
        kelo_link::StreamedMessage* m = request.add_messages();
        m->mutable_message()->set_topic("logs");
        m->mutable_message()->set_payload(payloads[host].substr(piece * 65536, 65536));
        m->set_id(protocol::MessageId("c", piece));
        ASSERT_TRUE(streams[host]->Write(request));
        protocol::PublishAck ack;
        ASSERT_TRUE(streams[host]->Read(&ack));  // stored before the other host's piece goes
        ASSERT_EQ(ack.through(), piece + 1);
        ASSERT_EQ(ack.refused_size(), 0);
      }
    }
    ASSERT_TRUE(sink->WaitForStdout("bbbbbbbb\"", 10s)) << sink->Stderr();
    const std::string out = Stop(*sink);
    EXPECT_EQ(out, payloads[0] + "\n" + payloads[1] + "\n") << sink->Stderr();
    EXPECT_NE(sink->Stderr().find("wrote 2 entries (2 joined from pieces); dropped 0 repeats, 0 payloads that were "
                                  "not entries, 0 broken"),
              std::string::npos)
        << sink->Stderr();
    for (auto& stream : streams) stream->Cancel();
    broker->Signal(SIGTERM);
    EXPECT_EQ(broker->Wait(10s), 0);
  }
}

// Two agents on one host, each reading a journal folder of its own, ship
// entries of 1 MiB (16 pieces each) to one topic over the publish stream,
// their pieces interleaving on the way; one agent is killed in the middle
// and started again, sending again what was not acknowledged. Each agent is
// a publisher of its own, under the same name at every start: kelo-sink
// writes every entry whole and once.
TEST_F(SinkTest, TwoAgentsOnOneHostShareATopicAndEveryLongEntryIsWhole) {
  constexpr int kEntries = 6;
  constexpr size_t kBytes = size_t{1} << 20;
  const std::string journals[] = {journal_dir_, dir_.Join("journal-b")};
  ASSERT_EQ(::mkdir(journals[1].c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0755), 0);
  // Agent a's entries are "a0-" and 1 MiB of 'a', "a1-" and 1 MiB of 'b', ...;
  // agent b's "b0-" and 1 MiB of 'n', ...
  auto message = [&](int agent, int i) {
    return std::string(1, static_cast<char>('a' + agent)) + std::to_string(i) + "-" +
           std::string(kBytes, static_cast<char>((agent == 0 ? 'a' : 'n') + i));
  };
  for (int agent = 0; agent < 2; ++agent) {
    std::vector<JournalFixtureEntry> entries;
    for (int i = 0; i < kEntries; ++i) entries.push_back({{"MESSAGE", message(agent, i)}});
    const platform::Error err = testsupport::WriteJournal(journals[agent], entries, "x.journal");
    ASSERT_FALSE(err) << err.text();
  }

  auto broker = StartBroker(0, {});
  auto sink = StartSink(Target(), {"-o", "json"});
  ASSERT_TRUE(broker->WaitForStderr("subscribe: topic \"logs\"", 10s)) << sink->Stderr();
  // 50 pieces a second each: an entry takes a third of a second, and the two
  // agents' pieces take turns.
  WriteConfig({.link = "  stream: true\n", .window = "      messages_per_second: 50\n",
               .journal = "      path: " + journals[0] + "\n      state_file: " + dir_.Join("state/a") + "\n",
               .extra = "    quiet: true\n"});
  auto start = [&](int agent) {
    Subprocess::Options options;
    if (agent == 1) {
      options.env = {{"KELO_UPLOADER.LOG.JOURNAL.PATH", journals[1]},
                     {"KELO_UPLOADER.LOG.JOURNAL.STATE_FILE", dir_.Join("state/b")}};
    }
    return StartAgent({}, options);
  };
  std::unique_ptr<Subprocess> agents[] = {start(0), start(1)};
  // Killed once the sink has written its second entry: the third is on its
  // way, partly delivered.
  ASSERT_TRUE(sink->WaitForStdout("\"a1-", 20s)) << sink->Stderr();
  agents[0]->Signal(SIGKILL);
  ASSERT_EQ(agents[0]->Wait(5s), 128 + SIGKILL);
  agents[0] = start(0);

  ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(sink->Stdout(), "\n") >= 2 * kEntries; }, 30s))
      << sink->Stderr() << agents[0]->Stderr() << agents[1]->Stderr();
  for (auto& agent : agents) {
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  }
  const std::string out = Stop(*sink);
  std::vector<std::string> got = MessagesOf(out);
  std::vector<std::string> want;
  for (int agent = 0; agent < 2; ++agent) {
    for (int i = 0; i < kEntries; ++i) want.push_back(message(agent, i));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), want.size()) << sink->Stderr();
  EXPECT_TRUE(got == want) << sink->Stderr();
  EXPECT_NE(sink->Stderr().find("wrote 12 entries (12 joined from pieces)"), std::string::npos) << sink->Stderr();
  EXPECT_NE(sink->Stderr().find(", 0 broken pieces or entries"), std::string::npos) << sink->Stderr();
}

// A broker that offers only PubSubService: one line says so, and kelo-sink
// receives with Subscribe.
TEST_F(SinkTest, BrokerWithoutTheAcknowledgedSubscriptionGetsSubscribe) {
  testsupport::InProcessBroker broker(certs_.server_pem(), certs_.server_key());
  ASSERT_GT(broker.port(), 0);
  auto sink = StartSink(broker.target(), {"-o", "json"});
  ASSERT_TRUE(broker.WaitForSubscribers(1, 10s)) << sink->Stderr();
  pubsub::Client client(broker.target(), {.bundle_file = certs_.ca_pem()});
  ASSERT_TRUE(client.Connect().ok());
  for (const char* m : {"one", "two"}) {
    ASSERT_TRUE(client.Publish(testsupport::MakeMessage("logs", LongPayload(m, 10, m[0]))).ok());
  }
  ASSERT_TRUE(sink->WaitForStdout("ttttt", 10s)) << sink->Stderr();
  EXPECT_EQ(Stop(*sink), LongPayload("one", 10, 'o') + "\n" + LongPayload("two", 10, 't') + "\n");
  const std::string line = "does not offer the acknowledged subscription; subscribing with Subscribe";
  EXPECT_EQ(Count(sink->Stderr(), line), 1u) << sink->Stderr();
}

TEST(SinkOptions, BadOptionsExitWithUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string complaint;
  } cases[] = {
      {{"-h"}, 0, "Usage of kelo-sink:"},
      {{"-topic", "logs"}, 2, "-target and -topic are required"},
      {{"-target", "localhost:1"}, 2, "-target and -topic are required"},
      {{"-target", "nowhere", "-topic", "t"}, 2, "-target needs HOST:PORT, got \"nowhere\""},
      {{"-target", "localhost:99999", "-topic", "t"}, 2,
       "-target: port \"99999\" of \"localhost:99999\" is not a port (1-65535)"},
      {{"-target", "localhost:0", "-topic", "t"}, 2, "-target: port \"0\" of \"localhost:0\" is not a port (1-65535)"},
      {{"-target", "localhost:http", "-topic", "t"}, 2,
       "-target: port \"http\" of \"localhost:http\" is not a port (1-65535)"},
      {{"-target", "h:1", "-topic", "t", "-o", "cat"}, 2, "-o must be short, json or export, got \"cat\""},
      {{"-target", "h:1", "-topic", "t", "-durable", "a.b"}, 2, "-durable: use 1 to 64 letters"},
      {{"-target", "h:1", "-topic", "t", "-cert", "c.pem"}, 2, "-cert and -key go together"},
      {{"-target", "h:1", "-topic", "t", "extra"}, 2, "unexpected argument: extra"},
      {{"-target", "h:1", "-topic", "t", "-journal", "/nonexistent"}, 2, "-journal: \"/nonexistent\" is not a folder"},
      {{"-target", "h:1", "-topic", "t", "-journal", "/tmp", "-o", "json"}, 2,
       "-journal writes the export form: -o short and -o json are for standard output"},
      {{"-target", "h:1", "-topic", "t", "-sender-field", "kelo"}, 2, "-sender-field: use 1 to 64 upper-case"},
      {{"-target", "h:1", "-topic", "t", "-sender-field", "KELO_SENDER"}, 2, "-sender-field goes with -o export"},
      {{"-target", "h:1", "-topic", "t", "-ca", "/nonexistent/ca.pem"}, 2,
       "open /nonexistent/ca.pem: No such file or directory (-ca)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-sink")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testsupport::Run(argv, {}, 10s);
    EXPECT_EQ(r.status, c.status) << c.complaint << r.err;
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// Publishes entries "j<from>" .. "j<to - 1>" of one host to topic "logs"
// over the publish stream, as the agent does (publisher, "CURSOR/0" ids),
// 1,000 to a request; each is stored before this returns.
void PublishBacklog(const std::string& target, const std::string& ca, int from, int to) {
  pubsub::Client client(target, {.bundle_file = ca});
  ASSERT_TRUE(client.Connect().ok());
  std::unique_ptr<pubsub::PublishStream> stream = client.OpenPublishStream();
  uint64_t sequence = 1;
  for (int at = from; at < to;) {
    protocol::PublishRequest request;
    request.set_publisher("host-a");
    request.set_first_sequence(sequence);
    for (int n = 0; n < 1000 && at < to; ++n, ++at, ++sequence) {
      const std::string boot(testsupport::kFixtureBootId);
      const std::string cursor = "s=a;i=" + std::to_string(at) + ";b=" + boot;
      kelo_link::StreamedMessage* m = request.add_messages();
      m->mutable_message()->set_topic("logs");
      m->mutable_message()->set_payload(
          R"({"Fields":{"MESSAGE":"j)" + std::to_string(at) +
          R"(","PRIORITY":"6","SYSLOG_IDENTIFIER":"app","_HOSTNAME":"host-a","_MACHINE_ID":"0123456789abcdef0123456789abcdef","_BOOT_ID":")" +
          boot + R"("},"Cursor":")" + cursor + R"(","RealtimeTimestamp":)" +
          std::to_string(1765800000000000 + at) + R"(,"MonotonicTimestamp":)" + std::to_string(1000 + at) + "}");
      m->set_id(protocol::MessageId(cursor, 0));
    }
    ASSERT_TRUE(stream->Write(request));
    protocol::PublishAck ack;
    do {
      ASSERT_TRUE(stream->Read(&ack));
      ASSERT_EQ(ack.refused_size(), 0);
    } while (ack.through() < sequence - 1);
  }
  stream->Cancel();
}

// The MESSAGE of every entry of the journal in `dir`, counted.
std::map<std::string, int> JournalMessages(const std::string& dir) {
  const auto got = testsupport::Run({"/usr/bin/journalctl", "-D", dir, "-o", "cat", "--output-fields=MESSAGE"},
                                    {}, 60s);
  std::map<std::string, int> counts;
  size_t at = 0;
  while (at < got.out.size()) {
    const size_t nl = got.out.find('\n', at);
    ++counts[got.out.substr(at, nl - at)];
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return counts;
}

// The process id of the systemd-journal-remote a -journal kelo-sink logged
// it had started last; 0: none yet.
pid_t JournalChild(const std::string& err) {
  const std::string mark = "systemd-journal-remote (process ";
  const size_t at = err.rfind(mark);
  return at == std::string::npos ? 0 : std::stoi(err.substr(at + mark.size()));
}

class JournalSinkTest : public SinkTest {
 protected:
  // A gateway over one nats-server, with the durable "central" made before
  // `entries` are published to it.
  void SetUpBacklog(int entries) {
    nats_ = std::make_unique<testsupport::NatsServer>("solo");
    ASSERT_TRUE(nats_->Start());
    gateway_ = StartBroker(0, {"-nats", nats_->url(), "-nats-timeout", "2s"});
    auto sink = StartSink(Target(), {"-durable", "central", "-o", "json"});
    ASSERT_TRUE(gateway_->WaitForStderr("consumer central (durable), acknowledged", 10s)) << sink->Stderr();
    sink->Signal(SIGKILL);
    ASSERT_EQ(sink->Wait(5s), 128 + SIGKILL);
    PublishBacklog(Target(), certs_.ca_pem(), 0, entries);
    central_ = dir_.Join("central");
    ASSERT_EQ(::mkdir(central_.c_str(), 0755), 0);
  }

  // Drains the backlog of `entries` into the central journal, with
  // `sink_kills` SIGKILLs of kelo-sink and `writer_kills` of its
  // systemd-journal-remote, one each `pause` after the writer last started;
  // returns the seconds from the first start until the last entry is
  // stored.
  double DrainWithKills(int entries, int sink_kills, int writer_kills, std::chrono::milliseconds pause) {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> args = {"-durable", "central", "-journal", central_};
    auto sink = StartSink(Target(), args);
    size_t starts_seen = 0;  // "started ..." lines of this kelo-sink already waited for
    // Waits polled every millisecond: the harness adds little to what is
    // measured.
    const auto wait_until = [](const std::function<bool()>& done, std::chrono::seconds timeout) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    };
    const auto wait_for_writer = [&] {
      EXPECT_TRUE(wait_until([&] { return Count(sink->Stderr(), "(process ") > starts_seen; }, 20s))
          << sink->Stderr();
      starts_seen = Count(sink->Stderr(), "(process ");
    };
    for (int k = 0, writers = 0; k < sink_kills + writer_kills; ++k) {
      wait_for_writer();
      std::this_thread::sleep_for(pause);
      // The writer's kills fall among the sink's.
      if (writers < writer_kills && k % ((sink_kills + writer_kills) / writer_kills) == 1) {
        ++writers;
        const pid_t child = JournalChild(sink->Stderr());
        EXPECT_GT(child, 0) << sink->Stderr();
        if (child > 0) ::kill(child, SIGKILL);
        continue;
      }
      sink->Signal(SIGKILL);
      EXPECT_EQ(sink->Wait(5s), 128 + SIGKILL);
      log_ += sink->Stderr();
      sink = StartSink(Target(), args);
      starts_seen = 0;
    }
    // The last one started is up (a SIGTERM before it is would kill it).
    wait_for_writer();
    // The last entry has the latest time: the journal's newest.
    const std::string last = "j" + std::to_string(entries - 1) + "\n";
    EXPECT_TRUE(wait_until(
        [&] {
          return testsupport::Run({"/usr/bin/journalctl", "-D", central_, "-n", "1", "-o", "cat",
                                   "--output-fields=MESSAGE"})
                     .out == last;
        },
        120s))
        << sink->Stderr();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Stop(*sink);
    log_ += sink->Stderr();
    return seconds;
  }

  // Every entry of the backlog in the central journal exactly once.
  void ExpectEachOnce(int entries) {
    const std::map<std::string, int> counts = JournalMessages(central_);
    int missing = 0, repeated = 0;
    for (int i = 0; i < entries; ++i) {
      const auto it = counts.find("j" + std::to_string(i));
      if (it == counts.end()) {
        ++missing;
      } else if (it->second > 1) {
        repeated += it->second - 1;
      }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0) << log_;
    EXPECT_EQ(counts.size(), static_cast<size_t>(entries)) << log_;
  }

  std::unique_ptr<testsupport::NatsServer> nats_;
  std::unique_ptr<Subprocess> gateway_;
  std::string central_;
  std::string log_;
};

// kelo-sink -journal SIGKILLed three times and its systemd-journal-remote
// once while it drains a backlog through a gateway: the central journal
// holds every entry exactly once, and each start says what it read back.
TEST_F(JournalSinkTest, KillsOfSinkAndWriterRepeatNothingAndLoseNothing) {
  constexpr int kEntries = 20000;
  SetUpBacklog(kEntries);
  if (HasFatalFailure()) return;
  (void)DrainWithKills(kEntries, 3, 1, 150ms);
  ExpectEachOnce(kEntries);
  EXPECT_NE(log_.find("read back the newest "), std::string::npos) << log_;
}

// What systemd-journal-remote would store without its message, or under a
// boot id of zeros, is not handed to it so: an entry of 1,500 fields reaches
// the central journal with MESSAGE and the fields journalctl shows (the last
// ones left out, reported with its cursor), and one with no boot id
// anywhere is skipped and reported.
TEST_F(JournalSinkTest, JournalKeepsTheMessageAndSkipsAnEntryWithoutBootId) {
  auto broker = StartBroker(0, {});
  central_ = dir_.Join("central");
  ASSERT_EQ(::mkdir(central_.c_str(), 0755), 0);
  auto sink = StartSink(Target(), {"-journal", central_});
  ASSERT_TRUE(broker->WaitForStderr("topic \"logs\"", 10s)) << sink->Stderr();
  const std::string boot(testsupport::kFixtureBootId);
  std::string many;
  for (int i = 0; i < 1500; ++i) many += platform::Sprintf("\"F%04d\":\"v\",", i);
  const std::string tail = R"(,"RealtimeTimestamp":1765800000000000,"MonotonicTimestamp":5})";
  const std::vector<std::string> payloads = {
      R"({"Fields":{)" + many + R"("MESSAGE":"many fields","PRIORITY":"4","_BOOT_ID":")" + boot +
          R"("},"Cursor":"s=1;i=1;b=)" + boot + "\"" + tail,
      R"({"Fields":{"MESSAGE":"no boot id"},"Cursor":"s=1;i=2")" + tail,
      R"({"Fields":{"MESSAGE":"last","_BOOT_ID":")" + boot + R"("},"Cursor":"s=1;i=3;b=)" + boot + "\"" + tail,
  };
  pubsub::Client publisher(Target(), pubsub::ClientOptions{.bundle_file = certs_.ca_pem()});
  ASSERT_FALSE(publisher.Connect());
  for (const std::string& p : payloads) {
    const grpc::Status st = publisher.Publish(testsupport::MakeMessage("logs", p));
    ASSERT_TRUE(st.ok()) << rpc::StatusText(st);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return JournalMessages(central_).count("last") == 1; }, 10s))
      << sink->Stderr();
  Stop(*sink);
  const std::string err = sink->Stderr();
  EXPECT_NE(err.find("entry \"s=1;i=1;b=" + boot + "\": left out its last 479 fields, past the 1024 the journal "
                     "keeps of an entry (MESSAGE and the fields journalctl shows are kept)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("skipped entry \"s=1;i=2\", which the journal cannot store: it has no boot id: no _BOOT_ID, "
                     "and none in its cursor"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; skipped 1 entries the journal cannot store; left out 479 fields of 1 entries past the "
                     "journal's limit of 1024 fields"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Entry with too many fields"), std::string::npos) << err;
  const auto got = testsupport::Run({"/usr/bin/journalctl", "-D", central_, "-o", "export"});
  const std::vector<ExportEntry> entries = ParseExport(got.out);
  ASSERT_EQ(entries.size(), 2u) << got.out.substr(0, 500);
  EXPECT_EQ(entries[0].at("MESSAGE"), "many fields");
  EXPECT_EQ(entries[0].at("PRIORITY"), "4");
  EXPECT_EQ(entries[0].count("F1020"), 1u);
  EXPECT_EQ(entries[0].count("F1021"), 0u);
  EXPECT_EQ(entries[1].at("MESSAGE"), "last");
}

// The long run (KELO_LONG_TESTS, as LongFaultsTest): a backlog of 100,000
// entries drained into the central journal while kelo-sink is SIGKILLed ten
// times and its systemd-journal-remote twice: every entry exactly once, and
// the rate overall printed.
TEST_F(JournalSinkTest, LongHundredThousandThroughTwelveKills) {
  const char* long_tests = std::getenv("KELO_LONG_TESTS");
  if (long_tests == nullptr || *long_tests == '\0') GTEST_SKIP() << "long test: set KELO_LONG_TESTS=1 to run it";
  constexpr int kEntries = 100000;
  SetUpBacklog(kEntries);
  if (HasFatalFailure()) return;
  const double seconds = DrainWithKills(kEntries, 10, 2, 100ms);
  std::printf("drained %d entries through 10 kills of kelo-sink and 2 of systemd-journal-remote in %.2f s: %.0f "
              "entries/s\n",
              kEntries, seconds, kEntries / seconds);
  // What each start read back, and what each run received and dropped.
  std::istringstream lines(log_);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("read back") != std::string::npos || line.find(" messages; wrote ") != std::string::npos) {
      std::printf("  %s\n", line.c_str());
    }
  }
  ExpectEachOnce(kEntries);
}

}  // namespace
}  // namespace kelo
