// kelo-broker as a gateway over NATS JetStream, end to end: real nats-server
// processes (alone, or three in a cluster on loopback), real gateways, the
// real agent shipping a journal, real subscribers; with servers and gateways
// killed while messages flow.
//
// The measure of "nothing lost" is the agent's own account: every message it
// logged as published (JetStream acknowledged it) must reach the subscriber,
// in the order it was published. A message the agent sent again because its
// answer was lost may arrive twice in a row; nothing else may.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/nats/nats_gateway.h"
#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "testsupport/agent_fixture.h"
#include "testsupport/http.h"
#include "testsupport/journal_fixture.h"
#include "testsupport/nats_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::MakeMessage;
using testsupport::MetadataSubscriber;
using testsupport::NatsCluster;
using testsupport::NatsServer;
using testsupport::Subprocess;
using testsupport::WaitUntil;

std::string EntryName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "entry-%05d", i);
  return buf;
}

// The text forms the agent logged as published, in order: the messages
// JetStream acknowledged.
std::vector<std::string> PublishedByAgent(const std::string& agent_stderr) {
  const std::string mark = "published message: ";
  std::vector<std::string> out;
  std::istringstream in(agent_stderr);
  std::string line;
  while (std::getline(in, line)) {
    if (size_t at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
  }
  return out;
}

// How many times `what` occurs in `text`.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// `received` with runs of one message collapsed into one.
std::vector<std::string> Collapsed(const std::vector<std::string>& received) {
  std::vector<std::string> out;
  for (const auto& m : received) {
    if (out.empty() || out.back() != m) out.push_back(m);
  }
  return out;
}

// The entry numbers of "entry-NNNNN" marks in `text`, in order.
std::vector<int> EntryNumbers(const std::string& text) {
  std::vector<int> out;
  for (size_t at = text.find("entry-"); at != std::string::npos; at = text.find("entry-", at + 1)) {
    const std::string digits = text.substr(at + 6, 5);
    if (digits.size() == 5 && std::all_of(digits.begin(), digits.end(), ::isdigit)) out.push_back(std::stoi(digits));
  }
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

class NatsGatewayTest : public testsupport::AgentFixture {
 protected:
  // Starts a gateway on 127.0.0.1:`port` (0: any) in front of `nats` and
  // waits for it to listen; its port is in the returned process's stdout.
  std::unique_ptr<Subprocess> StartGateway(const std::string& nats, int port = 0,
                                           std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-nats", nats, "-nats-timeout", "2s", "-payloads"};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartBroker(port, args);
  }

  static int PortOf(const Subprocess& gw) {
    const std::string out = gw.Stdout();
    return std::atoi(out.c_str() + out.rfind(':') + 1);
  }
  static std::string Target(const Subprocess& gw) { return "localhost:" + std::to_string(PortOf(gw)); }

  std::unique_ptr<pubsub::Client> Client(const Subprocess& gw) {
    auto c = std::make_unique<pubsub::Client>(Target(gw), pubsub::ClientOptions{.bundle_file = certs_.ca_pem()});
    EXPECT_TRUE(c->Connect().ok());
    return c;
  }

  // An agent shipping the fixture journal to the gateway on `port`, topic
  // "logs".
  std::unique_ptr<Subprocess> StartAgent(int port) {
    broker_port_ = port;
    WriteConfig({.max_batch = 10});
    return AgentFixture::StartAgent();
  }

  // Appends entries `from` .. `to - 1` to the fixture journal; each holds
  // `pad` bytes besides its name, so that a few fill one message.
  void WriteEntries(int from, int to, size_t pad = 0) {
    std::vector<testsupport::JournalFixtureEntry> entries;
    for (int i = from; i < to; ++i) {
      testsupport::JournalFixtureEntry e = {{"MESSAGE", EntryName(i)}, {"PRIORITY", "6"}};
      if (pad > 0) e.push_back({"PAD", std::string(pad, 'p')});
      entries.push_back(std::move(e));
    }
    WriteJournal(entries);
  }

  // Waits until the agent has published entry `last`.
  static bool WaitForPublished(const Subprocess& agent, int last, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
          for (const auto& m : PublishedByAgent(agent.Stderr())) {
            auto n = EntryNumbers(m);
            if (std::find(n.begin(), n.end(), last) != n.end()) return true;
          }
          return false;
        },
        timeout);
  }

  // The received messages in text form (as the agent logs them).
  static std::vector<std::string> TextForms(testsupport::Subscriber& sub) {
    std::vector<std::string> out;
    for (const auto& m : sub.Messages()) out.push_back(protocol::TextForm(m));
    return out;
  }

  // The subscriber got every message the agent logged as published, in
  // order, each once but for a message repeated at once; then the last
  // message, which the test publishes through `gw` to show that nothing
  // stray came after them (it would have been stored before the last), is
  // taken off again.
  void ExpectAllDelivered(const Subprocess& agent, const Subprocess& gw, testsupport::Subscriber& sub, int entries) {
    const std::vector<std::string> published = PublishedByAgent(agent.Stderr());
    ASSERT_FALSE(published.empty());
    ASSERT_TRUE(WaitUntil([&] { return Collapsed(TextForms(sub)).size() >= Collapsed(published).size(); }, 20s))
        << "published " << published.size() << ", received " << sub.Messages().size();
    const protocol::Message last = MakeMessage(sub.Messages().front().topic(), "the test's last message");
    ASSERT_TRUE(Client(gw)->Publish(last).ok());
    ASSERT_TRUE(WaitUntil([&] { return TextForms(sub).back() == protocol::TextForm(last); }, 20s))
        << "received " << sub.Messages().size();
    std::vector<std::string> got = TextForms(sub);
    got.pop_back();
    EXPECT_EQ(Collapsed(got), Collapsed(published));
    // And the messages hold every entry, in order.
    std::string all;
    for (const auto& m : Collapsed(got)) all += m;
    std::vector<int> numbers = EntryNumbers(all);
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    EXPECT_EQ(numbers, Range(0, entries));
  }

  // Which server of `cluster` the gateway `gw` connected to first (from its
  // log), or -1.
  static int ConnectedNode(NatsCluster& cluster, const Subprocess& gw) {
    const std::string log = gw.Stderr();
    const std::string mark = "nats: connected to nats://127.0.0.1:";
    const size_t at = log.find(mark);
    if (at == std::string::npos) return -1;
    const int port = std::atoi(log.c_str() + at + mark.size());
    for (int i = 0; i < 3; ++i) {
      if (cluster.server(i).port() == port) return i;
    }
    return -1;
  }

  // The end of a run: waits until the agent has published the last of
  // `entries` (through the gateway `gw`), expects it all delivered to `sub`,
  // and stops the agent.
  void ExpectAllDeliveredThenStop(Subprocess& agent, const Subprocess& gw, testsupport::Subscriber& sub, int entries,
                                  std::chrono::milliseconds timeout) {
    ASSERT_TRUE(WaitForPublished(agent, entries - 1, timeout)) << agent.Stderr() << gw.Stderr();
    ExpectAllDelivered(agent, gw, sub, entries);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(5s), 0);
  }
};

