// kelo-broker as a black box: a real process, real TLS, real subscribers.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::BrokerProcess;
using testsupport::Subscriber;
using testsupport::MakeMessage;
using testsupport::TestCerts;

// Each test starts its own broker process, so options, topics and subscriptions of one test cannot
// reach another. What the tests share is one set of certificates, which both sides of a connection
// need: the broker presents the server pair and the clients check it against the CA.
class BrokerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so that unusable certificates show up
  // as that and not as a failed connection later on.
  void SetUp() override { ASSERT_TRUE(certs_->ok()); }

  // ASSERT_* works only in functions that return void, hence EXPECT for a failed Connect: the
  // failure is recorded and the caller still gets the client. The client trusts the fixture's CA
  // and presents no certificate of its own.
  std::unique_ptr<pubsub::Client> Publisher(const BrokerProcess& broker) {
    auto c = std::make_unique<pubsub::Client>(broker.target(),
                                              pubsub::ClientOptions{.bundle_file = certs_->ca_pem()});
    platform::Error err = c->Connect();
    EXPECT_FALSE(err) << err.text();
    return c;
  }

  // Points at the shared certificates and does not own them. GoogleTest makes a new fixture object
  // for each test, so certificates held by value would be made again every time.
  const TestCerts* const certs_ = &testsupport::SharedTestCerts();
};

TEST_F(BrokerTest, FansOutByTopicUntilUnsubscribedAndStopsCleanly) {
  BrokerProcess broker(certs_->server_pem(), certs_->server_key(), {"-payloads"});
  ASSERT_TRUE(broker.ok());
  Subscriber first(broker.target(), certs_->ca_pem(), "logs");
  Subscriber second(broker.target(), certs_->ca_pem(), "logs");
  Subscriber elsewhere(broker.target(), certs_->ca_pem(), "metrics");
  // The counts "2 of 2" and "1 of 1" expected in the log below hold only if all three
  // subscriptions are in place before the first publish.
  ASSERT_FALSE(first.error()) << first.error().text();
  ASSERT_FALSE(second.error()) << second.error().text();
  ASSERT_FALSE(elsewhere.error()) << elsewhere.error().text();

  auto pub = Publisher(broker);
  // JSON text, raw bytes and 64 KiB. The binary payload is given its length because a string built
  // from the bare literal would end at the NUL: b, i, n, NUL, 0xFF and newline make 6 bytes.
  const std::vector<protocol::Message> sent = {
      MakeMessage("logs", R"({"MESSAGE":"one"})"),
      MakeMessage("logs", std::string("bin\0\xff\n", 6)),
      MakeMessage("logs", std::string(65536, 'z')),
  };
  for (const auto& m : sent) {
    grpc::Status st = pub->Publish(m);
    ASSERT_TRUE(st.ok()) << rpc::StatusText(st);
  }
  ASSERT_TRUE(pub->Publish(MakeMessage("metrics", "cpu 3")).ok());
  // A topic in UTF-8 is logged as it is (a topic with a control byte is
  // refused before any line names it).
  ASSERT_TRUE(pub->Publish(MakeMessage("journal-\xc3\xa9", "x")).ok());

  // Both subscribers must get all three payloads, byte for byte and in the order they were
  // published. The size is compared again after the wait, which would also catch a message too
  // many.
  for (Subscriber* s : {&first, &second}) {
    ASSERT_TRUE(s->WaitForCount(sent.size(), seconds(5)));
    auto got = s->Messages();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].topic(), "logs") << i;
      EXPECT_EQ(got[i].payload(), sent[i].payload()) << i;
    }
  }
  ASSERT_TRUE(elsewhere.WaitForCount(1, seconds(5)));
  EXPECT_EQ(elsewhere.Messages().at(0).payload(), "cpu 3");

  // One log line per message: topic, size, and with -payloads the text form.
  const std::string log = broker.process().Stderr();
  // The size counts the payload alone: {"MESSAGE":"one"} is 17 bytes, without topic or escapes.
  // The text form puts a space after its last field, so the one before the newline belongs to the
  // expected line.
  EXPECT_NE(log.find("publish: topic \"logs\", 17 bytes, delivered to 2 of 2: "
                     "topic:\"logs\" payload:\"{\\\"MESSAGE\\\":\\\"one\\\"}\" \n"),
            std::string::npos)
      << log;
  // The NUL and the 0xFF come out as octal escapes and the newline as \n, so a payload cannot
  // break its log line in two.
  EXPECT_NE(log.find("publish: topic \"logs\", 6 bytes, delivered to 2 of 2: "
                     "topic:\"logs\" payload:\"bin\\000\\377\\n\" \n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("publish: topic \"metrics\", 5 bytes, delivered to 1 of 1"), std::string::npos)
      << log;
  // A publish to a topic without subscribers succeeds and is logged as "0 of 0". The é stands in
  // the line as its two UTF-8 bytes, unlike the payload bytes above, which are escaped.
  EXPECT_NE(log.find("publish: topic \"journal-\xc3\xa9\", 1 bytes, delivered to 0 of 0"), std::string::npos) << log;

  // Unsubscribe ends every stream of that topic, and only of that topic.
  EXPECT_FALSE(pub->Unsubscribe("logs"));
  // Status OK is how a subscriber can tell a topic that was unsubscribed from a broker that went
  // away, which ends the stream with UNAVAILABLE further down.
  for (Subscriber* s : {&first, &second}) {
    auto end = s->WaitForEnd(seconds(5));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok()) << rpc::StatusText(*end);
  }
  ASSERT_TRUE(pub->Publish(MakeMessage("logs", "nobody listens")).ok());
  ASSERT_TRUE(pub->Publish(MakeMessage("metrics", "cpu 4")).ok());
  ASSERT_TRUE(elsewhere.WaitForCount(2, seconds(5)));
  // Read only after the later "cpu 4" has reached the other subscriber, by which time the publish
  // to "logs" has long been answered. The count is still 3, so "nobody listens" did not reach the
  // ended stream.
  EXPECT_EQ(first.Messages().size(), sent.size());

  // A stop ends the remaining streams and the process, with status 0.
  EXPECT_EQ(broker.Stop(), 0) << broker.process().Stderr();
  auto end = elsewhere.WaitForEnd(seconds(5));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->error_code(), grpc::StatusCode::UNAVAILABLE) << rpc::StatusText(*end);
}

