// The publish stream end to end: build/kelo-bot with kelo_link_client.stream
// against build/kelo-broker, and against a broker that offers only
// PubSubService.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/agent_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::PayloadString;

constexpr char kStreamOn[] = "  stream: true\n";

std::vector<std::string> Names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

class StreamTest : public testsupport::AgentFixture {
 protected:
  std::vector<std::string> MessagesOf(testsupport::Subscriber& sub) {
    std::vector<std::string> out;
    for (const auto& m : sub.Messages()) out.push_back(PayloadString(m.payload(), "MESSAGE"));
    return out;
  }
};

// Entries of one and of several messages go over the stream in order, each
// logged as published; the broker logs each as it logs a unary publish; the
// stop logs no failure.
TEST_F(StreamTest, EntriesArriveInOrderOverTheStream) {
  testsupport::BrokerProcess broker(certs_.server_pem(), certs_.server_key());
  ASSERT_TRUE(broker.ok());
  broker_port_ = broker.port();
  testsupport::Subscriber sub(broker.target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();

  std::vector<std::string> want = Names(0, 200);
  want[100] = std::string(200 * 1024, 'x');  // three messages of 64 KiB and a tail
  WriteEntries(want);
  WriteConfig({.link = kStreamOn, .window = "      messages_per_second: 1000000\n"});
  auto agent = StartAgent();
  ASSERT_TRUE(sub.WaitForCount(203, 20s)) << agent->Stderr();

  const auto messages = sub.Messages();
  ASSERT_EQ(messages.size(), 203u);
  std::string big;
  for (size_t i = 100; i < 103; ++i) {
    EXPECT_EQ(messages[i].payload().size(), 65536u);
    big += messages[i].payload();
  }
  std::vector<std::string> got;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i >= 100 && i < 103) continue;
    got.push_back(i == 103 ? PayloadString(big + messages[i].payload(), "MESSAGE")
                           : PayloadString(messages[i].payload(), "MESSAGE"));
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(agent->WaitForStderr("published message: topic:\"logs\" payload:\"{\\\"Fields\\\":", 5s));
  EXPECT_TRUE(agent->WaitForStderr(PayloadString(messages.back().payload(), "Cursor"), 5s)) << agent->Stderr();
  EXPECT_EQ(agent->Stderr().find("does not offer the publish stream"), std::string::npos);
  EXPECT_NE(broker.process().Stderr().find("publish: topic \"logs\""), std::string::npos);
  // Everything is acknowledged: the stop closes a stream with nothing in
  // flight, which is no failed publish.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  EXPECT_EQ(agent->Stderr().find("failed to publish"), std::string::npos) << agent->Stderr();
}

// A broker that offers only PubSubService: one line says so, and every entry
// goes out as a unary Publish, in order.
TEST_F(StreamTest, BrokerWithoutTheStreamGetsUnaryPublishes) {
  testsupport::InProcessBroker broker(certs_.server_pem(), certs_.server_key());
  ASSERT_GT(broker.port(), 0);
  broker_port_ = broker.port();
  WriteEntries(Names(0, 20));
  WriteConfig({.link = kStreamOn, .window = "      messages_per_second: 1000\n"});
  auto agent = StartAgent();
  ASSERT_TRUE(broker.WaitForCount(20, 20s)) << agent->Stderr();
  std::vector<std::string> got;
  for (const auto& m : broker.Received()) got.push_back(PayloadString(m.payload(), "MESSAGE"));
  EXPECT_EQ(got, Names(0, 20));
  // The broker counts a call before its answer reaches the agent: stop once
  // the agent has logged the last one, or the stop rightly cancels it.
  EXPECT_TRUE(agent->WaitForStderr(PayloadString(broker.Received().back().payload(), "Cursor"), 5s));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  const std::string err = agent->Stderr();
  const std::string line = "the broker does not offer the publish stream (rpc error: code = Unimplemented";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "said more than once";
  EXPECT_EQ(err.find("failed to publish"), std::string::npos) << err;
}

// SIGKILL while a streamed backlog drains, then a restart with the state
// file: nothing is lost, and since the broker recognises what the restarted
// agent sends again by its ids, the subscriber has every entry once, in
// order.
TEST_F(StreamTest, KillDuringAStreamedBacklogLosesNothingAndRepeatsNothing) {
  testsupport::BrokerProcess broker(certs_.server_pem(), certs_.server_key());
  ASSERT_TRUE(broker.ok());
  broker_port_ = broker.port();
  testsupport::Subscriber sub(broker.target(), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();
  ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0755), 0);
  const std::string state = dir_.Join("state/position");

  constexpr int kEntries = 20000;
  WriteEntries(Names(0, kEntries));
  // Paced so that the kill finds a backlog and a full window.
  WriteConfigYaml(Yaml({.link = kStreamOn,
                        .max_batch = 1000,
                        .window = "      messages_per_second: 5000\n",
                        .journal = "      path: " + journal_dir_ + "\n      state_file: " + state + "\n",
                        .extra = "    quiet: true\n"}));
  auto first = StartAgent();
  ASSERT_TRUE(sub.WaitForCount(kEntries / 3, 30s)) << first->Stderr();
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(5s), 128 + SIGKILL);

  auto second = StartAgent();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto m = sub.Messages();
        return !m.empty() && PayloadString(m.back().payload(), "MESSAGE") == "e" + std::to_string(kEntries - 1);
      },
      60s))
      << second->Stderr();
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(10s), 0) << second->Stderr();
  EXPECT_EQ(MessagesOf(sub), Names(0, kEntries));
  // The restart did send entries again: the broker dropped them.
  EXPECT_NE(broker.process().Stderr().find("sent again and already delivered"), std::string::npos);
}

// Two agents on one host ship the same journal over the publish stream, one
// to "logs" and one to "audit": their messages carry the same publisher and
// the same ids, and each topic receives every entry all the same.
TEST_F(StreamTest, TwoAgentsOnOneHostFillTwoTopics) {
  testsupport::BrokerProcess broker(certs_.server_pem(), certs_.server_key());
  ASSERT_TRUE(broker.ok());
  broker_port_ = broker.port();
  testsupport::Subscriber logs(broker.target(), certs_.ca_pem(), "logs");
  testsupport::Subscriber audit(broker.target(), certs_.ca_pem(), "audit");
  ASSERT_TRUE(logs.error().ok()) << logs.error().text();
  ASSERT_TRUE(audit.error().ok()) << audit.error().text();

  WriteEntries(Names(0, 500));
  WriteConfig({.link = kStreamOn, .window = "      messages_per_second: 1000000\n", .extra = "    quiet: true\n"});
  auto first = StartAgent();
  auto second = StartAgent({}, {.env = {{"KELO_UPLOADER.LOG.UPLOAD_TOPIC", "audit"}}});
  EXPECT_TRUE(logs.WaitForCount(500, 20s)) << first->Stderr();
  EXPECT_TRUE(audit.WaitForCount(500, 20s)) << second->Stderr();
  EXPECT_EQ(MessagesOf(logs), Names(0, 500));
  EXPECT_EQ(MessagesOf(audit), Names(0, 500));
  EXPECT_EQ(broker.process().Stderr().find("already delivered"), std::string::npos);
  for (auto* agent : {first.get(), second.get()}) {
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  }
}

}  // namespace
}  // namespace kelo
