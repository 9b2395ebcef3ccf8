// End-to-end tests of build/kelo-bot against build/kelo-broker, with journals
// from directory fixtures and from the real journald.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "protocol/protocol.h"
#include "testsupport/agent_fixture.h"
#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::PayloadString;
using testsupport::Subprocess;

// TCP ports the process is listening on (IPv4 and IPv6).
std::set<int> ListeningPorts(pid_t pid) {
  // The kernel's port tables identify a socket by its inode and not by its process, so the inodes
  // behind the process's descriptors are gathered first and the tables are filtered by them.
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fd_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // This also passes over "." and "..", which are directories and make readlink fail.
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      // The prefix is 8 characters and the closing bracket one: "socket:[12345]" has 14, so
      // substr(8, 5) gives "12345".
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    // The table covers the process's whole network namespace, other processes' sockets included,
    // which is why the inode check below is needed.
    std::ifstream f("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      // The two queue sizes are joined by a colon into one word, and so are the timer and its
      // expiry, which makes the inode the tenth word.
      std::string sl, local, remote, state, queues, tr, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >> inode;
      // State 0A, in hexadecimal, is a listening socket.
      if (state == "0A" && inodes.count(inode)) {
        // The port follows the colon in hexadecimal: "0100007F:1F90" gives 8080.
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// Agents started from the shared fixture, against the broker in broker_.
class AgentTest : public testsupport::AgentFixture {
 protected:
  // A member of the fixture, so the broker outlives the agent and the subscriber that a test holds
  // as locals.
  std::unique_ptr<Subprocess> broker_;
};

TEST_F(AgentTest, ShipsExactPayloadsAndLogsTheirTextForm) {
  broker_ = StartBroker();
  // Connected before the agent starts, so no message can be published ahead of it.
  testsupport::Subscriber sub(Target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();
  WriteEntries({"first <b>", "tab\there"});
  WriteConfig();
  auto agent = StartAgent();
  ASSERT_TRUE(sub.WaitForCount(2, 10s)) << agent->Stderr();
  auto msgs = sub.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.topic(), "logs");
    // One compact JSON object, members in their fixed order.
    EXPECT_TRUE(m.payload().starts_with("{\"Fields\":{\"MESSAGE\":")) << m.payload();
    EXPECT_NE(m.payload().find("\"PRIORITY\":\"6\""), std::string::npos);
    EXPECT_NE(m.payload().find("},\"Cursor\":\"s="), std::string::npos);
    EXPECT_NE(m.payload().find(",\"RealtimeTimestamp\":"), std::string::npos);
    EXPECT_TRUE(m.payload().ends_with("}"));
    // Each publish is logged with the message's text form.
    EXPECT_TRUE(agent->WaitForStderr("published message: " + protocol::TextForm(m) + "\n", 5s));
  }
  EXPECT_EQ(PayloadString(msgs[0].payload(), "MESSAGE"), "first \\u003cb\\u003e");
  EXPECT_EQ(PayloadString(msgs[1].payload(), "MESSAGE"), "tab\\there");

  // Appended entries follow.
  WriteEntries({"later"});
  // A third message shows that the agent goes on following the journal after it has shipped what
  // was there at the start.
  ASSERT_TRUE(sub.WaitForCount(3, 10s));
  EXPECT_EQ(PayloadString(sub.Messages()[2].payload(), "MESSAGE"), "later");

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
}

TEST_F(AgentTest, LongEntryArrivesInTwoPieces) {
  broker_ = StartBroker();
  testsupport::Subscriber sub(Target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok());
  // The text alone is longer than one piece of 65536 bytes, and the entry's other fields are far
  // too small to fill the second.
  const std::string big(69000, 'm');
  WriteEntries({big});
  WriteConfig();
  auto agent = StartAgent();
  ASSERT_TRUE(sub.WaitForCount(2, 10s)) << agent->Stderr();
  auto msgs = sub.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].payload().size(), 65536u);
  // Neither piece is JSON by itself, so the checks on the content need both, joined in the order
  // of arrival.
  const std::string whole = msgs[0].payload() + msgs[1].payload();
  EXPECT_TRUE(whole.starts_with("{\"Fields\":{\"MESSAGE\":\"" + big + "\""));
  EXPECT_EQ(whole.back(), '}');
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(5s), 0);
}

