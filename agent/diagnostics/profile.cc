/*
 * Takes a CPU profile of the running process through gperftools and reports glibc's malloc
 * statistics as text or XML. An atomic flag admits one claim at a time: ClaimCpuProfiler sets it,
 * the claim's destructor clears it, and TakeCpuProfile takes a claim by reference, so a caller
 * must obtain one first. The profile passes through a temporary file that is read back into a
 * string, while the allocator functions need no claim.
 */
#include "agent/diagnostics/profile.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/log.h"

namespace kelo::diagnostics {
namespace {

using platform::Error;

std::atomic<bool> profiler_claimed{false};

// A profile of the longest run (60 s at 100 Hz) takes a few megabytes.
constexpr size_t kMaxProfileBytes = 64 << 20;

platform::Result<std::string> ReadWhole(const std::string& path) {
  platform::FileContents f = platform::ReadRegularFile(path, kMaxProfileBytes);
  if (!f.ok()) return Error("read " + path + ": " + f.failure->reason);
  return std::move(f.data);
}

}  // namespace

CpuProfilerClaim::~CpuProfilerClaim() { profiler_claimed.store(false); }

std::unique_ptr<CpuProfilerClaim> ClaimCpuProfiler() {
  bool expected = false;
  // The exchange tests and sets the flag in one step, so of two callers arriving together one gets
  // the claim and the other null.
  if (!profiler_claimed.compare_exchange_strong(expected, true)) return nullptr;
  return std::unique_ptr<CpuProfilerClaim>(new CpuProfilerClaim());
}

platform::Result<std::string> TakeCpuProfile(const CpuProfilerClaim&, std::chrono::nanoseconds duration,
                                             std::stop_token stop) {
  // The profiler opens the file by name, so it goes in a directory of its
  // own (mode 0700): nobody else can put anything at that name.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kelo-bot-cpu-XXXXXX";
  // mkdtemp replaces the X's in dir's own buffer, so path can only be built after it.
  if (::mkdtemp(dir.data()) == nullptr) {
    return Error("cannot create a temporary file: " + platform::ErrnoText(errno));
  }
  const std::string path = dir + "/cpu.prof";

  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    // Refused when profiling is already on for the whole run (CPUPROFILE).
    return Error("the CPU profiler did not start");
  }
  (void)platform::SleepFor(duration, stop);
  ProfilerStop();  // flushes and closes the file

  // Read before the unlink; the file then goes before its directory, because rmdir removes only an
  // empty one.
  auto data = ReadWhole(path);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return data;
}

std::string AllocatorStatsText() {
  const struct mallinfo2 m = ::mallinfo2();
  std::string out;
  auto line = [&out](const char* name, size_t value, const char* what) {
    out += platform::Sprintf("%-10s %12zu  # %s\n", name, value, what);
  };
  out += "# glibc malloc statistics (mallinfo2); sizes in bytes\n";
  line("arena", m.arena, "bytes obtained from the system with brk (main arena) or mmap (other arenas)");
  line("ordblks", m.ordblks, "free chunks");
  line("smblks", m.smblks, "free fastbin chunks");
  line("hblks", m.hblks, "chunks allocated with mmap");
  line("hblkhd", m.hblkhd, "bytes in chunks allocated with mmap");
  line("fsmblks", m.fsmblks, "bytes in free fastbin chunks");
  line("uordblks", m.uordblks, "bytes in use by allocations");
  line("fordblks", m.fordblks, "bytes in free chunks");
  line("keepcost", m.keepcost, "releasable bytes at the top of the heap");
  // glibc counts mmapped chunks apart from uordblks, so this sum takes no byte twice.
  line("in_use", m.uordblks + m.hblkhd, "bytes in use in all: uordblks + hblkhd");
  return out;
}

platform::Result<std::string> AllocatorInfoXml() {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&buf, &size);
  if (f == nullptr) return Error("malloc_info: " + platform::ErrnoText(errno));
  const int rc = ::malloc_info(0, f);
  // Saved at once, since fclose may change errno before the error text is made.
  const int err = errno;
  // Closing the stream brings buf and size up to date, so the copy must come after it.
  std::fclose(f);
  std::string out(buf != nullptr ? buf : "", size);
  std::free(buf);
  if (rc != 0) return Error("malloc_info: " + platform::ErrnoText(err));
  return out;
}

}  // namespace kelo::diagnostics