// Without -payloads a publish line shows the entry's MESSAGE, decoded from
// the agent's JSON and cut short, so that the log reads as the journal does.
TEST_F(BrokerTest, DefaultLineShowsTheEntrysMessageCut) {
  BrokerProcess broker(certs_->server_pem(), certs_->server_key());
  ASSERT_TRUE(broker.ok());
  auto pub = Publisher(broker);
  // The limit is 80 bytes, not characters. After 79 letters the two bytes of é are the 80th and
  // 81st, so a cut at 80 would leave half a character; the whole é goes instead, and 79 letters
  // and the ellipsis remain.
  const std::string a79(79, 'a');
  // Several payloads are decoys: the value of A contains the text "MESSAGE":"x inside a string,
  // and X_MESSAGE merely ends in the right name. An empty tail means that nothing follows the
  // counts. JSON that breaks off within the value still shows what there was, with an ellipsis.
  // The é stands outside the raw literals because \x is not an escape inside them.
  struct Case {
    const char* name;
    std::string payload, tail;  // what follows "delivered to 0 of 0"
  } cases[] = {
      {"escapes decoded", R"({"Fields":{"A":"\"MESSAGE\":\"x","MESSAGE":"hello \u003cworld\u003e \"q\" caf)" "\xC3\xA9" R"("},"Cursor":"s=1"})",
       ": MESSAGE \"hello <world> \\\"q\\\" caf\xC3\xA9\""},
      {"controls stay escaped", R"({"Fields":{"MESSAGE":"a\tb\nc\u0001"}})", ": MESSAGE \"a\\tb\\nc\\x01\""},
      {"a surrogate pair is one character", R"({"Fields":{"MESSAGE":"smile \ud83d\ude00"}})",
       ": MESSAGE \"smile \xF0\x9F\x98\x80\""},
      {"exactly the limit is whole", "{\"Fields\":{\"MESSAGE\":\"" + std::string(80, 'm') + "\"}}",
       ": MESSAGE \"" + std::string(80, 'm') + "\""},
      {"longer is cut", "{\"Fields\":{\"MESSAGE\":\"" + std::string(200, 'm') + "\"}}",
       ": MESSAGE \"" + std::string(80, 'm') + "\xE2\x80\xA6\""},
      {"cut between the bytes of a character", "{\"Fields\":{\"MESSAGE\":\"" + a79 + "\xC3\xA9zz\"}}",
       ": MESSAGE \"" + a79 + "\xE2\x80\xA6\""},
      {"the piece ends inside it", R"({"Fields":{"MESSAGE":"start of a long on)", ": MESSAGE \"start of a long on\xE2\x80\xA6\""},
      {"no MESSAGE", R"({"Fields":{"X_MESSAGE":"not this"}})", ""},
      {"not JSON", std::string("bin\0\xff", 5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the array, so the pointer difference is the index of
    // the case: "t-0", "t-1" and so on. A topic for each case keeps a line logged for an earlier
    // one from satisfying a later one.
    const std::string topic = std::string("t-") + std::to_string(&c - cases);
    ASSERT_TRUE(pub->Publish(MakeMessage(topic, c.payload)).ok());
    // The size is that of the payload as sent, however short the message is cut. The newline right
    // after the tail matters for the empty ones: the case "not JSON" must give exactly `topic
    // "t-8", 5 bytes, delivered to 0 of 0` and then end.
    const std::string line = "publish: topic \"" + topic + "\", " + std::to_string(c.payload.size()) +
                             " bytes, delivered to 0 of 0" + c.tail + "\n";
    EXPECT_TRUE(broker.process().WaitForStderr(line, seconds(5))) << line << broker.process().Stderr();
  }
}

