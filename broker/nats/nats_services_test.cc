// The gateway's three services served in this process, on a loopback port
// with insecure credentials, over a link made as kelo-broker makes it
// (OpenGatewayBackend): what each one refuses, and with which status and
// text, with no kelo-broker binary. The tables run twice: against a real
// nats-server, and against an address where nothing listens, to show that a
// refusal the gateway can judge alone never waits for NATS. Rows that need
// NATS to answer (a stream that must be opened, a message that must be
// stored) run in the first only.
//
// Where the in-memory broker meets the same situation, the code and text
// are the ones its own reactor test expects: both backends end alike.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/calls.h"
#include "broker/nats/nats_gateway.h"
#include "testsupport/nats_fixture.h"
#include "testsupport/process.h"

namespace kelo::broker {
namespace {

using Receive = grpc::ClientReaderWriter<protocol::ReceiveRequest, protocol::Delivery>;
using PublishStream = grpc::ClientReaderWriter<protocol::PublishRequest, protocol::PublishAck>;

// Every call is bounded: a call the gateway never answers fails the test
// with DEADLINE_EXCEEDED rather than hanging it.
constexpr std::chrono::seconds kCallBound{20};

void Bound(grpc::ClientContext& ctx) { ctx.set_deadline(std::chrono::system_clock::now() + kCallBound); }

// How long a state the test can only look at may take to come: the link
// connected, or a reactor let go (on gRPC's threads, a moment after its
// client has seen its end).
constexpr std::chrono::seconds kSettle{10};

protocol::Message Msg(const std::string& topic, std::string payload = "x") {
  protocol::Message m;
  m.set_topic(topic);
  m.set_payload(std::move(payload));
  return m;
}

protocol::ReceiveRequest First(const std::string& topic, const std::string& durable = "") {
  protocol::ReceiveRequest first;
  first.set_topic(topic);
  first.set_durable(durable);
  return first;
}

// A publish stream request of `count` small messages on topic "t",
// numbered from `first`.
protocol::PublishRequest Request(uint64_t first, int count) {
  protocol::PublishRequest request;
  request.set_first_sequence(first);
  for (int i = 0; i < count; ++i) *request.add_messages()->mutable_message() = Msg("t");
  return request;
}

template <class Stream, class Reply>
grpc::Status Drain(Stream& stream) {
  Reply reply;
  while (stream.Read(&reply)) {
  }
  return stream.Finish();
}

// The bytes of a topic no service may take.
const std::string kNulTopic("a\0b", 3);
const std::string kEscTopic("a\x1b" "b");
const std::string kDelTopic("a\x7f");
// 5,000 letters: a subject of 5,005 bytes under the default stream "KELO".
const std::string kLongTopic(5000, 'a');
constexpr char kLongTopicText[] = "topic too long: its NATS subject would take 5005 bytes, at most 2048";
constexpr char kControlText[] = "topic holds a control byte";

// The gateway's services in this process, over a link to a nats-server of
// the test's own (started when nats_up()).
class GatewayServicesWithNats : public ::testing::Test {
 protected:
  virtual bool nats_up() const { return true; }

  void SetUp() override {
    if (nats_up()) {
      ASSERT_TRUE(nats_.Start());
    }
    NatsOptions options;
    options.servers = {nats_.url()};
    options.memory_storage = true;
    // With no server, the link's connecting thread waits this long for
    // JetStream before it can be stopped: kept short so that the test's end
    // does not wait the default 5 s.
    if (!nats_up()) options.timeout = 500'000'000;
    auto opened = OpenGatewayBackend(options, metrics_);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    backend_ = std::move(opened).value();
    // The link connects on a thread of its own and answers UNAVAILABLE
    // until then: with a server, begin once it is connected and the stream
    // is made, as a kelo-broker test waits for "nats: connected to".
    if (nats_up()) {
      const auto ready = [&] {
        const std::optional<LinkFigures> link = backend_->link();
        return link && link->connected && link->stream_ready;
      };
      ASSERT_TRUE(testsupport::WaitUntil(ready, kSettle));
    }
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    for (grpc::Service* service : backend_->Services()) builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    if (backend_) backend_->Stop();
    if (server_) server_->Shutdown();
    if (backend_) backend_->Flush(1000);
  }

