// Names no byte can fake and durables that belong to someone, against the
// real kelo-broker in both modes (in memory, and as a gateway in front of a
// real nats-server) with client certificates and an access file: a
// certificate name holding a NUL matching nothing, topics and durable names
// with control bytes refused wherever they come in, the first request of a
// Receive judged alike, two certificates whose names would join into one
// publisher kept apart, durable names granted by the file, and (gateway)
// durable consumers owned by their maker, bounded and let go when idle.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "rpc/status.h"
#include "testsupport/agent_fixture.h"
#include "testsupport/nats_fixture.h"

namespace kelo::testsupport {
namespace {

using namespace std::chrono_literals;

// agent-1, build and build farm publish to logs; sink-1 reads logs and
// may end its streams; other reads logs and its own topic.
constexpr char kAccess[] = R"(clients:
  - dns: "agent-*"
    publish: [logs]
  - subject: "CN=build"
    publish: [logs]
  - subject: "CN=build farm"
    publish: [logs]
  - subject: "CN=sink-1"
    subscribe: [logs]
    unsubscribe: [logs]
  - subject: "CN=other"
    subscribe: [logs, other]
)";

class BrokerNames : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    for (const char* name : {"agent-1", "build", "sink-1", "other"}) ASSERT_TRUE(certs_.Issue(name, {"-c"}, {name}));
    ASSERT_TRUE(certs_.Issue("buildfarm", {"-c"}, {"build farm"}));
  }

  // Starts kelo-broker with -client-ca and the access file `access`, in
  // memory or (`gateway`) in front of a nats-server of its own, and waits
  // until it has read the file.
  void StartWith(bool gateway, const std::string& access, std::vector<std::string> extra = {}) {
    dir_.WriteFile("access.yaml", access);
    std::vector<std::string> args = {"-client-ca", certs_.ca_pem(), "-access", dir_.Join("access.yaml")};
    if (gateway) {
      nats_ = std::make_unique<NatsServer>("solo");
      ASSERT_TRUE(nats_->Start());
      args.insert(args.end(), {"-nats", nats_->url(), "-nats-timeout", "2s"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    broker_ = StartBroker(0, args);
    ASSERT_TRUE(broker_->WaitForStderr("access: ", 10s)) << broker_->Stderr();
    if (gateway) {
      ASSERT_TRUE(broker_->WaitForStderr("stream KELO", 10s)) << broker_->Stderr();
    }
  }

  // Makes dir_/NAME.pem and NAME.key: a client certificate of the test CA
  // whose only subjectAltName is the DNS name `dns`, bytes as they are (a
  // NUL included, which openssl's usual syntax cannot write). False when
  // openssl failed (reported to GoogleTest).
  bool IssueWithDnsBytes(const std::string& name, const std::string& dns) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : dns) hex += {kHex[c >> 4], kHex[c & 15]};
    // dNSName is [2] IMPLICIT IA5String: an implicitly tagged octet string
    // of the same bytes encodes alike.
    dir_.WriteFile(name + ".ext",
                   "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=clientAuth\nsubjectAltName=ASN1:SEQUENCE:san\n[san]\n"
                   "dns=IMPLICIT:2,FORMAT:HEX,OCTETSTRING:" + hex + "\n");
    const auto req = testsupport::Run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", dir_.Join(name + ".key"), "-out", dir_.Join(name + ".csr"), "-subj",
                          "/CN=" + name});
    EXPECT_EQ(req.status, 0) << req.err;
    const auto sign = testsupport::Run({"/usr/bin/openssl", "x509", "-req", "-in", dir_.Join(name + ".csr"), "-CA", certs_.ca_pem(),
                           "-CAkey", certs_.dir().Join("ca.key"), "-CAcreateserial", "-CAserial",
                           dir_.Join(name + ".srl"), "-days", "2", "-extfile", dir_.Join(name + ".ext"), "-out",
                           dir_.Join(name + ".pem")});
    EXPECT_EQ(sign.status, 0) << sign.err;
    return req.status == 0 && sign.status == 0;
  }

  // A client presenting the certificate NAME (made by certs_.Issue, or in
  // dir_ when `own`).
  std::unique_ptr<pubsub::Client> As(const std::string& name, bool own = false) {
    const std::string pem = own ? dir_.Join(name + ".pem") : certs_.pem(name);
    const std::string key = own ? dir_.Join(name + ".key") : certs_.key(name);
    auto c = std::make_unique<pubsub::Client>(
        Target(), pubsub::ClientOptions{.bundle_file = certs_.ca_pem(), .cert_file = pem, .key_file = key});
    EXPECT_FALSE(c->Connect());
    return c;
  }

  static protocol::ReceiveRequest First(const std::string& topic, const std::string& durable) {
    protocol::ReceiveRequest r;
    r.set_topic(topic);
    r.set_durable(durable);
    return r;
  }

  // Opens a Receive stream of `topic` (durable `durable` unless empty) and
  // waits until the broker has logged it as open; null when it did not
  // within 10 s (reported to GoogleTest).
  std::unique_ptr<pubsub::ReceiveStream> Receive(pubsub::Client& client, const std::string& topic,
                                                 const std::string& durable) {
    std::unique_ptr<pubsub::ReceiveStream> stream = client.OpenReceiveStream();
    const size_t before = Count(broker_->Stderr(), "acknowledged (window");
    EXPECT_TRUE(stream->Write(First(topic, durable)));
    if (WaitUntil([&] { return Count(broker_->Stderr(), "acknowledged (window") > before; }, 10s)) return stream;
    ADD_FAILURE() << "no subscription of " << topic << " (" << durable << ") opened: " << broker_->Stderr();
    stream->Cancel();
    return nullptr;
  }

  // What a Receive whose first request is `first` ends with (for a request
  // the broker refuses: it ends the stream at once). A stream still open
  // after 10 s is cancelled: it ends CANCELLED, which no case expects.
  grpc::Status FirstReceiveEnds(pubsub::Client& client, const protocol::ReceiveRequest& first) {
    std::unique_ptr<pubsub::ReceiveStream> stream = client.OpenReceiveStream();
    EXPECT_TRUE(stream->Write(first));
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread watch([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return ended; })) stream->Cancel();
    });
    protocol::Delivery d;
    while (stream->Read(&d)) {
    }
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
    watch.join();
    return stream->Finish();
  }

  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Publishes one message of `topic` on a publish stream claiming
  // `publisher`, with id `id`; the acknowledgement.
  static protocol::PublishAck StreamOne(pubsub::Client& client, const std::string& publisher,
                                        const std::string& topic, const std::string& payload, const std::string& id) {
    std::unique_ptr<pubsub::PublishStream> stream = client.OpenPublishStream();
    protocol::PublishRequest req;
    req.set_publisher(publisher);
    req.set_first_sequence(1);
    kelo_link::StreamedMessage* m = req.add_messages();
    *m->mutable_message() = MakeMessage(topic, payload);
    m->set_id(id);
    protocol::PublishAck ack;
    EXPECT_TRUE(stream->Write(req));
    EXPECT_TRUE(stream->Read(&ack));
    stream->Cancel();
    return ack;
  }

  // Reads deliveries until `n` messages came (or the stream ended).
  static std::vector<protocol::DeliveredMessage> ReadN(pubsub::ReceiveStream& stream, size_t n) {
    std::vector<protocol::DeliveredMessage> got;
    protocol::Delivery d;
    while (got.size() < n && stream.Read(&d)) {
      for (const auto& m : d.messages()) got.push_back(m);
    }
    return got;
  }

  std::unique_ptr<NatsServer> nats_;
  std::unique_ptr<Subprocess> broker_;
};