TEST_F(AgentTest, BrokerDownAtStartLosesNothing) {
  // Configure a port, start the agent with nothing listening, then the broker.
  broker_port_ = testsupport::FreePort();
  std::vector<std::string> msgs;
  for (int i = 0; i < 5; ++i) msgs.push_back("entry-" + std::to_string(i));
  WriteEntries(msgs);
  // Five entries do not fit into one batch of 2, so the order has to hold from batch to batch as
  // well.
  WriteConfig({.max_batch = 2});
  auto agent = StartAgent();
  // Waiting for a failed publish proves that the agent met the outage. Were the broker started
  // without this wait, it could be up before the first attempt and the test would show nothing.
  ASSERT_TRUE(agent->WaitForStderr("failed to publish using kelo-link client: rpc error: code = Unavailable", 10s))
      << agent->Stderr();
  broker_ = StartBroker(broker_port_);
  // The broker logs every message it receives with its text form.
  for (const auto& m : msgs) {
    EXPECT_TRUE(broker_->WaitForStderr(m, 20s)) << m << "\n" << agent->Stderr();
  }
  std::string log = broker_->Stderr();
  // Compares where each entry first appears in the log, so an entry sent a second time after a
  // failure does not count as out of order.
  size_t last = 0;
  for (const auto& m : msgs) {
    size_t at = log.find(m);
    EXPECT_GE(at, last) << "out of order: " << m;
    last = at;
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
}

TEST_F(AgentTest, StopSignalsExitZeroPromptlyWithOnlyThePipeLine) {
  broker_ = StartBroker();
  WriteEntries({"a", "b", "c", "d", "e", "f"});
  // Each pass starts a new agent on the same journal and waits for it to publish, so both signals
  // reach an agent that is past its start-up.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    WriteConfig({.max_batch = 1});
    auto agent = StartAgent();
    ASSERT_TRUE(agent->WaitForStderr("published message: ", 10s)) << agent->Stderr();
    auto t0 = std::chrono::steady_clock::now();
    agent->Signal(sig);
    EXPECT_EQ(agent->Wait(5s), 0) << agent->Stderr();
    // Wait allows five seconds so that a slow exit is still seen and measured; the promise itself
    // is one second.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The whole of standard output is compared, so any other line there fails the test.
    EXPECT_EQ(agent->Stdout(), "close journal follower pipe\n");
  }
}

// Sanitizer builds run the agent several times slower: a time bound that
// shows a fault in a plain build gets this factor there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowBuild = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The call stands in an #if of its own because a
// preprocessor that lacks it could not parse it, even behind a defined() check in the same
// condition.
constexpr int kSlowBuild = 3;
#else
constexpr int kSlowBuild = 1;
#endif
#else
constexpr int kSlowBuild = 1;
#endif

