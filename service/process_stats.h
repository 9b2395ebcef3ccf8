// Figures of the running process, read from /proc: CPU time, memory, open
// descriptors, threads and start time. Safe to call from any thread.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace kelo::service {

struct ProcessStats {
  double CpuSeconds = 0;         // user and system CPU time
  uint64_t ResidentBytes = 0;
  uint64_t VirtualBytes = 0;
  uint64_t OpenFds = 0;
  uint64_t MaxFds = 0;           // the soft RLIMIT_NOFILE
  uint64_t Threads = 0;
  double StartTimeSeconds = 0;   // since the Unix epoch
};

// Reads the figures of this process. Errors: "read /proc/self/stat: ..." and
// the like when /proc cannot be read or parsed.
platform::Result<ProcessStats> ReadProcessStats();

}  // namespace kelo::service