// agent -> gateway A -> JetStream (TLS, user and password) -> gateway B ->
// subscriber: payloads exact and in order. Topics that are not subject
// tokens stay apart, and an Unsubscribe through A ends B's streams.
TEST_F(NatsGatewayTest, AgentToSubscriberThroughTwoGatewaysExactAndInOrder) {
  NatsServer nats("solo", {"--tls", "--tlscert", certs_.server_pem(), "--tlskey", certs_.server_key(), "--user",
                           "kelo", "--pass", "s3cret"});
  ASSERT_TRUE(nats.Start());
  const std::string url = "tls://kelo:s3cret@localhost:" + std::to_string(nats.port());
  auto a = StartGateway(url, 0, {"-nats-ca", certs_.ca_pem()});
  auto b = StartGateway(url, 0, {"-nats-ca", certs_.ca_pem(), "-nats-storage", "file"});
  ASSERT_TRUE(a->WaitForStderr("nats: created stream KELO", 5s) || b->WaitForStderr("stream KELO", 5s))
      << a->Stderr() << b->Stderr();

  testsupport::Subscriber logs(Target(*b), certs_.ca_pem(), "logs");
  ASSERT_TRUE(logs.error().ok()) << logs.error().text();
  constexpr int kEntries = 30;
  WriteEntries(0, kEntries);
  auto agent = StartAgent(PortOf(*a));
  ASSERT_TRUE(WaitForPublished(*agent, kEntries - 1, 20s)) << agent->Stderr() << a->Stderr();
  ExpectAllDelivered(*agent, *a, logs, kEntries);
  // Nothing failed on the way, so nothing came twice.
  std::vector<std::string> delivered = TextForms(logs);
  delivered.pop_back();  // the test's last message
  EXPECT_EQ(delivered, PublishedByAgent(agent->Stderr()));

  // Bytes exact, whatever they are; topics kept apart however alike their
  // subjects could look.
  const std::vector<std::string> topics = {"a.b", "a_2Eb", "_a_2Eb", "a*b", ""};
  std::vector<std::unique_ptr<testsupport::Subscriber>> subs;
  for (const auto& t : topics) {
    subs.push_back(std::make_unique<testsupport::Subscriber>(Target(*b), certs_.ca_pem(), t));
    ASSERT_TRUE(subs.back()->error().ok()) << subs.back()->error().text();
  }
  auto pub = Client(*a);
  const std::vector<std::string> payloads = {std::string("bin\0\xff\n", 6), std::string(600000, 'z'), ""};
  for (size_t i = 0; i < topics.size(); ++i) {
    for (const auto& p : payloads) {
      grpc::Status st = pub->Publish(MakeMessage(topics[i], p + topics[i]));
      ASSERT_TRUE(st.ok()) << rpc::StatusText(st);
    }
  }
  // Then a last message on every topic: one that leaked in from another
  // topic (stored before it) would come before it.
  for (const auto& t : topics) {
    grpc::Status st = pub->Publish(MakeMessage(t, "last of " + t));
    ASSERT_TRUE(st.ok()) << rpc::StatusText(st);
  }
  for (size_t i = 0; i < topics.size(); ++i) {
    ASSERT_TRUE(subs[i]->WaitForCount(payloads.size() + 1, 10s)) << topics[i];
    auto got = subs[i]->Messages();
    ASSERT_EQ(got.size(), payloads.size() + 1) << topics[i];
    for (size_t j = 0; j < payloads.size(); ++j) {
      EXPECT_EQ(got[j].topic(), topics[i]);
      EXPECT_EQ(got[j].payload(), payloads[j] + topics[i]) << topics[i] << " #" << j;
    }
    EXPECT_EQ(got.back().payload(), "last of " + topics[i]);
  }

  // Unsubscribe through A ends the stream served by B, and only that topic's.
  EXPECT_TRUE(pub->Unsubscribe("a.b").ok());
  auto end = subs[0]->WaitForEnd(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->ok()) << rpc::StatusText(*end);
  // The stream of a look-alike topic still delivers what comes after.
  ASSERT_TRUE(pub->Publish(MakeMessage(topics[1], "after the unsubscribe")).ok());
  ASSERT_TRUE(subs[1]->WaitForCount(payloads.size() + 2, 10s)) << topics[1];
  EXPECT_EQ(subs[1]->Messages().back().payload(), "after the unsubscribe");
  EXPECT_FALSE(subs[1]->WaitForEnd(0s).has_value());

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(5s), 0) << a->Stderr();
  // The URLs the gateways log keep the user and hide the password.
  EXPECT_NE(a->Stderr().find("nats: connected to tls://kelo:***@localhost:"), std::string::npos) << a->Stderr();
  EXPECT_EQ(a->Stderr().find("s3cret"), std::string::npos) << a->Stderr();
  EXPECT_EQ(b->Stderr().find("s3cret"), std::string::npos) << b->Stderr();
}

