// kelo-broker's -diagnostics pages, end to end: the metrics move with the
// traffic in both broker modes, and the gateway's health follows NATS going
// away and coming back.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "platform/version.h"
#include "testsupport/http.h"
#include "testsupport/nats_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

// The value of the sample `series` (its name with its labels, as written)
// on a metrics page; -1 when there is none.
double Sample(const std::string& page, const std::string& series) {
  // The leading newline and the trailing space make the match a whole sample name at the start of
  // a line, so neither a longer name nor the same name with labels is taken for it.
  const std::string line_start = "\n" + series + " ";
  // The page gets a newline in front so that a sample on its very first line is found too. That
  // shifts positions by one, hence the -1 below: for page "a 5" and series "a", `at` is 0,
  // line_start has 3 characters, and the number is parsed from page index 2.
  const size_t at = ("\n" + page).find(line_start);
  if (at == std::string::npos) return -1;
  return std::strtod(page.c_str() + at + line_start.size() - 1, nullptr);
}

// A broker mode to run the tests in: with `gateway` set the fixture starts a NATS server and
// points the broker at it. `name` becomes the suffix of the test's name, so it must be
// alphanumeric and unique within a suite.
struct Mode {
  const char* name;
  bool gateway;
};

class BrokerMetricsTest : public ::testing::TestWithParam<Mode> {
 protected:
  // NATS has to be started before the broker, because StartBroker decides by nats_ whether to pass
  // the -nats flags. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    if (GetParam().gateway) {
      nats_ = std::make_unique<testsupport::NatsServer>("metrics");
      ASSERT_TRUE(nats_->Start());
    }
    StartBroker();
  }

  // Both listeners are given port 0, so the system picks free ports and the real ones are read
  // back from the broker's stderr.
  void StartBroker() {
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-broker"), "-listen", "127.0.0.1:0", "-cert",
                                     certs_.server_pem(), "-key", certs_.server_key(), "-diagnostics",
                                     "127.0.0.1:0"};
    if (nats_) argv.insert(argv.end(), {"-nats", nats_->url(), "-nats-timeout", "2s"});
    broker_ = std::make_unique<testsupport::Subprocess>(argv);
    port_ = testsupport::WaitForBrokerPort(*broker_);
    ASSERT_GT(port_, 0);
    // Stderr is read once, without waiting: the diagnostics line must already be written when
    // WaitForBrokerPort returns.
    const std::string err = broker_->Stderr();
    const std::string mark = "diagnostics on http://127.0.0.1:";
    const size_t at = err.find(mark);
    ASSERT_NE(at, std::string::npos) << err;
    http_port_ = std::atoi(err.c_str() + at + mark.size());
    ASSERT_GT(http_port_, 0);
  }

  std::string Target() const { return "localhost:" + std::to_string(port_); }

  // The checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value.
  std::string Metrics() {
    testsupport::HttpResponse r = testsupport::HttpGet(http_port_, "/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }

  testsupport::TestCerts& certs_ = testsupport::SharedTestCerts();
  // Declared before broker_, so at teardown the broker is destroyed first and its NATS server
  // after it.
  std::unique_ptr<testsupport::NatsServer> nats_;
  std::unique_ptr<testsupport::Subprocess> broker_;
  int port_ = 0;
  int http_port_ = 0;
};

// Sends a known mix of accepted, refused and repeated messages, then compares the counters on one
// page with it. The subscriber comes first, since a plain subscription misses what was published
// before it.
TEST_P(BrokerMetricsTest, MetricsMoveWithTheTraffic) {
  testsupport::Subscriber subscriber(Target(), certs_.ca_pem(), "logs");
  ASSERT_FALSE(subscriber.error()) << subscriber.error().text();
  pubsub::Client client(Target(), pubsub::ClientOptions{.bundle_file = certs_.ca_pem()});
  ASSERT_TRUE(client.Connect().ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Publish(testsupport::MakeMessage("logs", "entry")).ok());
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = testsupport::ReadFile(certs_.ca_pem());
  auto channel = grpc::CreateChannel(Target(), grpc::SslCredentials(tls));
  {
    // Past the system's limit: the broker refuses it in its own words.
    grpc::ClientContext unary;
    google::protobuf::Empty empty;
    const grpc::Status too_large = kelo_link::PubSubService::NewStub(channel)->Publish(
        &unary, testsupport::MakeMessage("logs", std::string(protocol::kMaxMessageBytes + 1, 'x')), &empty);
    EXPECT_EQ(too_large.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << too_large.error_message();
  }

  // The publish stream: two messages, then the first again (a resend).
  auto stub = kelo_link::PublishStreamService::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->PublishStream(&ctx);
  // The three messages take the sequences 1 to 3 from first_sequence on, the resend included: it
  // has a number of its own and only its id repeats.
  protocol::PublishRequest request;
  request.set_publisher("host-a");
  request.set_first_sequence(1);
  for (const char* id : {"s=1/0", "s=2/0", "s=1/0"}) {
    protocol::StreamedMessage* m = request.add_messages();
    *m->mutable_message() = testsupport::MakeMessage("logs", "streamed");
    m->set_id(id);
  }
  ASSERT_TRUE(stream->Write(request));
  protocol::PublishAck ack;
  // `through` is cumulative and the broker may acknowledge in several steps, so reading goes on
  // until it covers sequence 3.
  do {
    ASSERT_TRUE(stream->Read(&ack));
    EXPECT_EQ(ack.refused_size(), 0);
  } while (ack.through() < 3);
  EXPECT_EQ(ack.through(), 3u);
  // Five is 3 from Publish and 2 from the stream; the refused message and the resend are not
  // delivered.
  ASSERT_TRUE(subscriber.WaitForCount(5, 5s));
  // The broker counts a delivery once its write is done, which may be just
  // after the subscriber has it.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Sample(Metrics(), "kelo_broker_messages_delivered_total") >= 5; }, 5s));

  const std::string page = Metrics();
  // The 3 accepted calls and the oversized one: a refused message still counts as received.
  EXPECT_EQ(Sample(page, "kelo_broker_messages_received_total{service=\"Publish\"}"), 4) << page;
  EXPECT_EQ(Sample(page, "kelo_broker_messages_acknowledged_total{service=\"Publish\"}"), 3) << page;
  EXPECT_EQ(Sample(page, "kelo_broker_messages_refused_total{service=\"Publish\",code=\"InvalidArgument\"}"), 1)
      << page;
  EXPECT_EQ(Sample(page, "kelo_broker_messages_received_total{service=\"PublishStream\"}"), 3) << page;
  EXPECT_EQ(Sample(page, "kelo_broker_messages_acknowledged_total{service=\"PublishStream\"}"), 3) << page;
  EXPECT_EQ(Sample(page, "kelo_broker_messages_repeated_total"), 1) << page;
  // Payload bytes only, the resend's too: "streamed" has 8 characters, three times over makes 24.
  EXPECT_EQ(Sample(page, "kelo_broker_received_bytes_total{service=\"PublishStream\"}"), 3 * 8) << page;
  EXPECT_GE(Sample(page, "kelo_broker_messages_delivered_total"), 5) << page;
  // A gauge of what is open now, so the page has to be fetched before the stream is finished
  // below.
  EXPECT_EQ(Sample(page, "kelo_broker_publish_streams"), 1) << page;
  EXPECT_EQ(Sample(page, "kelo_broker_subscriptions"), 1) << page;
  EXPECT_GE(Sample(page, "kelo_broker_connections"), 2) << page;
  // The 6 answers are 3 for Publish and 3 for the stream; the oversized message was refused
  // without reaching JetStream.
  if (GetParam().gateway) {
    // Every publish gets JetStream's answer, the resend's too.
    EXPECT_EQ(Sample(page, "kelo_broker_jetstream_publish_duration_seconds_count"), 6) << page;
    EXPECT_EQ(Sample(page, "kelo_broker_nats_connected"), 1) << page;
    EXPECT_EQ(Sample(page, "kelo_broker_jetstream_publishes_pending"), 0) << page;
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// The address alone says what there is: / lists every page.
TEST_P(BrokerMetricsTest, IndexListsThePages) {
  testsupport::HttpResponse r = testsupport::HttpGet(http_port_, "/");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, std::string("kelo-broker ") + platform::kPackageVersion + "\n\n/healthz\thealth\n/metrics\tmetrics\n");
  EXPECT_EQ(testsupport::HttpGet(http_port_, "/nothing").status, 404);
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerMetricsTest,
                         ::testing::Values(Mode{"InMemory", false}, Mode{"Gateway", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

// A suite of its own, so that it can be instantiated for the gateway alone; the tests of
// BrokerMetricsTest are not run again under it.
class GatewayHealthTest : public BrokerMetricsTest {};

// One broker process lives through the whole test, so the recovery seen is its own reconnect and
// not a fresh start.
TEST_P(GatewayHealthTest, HealthFollowsNatsGoingAwayAndComingBack) {
  // Each call makes a new request, so the waits below poll the current state.
  const auto health = [&] { return testsupport::HttpGet(http_port_, "/healthz"); };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return health().status == 200; }, 10s)) << health().body;
  EXPECT_EQ(health().body, "ok\n");

  nats_->Kill();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return health().status == 503; }, 10s)) << health().body;
  EXPECT_EQ(health().body, "not connected to NATS\n");
  // Sample gives -1 for a missing series, so 0 also shows that the gauge stays on the page during
  // the outage.
  EXPECT_EQ(Sample(Metrics(), "kelo_broker_nats_connected"), 0);

  // The broker got the NATS address once, on its command line, so the server has to come back at
  // the same one.
  ASSERT_TRUE(nats_->Start());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return health().status == 200; }, 10s)) << health().body;
  EXPECT_EQ(Sample(Metrics(), "kelo_broker_nats_connected"), 1);
  // The NATS client counts the reconnect in a callback on a thread of its
  // own, a moment after the connection is up again and /healthz says so.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Sample(Metrics(), "kelo_broker_nats_reconnects_total") >= 1; }, 10s))
      << Metrics();
  // And it takes messages again.
  pubsub::Client client(Target(), pubsub::ClientOptions{.bundle_file = certs_.ca_pem()});
  ASSERT_TRUE(client.Connect().ok());
  EXPECT_TRUE(client.Publish(testsupport::MakeMessage("logs", "back")).ok());
}

INSTANTIATE_TEST_SUITE_P(Gateway, GatewayHealthTest, ::testing::Values(Mode{"Gateway", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

}  // namespace
}  // namespace kelo
