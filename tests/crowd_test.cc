// Both brokers under a crowd: hundreds of calls held open at once, some of
// them stuck (publish streams whose acknowledgements are never read,
// subscribers that never read), as a fleet's agents and sinks hold them.
// No call may hold a thread, a newcomer must be answered promptly all the
// while, and SIGTERM must end the broker within a second whatever the
// crowd does.
#include <dirent.h>
#include <signal.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "pubsub/client.h"
#include "testsupport/nats_fixture.h"
#include "testsupport/process.h"
#include "testsupport/tls_fixture.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads of process `pid` now, by name.
std::map<std::string, size_t> Threads(pid_t pid) {
  std::map<std::string, size_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string name = testsupport::ReadFile(dir + "/" + e->d_name + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      ++out[name];
    }
    closedir(d);
  }
  return out;
}

size_t Count(const std::map<std::string, size_t>& threads) {
  size_t n = 0;
  for (const auto& [name, k] : threads) n += k;
  return n;
}

std::string Names(const std::map<std::string, size_t>& threads) {
  std::string out;
  for (const auto& [name, k] : threads) out += name + " x" + std::to_string(k) + ", ";
  return out;
}

struct Mode {
  const char* name;
  bool gateway;
};

class CrowdTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-broker"), "-listen", "127.0.0.1:0", "-cert",
                                     certs_.server_pem(), "-key", certs_.server_key()};
    if (GetParam().gateway) {
      nats_ = std::make_unique<testsupport::NatsServer>("crowd");
      ASSERT_TRUE(nats_->Start());
      argv.insert(argv.end(), {"-nats", nats_->url(), "-nats-storage", "memory"});
    }
    broker_ = std::make_unique<testsupport::Subprocess>(argv);
    port_ = testsupport::WaitForBrokerPort(*broker_);
    ASSERT_GT(port_, 0);
  }

  // A channel of its own (a distinct argument keeps gRPC from sharing one
  // connection between them).
  std::shared_ptr<grpc::Channel> Channel(int i) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = testsupport::ReadFile(certs_.ca_pem());
    grpc::ChannelArguments args;
    args.SetInt("kelo.test.channel", i);
    return grpc::CreateCustomChannel("localhost:" + std::to_string(port_), grpc::SslCredentials(tls), args);
  }

  std::unique_ptr<pubsub::Client> Newcomer() {
    auto c = std::make_unique<pubsub::Client>("localhost:" + std::to_string(port_),
                                              pubsub::ClientOptions{.bundle_file = certs_.ca_pem()});
    EXPECT_TRUE(c->Connect().ok());
    return c;
  }

  testsupport::TestCerts& certs_ = testsupport::SharedTestCerts();
  std::unique_ptr<testsupport::NatsServer> nats_;
  std::unique_ptr<testsupport::Subprocess> broker_;
  int port_ = 0;
};

TEST_P(CrowdTest, HundredsOfStuckCallsHoldNoThreadANewcomerIsAnsweredAndTheStopIsPrompt) {
  constexpr int kChannels = 4, kStreams = 150, kSubscribers = 150, kReceivers = 100;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kChannels; ++i) channels.push_back(Channel(i));
  const auto idle_threads = Threads(broker_->pid());

  // Calls of all three services, held open and never read.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<protocol::PublishRequest, protocol::PublishAck>>> streams;
  std::vector<std::unique_ptr<grpc::ClientReader<protocol::Message>>> subscribers;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<protocol::ReceiveRequest, protocol::Delivery>>> receivers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto stub = kelo_link::PubSubService::NewStub(channels[i % kChannels]);
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    subscribers.push_back(stub->Subscribe(contexts.back().get(), testsupport::MakeMessage("crowd", "")));
    subscribers.back()->WaitForInitialMetadata();
  }
  for (int i = 0; i < kReceivers; ++i) {
    auto stub = kelo_link::SubscriptionService::NewStub(channels[i % kChannels]);
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    receivers.push_back(stub->Receive(contexts.back().get()));
    protocol::ReceiveRequest first;
    first.set_topic("crowd");
    ASSERT_TRUE(receivers.back()->Write(first));
    receivers.back()->WaitForInitialMetadata();
  }
  // Messages past the subscribers' flow-control windows, so that the
  // broker's writes to them stall.
  const std::string payload(8 << 10, 'x');
  {
    auto publisher = Newcomer();
    for (int m = 0; m < 12; ++m) ASSERT_TRUE(publisher->Publish(testsupport::MakeMessage("crowd", payload)).ok());
  }
  for (int i = 0; i < kStreams; ++i) {
    auto stub = kelo_link::PublishStreamService::NewStub(channels[i % kChannels]);
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stub->PublishStream(contexts.back().get()));
    protocol::PublishRequest request;
    request.set_publisher("host-" + std::to_string(i));
    request.set_first_sequence(1);
    for (int m = 0; m < 3; ++m) {
      protocol::StreamedMessage* sm = request.add_messages();
      *sm->mutable_message() = testsupport::MakeMessage("streamed", payload);
      sm->set_id("s=" + std::to_string(i) + "/" + std::to_string(m));
    }
    ASSERT_TRUE(streams.back()->Write(request));
  }

  // A newcomer is answered promptly, again and again, while the crowd stays.
  auto newcomer = Newcomer();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    grpc::Status st = newcomer->Publish(testsupport::MakeMessage("newcomer", "hello " + std::to_string(i)));
    const auto took = Clock::now() - start;
    EXPECT_TRUE(st.ok()) << rpc::StatusText(st);
    EXPECT_LT(took, 1s) << "publish " << i;
  }
  // No thread per call: 400 open calls cost the broker no more than the
  // growth of gRPC's and NATS's own pools (bounded by the cores), far from a
  // thread for each call, or for every tenth.
  const auto busy_threads = Threads(broker_->pid());
  EXPECT_LT(Count(busy_threads), Count(idle_threads) + contexts.size() / 10)
      << "idle: " << Names(idle_threads) << "with " << contexts.size() << " calls: " << Names(busy_threads);

  const auto stop = Clock::now();
  broker_->Signal(SIGTERM);
  std::optional<int> status = broker_->Wait(1500ms);
  ASSERT_TRUE(status.has_value()) << "still running 1.5 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - stop, 1s);
  for (auto& ctx : contexts) ctx->TryCancel();
}