class BothModes : public BrokerNames, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Broker, BothModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Gateway" : "InMemory"; });

// A topic holding a NUL would pass the rule for the part before it (the
// rule read a C string); it and every other control byte is refused with
// InvalidArgument wherever a topic or a durable name comes in, and the
// first request of a Receive is judged alike in both modes.
TEST_P(BothModes, ControlBytesInTopicsAndDurableNamesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartWith(GetParam(), kAccess));
  auto agent = As("agent-1");
  auto sink = As("sink-1");
  const std::string nul_topic("logs\0evil", 9);

  const auto subscribe = [&](const std::string& topic) {
    auto sub = sink->Subscribe(topic);
    if (!sub.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, sub.error().text());
    protocol::Message m;
    while (sub.value()->stream->Read(&m)) {
    }
    grpc::Status st = sub.value()->stream->Finish();
    sink->Forget(sub.value());
    return st;
  };
  const protocol::PublishAck streamed = StreamOne(*agent, "host-a", nul_topic, "x", "c/0");
  ASSERT_EQ(streamed.refused_size(), 1);
  const struct {
    grpc::Status status;
    const char* what;
  } cases[] = {
      {agent->Publish(MakeMessage(nul_topic, "x")), "a unary publish"},
      {agent->Publish(MakeMessage("logs\n", "x")), "a unary publish, line feed"},
      {grpc::Status(static_cast<grpc::StatusCode>(streamed.refused(0).code()), streamed.refused(0).description()),
       "a streamed message"},
      {subscribe(nul_topic), "a subscription"},
      {[&] {
         platform::Error err = sink->Unsubscribe(nul_topic);
         return err ? grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.text()) : grpc::Status::OK;
       }(),
       "an unsubscribe"},
      {FirstReceiveEnds(*sink, First(nul_topic, "")), "a Receive's topic"},
      {FirstReceiveEnds(*sink, First("logs\x7F", "")), "a Receive's topic, DEL"},
      {FirstReceiveEnds(*sink, First("logs", "a.b")), "a durable name with a dot"},
      {FirstReceiveEnds(*sink, First("logs", std::string(65, 'a'))), "a durable name of 65 bytes"},
      {FirstReceiveEnds(*sink, First("logs", std::string("sink\0", 5))), "a durable name with a NUL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what << ": "
                                                                         << rpc::StatusText(c.status);
  }
  // The unsubscribe's failure text says what the broker answered.
  EXPECT_NE(rpc::StatusText(cases[4].status).find("control byte"), std::string::npos)
      << rpc::StatusText(cases[4].status);
  EXPECT_TRUE(broker_->Running()) << broker_->Stderr();
}