  grpc::Status Publish(const protocol::Message& msg) {
    grpc::ClientContext ctx;
    Bound(ctx);
    google::protobuf::Empty reply;
    return kelo_link::PubSubService::NewStub(channel_)->Publish(&ctx, msg, &reply);
  }

  grpc::Status Unsubscribe(const std::string& topic) {
    grpc::ClientContext ctx;
    Bound(ctx);
    google::protobuf::Empty reply;
    return kelo_link::PubSubService::NewStub(channel_)->Unsubscribe(&ctx, Msg(topic, ""), &reply);
  }

  // How a Subscribe of `topic` ends (with `durable` as its durable name's
  // metadata when given); for refusals only, since a stream taken goes on.
  grpc::Status SubscribeEnd(const std::string& topic, const std::string* durable = nullptr) {
    grpc::ClientContext ctx;
    Bound(ctx);
    if (durable != nullptr) ctx.AddMetadata(protocol::kDurableMetadataKey, *durable);
    auto reader = kelo_link::PubSubService::NewStub(channel_)->Subscribe(&ctx, Msg(topic, ""));
    return Drain<grpc::ClientReader<protocol::Message>, protocol::Message>(*reader);
  }

  // How a Receive ends whose first request is `junk`, bytes that do not
  // parse as a request (written through the generic stub, which sends bytes
  // as they are).
  grpc::Status ReceiveWithRawFirst(const std::string& junk) {
    grpc::GenericStub generic(channel_);
    grpc::ClientContext ctx;
    Bound(ctx);
    grpc::CompletionQueue cq;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call =
        generic.PrepareCall(&ctx, "/kelo_link.SubscriptionService/Receive", &cq);
    void* tag = nullptr;
    bool ok = false;
    const auto next = [&] { return cq.Next(&tag, &ok); };
    call->StartCall(reinterpret_cast<void*>(1));
    (void)next();
    grpc::Slice slice(junk);
    grpc::ByteBuffer request(&slice, 1);
    call->Write(request, reinterpret_cast<void*>(2));
    (void)next();
    grpc::ByteBuffer reply;
    call->Read(&reply, reinterpret_cast<void*>(3));
    const bool delivered = next() && ok;
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(4));
    (void)next();
    ctx.TryCancel();
    cq.Shutdown();
    while (next()) {
    }
    return delivered ? grpc::Status(grpc::StatusCode::INTERNAL, "a delivery came") : status;
  }

  std::unique_ptr<kelo_link::SubscriptionService::Stub> Receivers() {
    return kelo_link::SubscriptionService::NewStub(channel_);
  }
  std::unique_ptr<kelo_link::PublishStreamService::Stub> Streams() {
    return kelo_link::PublishStreamService::NewStub(channel_);
  }