TEST_F(BrokerTest, AnswersMalformedRequestsWithAnErrorAndKeepsServing) {
  BrokerProcess broker(certs_->server_pem(), certs_->server_key());
  ASSERT_TRUE(broker.ok());
  // Subscribed before the malformed request, so the delivery at the end shows that this stream
  // lived through it, and not only that new calls are accepted.
  Subscriber sub(broker.target(), certs_->ca_pem(), "logs");
  ASSERT_FALSE(sub.error()) << sub.error().text();

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = testsupport::ReadFile(certs_->ca_pem());
  auto channel = grpc::CreateChannel(broker.target(), grpc::SslCredentials(tls));
  // A typed stub can send only what protobuf has serialized, which is well formed. The generic
  // stub sends the bytes it is given under the method's path.
  grpc::GenericStub generic(channel);
  // A length-delimited field whose length runs past the end of the message.
  const std::string junk("\x0A\x7F" "abc", 5);
  // 0x0A is the tag of field 1, length-delimited, and 0x7F announces 127 bytes where three follow.
  // The literal is in two pieces because a, b and c are hex digits and would otherwise be read as
  // part of the \x7F escape.
  grpc::Slice slice(junk);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer reply;
  grpc::ClientContext ctx;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> result;
  // The callback runs on a thread of gRPC's, so the result is handed over under the mutex. The
  // context, the buffers and the result have to outlive the call, which is why they are declared
  // before it.
  generic.UnaryCall(&ctx, "/kelo_link.PubSubService/Publish", grpc::StubOptions(), &request, &reply,
                    [&](grpc::Status st) {
                      std::lock_guard lock(mu);
                      result = st;
                      cv.notify_all();
                    });
  {
    std::unique_lock lock(mu);
    // The predicate covers a callback that ran before the wait began: its notification is gone by
    // then, but the result is set.
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return result.has_value(); }));
  }
  EXPECT_FALSE(result->ok());
  // UNAVAILABLE is what a client sees when the connection breaks, so it would mean that the broker
  // fell over rather than answered. Which other error code comes back is left open.
  EXPECT_NE(result->error_code(), grpc::StatusCode::UNAVAILABLE) << rpc::StatusText(*result);

  auto pub = Publisher(broker);
  ASSERT_TRUE(pub->Publish(MakeMessage("logs", "still here")).ok());
  ASSERT_TRUE(sub.WaitForCount(1, seconds(5)));
  EXPECT_EQ(sub.Messages().at(0).payload(), "still here");
  EXPECT_TRUE(broker.process().Running());
}

// Reads deliveries until `n` messages have come in all; false when the
// stream ends first.
bool ReadUntil(pubsub::ReceiveStream& stream, size_t n, std::vector<protocol::DeliveredMessage>& got) {
  // One delivery can carry several messages, so `got` may end up longer than `n`; callers check
  // the size to catch that. `n` is the total across calls, since `got` keeps what earlier calls
  // read. Read blocks without a time limit.
  protocol::Delivery d;
  while (got.size() < n) {
    if (!stream.Read(&d)) return false;
    for (const auto& m : d.messages()) got.push_back(m);
  }
  return true;
}