// A certificate whose only DNS name is sink.example.org, a NUL and
// .evil.net passed an entry for sink.example.org (the name was read as a C
// string); it matches nothing now, while the true name still does.
TEST_P(BothModes, ANulInACertificateNameMatchesNothing) {
  ASSERT_TRUE(IssueWithDnsBytes("forged", std::string("sink.example.org\0.evil.net", 26)));
  ASSERT_TRUE(IssueWithDnsBytes("genuine", "sink.example.org"));
  ASSERT_NO_FATAL_FAILURE(StartWith(GetParam(), R"(clients:
  - dns: "sink.example.org"
    subscribe: [logs]
)"));
  auto forged = As("forged", true);
  const grpc::Status refused = FirstReceiveEnds(*forged, First("logs", ""));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED) << rpc::StatusText(refused);
  auto genuine = As("genuine", true);
  auto stream = Receive(*genuine, "logs", "");
  EXPECT_NE(stream, nullptr);
  if (stream) stream->Cancel();
}

// "CN=build" claiming "farm m1" and "CN=build farm" claiming "m1" joined
// into one publisher with a space: in memory the subscriber could not tell
// them apart, through the gateway the second message (same JetStream id)
// was acknowledged and never stored. Now each is delivered under a name of
// its own, and so is a unary message of a certificate.
TEST_P(BothModes, TwoCertificatesWhoseNamesWouldJoinStayApart) {
  ASSERT_NO_FATAL_FAILURE(StartWith(GetParam(), kAccess));
  auto sink = As("sink-1");
  std::unique_ptr<pubsub::ReceiveStream> receive = Receive(*sink, "logs", "");
  ASSERT_NE(receive, nullptr);
  auto build = As("build");
  auto farm = As("buildfarm");
  auto agent = As("agent-1");
  for (const auto& [client, claim, payload] :
       {std::tuple{build.get(), "farm m1", "from build"}, std::tuple{farm.get(), "m1", "from build farm"}}) {
    const protocol::PublishAck ack = StreamOne(*client, claim, "logs", payload, "c/0");
    EXPECT_EQ(ack.through(), 1u) << payload;
    EXPECT_EQ(ack.refused_size(), 0) << payload;
  }
  ASSERT_TRUE(agent->Publish(MakeMessage("logs", "unary")).ok());
  const std::vector<protocol::DeliveredMessage> got = ReadN(*receive, 3);
  ASSERT_EQ(got.size(), 3u) << broker_->Stderr();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& m : got) seen.emplace_back(m.publisher(), m.message().payload());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"\"CN=build\" farm m1", "from build"},
                                                                    {"\"CN=build farm\" m1", "from build farm"},
                                                                    {"\"CN=agent-1\" ", "unary"}}));
  receive->Cancel();
}

