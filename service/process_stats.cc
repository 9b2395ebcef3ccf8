#include "service/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace kelo::service {
namespace {

using platform::Error;

// The /proc files read here are a few kilobytes even on large machines.
constexpr size_t kMaxProcFileBytes = 4 << 20;

platform::Result<std::string> ReadProcFile(const char* path) {
  platform::FileContents f = platform::ReadRegularFile(path, kMaxProcFileBytes);
  if (!f.ok()) return Error(std::string("read ") + path + ": " + f.failure->reason);
  return std::move(f.data);
}

// The boot time in seconds since the epoch: the "btime" line of /proc/stat.
platform::Result<uint64_t> BootTime() {
  auto stat = ReadProcFile("/proc/stat");
  if (!stat.ok()) return stat.error();
  const std::string& s = stat.value();
  const size_t at = s.find("\nbtime ");
  if (at == std::string::npos) return Error("read /proc/stat: no btime line");
  return std::strtoull(s.c_str() + at + 7, nullptr, 10);
}

uint64_t CountOpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  const int own = ::dirfd(d);
  uint64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;  // the listing's own descriptor
    ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

platform::Result<ProcessStats> ReadProcessStats() {
  auto stat = ReadProcFile("/proc/self/stat");
  if (!stat.ok()) return stat.error();
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // the fields are counted from the last ')'.
  const std::string& s = stat.value();
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return Error("read /proc/self/stat: unexpected format");
  std::vector<std::string_view> fields;  // fields[0] is field 3, the state
  std::string_view rest(s.c_str() + close + 1, s.size() - close - 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Field numbers as in proc(5).
  auto field = [&](size_t number) -> uint64_t {
    if (number < 3 || number - 3 >= fields.size()) return 0;
    return std::strtoull(std::string(fields[number - 3]).c_str(), nullptr, 10);
  };
  if (fields.size() < 22) return Error("read /proc/self/stat: unexpected format");

  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  ProcessStats p;
  p.CpuSeconds = static_cast<double>(field(14) + field(15)) / static_cast<double>(ticks > 0 ? ticks : 100);
  p.Threads = field(20);
  p.VirtualBytes = field(23);
  p.ResidentBytes = field(24) * static_cast<uint64_t>(page > 0 ? page : 4096);
  p.OpenFds = CountOpenFds();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) p.MaxFds = lim.rlim_cur;

  auto boot = BootTime();
  if (!boot.ok()) return boot.error();
  p.StartTimeSeconds = static_cast<double>(boot.value()) +
                       static_cast<double>(field(22)) / static_cast<double>(ticks > 0 ? ticks : 100);
  return p;
}

}  // namespace kelo::service