// The acknowledged subscription: numbered deliveries with who published
// them, never more unacknowledged than the window, and an acknowledgement of
// what was not delivered ends the stream.
TEST_F(BrokerTest, AcknowledgedSubscriptionKeepsItsWindowAndNamesThePublisher) {
  BrokerProcess broker(certs_->server_pem(), certs_->server_key());
  ASSERT_TRUE(broker.ok());
  auto client = Publisher(broker);
  std::unique_ptr<pubsub::ReceiveStream> stream = client->OpenReceiveStream();
  // The first request on the stream names the topic and the window. The later ones carry only an
  // acknowledgement.
  protocol::ReceiveRequest first;
  first.set_topic("logs");
  first.set_window_messages(3);
  ASSERT_TRUE(stream->Write(first));
  // Write returns before the broker has acted on the request. Without this wait "u1" could be
  // published before there is a subscription to number it, and every sequence below would be off.
  ASSERT_TRUE(broker.process().WaitForStderr("subscribe: topic \"logs\", 1 stream(s), acknowledged (window 3", seconds(5)));

  // Five messages against a window of three: u4 and u5 have to wait at the broker until something
  // is acknowledged.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(client->Publish(MakeMessage("logs", "u" + std::to_string(i))).ok());
  std::unique_ptr<pubsub::PublishStream> pub = client->OpenPublishStream();
  protocol::PublishRequest req;
  req.set_publisher("host-a");
  req.set_first_sequence(1);
  kelo_link::StreamedMessage* m = req.add_messages();
  *m->mutable_message() = MakeMessage("logs", "s1");
  m->set_id("c/0");
  ASSERT_TRUE(pub->Write(req));
  protocol::PublishAck ack;
  // The acknowledgement shows that the broker has taken s1, which was sent after the five unary
  // publishes were answered. That fixes its place as the sixth message.
  ASSERT_TRUE(pub->Read(&ack));

  std::vector<protocol::DeliveredMessage> got;
  // Asks for three, and the size check that follows fails if the broker put more than the window
  // into the same delivery.
  ASSERT_TRUE(ReadUntil(*stream, 3, got));
  EXPECT_EQ(got.size(), 3u);  // the window: no more until acknowledged
  protocol::ReceiveRequest acks;
  // Acknowledgements are cumulative: 2 covers the messages 1 and 2. With 3 still open, a window of
  // three has room for 4 and 5 but not for 6, so the total stops at 5. Acknowledging 5 then lets
  // the sixth through.
  acks.set_acknowledged(2);
  ASSERT_TRUE(stream->Write(acks));
  ASSERT_TRUE(ReadUntil(*stream, 5, got));
  EXPECT_EQ(got.size(), 5u);
  acks.set_acknowledged(5);
  ASSERT_TRUE(stream->Write(acks));
  ASSERT_TRUE(ReadUntil(*stream, 6, got));
  for (size_t i = 0; i < got.size(); ++i) {
    // The sequence counts deliveries of this subscription and is not the publisher's number: s1
    // was sent with sequence 1 and arrives as 6. The unary publishes give neither publisher nor
    // id, so both are empty for the first five.
    EXPECT_EQ(got[i].sequence(), i + 1);
    EXPECT_EQ(got[i].message().topic(), "logs");
    EXPECT_EQ(got[i].message().payload(), i < 5 ? "u" + std::to_string(i + 1) : "s1");
    EXPECT_EQ(got[i].publisher(), i < 5 ? "" : "host-a");
    EXPECT_EQ(got[i].id(), i < 5 ? "" : "c/0");
  }

  // Six messages were delivered, so 100 acknowledges some that never were. Read reports only that
  // the stream has ended; the reason comes from Finish.
  acks.set_acknowledged(100);
  ASSERT_TRUE(stream->Write(acks));
  protocol::Delivery d;
  EXPECT_FALSE(stream->Read(&d));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << rpc::StatusText(st);
  pub->Cancel();
}