// Two agents on one host ship the same journal over the publish stream, one
// to "logs" and one to "audit": the same publisher and ids on two topics are
// two messages to JetStream, and each topic receives every entry.
TEST_F(NatsGatewayTest, TwoAgentsOnOneHostFillTwoTopics) {
  NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto gw = StartGateway(nats.url());
  testsupport::Subscriber logs(Target(*gw), certs_.ca_pem(), "logs");
  testsupport::Subscriber audit(Target(*gw), certs_.ca_pem(), "audit");
  ASSERT_TRUE(logs.error().ok()) << logs.error().text();
  ASSERT_TRUE(audit.error().ok()) << audit.error().text();

  constexpr int kEntries = 400;
  WriteEntries(0, kEntries);
  broker_port_ = PortOf(*gw);
  WriteConfig({.link = "  stream: true\n", .max_batch = 100, .window = "      messages_per_second: 1000000\n",
               .extra = "    quiet: true\n"});
  auto first = AgentFixture::StartAgent();
  auto second = AgentFixture::StartAgent({}, {.env = {{"KELO_UPLOADER.LOG.UPLOAD_TOPIC", "audit"}}});
  for (auto* sub : {&logs, &audit}) {
    EXPECT_TRUE(sub->WaitForCount(kEntries, 20s)) << first->Stderr() << second->Stderr();
    std::string all;
    for (const auto& m : sub->Messages()) all += m.payload();
    EXPECT_EQ(EntryNumbers(all), Range(0, kEntries));
  }
  EXPECT_EQ(gw->Stderr().find("already stored"), std::string::npos);
  for (auto* agent : {first.get(), second.get()}) {
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  }
}

// A gateway publishing over two connections to NATS: two agents' publish
// streams (each on a connection of its own) and a client's unary publishes
// (on the first) while nats-server goes away and comes back. /healthz
// and kelo_broker_nats_connected tell the truth all along (down while NATS
// is, up again only once every connection is), and each topic ends with
// every entry exactly once, in order.
TEST_F(NatsGatewayTest, SeveralConnectionsStoreEverythingOnceAcrossANatsRestart) {
  const int monitor = testsupport::FreePort();
  NatsServer nats("solo", {"-m", std::to_string(monitor)});
  ASSERT_TRUE(nats.Start());
  // How many of nats-server's client connections have carried a message
  // to it.
  const auto publishing = [&] {
    const std::string connz = testsupport::HttpGet(monitor, "/connz").body;
    int n = 0;
    for (size_t at = connz.find("\"in_msgs\": "); at != std::string::npos; at = connz.find("\"in_msgs\": ", at + 1)) {
      n += std::atoi(connz.c_str() + at + 11) > 0 ? 1 : 0;
    }
    return n;
  };
  const int http = testsupport::FreePort();
  auto gw = StartGateway(nats.url(), 0, {"-nats-connections", "2", "-diagnostics", "127.0.0.1:" + std::to_string(http)});
  const auto health = [&] { return testsupport::HttpGet(http, "/healthz"); };
  const auto connected = [&] {
    const std::string page = testsupport::HttpGet(http, "/metrics").body;
    const size_t at = page.find("\nkelo_broker_nats_connected ");
    return at == std::string::npos ? -1 : std::atoi(page.c_str() + at + 28);
  };
  auto pub = Client(*gw);
  const auto publish_round = [&](const std::string& what) {
    for (int i = 0; i < 6; ++i) {
      const std::string payload = what + " " + std::to_string(i);
      ASSERT_TRUE(WaitUntil([&] { return pub->Publish(MakeMessage("unary", payload)).ok(); }, 10s)) << gw->Stderr();
    }
  };
  testsupport::Subscriber unary(Target(*gw), certs_.ca_pem(), "unary");
  testsupport::Subscriber logs(Target(*gw), certs_.ca_pem(), "logs");
  testsupport::Subscriber audit(Target(*gw), certs_.ca_pem(), "audit");
  for (auto* sub : {&unary, &logs, &audit}) ASSERT_TRUE(sub->error().ok()) << sub->error().text();
  publish_round("before");
  ASSERT_TRUE(WaitUntil([&] { return health().status == 200; }, 10s)) << health().body;
  EXPECT_EQ(connected(), 1);

  // One entry a message, a hundred messages a second each: NATS goes away
  // with both streams under way.
  constexpr int kEntries = 600;
  WriteEntries(0, kEntries);
  broker_port_ = PortOf(*gw);
  WriteConfig({.link = "  stream: true\n", .max_batch = 1, .window = "      messages_per_second: 100\n",
               .extra = "    quiet: true\n"});
  auto first = AgentFixture::StartAgent();
  auto second = AgentFixture::StartAgent({}, {.env = {{"KELO_UPLOADER.LOG.UPLOAD_TOPIC", "audit"}}});
  ASSERT_TRUE(logs.WaitForCount(kEntries / 4, 30s)) << first->Stderr() << gw->Stderr();
  ASSERT_TRUE(audit.WaitForCount(kEntries / 4, 30s)) << second->Stderr() << gw->Stderr();
  // The streams are taken in turn: both connections carry messages.
  EXPECT_EQ(publishing(), 2) << testsupport::HttpGet(monitor, "/connz").body;

  nats.Kill();
  ASSERT_LT(logs.Messages().size(), static_cast<size_t>(kEntries)) << "the stream was over before NATS went away";
  ASSERT_TRUE(WaitUntil([&] { return health().status == 503; }, 10s)) << health().body;
  EXPECT_EQ(health().body, "not connected to NATS\n");
  EXPECT_EQ(connected(), 0);
  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(WaitUntil([&] { return health().status == 200; }, 10s)) << health().body << gw->Stderr();
  EXPECT_EQ(connected(), 1);
  publish_round("after");

  for (auto* sub : {&logs, &audit}) {
    ASSERT_TRUE(sub->WaitForCount(kEntries, 60s)) << first->Stderr() << second->Stderr() << gw->Stderr();
  }
  // A stray extra message comes before an entry written after them all.
  WriteEntries(kEntries, kEntries + 1);
  for (auto* sub : {&logs, &audit}) {
    ASSERT_TRUE(sub->WaitForCount(kEntries + 1, 20s)) << gw->Stderr();
    std::string all;
    for (const auto& m : sub->Messages()) all += m.payload();
    EXPECT_EQ(EntryNumbers(all), Range(0, kEntries + 1));
  }
  ASSERT_TRUE(unary.WaitForCount(12, 10s)) << gw->Stderr();
  std::vector<std::string> got;
  for (const auto& m : unary.Messages()) got.push_back(m.payload());
  for (const char* what : {"before", "after"}) {
    for (int i = 0; i < 6; ++i) {
      const std::string payload = std::string(what) + " " + std::to_string(i);
      EXPECT_EQ(std::count(got.begin(), got.end(), payload), 1) << payload;
    }
  }
  for (auto* agent : {first.get(), second.get()}) {
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  }
}

