// The in-memory broker's stream reactors served in this process, on a
// loopback port with insecure credentials: how each one ends, what it
// refuses, and that gRPC's end lets it go, with no kelo-broker binary.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "broker/memory/broker.h"

namespace kelo::broker {
namespace {

// Waits (bounded) until `done` holds: the reactors end on gRPC's threads,
// a moment after the client has seen its side end.
bool Eventually(const std::function<bool()>& done) {
  // `done` is tried before the clock is looked at, so a condition that already holds costs no
  // sleep; otherwise it is polled every 5 ms. The steady clock keeps a change of the system time
  // from cutting the wait short or stretching it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// gtest builds a new fixture for each test, so each has its own broker, metrics and server, and
// can expect exact counts that start from zero.
class BrokerReactorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 has the system pick a free one, so runs side by side do not collide. The number is
    // written to `port` by BuildAndStart and stays 0 if the bind failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&broker_);
    builder.RegisterService(&receivers_);
    builder.RegisterService(&streams_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // Shutdown without a deadline waits for calls still open, such as those a failed ASSERT leaves
    // behind; stopping the broker first ends them. TearDown also runs after a failed SetUp, hence
    // the null check.
    broker_.Stop();
    if (server_) server_->Shutdown();
  }

  std::unique_ptr<kelo_link::PubSubService::Stub> PubSub() { return kelo_link::PubSubService::NewStub(channel_); }
  std::unique_ptr<kelo_link::SubscriptionService::Stub> Receivers() {
    return kelo_link::SubscriptionService::NewStub(channel_);
  }
  std::unique_ptr<kelo_link::PublishStreamService::Stub> Streams() {
    return kelo_link::PublishStreamService::NewStub(channel_);
  }

  // Declaration order matters: members are destroyed in reverse, so the server goes before the
  // services it holds by pointer, and the metrics outlive the broker and the publish reactors,
  // whose destructor still counts down.
  Metrics metrics_;
  Broker broker_{Options{.log_messages = false}, metrics_};
  BrokerReceivers receivers_{broker_};
  BrokerStreams streams_{broker_};
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

protocol::ReceiveRequest First(const std::string& topic, const std::string& durable = "") {
  protocol::ReceiveRequest first;
  first.set_topic(topic);
  first.set_durable(durable);
  return first;
}

TEST_F(BrokerReactorsTest, AStreamWhoseClientGoesIsForgottenAndLetGo) {
  auto pubsub = PubSub();
  auto receivers = Receivers();
  auto streams = Streams();
  protocol::Message topic;
  topic.set_topic("t");

  grpc::ClientContext subscribe_ctx;
  auto subscribe = pubsub->Subscribe(&subscribe_ctx, topic);
  subscribe->WaitForInitialMetadata();
  grpc::ClientContext receive_ctx;
  auto receive = receivers->Receive(&receive_ctx);
  ASSERT_TRUE(receive->Write(First("t")));
  // A Receiver registers with the broker before it starts its initial metadata, so once the client
  // holds the metadata the count can be checked without polling.
  receive->WaitForInitialMetadata();
  EXPECT_EQ(broker_.subscriptions(), 2u);

  grpc::ClientContext publish_ctx;
  auto publish = streams->PublishStream(&publish_ctx);
  protocol::PublishRequest request;
  request.set_first_sequence(1);
  *request.add_messages()->mutable_message() = topic;
  ASSERT_TRUE(publish->Write(request));
  protocol::PublishAck ack;
  ASSERT_TRUE(publish->Read(&ack));
  // The request starts at 1 and holds one message, so it is acknowledged through 1 + 1 - 1 = 1.
  EXPECT_EQ(ack.through(), 1u);
  EXPECT_EQ(metrics_.publish_streams.load(), 1);

  // Every client goes: each reactor is forgotten by the broker at its end,
  // and the publish stream, held by itself alone then, is destroyed.
  subscribe_ctx.TryCancel();
  receive_ctx.TryCancel();
  publish_ctx.TryCancel();
  // The client settles CANCELLED on its own side, perhaps before the server has noticed, so the
  // broker's counts are polled afterwards.
  EXPECT_EQ(subscribe->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(receive->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(publish->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Eventually([&] { return broker_.subscriptions() == 0; }));
  // This count falls in the reactor's destructor, so zero shows that the last reference is gone,
  // not just that the broker stopped tracking the stream.
  EXPECT_TRUE(Eventually([&] { return metrics_.publish_streams.load() == 0; }));
}

TEST_F(BrokerReactorsTest, TheStopEndsEveryStreamOnceWithUnavailable) {
  auto pubsub = PubSub();
  auto receivers = Receivers();
  auto streams = Streams();
  protocol::Message topic;
  topic.set_topic("t");

  grpc::ClientContext subscribe_ctx;
  auto subscribe = pubsub->Subscribe(&subscribe_ctx, topic);
  subscribe->WaitForInitialMetadata();
  grpc::ClientContext receive_ctx;
  auto receive = receivers->Receive(&receive_ctx);
  ASSERT_TRUE(receive->Write(First("t")));
  receive->WaitForInitialMetadata();
  grpc::ClientContext publish_ctx;
  auto publish = streams->PublishStream(&publish_ctx);
  protocol::PublishRequest request;
  request.set_first_sequence(1);
  ASSERT_TRUE(publish->Write(request));
  // A request without messages is never acknowledged, so there is nothing to read; the wait is on
  // the count the reactor's constructor raises. If Stop comes before Start has tracked the stream,
  // a refused Track ends it with the same status.
  ASSERT_TRUE(Eventually([&] { return metrics_.publish_streams.load() == 1; }));

  broker_.Stop();
  broker_.Stop();  // a second end changes nothing
  for (grpc::Status st : {subscribe->Finish(), receive->Finish(), publish->Finish()}) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "broker is shutting down");
  }
  EXPECT_TRUE(Eventually([&] { return broker_.subscriptions() == 0 && metrics_.publish_streams.load() == 0; }));

  // Stopped: a new stream ends at once, the same way.
  grpc::ClientContext late_ctx;
  auto late = pubsub->Subscribe(&late_ctx, topic);
  protocol::Message m;
  EXPECT_FALSE(late->Read(&m));
  EXPECT_EQ(late->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);

  // A request wrong in itself gets its own refusal, stopped or not, as from
  // the gateway: the stop is judged after the request.
  protocol::Message bad;
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 'b'
  // would become part of the escape.
  bad.set_topic("a\x1b" "b");
  grpc::ClientContext publish_bad_ctx;
  google::protobuf::Empty empty;
  const grpc::Status published = pubsub->Publish(&publish_bad_ctx, bad, &empty);
  grpc::ClientContext receive_bad_ctx;
  auto receive_bad = receivers->Receive(&receive_bad_ctx);
  // Open checks the first request before it tries to register, so the bad topic is answered before
  // the stopped broker can refuse the stream.
  receive_bad->Write(First("a\x1b" "b"));
  protocol::Delivery d;
  while (receive_bad->Read(&d)) {
  }
  for (const grpc::Status& st : {published, receive_bad->Finish()}) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "topic holds a control byte");
  }
}

TEST_F(BrokerReactorsTest, ReceiveRefusals) {
  auto receivers = Receivers();
  struct Case {
    const char* name;
    std::function<void(grpc::ClientReaderWriter<protocol::ReceiveRequest, protocol::Delivery>&)> client;
    grpc::StatusCode code;
    std::string text;
  };
  // Both closes reach the server as a failed read; `first_` tells them apart. Still set, no
  // subscription was named; cleared by a first request, the subscriber went away.
  const std::vector<Case> cases = {
      {"closed before naming a subscription", [](auto& s) { s.WritesDone(); }, grpc::StatusCode::CANCELLED,
       "no subscription was named"},
      {"closed after naming one",
       [](auto& s) {
         s.Write(First("t"));
         // With the metadata in hand the receiver is registered, so the close meets a running
         // subscription.
         s.WaitForInitialMetadata();
         s.WritesDone();
       },
       grpc::StatusCode::CANCELLED, "subscriber went away"},
      {"a topic with a control byte", [](auto& s) { s.Write(First(std::string("a\x1b" "b"))); },
       grpc::StatusCode::INVALID_ARGUMENT, "topic holds a control byte"},
      {"a durable name out of its alphabet", [](auto& s) { s.Write(First("t", "a b")); },
       grpc::StatusCode::INVALID_ARGUMENT, "durable name: use 1 to 64 letters, digits, '-' or '_'"},
      {"an acknowledgement of what was not delivered",
       [](auto& s) {
         s.Write(First("t"));
         s.WaitForInitialMetadata();
         protocol::ReceiveRequest ack;
         // Nothing is published on the topic here, so `sent_` is 0 and any number above it ends
         // the stream.
         ack.set_acknowledged(5);
         s.Write(ack);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "acknowledged delivery 5, only 0 delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A ClientContext serves a single call, so each case needs its own.
    grpc::ClientContext ctx;
    auto stream = receivers->Receive(&ctx);
    c.client(*stream);
    protocol::Delivery d;
    // Reads until the server has ended the stream, so that Finish has its status to return.
    while (stream->Read(&d)) {
    }
    const grpc::Status st = stream->Finish();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.text);
  }
  // Two cases did register; OnDone forgets them, possibly after the client's Finish has returned.
  // The refused first requests never got as far as registering.
  EXPECT_TRUE(Eventually([&] { return broker_.subscriptions() == 0; }));
}

TEST_F(BrokerReactorsTest, PublishStreamRefusesAMessageAndGoesOnButEndsOnNumbersOutOfTurn) {
  auto streams = Streams();
  grpc::ClientContext ctx;
  auto stream = streams->PublishStream(&ctx);
  protocol::PublishRequest request;
  request.set_first_sequence(1);
  protocol::StreamedMessage* ok = request.add_messages();
  ok->mutable_message()->set_topic("t");
  protocol::StreamedMessage* long_id = request.add_messages();
  long_id->mutable_message()->set_topic("t");
  // One byte over the limit, so only this message is refused; the one before it is still handed
  // on.
  long_id->set_id(std::string(protocol::kMaxIdBytes + 1, 'i'));
  ASSERT_TRUE(stream->Write(request));
  protocol::PublishAck ack;
  ASSERT_TRUE(stream->Read(&ack));
  // `through` covers refused messages too: 1 + 2 - 1 = 2. The refusal carries its own number, the
  // first sequence plus the index, 1 + 1 = 2.
  EXPECT_EQ(ack.through(), 2u);
  ASSERT_EQ(ack.refused_size(), 1);
  EXPECT_EQ(ack.refused(0).sequence(), 2u);
  EXPECT_EQ(ack.refused(0).code(), static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));

  // The next request must start at 3.
  request.Clear();
  // Two messages from 1 on left `next_` at 3. The number is checked before any message is handed
  // on, and a failure there ends the stream instead of being listed in an acknowledgement.
  request.set_first_sequence(7);
  request.add_messages()->mutable_message()->set_topic("t");
  ASSERT_TRUE(stream->Write(request));
  while (stream->Read(&ack)) {
  }
  const grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "publish stream: message number 7 where 3 was due");
  EXPECT_TRUE(Eventually([&] { return metrics_.publish_streams.load() == 0; }));

  // A publisher's own close ends the stream OK once everything is answered.
  grpc::ClientContext closing_ctx;
  auto closing = streams->PublishStream(&closing_ctx);
  // The request still holds its one message from above. A new stream has no number due yet, so it
  // can start at 1 again.
  request.set_first_sequence(1);
  ASSERT_TRUE(closing->Write(request));
  // The close may be seen while the acknowledgement still waits. An end with OK lets a due
  // acknowledgement be written first, so the client reads it and only then the end.
  closing->WritesDone();
  ASSERT_TRUE(closing->Read(&ack));
  EXPECT_EQ(ack.through(), 1u);
  EXPECT_FALSE(closing->Read(&ack));
  EXPECT_TRUE(closing->Finish().ok());
}

}  // namespace
}  // namespace kelo::broker
