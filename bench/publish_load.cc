// A load client for kelo-broker: C threads each publishing on one TLS
// connection, one Publish at a time, N messages of B bytes in all; prints the
// rate. For comparing the in-memory broker with the NATS gateway.
//
//   kelo_publish_load TARGET CA_FILE MESSAGES CONCURRENCY BYTES
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pubsub/client.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s TARGET CA_FILE MESSAGES CONCURRENCY BYTES\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const std::string ca = argv[2];
  const long total = std::atol(argv[3]);
  const int threads = std::atoi(argv[4]);
  const std::string payload(std::atol(argv[5]), 'x');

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
  const auto t0 = std::chrono::steady_clock::now();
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
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%ld messages of %zu bytes, %d at a time: %.2f s, %.0f messages/s, %.1f MB/s, %ld failed\n", total,
              payload.size(), threads, s, total / s, total * payload.size() / s / 1e6, failed.load());
  for (auto& c : clients) (void)c->Disconnect();
  return failed.load() == 0 ? 0 : 1;
}