// A gateway started while no NATS server answers listens at once, says so,
// answers UNAVAILABLE, and ends on SIGTERM meanwhile; once NATS comes up it
// connects and stores, and after NATS restarts it reconnects. No line holds
// the password.
TEST_F(NatsGatewayTest, StartsBeforeNatsAndEndsOnSigtermMeanwhile) {
  NatsServer nats("solo", {"--user", "kelo", "--pass", "S3cretPw!"});
  const std::string url = "nats://kelo:S3cretPw!@127.0.0.1:" + std::to_string(nats.port());
  const auto started = std::chrono::steady_clock::now();
  auto gw = StartGateway(url);  // waits for "listening on"
  ASSERT_TRUE(gw->Running()) << gw->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(gw->WaitForStderr("nats: no server answers yet; still trying", 5s)) << gw->Stderr();
  auto pub = Client(*gw);
  grpc::Status st = pub->Publish(MakeMessage("logs", "before NATS"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << rpc::StatusText(st);

  // Another, stopped before NATS is ever reached.
  auto other = StartGateway(url);
  ASSERT_TRUE(other->Running()) << other->Stderr();
  const auto stop = std::chrono::steady_clock::now();
  other->Signal(SIGTERM);
  EXPECT_EQ(other->Wait(5s), 0) << other->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);

  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(gw->WaitForStderr("nats: connected to nats://kelo:***@127.0.0.1:", 10s)) << gw->Stderr();
  testsupport::Subscriber sub(Target(*gw), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();
  ASSERT_TRUE(WaitUntil([&] { return pub->Publish(MakeMessage("logs", "after NATS")).ok(); }, 10s)) << gw->Stderr();
  ASSERT_TRUE(sub.WaitForCount(1, 5s));

  nats.Kill();
  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(gw->WaitForStderr("nats: reconnected to nats://kelo:***@127.0.0.1:", 10s)) << gw->Stderr();
  gw->Signal(SIGTERM);
  EXPECT_EQ(gw->Wait(5s), 0);
  EXPECT_EQ(gw->Stderr().find("S3cretPw"), std::string::npos) << gw->Stderr();
}

// What no receiver could take or NATS could never store is refused with
// InvalidArgument, which no publisher retries: a message past the system's
// size limit, and one that fits it but not the NATS server's payload limit
// once the publish stream's headers are added (refused in the
// acknowledgement, the stream going on). Stream numbers that would pass
// 2^64 - 1 end the stream.
TEST_F(NatsGatewayTest, RefusesWhatNoReceiverCouldTakeOrNatsCouldStore) {
  NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto gw = StartGateway(nats.url());
  ASSERT_TRUE(gw->WaitForStderr("nats: connected to", 10s)) << gw->Stderr();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = testsupport::ReadFile(certs_.ca_pem());
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(8 << 20);
  auto channel = grpc::CreateCustomChannel(Target(*gw), grpc::SslCredentials(tls), args);
  auto unary = kelo_link::PubSubService::NewStub(channel);
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    grpc::Status st = unary->Publish(&ctx, MakeMessage("logs", std::string(protocol::kMaxMessageBytes, 'x')), &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << rpc::StatusText(st);
  }
  auto streams = kelo_link::PublishStreamService::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = streams->PublishStream(&ctx);
  protocol::PublishRequest req;
  req.set_publisher("host-a");
  req.set_first_sequence(UINT64_MAX - 1);
  // 1,048,560 payload bytes: within the system's limit, past NATS's 1 MB
  // with the headers.
  for (const auto& [payload, id] : std::vector<std::pair<std::string, std::string>>{
           {std::string(protocol::kMaxMessageBytes - 16, 'y'), "c/0"}, {"small", "c/1"}}) {
    kelo_link::StreamedMessage* m = req.add_messages();
    *m->mutable_message() = MakeMessage("logs", payload);
    m->set_id(id);
  }
  ASSERT_TRUE(stream->Write(req));
  // Acknowledgements are cumulative and may come one message at a time.
  protocol::PublishAck ack;
  std::vector<kelo_link::Refusal> refused;
  do {
    ASSERT_TRUE(stream->Read(&ack));
    refused.insert(refused.end(), ack.refused().begin(), ack.refused().end());
  } while (ack.through() != UINT64_MAX);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].sequence(), UINT64_MAX - 1);
  EXPECT_EQ(refused[0].code(), static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_NE(refused[0].description().find("too large for NATS"), std::string::npos) << refused[0].description();
  req.set_first_sequence(0);
  req.mutable_messages()->DeleteSubrange(0, 1);
  ASSERT_TRUE(stream->Write(req));
  EXPECT_FALSE(stream->Read(&ack));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << rpc::StatusText(st);
}

// A topic too long for a NATS subject is refused before NATS sees it; one
// that NATS itself refuses (a server with a smaller command line limit)
// costs the gateway its connection, which is replaced: ordinary topics are
// delivered after either.
TEST_F(NatsGatewayTest, OverlongTopicsAreRefusedAndAClosedConnectionIsReplaced) {
  const std::string conf = dir_.WriteFile("nats.conf", "max_control_line: 512\n");
  NatsServer nats("solo", {"-c", conf});
  ASSERT_TRUE(nats.Start());
  auto gw = StartGateway(nats.url());
  ASSERT_TRUE(gw->WaitForStderr("nats: connected to", 10s)) << gw->Stderr();
  testsupport::Subscriber sub(Target(*gw), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();
  auto pub = Client(*gw);

  const struct {
    std::string name;
    std::string topic;
    grpc::StatusCode code;
  } cases[] = {
      {"5,000 letters", std::string(5000, 'a'), grpc::StatusCode::INVALID_ARGUMENT},
      {"1,400 dots (4,200 bytes as a subject)", std::string(1400, '.'), grpc::StatusCode::INVALID_ARGUMENT},
      {"600 letters: under the gateway's limit, over this server's", std::string(600, 'b'),
       grpc::StatusCode::UNAVAILABLE},
  };
  int delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = pub->Publish(MakeMessage(c.topic, "x"));
    EXPECT_EQ(st.error_code(), c.code) << rpc::StatusText(st);
    const std::string ordinary = "after " + c.name;
    ASSERT_TRUE(WaitUntil([&] { return pub->Publish(MakeMessage("logs", ordinary)).ok(); }, 10s)) << gw->Stderr();
    ASSERT_TRUE(sub.WaitForCount(++delivered, 5s)) << gw->Stderr();
    EXPECT_EQ(sub.Messages().back().payload(), ordinary);
  }
  EXPECT_NE(gw->Stderr().find("topic too long: its NATS subject would take 5005 bytes, at most 2048"),
            std::string::npos)
      << gw->Stderr();
  EXPECT_NE(gw->Stderr().find("nats: the connection was closed; connecting again"), std::string::npos)
      << gw->Stderr();

  // Over the publish stream such a message is refused in the acknowledgement,
  // and the stream goes on with the next.
  auto stream = pub->OpenPublishStream();
  protocol::PublishRequest request;
  request.set_publisher("test");
  request.set_first_sequence(1);
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"logs", "s1"}, {std::string(5000, 'a'), "s2"}, {"logs", "s3"}}) {
    protocol::StreamedMessage* m = request.add_messages();
    m->mutable_message()->set_topic(topic);
    m->mutable_message()->set_payload(payload);
    m->set_id(payload);
  }
  ASSERT_TRUE(stream->Write(request));
  protocol::PublishAck ack;
  uint64_t through = 0;
  std::vector<uint64_t> refused;
  while (through < 3 && stream->Read(&ack)) {
    through = ack.through();
    for (const auto& r : ack.refused()) {
      refused.push_back(r.sequence());
      EXPECT_EQ(r.code(), static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)) << r.description();
    }
  }
  EXPECT_EQ(through, 3u);
  EXPECT_EQ(refused, std::vector<uint64_t>{2});
  stream->Cancel();
  while (stream->Read(&ack)) {
  }
  (void)stream->Finish();
  ASSERT_TRUE(sub.WaitForCount(delivered + 2, 5s)) << gw->Stderr();
  const auto got = sub.Messages();
  EXPECT_EQ(got[got.size() - 2].payload(), "s1");
  EXPECT_EQ(got.back().payload(), "s3");
}