// Publish streams that each offer more than their share of what the
// gateway takes into JetStream at once (each request carries a thousand
// messages, a dozen streams' first requests together are past the budget
// the streams share): every stream is served in turn, so each has some of
// its messages acknowledged before any one has all of its own, and a
// newcomer's first Publish is answered meanwhile (its time is reported,
// not bounded: the machine may be loaded).
// The gateway alone: the in-memory broker hands every message on as it
// reads it, and holds no queue for a stream to jump.
class GatewayCrowdTest : public CrowdTest {};

TEST_P(GatewayCrowdTest, AtSaturationEveryStreamIsServedInTurnAndANewcomerIsAnswered) {
  constexpr int kStreams = 12, kRequests = 5, kPerRequest = 1000;
  constexpr uint64_t kTotal = uint64_t{kRequests} * kPerRequest;
  struct Flow {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<protocol::PublishRequest, protocol::PublishAck>> stream;
    std::thread writer, reader;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> acked(kStreams, 0);     // guarded by mu
  std::optional<std::vector<uint64_t>> at_first;  // guarded by mu; everyone's when the first had all
  int finished = 0;                             // guarded by mu
  int opened = 0;                               // guarded by mu; streams whose first request is written
  std::vector<std::unique_ptr<Flow>> flows;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(Channel(i));
  for (int i = 0; i < kStreams; ++i) {
    auto f = std::make_unique<Flow>();
    auto stub = kelo_link::PublishStreamService::NewStub(channels[i % channels.size()]);
    f->stream = stub->PublishStream(&f->ctx);
    flows.push_back(std::move(f));
  }
  for (int i = 0; i < kStreams; ++i) {
    Flow* f = flows[i].get();
    f->writer = std::thread([&, f, i] {
      for (int r = 0; r < kRequests; ++r) {
        protocol::PublishRequest request;
        if (r == 0) request.set_publisher("saturating-" + std::to_string(i));
        request.set_first_sequence(1 + static_cast<uint64_t>(r) * kPerRequest);
        for (int m = 0; m < kPerRequest; ++m) {
          protocol::StreamedMessage* sm = request.add_messages();
          *sm->mutable_message() = testsupport::MakeMessage("saturating", "entry " + std::to_string(m));
          sm->set_id("s=" + std::to_string(i) + ";i=" + std::to_string(r * kPerRequest + m));
        }
        const bool written = f->stream->Write(request);
        if (r == 0) {
          // Every stream's first request goes out before anyone's second.
          std::unique_lock lock(mu);
          ++opened;
          cv.notify_all();
          cv.wait(lock, [&] { return opened == kStreams; });
        }
        if (!written) return;
      }
    });
    f->reader = std::thread([&, f, i] {
      protocol::PublishAck ack;
      while (f->stream->Read(&ack)) {
        std::lock_guard lock(mu);
        acked[i] = ack.through();
        if (ack.through() >= kTotal) {
          if (!at_first) at_first = acked;
          ++finished;
          cv.notify_all();
        }
      }
      std::lock_guard lock(mu);
      cv.notify_all();
    });
  }

  const auto start = Clock::now();
  auto newcomer = Newcomer();
  const grpc::Status st = newcomer->Publish(testsupport::MakeMessage("newcomer", "hello"));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(st.ok()) << rpc::StatusText(st);
  RecordProperty("newcomer_first_publish_ms", std::to_string(static_cast<int>(took * 1000)));
  std::printf("newcomer's first Publish (its connect included) answered in %.3f s\n", took);

  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 120s, [&] { return finished == kStreams; }))
        << finished << " of " << kStreams << " streams had every message acknowledged";
    ASSERT_TRUE(at_first.has_value());
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_GT((*at_first)[i], 0u) << "stream " << i << " had nothing acknowledged when another had all "
                                    << kTotal;
    }
  }
  for (auto& f : flows) {
    f->writer.join();
    f->stream->WritesDone();
    f->reader.join();
    const grpc::Status end = f->stream->Finish();
    EXPECT_TRUE(end.ok()) << rpc::StatusText(end);
  }
}

INSTANTIATE_TEST_SUITE_P(Brokers, CrowdTest,
                         ::testing::Values(Mode{"InMemory", false}, Mode{"Gateway", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Brokers, GatewayCrowdTest, ::testing::Values(Mode{"Gateway", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

}  // namespace
}  // namespace kelo