  testsupport::NatsServer nats_{"solo"};  // started only with nats_up()
  Metrics metrics_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Each case against a running nats-server and against none.
class GatewayServicesTest : public GatewayServicesWithNats, public ::testing::WithParamInterface<bool> {
 protected:
  bool nats_up() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Nats, GatewayServicesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Up" : "Absent");
                         });

struct Expected {
  grpc::StatusCode code;
  std::string text;
};

void ExpectStatus(const grpc::Status& st, const Expected& want) {
  EXPECT_EQ(st.error_code(), want.code) << st.error_message();
  EXPECT_EQ(st.error_message(), want.text);
}

TEST_P(GatewayServicesTest, PubSubRefusals) {
  struct Case {
    std::string name;
    bool needs_nats;
    std::function<grpc::Status()> call;
    Expected want;
  };
  const std::string bad_name = "a b", empty_name, long_name(65, 'd');
  const Expected bad_durable{grpc::StatusCode::INVALID_ARGUMENT,
                             "kelo-durable: use 1 to 64 letters, digits, '-' or '_'"};
  std::vector<Case> cases = {
      // The payload alone at the limit: the message with its topic passes it.
      {"publish: a message too large", false,
       [&] { return Publish(Msg("t", std::string(protocol::kMaxMessageBytes, 'x'))); },
       {grpc::StatusCode::INVALID_ARGUMENT, "message too large: 1048583 bytes, at most 1048576"}},
      {"publish: a topic too long for a subject", false, [&] { return Publish(Msg(kLongTopic)); },
       {grpc::StatusCode::INVALID_ARGUMENT, kLongTopicText}},
      {"subscribe: a topic too long for a subject", false, [&] { return SubscribeEnd(kLongTopic); },
       {grpc::StatusCode::INVALID_ARGUMENT, kLongTopicText}},
      {"subscribe: a durable name out of its alphabet", false, [&] { return SubscribeEnd("t", &bad_name); },
       bad_durable},
      {"subscribe: an empty durable name", false, [&] { return SubscribeEnd("t", &empty_name); }, bad_durable},
      {"subscribe: a durable name of 65 bytes", false, [&] { return SubscribeEnd("t", &long_name); }, bad_durable},
      // Not a refusal: the empty topic is a topic (subject token "_"), and
      // is stored as any other.
      {"publish: the empty topic is stored", true, [&] { return Publish(Msg("")); }, {grpc::StatusCode::OK, ""}},
  };
  for (const auto& [what, topic] : std::vector<std::pair<std::string, std::string>>{
           {"a NUL", kNulTopic}, {"an escape", kEscTopic}, {"a DEL", kDelTopic}}) {
    const Expected control{grpc::StatusCode::INVALID_ARGUMENT, kControlText};
    cases.push_back({"publish: a topic with " + what, false, [&, topic] { return Publish(Msg(topic)); }, control});
    cases.push_back({"subscribe: a topic with " + what, false, [&, topic] { return SubscribeEnd(topic); }, control});
    cases.push_back({"unsubscribe: a topic with " + what, false, [&, topic] { return Unsubscribe(topic); }, control});
  }
  for (const Case& c : cases) {
    if (c.needs_nats && !nats_up()) continue;
    SCOPED_TRACE(c.name);
    ExpectStatus(c.call(), c.want);
  }
  EXPECT_EQ(backend_->subscriptions(), 0u);
}

TEST_P(GatewayServicesTest, ReceiveRefusals) {
  auto receivers = Receivers();
  struct Case {
    const char* name;
    bool needs_nats;
    std::function<void(Receive&)> client;
    Expected want;
  };
  const Expected unnamed{grpc::StatusCode::CANCELLED, "no subscription was named"};
  const Expected control{grpc::StatusCode::INVALID_ARGUMENT, kControlText};
  const std::vector<Case> cases = {
      {"closed before naming a subscription", false, [](Receive& s) { s.WritesDone(); }, unnamed},
      {"a topic with a NUL", false, [](Receive& s) { s.Write(First(kNulTopic)); }, control},
      {"a topic with a control byte", false, [](Receive& s) { s.Write(First(kEscTopic)); }, control},
      {"a durable name out of its alphabet", false, [](Receive& s) { s.Write(First("t", "a b")); },
       {grpc::StatusCode::INVALID_ARGUMENT, "durable name: use 1 to 64 letters, digits, '-' or '_'"}},
      {"a topic too long for a subject", false, [](Receive& s) { s.Write(First(kLongTopic)); },
       {grpc::StatusCode::INVALID_ARGUMENT, kLongTopicText}},
      {"closed after naming one", true,
       [](Receive& s) {
         s.Write(First("t"));
         s.WaitForInitialMetadata();
         s.WritesDone();
       },
       {grpc::StatusCode::CANCELLED, "subscriber went away"}},
      {"an acknowledgement of what was not delivered", true,
       [](Receive& s) {
         s.Write(First("t"));
         s.WaitForInitialMetadata();
         protocol::ReceiveRequest ack;
         ack.set_acknowledged(5);
         s.Write(ack);
       },
       {grpc::StatusCode::INVALID_ARGUMENT, "acknowledged delivery 5, only 0 delivered"}},
  };
  for (const Case& c : cases) {
    if (c.needs_nats && !nats_up()) continue;
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    Bound(ctx);
    auto stream = receivers->Receive(&ctx);
    c.client(*stream);
    ExpectStatus(Drain<Receive, protocol::Delivery>(*stream), c.want);
  }
  {
    // A first request that is not a message at all: a length-delimited
    // field whose length runs past the end.
    SCOPED_TRACE("a first request that does not parse");
    ExpectStatus(ReceiveWithRawFirst(std::string("\x0A\x7F" "abc", 5)), unnamed);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return backend_->subscriptions() == 0; }, kSettle));
}