// A three-node cluster, a three-replica stream, and the node the gateway
// talks to killed while the agent's backlog drains: every acknowledged
// message is delivered, in order.
TEST_F(NatsGatewayTest, ClusterNodeKilledWhileBacklogDrains) {
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  auto gw = StartGateway(cluster.urls(), 0, {"-nats-replicas", "3"});
  // The cluster elects its leaders after it is up: the gateway makes the
  // stream once it can.
  auto pub = Client(*gw);
  ASSERT_TRUE(WaitUntil([&] { return pub->Publish(MakeMessage("warm-up", "x")).ok(); }, 20s)) << gw->Stderr();
  testsupport::Subscriber sub(Target(*gw), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();

  // Each message carries about three entries: a backlog of 60 takes the
  // agent a few seconds at ten messages a second.
  constexpr int kEntries = 60;
  WriteEntries(0, kEntries, 20000);
  auto agent = StartAgent(PortOf(*gw));
  ASSERT_TRUE(WaitForPublished(*agent, 15, 20s)) << agent->Stderr();
  const int connected = ConnectedNode(cluster, *gw);
  ASSERT_GE(connected, 0) << gw->Stderr();
  cluster.server(connected).Kill();
  ASSERT_TRUE(gw->WaitForStderr("nats: reconnected to ", 10s)) << gw->Stderr();

  ExpectAllDeliveredThenStop(*agent, *gw, sub, kEntries, 40s);
}

// The same over the publish stream, faster: the node the gateway is
// connected to is killed while a streamed backlog drains. The agent sends
// again what was not acknowledged, JetStream drops what it had stored
// already by the message ids, and the subscriber has every entry exactly
// once, in order.
TEST_F(NatsGatewayTest, ClusterNodeKilledMidStreamLosesAndRepeatsNothing) {
  NatsCluster cluster;
  ASSERT_TRUE(cluster.Start());
  auto gw = StartGateway(cluster.urls(), 0, {"-nats-replicas", "3"});
  auto pub = Client(*gw);
  ASSERT_TRUE(WaitUntil([&] { return pub->Publish(MakeMessage("warm-up", "x")).ok(); }, 20s)) << gw->Stderr();
  testsupport::Subscriber sub(Target(*gw), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();

  constexpr int kEntries = 3000;
  WriteEntries(0, kEntries);
  broker_port_ = PortOf(*gw);
  WriteConfig({.link = "  stream: true\n", .max_batch = 100, .window = "      messages_per_second: 1000\n"});
  auto agent = AgentFixture::StartAgent();
  ASSERT_TRUE(sub.WaitForCount(kEntries / 3, 30s)) << agent->Stderr();
  const int connected = ConnectedNode(cluster, *gw);
  ASSERT_GE(connected, 0) << gw->Stderr();
  cluster.server(connected).Kill();

  ASSERT_TRUE(sub.WaitForCount(kEntries, 60s)) << agent->Stderr() << gw->Stderr();
  // A stray extra message comes before an entry written after them all.
  WriteEntries(kEntries, kEntries + 1);
  ASSERT_TRUE(sub.WaitForCount(kEntries + 1, 20s)) << agent->Stderr() << gw->Stderr();
  std::vector<int> numbers;
  for (const auto& m : sub.Messages()) {
    for (int n : EntryNumbers(m.payload())) numbers.push_back(n);
  }
  // Where it first goes wrong, if it does.
  size_t i = 0;
  while (i < numbers.size() && numbers[i] == static_cast<int>(i)) ++i;
  std::string around;
  for (size_t j = i; j < numbers.size() && j < i + 12; ++j) around += std::to_string(numbers[j]) + " ";
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kEntries + 1)) << "in order up to " << i << ", then " << around;
  EXPECT_EQ(i, static_cast<size_t>(kEntries + 1)) << "in order up to " << i << ", then " << around;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// The gateway the agent uses is killed and started again on its port: the
// agent retries and goes on, and a subscriber on another gateway misses
// nothing.
TEST_F(NatsGatewayTest, GatewayKilledAndRestartedLosesNothing) {
  NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto first = StartGateway(nats.url(), testsupport::FreePort());
  const int port = PortOf(*first);
  auto other = StartGateway(nats.url());
  testsupport::Subscriber sub(Target(*other), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();

  constexpr int kEntries = 45;
  WriteEntries(0, kEntries, 20000);
  auto agent = StartAgent(port);
  ASSERT_TRUE(WaitForPublished(*agent, 10, 20s)) << agent->Stderr();
  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(5s), 128 + SIGKILL);
  ASSERT_TRUE(agent->WaitForStderr("failed to publish using kelo-link client: ", 10s)) << agent->Stderr();
  auto second = StartGateway(nats.url(), port);
  ASSERT_EQ(PortOf(*second), port);

  ExpectAllDeliveredThenStop(*agent, *second, sub, kEntries, 30s);
}

// NATS goes away: publishes answer UNAVAILABLE (never OK), the agent keeps
// trying, and once NATS is back every entry arrives.
TEST_F(NatsGatewayTest, NatsDownAnswersUnavailableAndNothingIsLost) {
  NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto gw = StartGateway(nats.url());
  testsupport::Subscriber sub(Target(*gw), certs_.ca_pem(), "logs");
  ASSERT_TRUE(sub.error().ok()) << sub.error().text();

  constexpr int kEntries = 45;
  WriteEntries(0, 20, 20000);
  auto agent = StartAgent(PortOf(*gw));
  ASSERT_TRUE(WaitForPublished(*agent, 10, 20s)) << agent->Stderr();
  nats.Kill();
  WriteEntries(20, kEntries, 20000);
  ASSERT_TRUE(agent->WaitForStderr("failed to publish using kelo-link client: rpc error: code = Unavailable", 10s))
      << agent->Stderr();
  auto pub = Client(*gw);
  grpc::Status st = pub->Publish(MakeMessage("logs", "while NATS is down"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << rpc::StatusText(st);
  EXPECT_NE(gw->Stderr().find("not stored"), std::string::npos);

  // The agent keeps trying while NATS is down: one more failed attempt.
  const std::string failed = "failed to publish using kelo-link client: rpc error: code = Unavailable";
  const size_t failures = CountOf(agent->Stderr(), failed);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(agent->Stderr(), failed) > failures; }, 20s)) << agent->Stderr();
  ASSERT_TRUE(nats.Start());
  ExpectAllDeliveredThenStop(*agent, *gw, sub, kEntries, 30s);
}

