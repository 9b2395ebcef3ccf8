// Profiles of the running process: a CPU profile from gperftools' sampling
// profiler (libprofiler), and the C allocator's statistics.
//
// The CPU profiler is process-wide and can take one profile at a time: a
// caller first claims it (ClaimCpuProfiler) and holds the claim while the
// profile runs; a second claim meanwhile fails, which the page answers with
// 409. The profile is gperftools' own binary format, which google-pprof
// (Debian's google-perftools) and pprof read.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/error.h"

namespace kelo::diagnostics {

// The right to run the process's CPU profiler; released when destroyed.
class CpuProfilerClaim {
 public:
  ~CpuProfilerClaim();
  CpuProfilerClaim(const CpuProfilerClaim&) = delete;
  CpuProfilerClaim& operator=(const CpuProfilerClaim&) = delete;

 private:
  friend std::unique_ptr<CpuProfilerClaim> ClaimCpuProfiler();
  CpuProfilerClaim() = default;
};

// Claims the CPU profiler; null when a claim is already held.
std::unique_ptr<CpuProfilerClaim> ClaimCpuProfiler();

// Samples the whole process (every thread, 100 times a second of CPU time)
// for `duration`, or until `stop` is triggered, and returns the profile's
// bytes. The profile goes through a file in a private temporary directory
// (mkdtemp), both removed before returning. Errors: "cannot create a temporary file: ...", "the CPU
// profiler did not start", "read PATH: ...".
platform::Result<std::string> TakeCpuProfile(const CpuProfilerClaim& claim, std::chrono::nanoseconds duration,
                                             std::stop_token stop);

// The C allocator's statistics (glibc's mallinfo2), one "name value" line
// each, in bytes or counts, with a comment saying what each is.
std::string AllocatorStatsText();

// The C allocator's own report, malloc_info(3): an XML document with the
// figures of every arena. Error: "malloc_info: ..." when it fails.
platform::Result<std::string> AllocatorInfoXml();

}  // namespace kelo::diagnostics