TEST_P(GatewayServicesTest, PublishStreamEnds) {
  auto streams = Streams();
  struct Case {
    const char* name;
    bool needs_nats;
    std::function<void(PublishStream&)> client;
    Expected want;
  };
  const std::vector<Case> cases = {
      {"a first number of 0", false, [](PublishStream& s) { s.Write(Request(0, 1)); },
       {grpc::StatusCode::INVALID_ARGUMENT, "publish stream: message number 0 where 0 was due"}},
      {"numbers that would pass 2^64 - 1", false, [](PublishStream& s) { s.Write(Request(UINT64_MAX, 2)); },
       {grpc::StatusCode::INVALID_ARGUMENT, "publish stream: message numbers would pass 18446744073709551615"}},
      {"a publisher name too long", false,
       [](PublishStream& s) {
         protocol::PublishRequest request = Request(1, 1);
         request.set_publisher(std::string(protocol::kMaxPublisherBytes + 1, 'p'));
         s.Write(request);
       },
       {grpc::StatusCode::INVALID_ARGUMENT, "publish stream: publisher name of 257 bytes, at most 256"}},
      {"closed with nothing sent", false, [](PublishStream& s) { s.WritesDone(); }, {grpc::StatusCode::OK, ""}},
      {"numbers out of turn", true,
       [](PublishStream& s) {
         ASSERT_TRUE(s.Write(Request(1, 2)));
         // Acknowledgements may come a message at a time.
         protocol::PublishAck ack;
         while (ack.through() < 2) ASSERT_TRUE(s.Read(&ack));
         EXPECT_EQ(ack.through(), 2u);
         s.Write(Request(7, 1));  // 3 is due
       },
       {grpc::StatusCode::INVALID_ARGUMENT, "publish stream: message number 7 where 3 was due"}},
      {"closed once everything is answered", true,
       [](PublishStream& s) {
         ASSERT_TRUE(s.Write(Request(1, 1)));
         s.WritesDone();
         protocol::PublishAck ack;
         ASSERT_TRUE(s.Read(&ack));
         EXPECT_EQ(ack.through(), 1u);
       },
       {grpc::StatusCode::OK, ""}},
  };
  for (const Case& c : cases) {
    if (c.needs_nats && !nats_up()) continue;
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    Bound(ctx);
    auto stream = streams->PublishStream(&ctx);
    c.client(*stream);
    ExpectStatus(Drain<PublishStream, protocol::PublishAck>(*stream), c.want);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return metrics_.publish_streams.load() == 0; }, kSettle));
}

