/*
 * Opens real gRPC connections within one process and compares what the channelz readers report
 * with what the test did. Client and server share the process, so the readers see the channels of
 * one side and the sockets of the other. One test publishes through a broker, one publishes to a
 * port without a broker, and one opens 130 connections to a bare server. Socket counts are
 * compared exactly, so no other server connection may be alive in the process while a test runs.
 */
#include "service/channelz.h"

#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo::service {
namespace {

// Matches by substring because the library may report a target in a longer form than the client
// gave, for example with a resolver prefix. The result points into `channels`, which must outlive
// it. The first match wins, and nullptr means there was none.
const ChannelSummary* FindChannel(const std::vector<ChannelSummary>& channels, const std::string& target) {
  for (const auto& c : channels) {
    if (c.Target.find(target) != std::string::npos) return &c;
  }
  return nullptr;
}

protocol::Message Msg() {
  protocol::Message m;
  m.set_topic("t");
  m.set_payload("x");
  return m;
}

TEST(ChannelzTest, ShowsAWorkingChannelItsCallsAndItsSocket) {
  testsupport::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  testsupport::InProcessBroker broker(certs.server_pem(), certs.server_key());
  ASSERT_GT(broker.port(), 0);
  pubsub::Client client(broker.target(), {.bundle_file = certs.ca_pem()});
  ASSERT_TRUE(client.Connect().ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Publish(Msg()).ok());

  auto channels = TopChannels();
  ASSERT_TRUE(channels.ok()) << channels.error().text();
  // `c` points into the vector held by `channels`, so `channels` has to stay unchanged to the end
  // of the test, where the trace check reads c->Id again.
  const ChannelSummary* c = FindChannel(channels.value(), broker.target());
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->Id, 0);
  EXPECT_EQ(c->State, "READY");
  EXPECT_EQ(c->CallsStarted, 3u);
  EXPECT_EQ(c->CallsSucceeded, 3u);
  EXPECT_EQ(c->CallsFailed, 0u);
  EXPECT_GT(c->LastCallStartedUnixNano, 0);

  // The broker's side of the same connection: its addresses, and the three
  // calls as streams the client started.
  auto ids = ServerSocketIds(0, 100);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  // The count covers the whole process, so exactly one id means that ids.value()[0] is the
  // broker's end of this client's connection.
  ASSERT_EQ(ids.value().size(), 1u);
  auto socket = ServerSocketRecord(ids.value()[0]);
  ASSERT_TRUE(socket.ok()) << socket.error().text();
  // There are two layers: ok() says the query worked, has_value() that the id names a connection.
  ASSERT_TRUE(socket.value().has_value());
  EXPECT_EQ(socket.value()->StreamsStarted, 3u);
  EXPECT_EQ(socket.value()->LocalPort, broker.port());
  // Addresses come as raw bytes, not text: 4 for IPv4, 16 for IPv6. Either is accepted, as the
  // target may resolve to both.
  EXPECT_TRUE(socket.value()->LocalIp.size() == 4 || socket.value()->LocalIp.size() == 16);
  EXPECT_EQ(socket.value()->RemoteIp, socket.value()->LocalIp);  // loopback at both ends
  EXPECT_GT(socket.value()->RemotePort, 0);
  EXPECT_NE(socket.value()->RemotePort, broker.port());

  auto json = ChannelzJson();
  ASSERT_TRUE(json.ok()) << json.error().text();
  const std::string& j = json.value();
  // The quotes are part of the search: without them "subchannels" would satisfy the check for
  // "channels" too.
  EXPECT_NE(j.find("\"channels\""), std::string::npos);
  EXPECT_NE(j.find("\"subchannels\""), std::string::npos);
  EXPECT_NE(j.find("\"sockets\""), std::string::npos);
  // The socket's own figures: streams and messages on the connection.
  EXPECT_NE(j.find("\"streamsSucceeded\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"messagesSent\""), std::string::npos) << j;

  auto events = ChannelTraceEvents();
  ASSERT_TRUE(events.ok()) << events.error().text();
  bool ready = false;
  for (size_t i = 0; i < events.value().size(); ++i) {
    const auto& e = events.value()[i];
    // Equal times pass, since two events may carry the same timestamp.
    if (i > 0) {
      EXPECT_GE(e.UnixNano, events.value()[i - 1].UnixNano) << "not oldest first";
    }
    // Source is compared whole, so a READY logged by another channel, or under another kind of
    // source, does not count.
    if (e.Source == "grpc channel " + std::to_string(c->Id) && e.Text.find("READY") != std::string::npos) {
      ready = true;
    }
  }
  EXPECT_TRUE(ready) << "no state change to READY in the channel trace";
}

