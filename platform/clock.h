// The wall clock as the agent records it: nanoseconds since the Unix epoch,
// the unit of every *UnixNano field and figure.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelo::platform {

// Now, in nanoseconds since the Unix epoch (system clock).
inline int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kelo::platform