// With `durable` lists in the file, a durable name is the clients' it is
// given to: nobody else can take it first, in either mode.
TEST_P(BothModes, GrantedDurableNamesAreTheirsAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWith(GetParam(), std::string(kAccess) + R"(  - subject: "CN=sink-1"
    durable: [central]
  - subject: "CN=other"
    durable: ["other-*"]
)"));
  auto sink = As("sink-1");
  auto other = As("other");
  const grpc::Status squat = FirstReceiveEnds(*other, First("logs", "central"));
  EXPECT_EQ(squat.error_code(), grpc::StatusCode::PERMISSION_DENIED) << rpc::StatusText(squat);
  EXPECT_NE(broker_->Stderr().find("client \"CN=other\" may not use the durable name \"central\""),
            std::string::npos)
      << broker_->Stderr();
  const grpc::Status crossed = FirstReceiveEnds(*sink, First("logs", "other-1"));
  EXPECT_EQ(crossed.error_code(), grpc::StatusCode::PERMISSION_DENIED) << rpc::StatusText(crossed);
  auto mine = Receive(*sink, "logs", "central");
  auto theirs = Receive(*other, "other", "other-1");
  EXPECT_NE(mine, nullptr);
  EXPECT_NE(theirs, nullptr);
  for (auto* s : {mine.get(), theirs.get()}) {
    if (s != nullptr) s->Cancel();
  }
}

// A first request that is not a valid message ends the Receive stream, the
// same way in both modes.
TEST_P(BothModes, AReceiveWhoseFirstRequestIsNotAMessageEnds) {
  ASSERT_NO_FATAL_FAILURE(StartWith(GetParam(), kAccess));
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ReadFile(certs_.ca_pem());
  tls.pem_cert_chain = ReadFile(certs_.pem("sink-1"));
  tls.pem_private_key = ReadFile(certs_.key("sink-1"));
  auto channel = grpc::CreateChannel(Target(), grpc::SslCredentials(tls));
  grpc::GenericStub generic(channel);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call =
      generic.PrepareCall(&ctx, "/kelo_link.SubscriptionService/Receive", &cq);
  void* tag = nullptr;
  bool ok = false;
  const auto next = [&] { return cq.Next(&tag, &ok); };
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(next());
  // A length-delimited field whose length runs past the end of the message.
  const std::string junk("\x0A\x7F" "abc", 5);
  grpc::Slice slice(junk);
  grpc::ByteBuffer request(&slice, 1);
  call->Write(request, reinterpret_cast<void*>(2));
  ASSERT_TRUE(next());
  grpc::ByteBuffer reply;
  call->Read(&reply, reinterpret_cast<void*>(3));
  ASSERT_TRUE(next());
  EXPECT_FALSE(ok) << "a delivery came";
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(4));
  ASSERT_TRUE(next());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << rpc::StatusText(status);
  EXPECT_EQ(status.error_message(), "no subscription was named") << rpc::StatusText(status);
  ctx.TryCancel();
  cq.Shutdown();
  while (next()) {
  }
}

