// The publishers over a real broker connection asked to compress: a broker
// that takes gzip, one that refuses it, one without the publish stream.
// Apart from uploader_test, which runs under ThreadSanitizer: gRPC's own
// threads (uninstrumented) would be reported there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agent/uploader/publisher.h"
#include "agent/uploader/publisher_run.h"
#include "platform/log.h"
#include "pubsub/client.h"
#include "testsupport/broker/memory_broker.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo::uploader {
namespace {

using namespace std::chrono_literals;

using testsupport::MemoryBroker;

// With gzip asked for, both publishers get every message to a broker that
// takes it and to one that refuses it (which answers every compressed call
// UNIMPLEMENTED before it reads a message): against the latter the client
// sends again uncompressed and says so once, and the stream publisher keeps
// its stream rather than falling back to unary calls. The subscriber, asking
// for gzip deliveries where the broker takes gzip, reads every message, in
// order, as it was published.
TEST(PublisherCompressionTest, EveryMessageArrivesWhetherTheBrokerTakesGzipOrNot) {
  testsupport::TestCerts& certs = testsupport::SharedTestCerts();
  ASSERT_TRUE(certs.ok());
  constexpr size_t kN = 300;
  for (const bool takes_gzip : {true, false}) {
    for (const bool stream : {false, true}) {
      const std::string name = std::string(takes_gzip ? "takes gzip, " : "refuses gzip, ") +
                               (stream ? "stream" : "unary");
      MemoryBroker server(certs, takes_gzip);
      ASSERT_TRUE(server.ok()) << name;
      testsupport::Subscriber subscriber(server.target(), certs.ca_pem(), "logs",
                                         takes_gzip ? rpc::Compression::kGzip : rpc::Compression::kNone);
      ASSERT_FALSE(subscriber.error()) << name << ": " << subscriber.error().text();
      std::vector<std::string> lines;
      std::mutex lines_mu;
      platform::SetLogSink([&](std::string_view line) {
        std::lock_guard lock(lines_mu);
        lines.emplace_back(line);
      });
      pubsub::Client client(server.target(),
                            {.bundle_file = certs.ca_pem(), .compression = rpc::Compression::kGzip});
      ASSERT_FALSE(client.Connect()) << name;
      PublisherRun run(kN);
      if (stream) {
        run.Start(std::make_unique<StreamPublisher>(run.Context(), client, "host-1"));
      } else {
        run.Start(std::make_unique<UnaryPublisher>(run.Context(), client));
      }
      ASSERT_TRUE(run.WaitForDone(kN)) << name;
      run.Stop();
      EXPECT_EQ(run.Done(), AllPublished(kN)) << name;
      if (stream) EXPECT_EQ(run.counters().StreamAcknowledged.load(), kN) << name << ": kept the stream";
      ASSERT_TRUE(subscriber.WaitForCount(kN, 10s)) << name;
      const std::vector<protocol::Message> got = subscriber.Messages();
      ASSERT_EQ(got.size(), kN) << name;
      for (size_t i = 0; i < kN; ++i) EXPECT_EQ(got[i].payload(), "m" + std::to_string(i)) << name;
      (void)client.Disconnect();
      platform::SetLogSink({});
      const size_t refusals = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("the broker at " + server.target() + " does not take gzip-compressed messages (rpc error: "
                      "code = Unimplemented desc = ") != std::string::npos &&
               l.find("): sending them uncompressed") != std::string::npos;
      });
      EXPECT_EQ(refusals, takes_gzip ? 0u : 1u) << name;
    }
  }
}

// A broker without the publish stream that takes gzip: the compressed
// stream's UNIMPLEMENTED is first taken for a refusal of gzip, the stream
// tried again uncompressed, and its UNIMPLEMENTED then says it is the stream
// the broker lacks: the publisher falls back to unary calls, compressed
// again, and every message arrives; nothing says the broker refuses gzip.
TEST(PublisherCompressionTest, BrokerWithoutTheStreamKeepsGettingGzip) {
  testsupport::TestCerts& certs = testsupport::SharedTestCerts();
  ASSERT_TRUE(certs.ok());
  testsupport::InProcessBroker server(certs.server_pem(), certs.server_key());
  ASSERT_GT(server.port(), 0);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  platform::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  pubsub::Client client(server.target(), {.bundle_file = certs.ca_pem(), .compression = rpc::Compression::kGzip});
  ASSERT_FALSE(client.Connect());
  constexpr size_t kN = 50;
  PublisherRun run(kN);
  run.Start(std::make_unique<StreamPublisher>(run.Context(), client, "host-1"));
  ASSERT_TRUE(run.WaitForDone(kN));
  run.Stop();
  (void)client.Disconnect();
  platform::SetLogSink({});
  EXPECT_EQ(run.Done(), AllPublished(kN));
  EXPECT_EQ(run.counters().StreamAcknowledged.load(), 0u);
  const std::vector<protocol::Message> got = server.Received();
  ASSERT_EQ(got.size(), kN);
  for (size_t i = 0; i < kN; ++i) EXPECT_EQ(got[i].payload(), "m" + std::to_string(i));
  const auto logged = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(logged("; trying the stream uncompressed"), 1) << "the compressed stream's end, as a failed attempt";
  EXPECT_EQ(logged("the broker does not offer the publish stream"), 1);
  EXPECT_EQ(logged("does not take gzip-compressed messages"), 0);
}

}  // namespace
}  // namespace kelo::uploader