TEST(ChannelzTest, ShowsFailedCallsOfAChannelWithNoBroker) {
  testsupport::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  const std::string target = "localhost:" + std::to_string(testsupport::FreePort());
  pubsub::Client client(target, {.bundle_file = certs.ca_pem()});
  // Connect reports success even with no broker there; the failure first shows in the status of
  // the call below.
  ASSERT_TRUE(client.Connect().ok());
  EXPECT_EQ(client.Publish(Msg()).error_code(), grpc::StatusCode::UNAVAILABLE);

  auto channels = TopChannels();
  ASSERT_TRUE(channels.ok()) << channels.error().text();
  const ChannelSummary* c = FindChannel(channels.value(), target);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->CallsStarted, 1u);
  EXPECT_EQ(c->CallsFailed, 1u);
  // The exact state depends on timing, as the channel may be waiting or trying again, so only
  // READY is ruled out.
  EXPECT_NE(c->State, "READY");
}

// The library answers in pages of 100 records and leaves "end" out of every
// page but the last: both lists are read past the first page.
TEST(ChannelzTest, ReadsEveryPageOfTheChannelsAndOfAServersSockets) {
  int port = 0;
  kelo_link::PubSubService::Service service;  // no methods: the connections are all this needs
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  // Port 0 lets the system pick a free port. It is written to `port` by BuildAndStart, so `port`
  // must not be read before that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  // One full page of 100 and 30 more: a reader that stopped after the first page would report 100.
  constexpr size_t kChannels = 130;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (size_t i = 0; i < kChannels; ++i) {
    grpc::ChannelArguments args;
    // Channels with equal targets and arguments would otherwise share a subchannel, and with it
    // one connection, and the server would not see 130 sockets.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection each
    channels.push_back(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }
  for (auto& c : channels) {
    // Waiting also makes an idle channel start to connect. The deadline is computed anew for each
    // channel, so each one gets up to 30 seconds.
    ASSERT_TRUE(c->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  }

  auto top = TopChannels();
  ASSERT_TRUE(top.ok()) << top.error().text();
  size_t ours = 0;
  for (const ChannelSummary& c : top.value()) ours += c.Target.find(target) != std::string::npos;
  EXPECT_EQ(ours, kChannels);

  auto sockets = ServerSocketCount();
  ASSERT_TRUE(sockets.ok()) << sockets.error().text();
  EXPECT_EQ(sockets.value(), kChannels);

  // Their ids, from any id on and at most as many as asked, and each one's
  // record; an id that names no connection has none.
  auto ids = ServerSocketIds(0, 1000);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  ASSERT_EQ(ids.value().size(), kChannels);
  // The start id is inclusive, so one past the hundredth id leaves the last 30 of the 130. Gaps
  // between ids do no harm, as the start need not name a connection itself.
  auto rest = ServerSocketIds(ids.value()[99] + 1, 1000);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_EQ(rest.value(), std::vector<int64_t>(ids.value().begin() + 100, ids.value().end()));
  auto few = ServerSocketIds(0, 7);
  ASSERT_TRUE(few.ok()) << few.error().text();
  EXPECT_EQ(few.value(), std::vector<int64_t>(ids.value().begin(), ids.value().begin() + 7));
  auto last = ServerSocketRecord(ids.value().back());
  ASSERT_TRUE(last.ok()) << last.error().text();
  ASSERT_TRUE(last.value().has_value());
  EXPECT_EQ(last.value()->Id, ids.value().back());
  EXPECT_EQ(last.value()->LocalIp, std::string("\x7f\0\0\x01", 4));
  EXPECT_EQ(last.value()->LocalPort, port);
  // The connection is up but no call was made on it, so it has no streams.
  EXPECT_EQ(last.value()->StreamsStarted, 0u);
  // An unknown id is not an error: the result is ok and holds no value.
  auto none = ServerSocketRecord(ids.value().back() + 100000);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none.value().has_value());
  server->Shutdown();
}

}  // namespace
}  // namespace kelo::service
