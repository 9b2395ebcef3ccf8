// A latency histogram with fixed bucket bounds, in the cumulative form
// Prometheus wants when read: the one both the agent (publish calls) and the
// gateway (JetStream's answers) keep. Observe is lock-free (relaxed
// atomics); safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kelo::platform {

class LatencyHistogram {
 public:
  // Upper bounds of the buckets, in seconds, each inclusive; a last bucket
  // (+Inf) catches the rest.
  static constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  // Counts one observation of `nanos` nanoseconds; a negative one (a clock
  // stepped backwards) as 0.
  void Observe(int64_t nanos) {
    if (nanos < 0) nanos = 0;
    size_t i = 0;
    while (i < kBoundsNanos.size() && nanos > kBoundsNanos[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_nanos_.fetch_add(nanos, std::memory_order_relaxed);
  }

  struct Snapshot {
    // Observations at or below each bound, cumulative; the last is the total
    // count (the +Inf bucket).
    std::array<uint64_t, kBounds.size() + 1> Cumulative{};
    double SumSeconds = 0;
    uint64_t Count = 0;
  };
  // A consistent enough copy for a scrape: the count is taken from the
  // buckets, so the +Inf bucket and the count always agree.
  Snapshot Read() const {
    Snapshot s;
    uint64_t total = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      total += buckets_[i].load(std::memory_order_relaxed);
      s.Cumulative[i] = total;
    }
    s.Count = total;
    s.SumSeconds = static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
    return s;
  }

 private:
  // The bounds in nanoseconds, for comparisons without floating point.
  static constexpr std::array<int64_t, kBounds.size()> kBoundsNanos = [] {
    std::array<int64_t, kBounds.size()> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(kBounds[i] * 1e9);
    return out;
  }();

  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<int64_t> sum_nanos_{0};
};

}  // namespace kelo::platform