// A durable subscriber that goes away and comes back, through another
// gateway, gets what was published meanwhile, and nothing twice; one without
// a durable name starts afresh. A durable name follows one topic.
TEST_F(NatsGatewayTest, DurableSubscriberResumesAfterReconnect) {
  NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto a = StartGateway(nats.url());
  auto b = StartGateway(nats.url());
  auto pub = Client(*a);
  const std::vector<std::pair<std::string, std::string>> durable = {{protocol::kDurableMetadataKey, "audit-1"}};
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(pub->Publish(MakeMessage("logs", EntryName(i))).ok());
  };
  {
    MetadataSubscriber first(Target(*a), certs_.ca_pem(), "logs", durable);
    publish(0, 3);
    ASSERT_TRUE(first.WaitForCount(3, 5s));
    EXPECT_EQ(first.Payloads(), (std::vector<std::string>{EntryName(0), EntryName(1), EntryName(2)}));
  }
  publish(3, 6);
  MetadataSubscriber again(Target(*b), certs_.ca_pem(), "logs", durable);
  MetadataSubscriber plain(Target(*b), certs_.ca_pem(), "logs", {});
  publish(6, 7);
  ASSERT_TRUE(again.WaitForCount(4, 5s));
  ASSERT_TRUE(plain.WaitForCount(1, 5s));
  // Anything twice comes before a message published after them all.
  publish(7, 8);
  ASSERT_TRUE(again.WaitForCount(5, 5s));
  ASSERT_TRUE(plain.WaitForCount(2, 5s));
  EXPECT_EQ(again.Payloads(), (std::vector<std::string>{EntryName(3), EntryName(4), EntryName(5), EntryName(6),
                                                        EntryName(7)}));
  EXPECT_EQ(plain.Payloads(), (std::vector<std::string>{EntryName(6), EntryName(7)}));

  const struct {
    std::string topic;
    std::string name;
    grpc::StatusCode code;
  } refused[] = {
      {"metrics", "audit-1", grpc::StatusCode::FAILED_PRECONDITION},  // the name follows "logs"
      {"logs", "a.b", grpc::StatusCode::INVALID_ARGUMENT},
      {"logs", "", grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& r : refused) {
    MetadataSubscriber s(Target(*b), certs_.ca_pem(), r.topic, {{protocol::kDurableMetadataKey, r.name}});
    auto end = s.WaitForEnd(5s);
    ASSERT_TRUE(end.has_value()) << r.name;
    EXPECT_EQ(end->error_code(), r.code) << r.name << ": " << rpc::StatusText(*end);
  }
}