// Through the gateway a durable name is its maker's: another client that
// may read the topic is refused under it (on that topic or its own), takes
// nothing, and the owner comes back to everything published meanwhile. One
// client makes at most kMaxDurablesPerClient durable consumers.
TEST_F(BrokerNames, GatewayDurablesBelongToTheirMakerAndAreBounded) {
  ASSERT_NO_FATAL_FAILURE(StartWith(true, kAccess));
  auto sink = As("sink-1");
  auto other = As("other");
  auto agent = As("agent-1");
  auto away = Receive(*sink, "logs", "central");
  ASSERT_NE(away, nullptr);
  away->Cancel();
  away.reset();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent->Publish(MakeMessage("logs", "m" + std::to_string(i))).ok());

  const struct {
    grpc::Status status;
    const char* what;
  } refused[] = {
      {FirstReceiveEnds(*other, First("logs", "central")), "taking the backlog"},
      {FirstReceiveEnds(*other, First("other", "central")), "moving it to its own topic"},
      {[&] {
         auto sub = other->Subscribe("logs", {{protocol::kDurableMetadataKey, "central"}});
         if (!sub.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, sub.error().text());
         protocol::Message m;
         while (sub.value()->stream->Read(&m)) {
         }
         return sub.value()->stream->Finish();
       }(),
       "a durable Subscribe"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << r.what << ": "
                                                                          << rpc::StatusText(r.status);
  }
  auto back = Receive(*sink, "logs", "central");
  ASSERT_NE(back, nullptr);
  std::vector<std::string> payloads;
  for (const auto& m : ReadN(*back, 3)) payloads.push_back(m.message().payload());
  EXPECT_EQ(payloads, (std::vector<std::string>{"m0", "m1", "m2"}));
  back->Cancel();

  // The sink has made one; the other client may make 32, not 33.
  for (size_t i = 0; i < 32; ++i) {
    auto s = Receive(*other, "other", "o-" + std::to_string(i));
    ASSERT_NE(s, nullptr) << i;
    s->Cancel();
  }
  const grpc::Status past = FirstReceiveEnds(*other, First("other", "o-32"));
  EXPECT_EQ(past.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << rpc::StatusText(past);
  // The bound is the other's: the sink still makes a second one.
  auto second = Receive(*sink, "logs", "central-2");
  EXPECT_NE(second, nullptr);
  if (second) second->Cancel();
}

// Long (about 70 s; runs with KELO_LONG_TESTS=1): a durable consumer nobody
// pulls from for -nats-durable-idle is removed by JetStream, and with it
// its owner's claim: the name is free for another client.
TEST_F(BrokerNames, GatewayDurableNobodyPullsFromGoesAfterTheIdleTime) {
  const char* long_tests = std::getenv("KELO_LONG_TESTS");
  if (long_tests == nullptr || *long_tests == '\0' || std::string(long_tests) == "0") {
    GTEST_SKIP() << "long test: set KELO_LONG_TESTS=1 to run it";
  }
  ASSERT_NO_FATAL_FAILURE(StartWith(true, kAccess, {"-nats-durable-idle", "1m"}));
  auto sink = As("sink-1");
  auto other = As("other");
  auto away = Receive(*sink, "logs", "central");
  ASSERT_NE(away, nullptr);
  away->Cancel();
  away.reset();
  const grpc::Status owned = FirstReceiveEnds(*other, First("logs", "central"));
  ASSERT_EQ(owned.error_code(), grpc::StatusCode::PERMISSION_DENIED) << rpc::StatusText(owned);
  // Each try is refused at once while the consumer stands, and opens once
  // it is gone.
  const bool freed = WaitUntil(
      [&] {
        std::unique_ptr<pubsub::ReceiveStream> stream = other->OpenReceiveStream();
        const size_t before = Count(broker_->Stderr(), "acknowledged (window");
        (void)stream->Write(First("logs", "central"));
        const bool opened =
            WaitUntil([&] { return Count(broker_->Stderr(), "acknowledged (window") > before; }, 3s);
        stream->Cancel();
        protocol::Delivery d;
        while (stream->Read(&d)) {
        }
        (void)stream->Finish();
        return opened;
      },
      150s);
  EXPECT_TRUE(freed) << broker_->Stderr();
}

}  // namespace
}  // namespace kelo::testsupport
