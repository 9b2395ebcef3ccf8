/*
 * Feeds two process-wide rings, one of publish calls and one of events, and fills and reads a
 * latency histogram. A record is built on the caller's stack, its texts cut to size, before the
 * ring's lock is taken. The histogram keeps a separate count per bucket and adds them up only when
 * it is read.
 */
#include "internal/diagnostics/trace.h"

#include <chrono>

#include "platform/clock.h"

namespace kelo::diagnostics {
namespace {

// Function-local statics: usable from any thread at any time after start,
// including by code that runs before main's first line.
Ring<RequestRecord, kRequestRingSize>& Requests() {
  static Ring<RequestRecord, kRequestRingSize> ring;
  return ring;
}

Ring<EventRecord, kEventRingSize>& Events() {
  static Ring<EventRecord, kEventRingSize> ring;
  return ring;
}

// The bucket bounds in nanoseconds, for comparisons without floating point.
constexpr std::array<int64_t, LatencyHistogram::kBounds.size()> BoundsNanos() {
  std::array<int64_t, LatencyHistogram::kBounds.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(LatencyHistogram::kBounds[i] * 1e9);
  return out;
}
constexpr auto kBoundsNanos = BoundsNanos();

}  // namespace

void RecordRequest(int64_t start_unix_nano, int64_t latency_nanos, std::string_view topic,
                   uint64_t payload_bytes, int code, std::string_view message, uint32_t attempt) {
  RequestRecord r;
  r.StartUnixNano = start_unix_nano;
  r.LatencyNanos = latency_nanos;
  r.Topic.Assign(topic);
  r.PayloadBytes = payload_bytes;
  r.Code = code;
  r.Message.Assign(message);
  r.Attempt = attempt;
  Requests().Add(r);
}

void RecordEvent(std::string_view source, std::string_view text) {
  EventRecord e;
  e.UnixNano = platform::NowUnixNano();
  e.Source.Assign(source);
  e.Text.Assign(text);
  Events().Add(e);
}

std::vector<RequestRecord> RecentRequests() { return Requests().Snapshot(); }

std::vector<EventRecord> RecentEvents() { return Events().Snapshot(); }

void LatencyHistogram::Observe(int64_t nanos) {
  // A negative value would lower the running sum; as 0 it lands in the first bucket.
  if (nanos < 0) nanos = 0;
  // Stops at the first bound not below nanos: 20000000 passes 10 ms and stops at index 5, the 25
  // ms bucket. Beyond 10 s, i ends at 14, the +Inf bucket.
  size_t i = 0;
  while (i < kBoundsNanos.size() && nanos > kBoundsNanos[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_nanos_.fetch_add(nanos, std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::Read() const {
  Snapshot s;
  uint64_t total = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.Cumulative[i] = total;
  }
  s.Count = total;
  // Loaded apart from the buckets, so an Observe running meanwhile may show in one and not the
  // other.
  s.SumSeconds = static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace kelo::diagnostics