// An acknowledged subscription of `topic` named `durable` (none when
// empty), read on the test's thread.
class Receiver {
 public:
  Receiver(pubsub::Client& client, const std::string& topic, const std::string& durable, protocol::Window window = {})
      : stream_(client.OpenReceiveStream()) {
    protocol::ReceiveRequest first;
    first.set_topic(topic);
    first.set_durable(durable);
    first.set_window_messages(window.messages);
    first.set_window_bytes(window.bytes);
    ok_ = stream_->Write(first);
  }
  ~Receiver() { End(); }

  // The payloads of the next `n` deliveries; fewer when the stream ends
  // (it is cancelled when they have not come by `timeout`).
  std::vector<std::string> Read(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread guard([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, timeout, [&] { return done; })) stream_->Cancel();
    });
    std::vector<std::string> got = ReadNow(n);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_one();
    guard.join();
    return got;
  }

  // Acknowledges every delivery read so far.
  bool Acknowledge() {
    protocol::ReceiveRequest ack;
    ack.set_acknowledged(last_);
    return stream_->Write(ack);
  }
  // Cancels the stream (as a subscriber that goes away does) and waits for
  // its end.
  void End() {
    if (ended_) return;
    ended_ = true;
    stream_->Cancel();
    protocol::Delivery d;
    while (stream_->Read(&d)) {
    }
    (void)stream_->Finish();
  }

 private:
  std::vector<std::string> ReadNow(size_t n) {
    std::vector<std::string> got;
    while (got.size() < n && ok_) {
      if (held_.empty()) {
        protocol::Delivery d;
        if (!stream_->Read(&d)) break;
        for (const auto& m : d.messages()) held_.push_back(m);
        continue;
      }
      got.push_back(held_.front().message().payload());
      last_ = held_.front().sequence();
      held_.erase(held_.begin());
    }
    return got;
  }

  std::unique_ptr<pubsub::ReceiveStream> stream_;
  std::vector<protocol::DeliveredMessage> held_;
  uint64_t last_ = 0;
  bool ok_ = false;
  bool ended_ = false;
};

// Where a durable acknowledged subscription starts: a new name at what is
// published after it first subscribed, never before (the topic's history
// stays behind, though it acknowledged nothing before its first stream
// ended); a later stream after the last acknowledged delivery. Quick streams
// that end before their first delivery or acknowledgement, and a gateway
// killed with deliveries out, repeat no more than what was never
// acknowledged.
TEST_F(NatsGatewayTest, DurablePlaceNeverGoesBack) {
  NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  std::unique_ptr<Subprocess> gws[] = {StartGateway(nats.url()), StartGateway(nats.url())};
  auto pub = Client(*gws[1]);
  auto publish = [&](const std::string& prefix, int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(pub->Publish(MakeMessage("logs", prefix + std::to_string(i))).ok());
  };
  const std::string opened = "consumer fresh (durable), acknowledged";
  // Opens a stream of "fresh" through gateway `g` and waits until it is set up.
  auto open = [&](int g) {
    const size_t before = CountOf(gws[g]->Stderr(), opened);
    auto client = Client(*gws[g]);
    auto r = std::make_unique<Receiver>(*client, "logs", "fresh");
    EXPECT_TRUE(WaitUntil([&] { return CountOf(gws[g]->Stderr(), opened) > before; }, 10s))
        << gws[g]->Stderr();
    return std::make_pair(std::move(client), std::move(r));
  };

  publish("old-", 0, 5);
  {
    auto [client, first] = open(0);
    publish("new-", 0, 3);
    EXPECT_EQ(first->Read(3), (std::vector<std::string>{"new-0", "new-1", "new-2"}));
  }  // ends before acknowledging anything
  {
    auto [client, second] = open(1);
    EXPECT_EQ(second->Read(3), (std::vector<std::string>{"new-0", "new-1", "new-2"}));
    ASSERT_TRUE(second->Read(0).empty());
  }
  // Streams that end at once, one after another, through both gateways;
  // every other one acknowledges its first delivery (a window of one
  // message: the next delivery shows the gateway took the acknowledgement).
  publish("new-", 3, 4);
  for (int round = 0; round < 6; ++round) {
    auto client = Client(*gws[round % 2]);
    Receiver quick(*client, "logs", "fresh", {.messages = 1, .bytes = protocol::kDefaultWindowBytes});
    if (round % 2 == 1) {
      const int at = round / 2;
      EXPECT_EQ(quick.Read(1), std::vector<std::string>{"new-" + std::to_string(at)});
      EXPECT_TRUE(quick.Acknowledge());
      EXPECT_EQ(quick.Read(1), std::vector<std::string>{"new-" + std::to_string(at + 1)});
    }
  }
  // A gateway killed while its stream holds a delivery not acknowledged.
  {
    auto [client, held] = open(0);
    EXPECT_EQ(held->Read(1), std::vector<std::string>{"new-3"});
    gws[0]->Signal(SIGKILL);
    gws[0]->Wait(5s);
  }
  gws[0] = StartGateway(nats.url());
  publish("new-", 4, 5);
  auto [client, last] = open(0);
  EXPECT_EQ(last->Read(2), (std::vector<std::string>{"new-3", "new-4"}));
  EXPECT_TRUE(gws[1]->Running()) << gws[1]->Stderr();
}

