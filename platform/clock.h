// The wall clock as the agent records it: nanoseconds since the Unix epoch,
// the unit of every *UnixNano field and figure.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace kelo::platform {

// Now, in nanoseconds since the Unix epoch (system clock).
inline int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The wall-clock time `usec` (microseconds since the Unix epoch) in UTC, to
// the microsecond, as RFC 3339 writes it: "2026-12-15T11:00:00.123456Z".
std::string Rfc3339Micro(uint64_t usec);

// Sleeps for `d` unless `stop` is triggered first; returns false when stopped.
bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace kelo::platform