// What no receiver could take, or what would break the stream's numbering,
// is refused where it enters: a message past the size limit (INVALID_ARGUMENT,
// not retried), a streamed message with too long an id (refused in the
// acknowledgement, the stream going on), and numbers that would pass 2^64 - 1
// (the stream ends).
TEST_F(BrokerTest, RefusesWhatNoReceiverCouldTake) {
  BrokerProcess broker(certs_->server_pem(), certs_->server_key());
  ASSERT_TRUE(broker.ok());
  // A channel that sends more than the agent's client would.
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = testsupport::ReadFile(certs_->ca_pem());
  grpc::ChannelArguments args;
  // The limit applies on the sending side, where a message past it would fail before the broker
  // saw it. 8 MiB leaves room for the larger payload of 3 MiB.
  args.SetMaxSendMessageSize(8 << 20);
  auto channel = grpc::CreateCustomChannel(broker.target(), grpc::SslCredentials(tls), args);
  auto stub = kelo_link::PubSubService::NewStub(channel);
  // The payload alone is past the limit by one byte in the first round, before the topic is added.
  // A ClientContext serves a single call, hence a new one for each size.
  for (const size_t size : {protocol::kMaxMessageBytes + 1, size_t{3} << 20}) {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    grpc::Status st = stub->Publish(&ctx, MakeMessage("logs", std::string(size, 'x')), &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << size << ": " << rpc::StatusText(st);
  }

  auto streams = kelo_link::PublishStreamService::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = streams->PublishStream(&ctx);
  protocol::PublishRequest req;
  req.set_publisher("p");
  // Leaves exactly two numbers, 2^64 - 2 and 2^64 - 1, one for each message added below. The first
  // has an id one byte too long and the second is acceptable.
  req.set_first_sequence(UINT64_MAX - 1);
  for (const std::string& id : {std::string(protocol::kMaxIdBytes + 1, 'i'), std::string("c/1")}) {
    kelo_link::StreamedMessage* m = req.add_messages();
    *m->mutable_message() = MakeMessage("logs", "x");
    m->set_id(id);
  }
  ASSERT_TRUE(stream->Write(req));
  protocol::PublishAck ack;
  ASSERT_TRUE(stream->Read(&ack));
  // The acknowledgement runs through the last number although the first message was refused:
  // "through" means dealt with, and the refused ones are listed beside it with their own code.
  EXPECT_EQ(ack.through(), UINT64_MAX);
  ASSERT_EQ(ack.refused_size(), 1);
  EXPECT_EQ(ack.refused(0).sequence(), UINT64_MAX - 1);
  EXPECT_EQ(ack.refused(0).code(), static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
  // Numbers end at 2^64 - 1: nothing may follow.
  req.set_first_sequence(0);
  // Drops the message with the overlong id and keeps "c/1", which was accepted a moment ago. Only
  // the number it would need, one past 2^64 - 1, is then left to object to.
  req.mutable_messages()->DeleteSubrange(0, 1);
  ASSERT_TRUE(stream->Write(req));
  EXPECT_FALSE(stream->Read(&ack));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << rpc::StatusText(st);
  // The status code is the same as for other bad requests, so the text is what ties this one to
  // the numbering.
  EXPECT_NE(st.error_message().find("would pass"), std::string::npos) << st.error_message();
}

// A subscriber that never reads holds at most 64 MiB of messages at the
// broker (and what gRPC's own buffers take): past that, messages for it are
// dropped and logged, and the broker's memory stays bounded while the
// publishes go on being answered.
TEST_F(BrokerTest, ASubscriberThatNeverReadsPinsABoundedNumberOfBytes) {
  BrokerProcess broker(certs_->server_pem(), certs_->server_key());
  ASSERT_TRUE(broker.ok());
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = testsupport::ReadFile(certs_->ca_pem());
  auto stub = kelo_link::PubSubService::NewStub(grpc::CreateChannel(broker.target(), grpc::SslCredentials(tls)));
  grpc::ClientContext ctx;
  auto stalled = stub->Subscribe(&ctx, MakeMessage("logs", ""));
  // Without this wait the first publishes could find no subscriber and would not count against the
  // queue.
  stalled->WaitForInitialMetadata();  // registered; never read from here on

  auto pub = Publisher(broker);
  const std::string big(1000 * 1000, 'x');
  // 64 MiB is 67,108,864 bytes, room for 67 of these payloads. The other 133 go beyond the queue,
  // far more than gRPC's buffers should absorb, and each publish must still succeed.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pub->Publish(MakeMessage("logs", big)).ok()) << i;
  EXPECT_TRUE(broker.process().WaitForStderr("dropped a message for a subscriber of topic \"logs\" that is ending or too slow",
                                             seconds(5)));
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps what was freed
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(broker.process().pid()) + "/status");
  const size_t at = status.find("VmRSS:");
  ASSERT_NE(at, std::string::npos);
  // The 6 skips "VmRSS:". atol passes over the blanks before the number and stops at the unit
  // after it; /proc gives the value in KiB.
  const long rss_kib = std::atol(status.c_str() + at + 6);
  // 200 MB were published at it; the queue keeps 64 MiB.
  EXPECT_LT(rss_kib, 160 * 1024) << status.substr(at, 40);
#endif
  ctx.TryCancel();
}

TEST_F(BrokerTest, PublishDelayHoldsEveryPublishAndAStopCutsItShort) {
  {
    BrokerProcess broker(certs_->server_pem(), certs_->server_key(), {"-publish-delay", "300ms"});
    ASSERT_TRUE(broker.ok());
    auto pub = Publisher(broker);
    ASSERT_TRUE(pub->Publish(MakeMessage("warm", "up")).ok());  // the connection is set up by now
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pub->Publish(MakeMessage("logs", "slow")).ok());
    // Only a lower bound is checked, since a loaded machine can make the call take longer but
    // never shorter. The steady clock is not moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(broker.Stop(), 0);
  }
  // A publish held for an hour does not hold up SIGINT, and fails.
  BrokerProcess broker(certs_->server_pem(), certs_->server_key(), {"-publish-delay=1h"});
  ASSERT_TRUE(broker.ok());
  auto pub = Publisher(broker);
  // Publish blocks for as long as the broker holds it, so it runs on a thread of its own while
  // this one sends the signal. The future is declared last and is therefore destroyed first; its
  // destructor waits for the thread, which uses the client by reference.
  auto held = std::async(std::launch::async, [&] { return pub->Publish(MakeMessage("logs", "held")); });
  broker.process().Signal(SIGINT);
  EXPECT_EQ(broker.process().Wait(seconds(5)), 0);
  ASSERT_EQ(held.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(held.get().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(BrokerOptions, BadOptionsExitWithUsage) {
  // Apart from the first two, every case gives -cert and -key, so that its one mistake is what
  // gets reported. The two names need no files behind them: options are checked before
  // certificates are opened, which would end with status 1 and not 2. "-payloads false" is an
  // error because a boolean option takes its value only after "=", which leaves "false" as a stray
  // argument.
  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // the first line of standard error
  } cases[] = {
      {{}, "-cert and -key are required"},
      {{"-cert", "c.pem"}, "-cert and -key are required"},
      {{"-cert", "c.pem", "-key", "k.pem", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-cert", "c.pem", "-key", "k.pem", "-publish-delay", "soon"},
       "time: invalid duration \"soon\" for -publish-delay"},
      {{"-cert", "c.pem", "-key", "k.pem", "-publish-delay=-1s"}, "-publish-delay must not be negative"},
      {{"-cert", "c.pem", "-key", "k.pem", "-listen"}, "flag needs an argument: -listen"},
      {{"-cert", "c.pem", "-key", "k.pem", "-listen", "8443"}, "-listen needs HOST:PORT, got \"8443\""},
      {{"-cert", "c.pem", "-key", "k.pem", "-listen", "127.0.0.1:70000"},
       "-listen: port \"70000\" of \"127.0.0.1:70000\" is not a port (0 for a free one, or 1-65535)"},
      {{"-cert", "c.pem", "-key", "k.pem", "-listen", "127.0.0.1:-5"},
       "-listen: port \"-5\" of \"127.0.0.1:-5\" is not a port (0 for a free one, or 1-65535)"},
      {{"-cert", "c.pem", "-key", "k.pem", "-diagnostics", "127.0.0.1:65536"},
       "-diagnostics: port \"65536\" of \"127.0.0.1:65536\" is not a port (0 for a free one, or 1-65535)"},
      {{"-cert", "c.pem", "-key", "k.pem", "-nats", "http://127.0.0.1:4222"},
       "-nats: \"http://127.0.0.1:4222\" is not a nats:// or tls:// URL"},
      {{"-cert", "c.pem", "-key", "k.pem", "-nats", "nats://127.0.0.1:4222,127.0.0.1:4223"},
       "-nats: \"127.0.0.1:4223\" is not a nats:// or tls:// URL"},
      {{"-cert", "c.pem", "-key", "k.pem", "-nats", "tls://user:pw@nats-1:99999"},
       "-nats: \"tls://user:pw@nats-1:99999\" has a port outside 1-65535"},
      {{"-cert", "c.pem", "-key", "k.pem", "-nats", "nats://:4222"}, "-nats: \"nats://:4222\" names no host"},
      {{"-cert", "c.pem", "-key", "k.pem", "-payloads=maybe"}, "invalid boolean value \"maybe\" for -payloads"},
      {{"-cert", "c.pem", "-key", "k.pem", "-payloads", "false"}, "unexpected argument: false"},
      {{"-cert", "c.pem", "-key", "k.pem", "-access", "a.yaml"},
       "-access needs -client-ca: only a client certificate names a client"},
      {{"-cert", "c.pem", "-key", "k.pem", "-max-connections", "0"},
       "-max-connections must be a whole number from 1 to 999999999, got \"0\""},
      {{"-cert", "c.pem", "-key", "k.pem", "-max-connections-per-source", "-5"},
       "-max-connections-per-source must be a whole number from 1 to 999999999, got \"-5\""},
      {{"-cert", "c.pem", "-key", "k.pem", "-handshake-timeout", "0s"}, "-handshake-timeout must be at least 1ms"},
      {{"-cert", "c.pem", "-key", "k.pem", "-first-call-timeout", "-1s"}, "-first-call-timeout must not be negative"},
      {{"-cert", "c.pem", "-key", "k.pem", "-first-call-timeout", "10"},
       "time: missing unit in duration \"10\" for -first-call-timeout"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-broker")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv, {}, seconds(10));
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    // Only the first line is compared, because the usage text that the next check looks for comes
    // after it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.complaint);
    EXPECT_NE(r.err.find("\nUsage of kelo-broker:\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(BrokerOptions, HelpShowsEveryOptionWithItsDefault) {
  auto r = testsupport::Run({testsupport::BinaryPath("kelo-broker"), "-h"}, {}, seconds(10));
  EXPECT_EQ(r.status, 0);
  // The whole text is compared, so an option added, renamed or given another default has to be
  // changed here too. Options are in alphabetical order, with a tab before each description. Asked
  // for with -h, the text goes to standard error just as after a mistake, but the status is 0.
  EXPECT_EQ(r.err,
            "Usage of kelo-broker:\n"
            "  -access FILE\n"
            "    \tYAML file of the topics each client certificate may publish to, subscribe to and unsubscribe "
            "from (needs -client-ca)\n"
            "  -cert FILE\n"
            "    \tPEM certificate chain the broker presents (required)\n"
            "  -client-ca FILE\n"
            "    \trequire client certificates signed by a CA in this PEM file; log each publisher's subject\n"
            "  -diagnostics HOST:PORT\n"
            "    \tserve /metrics and /healthz over HTTP here (e.g. 127.0.0.1:9464); off when empty\n"
            "  -first-call-timeout DURATION\n"
            "    \thow long a connection has, from its TLS handshake's start, to start a call; one that has started "
            "none by then is closed (0: no limit) (default 30s)\n"
            "  -handshake-timeout DURATION\n"
            "    \thow long a new connection has to send its TLS ClientHello, and then to finish the handshake and "
            "its HTTP/2 preface (default 10s)\n"
            "  -key FILE\n"
            "    \tPEM private key of that certificate (required)\n"
            "  -listen HOST:PORT\n"
            "    \taddress to listen on; port 0 picks a free port (default \"127.0.0.1:8443\")\n"
            "  -log-messages\n"
            "    \tlog a line per published message (default: on in memory, off with -nats); off, a summary line "
            "every 10 s in which anything happened tells of them\n"
            "  -max-connections N\n"
            "    \tclient connections open at once (lowered to fit the open-file limit); past it the oldest still "
            "sending its ClientHello makes room, else the newcomer is refused (default 32768)\n"
            "  -max-connections-per-source N\n"
            "    \tclient connections open at once from one address; past it, as for -max-connections (default "
            "8192)\n"
            "  -nats URL[,URL...]\n"
            "    \tbe a gateway storing messages in NATS JetStream at these servers\n"
            "  -nats-ca FILE\n"
            "    \tPEM CA certificates trusted for the NATS servers (turns TLS on)\n"
            "  -nats-cert FILE\n"
            "    \tPEM client certificate for NATS (with -nats-key; turns TLS on)\n"
            "  -nats-connections N\n"
            "    \tconnections to NATS publish streams are spread over (each keeps one, for its order; unary "
            "publishes use the first) (default 1)\n"
            "  -nats-creds FILE\n"
            "    \tNATS credentials file (user JWT and NKey seed)\n"
            "  -nats-durable-idle DURATION\n"
            "    \tremove a durable consumer nobody has pulled from for this long (at least 1m; 0: never) "
            "(default 168h)\n"
            "  -nats-key FILE\n"
            "    \tPEM private key of -nats-cert\n"
            "  -nats-replicas N\n"
            "    \treplicas of the stream when the gateway creates it (default 1)\n"
            "  -nats-storage file|memory\n"
            "    \tstorage of the stream when the gateway creates it (default \"file\")\n"
            "  -nats-stream NAME\n"
            "    \tJetStream stream holding the messages, subjects NAME.> (default \"KELO\")\n"
            "  -nats-timeout DURATION\n"
            "    \thow long a publish waits for JetStream to store it (default 5s)\n"
            "  -payloads\n"
            "    \tlog each message's whole text form, not only its journal MESSAGE\n"
            "  -publish-delay DURATION\n"
            "    \tmake every Publish take this long, e.g. 500ms (default 0s)\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

// gRPC would share a port in use with the broker already there (SO_REUSEPORT)
// and leave a second broker half the new clients: it is refused instead,
// with one line and status 1, whichever name the address is given by.
TEST(BrokerOptions, APortInUseIsRefused) {
  testsupport::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  BrokerProcess first(certs.server_pem(), certs.server_key());
  ASSERT_TRUE(first.ok());
  // The second name reaches the same port by another spelling, so comparing address strings would
  // not be enough to notice the clash. The error has to repeat the address as it was given.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string address = host + ":" + std::to_string(first.port());
    auto r = testsupport::Run({testsupport::BinaryPath("kelo-broker"), "-cert", certs.server_pem(), "-key",
                               certs.server_key(), "-listen", address},
                              {}, seconds(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Counting newlines proves that there is a single line. The search after it leaves the start
    // of that line open.
    ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(" failed to listen on " + address + ": bind: Address already in use\n"), std::string::npos)
        << r.err;
  }
  // The first broker serves on.
  Subscriber sub(first.target(), certs.ca_pem(), "logs");
  ASSERT_FALSE(sub.error()) << sub.error().text();
  EXPECT_EQ(first.Stop(), 0);
}

// A certificate or key that cannot be read or used (swapped, not matching),
// or a client CA file with no certificate in it: status 1, one line naming
// the files and the cause (none of gRPC's internals), and no listening.
TEST(BrokerOptions, MissingCertificateOrEmptyClientCaFailsToStart) {
  testsupport::TempDir dir;
  testsupport::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  // A readable PEM file holding only a private key, so the client CA case fails for want of a
  // certificate and not because the file cannot be opened.
  const std::string no_cert = dir.WriteFile("key-only.pem", testsupport::ReadFile(certs.server_key()));
  const std::string bad_access = dir.WriteFile("access.yaml", "clients:\n  - publish: [logs]\n");
  // When certificate and key are both absent, the certificate is the one named in the cause. The
  // cases about the client CA and the access file come with a matching certificate and key, so
  // that start-up gets as far as the file in question.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"no certificate file", {"-cert", dir.Join("none.pem"), "-key", dir.Join("none.key")},
       "cannot use the certificate -cert \"" + dir.Join("none.pem") + "\" with the key -key \"" + dir.Join("none.key") +
           "\": open " + dir.Join("none.pem") + ": No such file or directory\n"},
      {"no key file", {"-cert", certs.server_pem(), "-key", dir.Join("none.key")},
       "cannot use the certificate -cert \"" + certs.server_pem() + "\" with the key -key \"" + dir.Join("none.key") +
           "\": open " + dir.Join("none.key") + ": No such file or directory\n"},
      {"the two swapped", {"-cert", certs.server_key(), "-key", certs.server_pem()},
       "cannot use the certificate -cert \"" + certs.server_key() + "\" with the key -key \"" + certs.server_pem() +
           "\": no certificate in the certificate file, which holds a private key (the two swapped?)\n"},
      {"a key of another certificate", {"-cert", certs.server_pem(), "-key", certs.other_key()},
       "cannot use the certificate -cert \"" + certs.server_pem() + "\" with the key -key \"" + certs.other_key() +
           "\": the key does not match the certificate\n"},
      {"a client CA file without a certificate",
       {"-cert", certs.server_pem(), "-key", certs.server_key(), "-client-ca", no_cert},
       "cannot use the client CA file " + no_cert + ": no certificate in it\n"},
      {"an access file with a mistake",
       {"-cert", certs.server_pem(), "-key", certs.server_key(), "-client-ca", certs.ca_pem(), "-access", bad_access},
       "cannot use the access file: access file " + bad_access + ": entry 1: give exactly one of subject and dns\n"},
      {"no access file",
       {"-cert", certs.server_pem(), "-key", certs.server_key(), "-client-ca", certs.ca_pem(), "-access",
        dir.Join("none.yaml")},
       "cannot use the access file: open " + dir.Join("none.yaml") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 picks a free port, so none of these runs can fail because an address is taken.
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-broker"), "-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv, {}, seconds(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".cc:"), std::string::npos) << r.err;  // no gRPC source lines
    EXPECT_EQ(r.out.find("listening on"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelo
