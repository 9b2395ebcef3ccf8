// A load client for kelo-broker (in memory or as a NATS gateway), simulating
// a fleet of agents. Three forms:
//
//   kelo_publish_load TARGET CA_FILE MESSAGES CONCURRENCY BYTES
//   kelo_publish_load TARGET CA_FILE unary MESSAGES CONCURRENCY BYTES
//       CONCURRENCY agents without the stream: each on its own TLS
//       connection, one Publish at a time, MESSAGES of BYTES in all.
//   kelo_publish_load TARGET CA_FILE streams STREAMS RATE SECONDS BYTES
//       STREAMS agents with the publish stream, each publishing RATE messages
//       a second for SECONDS (one request every 100 ms, or below 10 a second
//       one message every 1/RATE s, the streams' turns spread over that
//       time), every message waiting for its acknowledgement; meanwhile
//       another client's unary Publish every 200 ms, timed, and every second
//       a newcomer: a client on a connection of its own whose first Publish
//       is timed from its connect, and a newcomer publish stream whose first
//       message is timed to its acknowledgement. At the end of the SECONDS
//       each stream's acknowledged messages against the streams' mean: the
//       least and most (1.00 each when every stream was served alike).
//   kelo_publish_load TARGET CA_FILE idle STREAMS SECONDS
//       STREAMS publish streams held open, idle, for SECONDS.
//
// Streams share connections, kStreamsPerChannel to one (the callback API:
// no thread per stream). Prints one line of figures, including the load
// client's own CPU time (it runs on the same machine as what it loads).
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "pubsub/client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStreamsPerChannel = 20;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Unary(const std::string& target, const std::string& ca, long total, int threads, size_t bytes) {
  const std::string payload(bytes, 'x');
  std::vector<std::unique_ptr<kelo::pubsub::Client>> clients;
  for (int i = 0; i < threads; ++i) {
    clients.push_back(std::make_unique<kelo::pubsub::Client>(target, kelo::pubsub::ClientOptions{.bundle_file = ca}));
    if (kelo::platform::Error err = clients.back()->Connect()) {
      std::fprintf(stderr, "connect: %s\n", err.text().c_str());
      return 1;
    }
    kelo::protocol::Message warm;
    warm.set_topic("load-warm-up");
    if (!clients.back()->Publish(warm).ok()) {
      std::fprintf(stderr, "warm-up publish failed\n");
      return 1;
    }
  }
  std::atomic<long> next{0}, failed{0};
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      kelo::protocol::Message m;
      m.set_topic("load");
      m.set_payload(payload);
      while (next.fetch_add(1) < total) {
        if (!clients[i]->Publish(m).ok()) failed.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("%ld messages of %zu bytes, %d at a time: %.2f s, %.0f messages/s, %.1f MB/s, %ld failed, "
              "load client CPU %.2f s (%.1f us/message)\n",
              total, payload.size(), threads, s, total / s, total * payload.size() / s / 1e6, failed.load(), cpu,
              cpu / total * 1e6);
  for (auto& c : clients) (void)c->Disconnect();
  return failed.load() == 0 ? 0 : 1;
}

// One agent's publish stream: a request of `per_tick` messages each time
// Tick is called with no write under way; acknowledgements read as they
// come.
class Agent final : public grpc::ClientBidiReactor<kelo::protocol::PublishRequest, kelo::protocol::PublishAck> {
 public:
  Agent(kelo_link::PublishStreamService::Stub& stub, int index, int per_tick, const std::string& payload)
      : per_tick_(per_tick), publisher_("load-host-" + std::to_string(index)), payload_(payload) {
    stub.async()->PublishStream(&ctx_, this);
    StartRead(&ack_);
    StartCall();
  }

  // Sends the next request unless one is being written; false when the
  // stream has ended.
  bool Tick() {
    {
      std::lock_guard lock(mu_);
      if (done_) return false;
      if (writing_ || per_tick_ == 0) return true;
      writing_ = true;
    }
    request_.Clear();
    if (next_ == 1) request_.set_publisher(publisher_);
    request_.set_first_sequence(next_);
    for (int i = 0; i < per_tick_; ++i) {
      kelo::protocol::StreamedMessage* m = request_.add_messages();
      m->mutable_message()->set_topic("fleet");
      m->mutable_message()->set_payload(payload_);
      m->set_id("s=" + publisher_ + ";i=" + std::to_string(next_ + static_cast<uint64_t>(i)) + "/0");
    }
    next_ += static_cast<uint64_t>(per_tick_);
    sent_.fetch_add(static_cast<uint64_t>(per_tick_), std::memory_order_relaxed);
    StartWrite(&request_);
    return true;
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok) done_ = true;
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      std::lock_guard lock(mu_);
      done_ = true;
      return;
    }
    acked_.store(ack_.through(), std::memory_order_relaxed);
    refused_.fetch_add(static_cast<uint64_t>(ack_.refused_size()), std::memory_order_relaxed);
    StartRead(&ack_);
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard lock(mu_);
    done_ = true;
    finished_ = true;
    status_ = s;
    cv_.notify_all();
  }

  void Close() { ctx_.TryCancel(); }
  void WaitDone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
  }
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t acked() const { return acked_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  bool ended_early() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  grpc::ClientContext ctx_;
  const int per_tick_;
  const std::string publisher_;
  const std::string& payload_;
  kelo::protocol::PublishRequest request_;  // owned by the write under way
  kelo::protocol::PublishAck ack_;          // owned by the read under way
  uint64_t next_ = 1;
  std::atomic<uint64_t> sent_{0}, acked_{0}, refused_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false, done_ = false, finished_ = false;
  grpc::Status status_;
};

