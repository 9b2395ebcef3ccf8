// Process-wide traces for the diagnostics pages: the last publish calls, the
// last notable events, and a latency histogram.
//
// Recording is meant for the hot path of the pipeline: a record is copied
// into a preallocated slot of a fixed ring under a mutex held only for that
// copy, and nothing is allocated (texts longer than a slot are cut). Readers
// take a copy of the ring under the same mutex. Safe for concurrent use from
// any thread. This library depends on nothing but the standard library (and
// the header-only platform/latency_histogram.h), so every package of the
// agent may record into it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/latency_histogram.h"

namespace kelo::diagnostics {

// Fixed-size text: at most N-1 bytes, always NUL-terminated, cut at N-1.
template <size_t N>
struct FixedText {
  char data[N] = {};
  size_t size = 0;

  void Assign(std::string_view s) {
    size = s.size() < N - 1 ? s.size() : N - 1;
    for (size_t i = 0; i < size; ++i) data[i] = s[i];
    data[size] = '\0';
  }
  std::string_view view() const { return std::string_view(data, size); }
};

// One publish call: one attempt of one chunk.
struct RequestRecord {
  int64_t StartUnixNano = 0;   // when the call began, nanoseconds since the Unix epoch
  int64_t LatencyNanos = 0;    // how long it took
  FixedText<128> Topic;
  uint64_t PayloadBytes = 0;
  int Code = 0;                // gRPC status code; 0 is OK
  FixedText<192> Message;      // the status text; empty on success
  uint32_t Attempt = 1;        // 1 for the first try of a chunk, 2 for its first retry, ...
};

// One notable event.
struct EventRecord {
  int64_t UnixNano = 0;        // when it happened, nanoseconds since the Unix epoch
  FixedText<24> Source;        // what it concerns: "journal", "publisher", "uploader", ...
  FixedText<232> Text;
};

// How many records each ring keeps.
inline constexpr size_t kRequestRingSize = 100;
inline constexpr size_t kEventRingSize = 100;

// A ring of the last N records. Add overwrites the oldest once full.
template <typename T, size_t N>
class Ring {
 public:
  void Add(const T& record) {
    std::lock_guard lock(mu_);
    slots_[next_] = record;
    next_ = (next_ + 1) % N;
    if (count_ < N) ++count_;
  }

  // The records held, newest first.
  std::vector<T> Snapshot() const {
    std::vector<T> out;
    out.reserve(N);
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < count_; ++i) out.push_back(slots_[(next_ + N - 1 - i) % N]);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::array<T, N> slots_{};  // GUARDED_BY(mu_)
  size_t next_ = 0;           // GUARDED_BY(mu_)
  size_t count_ = 0;          // GUARDED_BY(mu_)
};

// Records one publish call in the process-wide request ring.
void RecordRequest(int64_t start_unix_nano, int64_t latency_nanos, std::string_view topic,
                   uint64_t payload_bytes, int code, std::string_view message, uint32_t attempt);

// Records one event, stamped with the current time, in the process-wide event ring.
void RecordEvent(std::string_view source, std::string_view text);

// The last kRequestRingSize publish calls, newest first.
std::vector<RequestRecord> RecentRequests();

// The last kEventRingSize events, newest first.
std::vector<EventRecord> RecentEvents();

// The publish calls' latency histogram (platform/latency_histogram.h).
using LatencyHistogram = platform::LatencyHistogram;

}  // namespace kelo::diagnostics
