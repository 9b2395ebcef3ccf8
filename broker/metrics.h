// What both brokers count for their metrics page (`-diagnostics`), and the
// page and the health verdict made from it. Counters are relaxed atomics:
// recording one costs an increment on the path of a message, nothing more.
// The page (MetricsPage) and the verdict (Health) are pure functions of a
// snapshot. Safe for concurrent use.
#pragma once

#include <grpcpp/support/status.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "broker/listener.h"
#include "platform/latency_histogram.h"

namespace kelo::broker {

// What the gateway's link to NATS tells the metrics page (none from the
// in-memory broker, which has no link).
struct LinkFigures {
  bool connected = false;
  uint64_t reconnects = 0;
  uint64_t pending = 0;  // publishes awaiting JetStream's answer
  double oldest_pending_seconds = 0;  // how long the oldest of them has waited
  bool stream_ready = false;
  std::string stream_failure;  // why the stream's last check failed
};

// The services a message enters by.
enum class Entry { kPublish = 0, kPublishStream = 1 };
inline constexpr size_t kEntries = 2;

// How long JetStream took to answer a publish: buckets from 0.5 ms to 10 s
// (platform/latency_histogram.h).
using LatencyHistogram = platform::LatencyHistogram;

struct Metrics {
  // Messages (and their payload bytes) that reached a handler.
  void Received(Entry e, size_t bytes) {
    received[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
    received_bytes[static_cast<size_t>(e)].fetch_add(bytes, std::memory_order_relaxed);
  }
  // Messages stored (gateway) or handed on (in memory) and answered OK.
  void Acknowledged(Entry e) { acknowledged[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed); }
  // Messages answered with an error: refused, or not stored.
  void Refused(Entry e, grpc::StatusCode code);

  std::array<std::atomic<uint64_t>, kEntries> received{};
  std::array<std::atomic<uint64_t>, kEntries> received_bytes{};
  std::array<std::atomic<uint64_t>, kEntries> acknowledged{};
  std::array<std::array<std::atomic<uint64_t>, 17>, kEntries> refused{};  // by gRPC code
  std::atomic<uint64_t> repeats{0};    // messages of the publish stream sent again and not kept twice
  std::atomic<uint64_t> delivered{0};  // messages written to subscribers (both subscription services)
  std::atomic<uint64_t> dropped{0};    // messages dropped for a subscriber too slow (in memory only)
  std::atomic<int64_t> publish_streams{0};
  std::atomic<int64_t> publish_streams_waiting{0};  // the gateway's, waiting for their turn (StreamAdmission)
  LatencyHistogram jetstream_latency;  // gateway only
};

// What the page shows beside the counters, read when it is asked for.
struct Snapshot {
  uint64_t connections = 0;              // client connections open now
  uint64_t subscriptions = 0;            // Subscribe and Receive streams open now
  std::optional<LinkFigures> link;       // gateway only
  std::optional<ListenerFigures> listener;  // the broker's own accepting
  std::optional<double> cpu_seconds;     // the process's
  std::optional<uint64_t> resident_bytes;
  std::optional<uint64_t> threads;
};

// The Prometheus text (0.0.4) of every metric, documented in the README and
// kelo-broker(8).
std::string MetricsPage(const Metrics& metrics, const Snapshot& snapshot);

// What /healthz judges.
struct HealthInput {
  bool serving = false;            // listening, not stopping
  std::string accept_trouble;      // why a new connection cannot be accepted now (Listener::Trouble)
  std::optional<LinkFigures> link;  // gateway only
  double timeout_seconds = 5;       // -nats-timeout
};

// 200 "ok" while the broker can take messages; 503 and one line saying why
// not: "not serving", "cannot accept connections: out of file descriptors
// (open-file limit 1024)", "not connected to NATS", "JetStream has not answered:
// ...", "a publish has waited 7.2s for JetStream's answer".
std::pair<int, std::string> Health(const HealthInput& input);

// The client connections a gRPC server has open now, from gRPC's own
// records (channelz).
uint64_t ServerConnections();

}  // namespace kelo::broker