// The CPU time process `pid` has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);  // utime, stime
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A window smaller than the next message lets that one message through (as
// in memory), one at a time, and the gateway does not pull again and again
// meanwhile: while a delivery waits for its acknowledgement with the next
// message too large for what the window has left, and once all is read,
// the gateway is all but idle.
TEST_F(NatsGatewayTest, WindowBelowOneMessageLetsOneThroughWithoutSpinning) {
  NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto gw = StartGateway(nats.url());
  auto client = Client(*gw);
  for (const uint64_t window_bytes : {100, 500}) {
    SCOPED_TRACE(window_bytes);
    const std::string topic = "small-" + std::to_string(window_bytes);
    const size_t before = CountOf(gw->Stderr(), "acknowledged (window");
    Receiver receiver(*client, topic, "", {.messages = 16, .bytes = window_bytes});
    ASSERT_TRUE(WaitUntil([&] { return CountOf(gw->Stderr(), "acknowledged (window") > before; }, 10s));
    std::vector<std::string> sent;
    for (char c : {'a', 'b', 'c'}) {
      sent.push_back(std::string(300, c));
      ASSERT_TRUE(client->Publish(MakeMessage(topic, sent.back())).ok());
    }
    // A second that should cost the gateway and NATS next to nothing: a
    // gateway making the same pull again at once keeps both busy (about
    // 90 ms of CPU a second each, measured on 15 cores). The CPU time per
    // second that passed: on a loaded machine the sleep may last longer.
    auto idle_second = [&] {
      auto used = [&] { return CpuTime(gw->pid()) + CpuTime(nats.process()->pid()); };
      const auto start = std::chrono::steady_clock::now();
      const auto before = used();
      std::this_thread::sleep_for(1s);
      const auto cpu = used() - before;
      const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      const auto per_second = cpu * 1000 / std::max<std::chrono::milliseconds::rep>(wall.count(), 1000);
      std::printf("gateway and NATS while idle: %lld ms of CPU a second\n", static_cast<long long>(per_second.count()));
      return per_second;
    };
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(receiver.Read(1, 10s), std::vector<std::string>{sent[i]});
      if (i == 0) {
        EXPECT_LT(idle_second(), 80ms) << "waiting for an acknowledgement";
      }
      ASSERT_TRUE(receiver.Acknowledge());
    }
    EXPECT_LT(idle_second(), 80ms) << "all read";
  }
}

TEST(NatsGatewayOptions, BadOptionsExitWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-nats", ""},
      {"-nats", "nats://127.0.0.1:4222", "-nats-stream", "a.b"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-replicas", "0"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-connections", "0"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-connections", "17"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-connections", "2x"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-storage", "tape"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-timeout", "0s"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-durable-idle", "30s"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-durable-idle", "soon"},
      {"-nats", "nats://127.0.0.1:4222", "-nats-bogus", "1"},
      {"-nats", "nats://127.0.0.1:4222", "-publish-delay", "1s"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-broker"), "-cert", "c.pem", "-key", "k.pem"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::Run(argv, {}, 10s);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("Usage of kelo-broker:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// A gateway logs no line per message unless asked to: a summary line every
// 10 s in which anything happened tells of them. The in-memory broker keeps
// its lines, and -log-messages=false turns them off there too.
TEST_F(NatsGatewayTest, QuietByDefaultWithASummaryLine) {
  NatsServer nats("solo");
  ASSERT_TRUE(nats.Start());
  auto quiet = StartGateway(nats.url());
  auto loud = StartGateway(nats.url(), 0, {"-log-messages"});
  auto memory = StartBroker(0, {"-log-messages=false"});
  ASSERT_TRUE(quiet->WaitForStderr("nats: connected to", 10s)) << quiet->Stderr();
  ASSERT_TRUE(loud->WaitForStderr("nats: connected to", 10s)) << loud->Stderr();
  auto to_quiet = Client(*quiet);
  auto to_loud = Client(*loud);
  auto to_memory = Client(*memory);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return to_quiet->Publish(MakeMessage("logs", "q" + std::to_string(i))).ok(); }, 10s));
    ASSERT_TRUE(to_memory->Publish(MakeMessage("logs", "m" + std::to_string(i))).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return to_loud->Publish(MakeMessage("logs", "loud")).ok(); }, 10s));
  EXPECT_TRUE(loud->WaitForStderr("publish: topic \"logs\", 4 bytes, stored as KELO #", 5s)) << loud->Stderr();

  // The figures of the interval: three messages of two bytes each, stored.
  const std::string summary = "in the last 10s: received 3 messages, 6 bytes; 3 acknowledged, 0 refused, 0 repeats;";
  EXPECT_TRUE(quiet->WaitForStderr(summary, 15s)) << quiet->Stderr();
  EXPECT_TRUE(memory->WaitForStderr(summary, 15s)) << memory->Stderr();
  EXPECT_EQ(quiet->Stderr().find("publish: topic"), std::string::npos) << quiet->Stderr();
  EXPECT_EQ(memory->Stderr().find("publish: topic"), std::string::npos) << memory->Stderr();
  // A refusal is still a line of its own.
  EXPECT_FALSE(to_quiet->Publish(MakeMessage(std::string(5000, 't'), "x")).ok());
  EXPECT_TRUE(quiet->WaitForStderr("refused: topic too long", 5s)) << quiet->Stderr();
}

}  // namespace
}  // namespace kelo