TEST_F(AgentTest, HugeFieldIsCutAndTheNextEntryIsNotHeldBack) {
  // 32 MiB of control bytes: 192 MiB of JSON uncut, 6 MiB once cut to 1 MiB.
  broker_ = StartBroker();
  testsupport::Subscriber sub(Target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();
  WriteJournal({{{"MESSAGE", std::string(32 << 20, '\x01')}}});
  // The cut value alone fills 96 messages (6291456 / 65536), so the rate is set far above that to
  // keep the limit on messages out of the time measured below.
  WriteConfig({.window = "      messages_per_second: 100000\n",
               .journal = "      path: " + journal_dir_ + "\n      max_field_bytes: 1048576\n",
               .extra = "    quiet: true\n"});
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr(" bytes (max_field_bytes)\n", 20s)) << agent->Stderr();
  // While the cut entry is being shipped, another one is written.
  WriteJournal({{{"MESSAGE", "after"}}});
  // Taken once the second entry is in the journal, so the time measured is how long that entry
  // waits behind the huge one.
  const auto written = std::chrono::steady_clock::now();
  const std::string prefix = "{\"Fields\":{\"MESSAGE\":\"";
  std::string huge_json;  // the cut entry's payload, reassembled
  size_t pieces = 0;
  const auto deadline = written + 20s;
  for (;;) {
    auto msgs = sub.Messages();
    // Messages come in the order of the journal, so once the small entry is the last one,
    // everything before it is a piece of the huge one.
    if (!msgs.empty() && PayloadString(msgs.back().payload(), "MESSAGE") == "after") {
      // Uncut, the huge entry held the next one back for minutes.
      EXPECT_LT(std::chrono::steady_clock::now() - written, kSlowBuild * 1s);
      pieces = msgs.size() - 1;
      for (size_t i = 0; i < pieces; ++i) huge_json += msgs[i].payload();
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << msgs.size() << " messages";
    std::this_thread::sleep_for(5ms);
  }
  // Exactly the first 1 MiB, each byte escaped, then the rest of the entry.
  std::string value_json;
  // Each control byte becomes six characters, so the expected value is 6 * 1048576 = 6291456
  // characters long.
  for (int i = 0; i < (1 << 20); ++i) value_json += "\\u0001";
  ASSERT_TRUE(huge_json.starts_with(prefix + value_json + "\",\"_BOOT_ID\":\"")) << huge_json.substr(0, 200);
  EXPECT_TRUE(huge_json.ends_with("}"));
  // Adding 65535 before dividing rounds up: 6291456 bytes would make 96 pieces and one byte more
  // makes 97. An equal count means that no piece was sent shorter than it had to be, nor an empty
  // one added.
  EXPECT_EQ(pieces, (huge_json.size() + 65535) / 65536);
  const std::string err = agent->Stderr();
  const size_t cut = err.find(" cut field \"MESSAGE\" of entry s=");
  ASSERT_NE(cut, std::string::npos) << err.substr(0, 2000);
  EXPECT_NE(err.find(" from 33554432 to 1048576 bytes (max_field_bytes)\n", cut), std::string::npos);
  // The search starts just past the first match, so it finds only a second cut.
  EXPECT_EQ(err.find(" cut field ", cut + 1), std::string::npos);  // one cut
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST_F(AgentTest, StartUpFailures) {
  broker_ = StartBroker();
  WriteEntries({"a"});
  const std::string file = dir_.WriteFile("not-a-dir", "x");
  struct Case {
    std::string name, yaml, stderr_starts;
  } cases[] = {
      {"negative max_batch", Yaml({.max_batch = -1}), "invalid max_batch -1"},
      {"negative max_field_bytes",
       Yaml({.max_batch = 10, .journal = "      path: " + journal_dir_ + "\n      max_field_bytes: -1\n"}),
       "invalid max_field_bytes -1: must not be negative"},
      {"negative messages_per_second", Yaml({.max_batch = 10, .window = "      messages_per_second: -1\n"}),
       "invalid messages_per_second -1: must not be negative"},
      {"journal path is a file",
       "kelo_link_client: {host: localhost, port: 1}\nuploader:\n  log:\n    journal:\n      path: " + file +
           "\n",
       "failed to create journal reader: failed to open journal in directory \"" + file + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfigYaml(c.yaml);
    auto r = RunAgent();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(testsupport::WithoutTimestamps(r.err).find("\n" + c.stderr_starts), std::string::npos) << r.err;
  }
  // A missing configuration file: exit 2 before anything else happens.
  unlink(dir_.Join("config.yaml").c_str());
  auto r = RunAgent();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(testsupport::WithoutTimestamps(r.err),
            "fail to read the configuration file: Config File \"config\" Not Found in \"[" + dir_.path() + "]\"\n");
}

// The pprof section of the configuration.
std::string Pprof(bool enable, int port) {
  // The text begins in the first column, which in YAML makes it a section of its own and not a
  // part of the uploader's settings.
  return std::string("pprof:\n  enable: ") + (enable ? "true" : "false") + "\n  host: 127.0.0.1\n  port: " +
         std::to_string(port) + "\n";
}

TEST_F(AgentTest, DiagnosticsListenerOnlyWhenEnabledAndFatalWhenPortBusy) {
  broker_ = StartBroker();
  WriteEntries({"a"});
  // Disabled: no listening socket at all.
  WriteConfig({.max_batch = 10, .extra = Pprof(false, testsupport::FreePort())});
  auto agent = StartAgent();
  // A published message shows that start-up is over. Looking for ports sooner could find none
  // merely because a listener had not been opened yet.
  ASSERT_TRUE(agent->WaitForStderr("published message: ", 10s)) << agent->Stderr();
  EXPECT_TRUE(ListeningPorts(agent->pid()).empty());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);

  // Enabled on the broker's own port: the listener fails and the agent exits 1.
  WriteConfig({.max_batch = 10, .extra = Pprof(true, broker_port_)});
  // The broker still holds the port, so the bind must fail. The status is 1, apart from the 2 that
  // a bad configuration gives.
  auto r = RunAgent();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("listen tcp 127.0.0.1:" + std::to_string(broker_port_) + ": bind: Address already in use"),
            std::string::npos)
      << r.err;

  // Enabled on a free port: it listens there.
  const int port = testsupport::FreePort();
  WriteConfig({.max_batch = 10, .extra = Pprof(true, port)});
  agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr("published message: ", 10s)) << agent->Stderr();
  // Comparing the whole set also rules out a second listener beside the one configured.
  EXPECT_EQ(ListeningPorts(agent->pid()), std::set<int>{port});
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
}

