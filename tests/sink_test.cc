// kelo-sink end to end: the journal -> kelo-bot -> kelo-broker (or NATS
// gateways) -> kelo-sink, and from there through systemd-journal-remote into a
// central journal that journalctl reads. Everything is the real program.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/agent_fixture.h"
#include "testsupport/nats_fixture.h"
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
    ASSERT_TRUE(st.ok()) << pubsub::StatusText(st);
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
      {{"-target", "h:1", "-topic", "t", "-o", "cat"}, 2, "-o must be short, json or export, got \"cat\""},
      {{"-target", "h:1", "-topic", "t", "-durable", "a.b"}, 2, "-durable: use 1 to 64 letters"},
      {{"-target", "h:1", "-topic", "t", "-cert", "c.pem"}, 2, "-cert and -key go together"},
      {{"-target", "h:1", "-topic", "t", "extra"}, 2, "unexpected argument: extra"},
      {{"-target", "h:1", "-topic", "t", "-sender-field", "kelo"}, 2, "-sender-field: use 1 to 64 upper-case"},
      {{"-target", "h:1", "-topic", "t", "-sender-field", "KELO_SENDER"}, 2, "-sender-field goes with -o export"},
      {{"-target", "h:1", "-topic", "t", "-ca", "/nonexistent/ca.pem"}, 2,
       "open /nonexistent/ca.pem: No such file or directory"},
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