// A message of the publish stream that no receiver could take or no subject
// could name is refused in the acknowledgement, with its own status, and
// the stream goes on with the next.
// The messages around the refused ones are stored: NATS must run.
TEST_F(GatewayServicesWithNats, PublishStreamRefusesAMessageAndGoesOn) {
  struct Case {
    const char* name;
    protocol::StreamedMessage message;
    std::string text;
  };
  const auto streamed = [](const std::string& topic, std::string payload, std::string id) {
    protocol::StreamedMessage m;
    *m.mutable_message() = Msg(topic, std::move(payload));
    m.set_id(std::move(id));
    return m;
  };
  const std::vector<Case> cases = {
      {"a topic with a NUL", streamed(kNulTopic, "x", "1"), kControlText},
      {"a topic with a control byte", streamed(kEscTopic, "x", "2"), kControlText},
      {"an id too long", streamed("t", "x", std::string(protocol::kMaxIdBytes + 1, 'i')),
       "id of 513 bytes, at most 512"},
      {"a message too large", streamed("t", std::string(protocol::kMaxMessageBytes, 'x'), "3"),
       "message too large: 1048583 bytes, at most 1048576"},
      {"a topic too long for a subject", streamed(kLongTopic, "x", "4"), kLongTopicText},
  };
  // Each refused message between two that are stored: numbers 1, 3, 5, ...
  // are stored, 2, 4, ... refused.
  protocol::PublishRequest request;
  request.set_publisher("test");
  request.set_first_sequence(1);
  int id = 0;
  for (const Case& c : cases) {
    *request.add_messages() = streamed("t", "ok", "ok-" + std::to_string(++id));
    *request.add_messages() = c.message;
  }
  *request.add_messages() = streamed("t", "ok", "ok-last");
  const uint64_t last = static_cast<uint64_t>(request.messages_size());

  grpc::ClientContext ctx;
  Bound(ctx);
  auto streams = Streams();
  auto stream = streams->PublishStream(&ctx);
  ASSERT_TRUE(stream->Write(request));
  // Acknowledgements are cumulative and may come a few messages at a time.
  std::vector<kelo_link::Refusal> refused;
  protocol::PublishAck ack;
  while (ack.through() < last) {
    ASSERT_TRUE(stream->Read(&ack)) << stream->Finish().error_message();
    refused.insert(refused.end(), ack.refused().begin(), ack.refused().end());
  }
  EXPECT_EQ(ack.through(), last);
  ASSERT_EQ(refused.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(refused[i].sequence(), 2 * (i + 1));
    EXPECT_EQ(refused[i].code(), static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
    EXPECT_EQ(refused[i].description(), cases[i].text);
  }

  // The stream goes on where it was.
  ASSERT_TRUE(stream->Write(Request(last + 1, 1)));
  ASSERT_TRUE(stream->Read(&ack));
  EXPECT_EQ(ack.through(), last + 1);
  EXPECT_EQ(ack.refused_size(), 0);
  stream->WritesDone();
  ExpectStatus(Drain<PublishStream, protocol::PublishAck>(*stream), {grpc::StatusCode::OK, ""});
}

// The stop ends every stream open with the shared shutdown status, once,
// and a stopped gateway answers every new call so.
TEST_P(GatewayServicesTest, AStoppedGatewayAnswersTheShutdownStatus) {
  const Expected shutdown{grpc::StatusCode::UNAVAILABLE, kShuttingDown};
  auto receivers = Receivers();
  auto streams = Streams();
  if (nats_up()) {
    grpc::ClientContext subscribe_ctx, receive_ctx, publish_ctx;
    for (grpc::ClientContext* ctx : {&subscribe_ctx, &receive_ctx, &publish_ctx}) Bound(*ctx);
    auto subscribe = kelo_link::PubSubService::NewStub(channel_)->Subscribe(&subscribe_ctx, Msg("t", ""));
    subscribe->WaitForInitialMetadata();
    auto receive = receivers->Receive(&receive_ctx);
    ASSERT_TRUE(receive->Write(First("t")));
    receive->WaitForInitialMetadata();
    ASSERT_EQ(backend_->subscriptions(), 2u);
    auto publish = streams->PublishStream(&publish_ctx);
    ASSERT_TRUE(publish->Write(Request(1, 1)));
    protocol::PublishAck ack;
    ASSERT_TRUE(publish->Read(&ack));
    EXPECT_EQ(ack.through(), 1u);

    backend_->Stop();
    backend_->Stop();  // a second stop changes nothing
    ExpectStatus(Drain<grpc::ClientReader<protocol::Message>, protocol::Message>(*subscribe), shutdown);
    ExpectStatus(Drain<Receive, protocol::Delivery>(*receive), shutdown);
    ExpectStatus(Drain<PublishStream, protocol::PublishAck>(*publish), shutdown);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return backend_->subscriptions() == 0 && metrics_.publish_streams.load() == 0; }, kSettle));
  } else {
    backend_->Stop();
  }

  const auto receive_first = [&](const protocol::ReceiveRequest& first) {
    grpc::ClientContext ctx;
    Bound(ctx);
    auto stream = receivers->Receive(&ctx);
    stream->Write(first);
    return Drain<Receive, protocol::Delivery>(*stream);
  };
  // A request wrong in itself gets its own refusal, stopped or not, as from
  // the in-memory broker: the stop is judged after the request.
  const Expected control{grpc::StatusCode::INVALID_ARGUMENT, kControlText};
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    Expected want;
  };
  const std::vector<Case> late = {
      {"publish", [&] { return Publish(Msg("t")); }, shutdown},
      {"subscribe", [&] { return SubscribeEnd("t"); }, shutdown},
      {"receive", [&] { return receive_first(First("t")); }, shutdown},
      {"publish stream",
       [&] {
         grpc::ClientContext ctx;
         Bound(ctx);
         auto stream = streams->PublishStream(&ctx);
         stream->Write(Request(1, 1));
         return Drain<PublishStream, protocol::PublishAck>(*stream);
       },
       shutdown},
      {"publish to a topic with a control byte", [&] { return Publish(Msg(kEscTopic)); }, control},
      {"subscribe to a topic with a control byte", [&] { return SubscribeEnd(kEscTopic); }, control},
      {"receive from a topic with a control byte", [&] { return receive_first(First(kEscTopic)); }, control},
  };
  for (const Case& c : late) {
    SCOPED_TRACE(c.name);
    ExpectStatus(c.call(), c.want);
  }
}

}  // namespace
}  // namespace kelo::broker