int Streams(const std::string& target, const std::string& ca, int streams, double rate, double seconds,
            size_t bytes) {
  const std::string payload(bytes, 'x');
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ReadAll(ca);
  std::vector<std::unique_ptr<kelo_link::PublishStreamService::Stub>> stubs;
  for (int i = 0; i < (streams + kStreamsPerChannel - 1) / kStreamsPerChannel; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("kelo.load.channel", i);  // a connection of its own
    stubs.push_back(kelo_link::PublishStreamService::NewStub(
        grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args)));
  }
  const double cpu0 = CpuSeconds();
  std::vector<std::unique_ptr<Agent>> agents;
  // At 10 a second or more, every stream sends rate / 10 messages each
  // tick; below, one message every `period` ticks, stream i on the ticks
  // where (tick + i) % period == 0.
  const int per_tick = rate >= 10 ? static_cast<int>(rate / 10) : (rate > 0 ? 1 : 0);
  const long period = rate >= 10 || rate <= 0 ? 1 : std::max(1L, std::lround(10 / rate));
  for (int i = 0; i < streams; ++i) {
    agents.push_back(std::make_unique<Agent>(*stubs[i / kStreamsPerChannel], i, per_tick, payload));
  }
  // Another client's unary Publish, timed, all along.
  kelo::pubsub::Client probe(target, kelo::pubsub::ClientOptions{.bundle_file = ca});
  if (kelo::platform::Error err = probe.Connect()) {
    std::fprintf(stderr, "connect: %s\n", err.text().c_str());
    return 1;
  }
  std::atomic<bool> probing{true};
  const auto started = Clock::now();
  double worst_probe = 0;
  long probes = 0, probe_failures = 0;
  std::thread prober([&] {
    kelo::protocol::Message m;
    m.set_topic("probe");
    m.set_payload("probe");
    while (probing) {
      const auto t = Clock::now();
      const bool ok = probe.Publish(m).ok();
      const double took = std::chrono::duration<double>(Clock::now() - t).count();
      worst_probe = std::max(worst_probe, took);
      if (took > 0.5) {
        std::fprintf(stderr, "probe Publish at %.1f s took %.3f s\n",
                     std::chrono::duration<double>(t - started).count(), took);
      }
      ++probes;
      if (!ok) ++probe_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Newcomers, one a second: a client's first Publish on a connection of
  // its own (the connect included), and a new publish stream's first
  // message to its acknowledgement.
  double worst_newcomer = 0, worst_new_stream = 0;
  long newcomers = 0, newcomer_failures = 0;
  std::thread newcomer([&] {
    kelo::protocol::Message m;
    m.set_topic("newcomer");
    m.set_payload("newcomer");
    const std::string one(bytes, 'n');
    for (int n = 0; probing; ++n) {
      const auto t = Clock::now();
      kelo::pubsub::Client client(target, kelo::pubsub::ClientOptions{.bundle_file = ca});
      const bool ok = !client.Connect() && client.Publish(m).ok();
      const double took = std::chrono::duration<double>(Clock::now() - t).count();
      worst_newcomer = std::max(worst_newcomer, took);
      (void)client.Disconnect();
      grpc::ChannelArguments args;
      args.SetInt("kelo.load.newcomer", n);  // a connection of its own
      auto stub = kelo_link::PublishStreamService::NewStub(
          grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args));
      const auto s0 = Clock::now();
      Agent fresh(*stub, streams + n, 1, one);
      (void)fresh.Tick();
      while (fresh.acked() < 1 && !fresh.ended_early() && Clock::now() - s0 < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const bool stream_ok = fresh.acked() >= 1;
      const double stream_took = std::chrono::duration<double>(Clock::now() - s0).count();
      worst_new_stream = std::max(worst_new_stream, stream_took);
      fresh.Close();
      fresh.WaitDone();
      if (took > 0.5 || stream_took > 0.5) {
        std::fprintf(stderr, "newcomer at %.1f s: first Publish %.3f s, new stream's first acknowledgement %.3f s\n",
                     std::chrono::duration<double>(t - started).count(), took, stream_took);
      }
      ++newcomers;
      if (!ok || !stream_ok) ++newcomer_failures;
      std::this_thread::sleep_until(t + std::chrono::seconds(1));
    }
  });
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int ended = 0;
  long tick_number = 0;
  for (auto tick = t0; tick < end; tick += std::chrono::milliseconds(100), ++tick_number) {
    std::this_thread::sleep_until(tick);
    ended = 0;
    for (size_t i = 0; i < agents.size(); ++i) {
      if ((tick_number + static_cast<long>(i)) % period == 0) {
        ended += !agents[i]->Tick();
      } else {
        ended += agents[i]->ended_early();
      }
    }
  }
  // Each stream's share of what was acknowledged while all offered.
  double least_share = 0, most_share = 0;
  {
    std::vector<double> got;
    for (auto& a : agents) got.push_back(static_cast<double>(a->acked()));
    double sum = 0;
    for (double g : got) sum += g;
    if (sum > 0) {
      const double mean = sum / static_cast<double>(got.size());
      least_share = *std::min_element(got.begin(), got.end()) / mean;
      most_share = *std::max_element(got.begin(), got.end()) / mean;
    }
  }
  // Every message sent must be acknowledged: wait for the last answers.
  const auto drain_until = Clock::now() + std::chrono::seconds(30);
  uint64_t sent = 0, acked = 0, refused = 0;
  for (;;) {
    sent = acked = refused = 0;
    for (auto& a : agents) {
      sent += a->sent();
      acked += a->acked();
      refused += a->refused();
    }
    if (acked >= sent || Clock::now() > drain_until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  probing = false;
  prober.join();
  newcomer.join();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("%d streams at %g messages/s for %.0f s: %llu sent, %llu acknowledged, %llu refused, %d ended "
              "early, %.0f messages/s; probe Publish worst %.3f s over %ld (%ld failed); newcomer first Publish "
              "worst %.3f s, new stream's first acknowledgement worst %.3f s over %ld (%ld failed); acknowledged "
              "share per stream least %.2f most %.2f; load client CPU %.2f s (%.1f us/message)\n",
              streams, rate, seconds, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(acked),
              static_cast<unsigned long long>(refused), ended, acked / s, worst_probe, probes, probe_failures,
              worst_newcomer, worst_new_stream, newcomers, newcomer_failures, least_share, most_share, cpu,
              sent > 0 ? cpu / static_cast<double>(sent) * 1e6 : 0.0);
  for (auto& a : agents) a->Close();
  for (auto& a : agents) a->WaitDone();
  (void)probe.Disconnect();
  return acked >= sent && refused == 0 && ended == 0 && probe_failures == 0 && newcomer_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto usage = [&] {
    std::fprintf(stderr,
                 "usage: %s TARGET CA_FILE [unary] MESSAGES CONCURRENCY BYTES\n"
                 "       %s TARGET CA_FILE streams STREAMS RATE SECONDS BYTES\n"
                 "       %s TARGET CA_FILE idle STREAMS SECONDS\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  };
  if (argc < 6) return usage();
  const std::string target = argv[1], ca = argv[2], mode = argv[3];
  if (mode == "streams" && argc == 8) {
    return Streams(target, ca, std::atoi(argv[4]), std::atof(argv[5]), std::atof(argv[6]), std::atol(argv[7]));
  }
  if (mode == "idle" && argc == 6) {
    return Streams(target, ca, std::atoi(argv[4]), 0, std::atof(argv[5]), 0);
  }
  if (mode == "unary" && argc == 7) {
    return Unary(target, ca, std::atol(argv[4]), std::atoi(argv[5]), std::atol(argv[6]));
  }
  if (argc == 6) return Unary(target, ca, std::atol(argv[3]), std::atoi(argv[4]), std::atol(argv[5]));
  return usage();
}