// The local journal through the real journald.
class LocalJournalTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // GTEST_SKIP returns from SetUp, and the test body is then left out. It stands before the
    // journald call so that a run without root is skipped instead of failing there.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run journald";
    ASSERT_TRUE(testsupport::EnsureLocalJournald().ok());
  }
};

TEST_F(LocalJournalTest, MatchedEntryArrivesWithinASecond) {
  broker_ = StartBroker();
  testsupport::Subscriber sub(Target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok());
  // The agent matches on this tag alone, so entries that other programs write to the machine's
  // journal do not reach the subscriber and the first message must be the one written here.
  const std::string tag = testsupport::UniqueJournalTag("kelo-e2e");
  WriteConfig({.max_batch = 10, .journal = "      since: -1s\n      matches:\n        SYSLOG_IDENTIFIER: " + tag + "\n"});
  auto agent = StartReadyAgent();
  // The clock starts only when StartReadyAgent has returned, which keeps the agent's start-up out
  // of the one second allowed.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::WriteLocalJournal(tag, {"hello from the local journal"}).ok());
  ASSERT_TRUE(sub.WaitForCount(1, 5s)) << agent->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(PayloadString(sub.Messages()[0].payload(), "MESSAGE"), "hello from the local journal");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
}

TEST_F(LocalJournalTest, OwnLogLinesAreNotShipped) {
  broker_ = StartBroker();
  testsupport::Subscriber sub(Target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok());
  const std::string agent_tag = testsupport::UniqueJournalTag("kelo-self");
  const std::string other_tag = testsupport::UniqueJournalTag("kelo-other");
  // No matches: the agent reads everything new, its own stderr included, and
  // whatever else the host logs meanwhile (other tests' agents among it), so
  // the pace leaves room for that not to hold this test's entries back.
  WriteConfig({.max_batch = 10, .window = "      messages_per_second: 1000\n", .journal = "      since: -1s\n"});
  auto agent = StartReadyAgent({"/usr/bin/systemd-cat", "-t", agent_tag});
  ASSERT_TRUE(testsupport::WriteLocalJournal(other_tag, {"one", "two", "three"}).ok());
  auto shipped = [&](const std::string& tag) {
    size_t n = 0;
    for (const auto& m : sub.Messages()) n += m.payload().find("\"SYSLOG_IDENTIFIER\":\"" + tag + "\"") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return shipped(other_tag) >= 3; }, 10s)) << agent->Stderr();
  ASSERT_EQ(shipped(other_tag), 3u);
  // Its lines for them (each naming their tag) are in the journal; "four",
  // written after them, is shipped once the agent has passed them, so any
  // line of its own that it shipped came before.
  ASSERT_TRUE(testsupport::WaitForLocalJournal(agent_tag, other_tag, 3, 10s)) << agent->Stderr();
  ASSERT_TRUE(testsupport::WriteLocalJournal(other_tag, {"four"}).ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return shipped(other_tag) >= 4; }, 10s)) << agent->Stderr();
  EXPECT_EQ(shipped(agent_tag), 0u);
  // No feedback loop: a second later neither tag has shipped anything more.
  // Only this test's tags are counted, since the rest of the host may log.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(shipped(agent_tag), 0u) << "the agent's own lines came round";
  EXPECT_EQ(shipped(other_tag), 4u) << "message count keeps growing";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
}

}  // namespace
}  // namespace kelo
