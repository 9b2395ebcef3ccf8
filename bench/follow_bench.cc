// Follower throughput over one directory journal, three ways side by side:
//
//   BM_FollowerRead  JournalReader::Read through the entry formatter into a
//                    65,536-byte buffer that is then discarded: the agent's
//                    follower without the pipe behind it;
//   BM_RawFloor      a bare libsystemd loop: step, both timestamps, the
//                    cursor, and every field enumerated with each byte
//                    touched. Nothing reads the journal faster through
//                    libsystemd;
//   BM_Journalctl    `journalctl -D DIR -o json > /dev/null`, the system's own
//                    JSON export of the same entries (a child process).
//
// One iteration is one pass over the whole journal, timed by hand (opening
// the journal is not timed for the in-process loops). The counter "entries"
// is the number of entries in the journal; entries per second are entries
// divided by the time. The journal directory is given as --journal=DIR.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/uploader/formatter.h"
#include "journal/journal.h"

namespace kelo::bench {
namespace {

std::string g_journal;  // set from --journal

using Clock = std::chrono::steady_clock;
// The read buffer of the follower benchmark: the largest message payload.
constexpr size_t kReadBufferSize = 65536;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

sd_journal* OpenRaw(benchmark::State& state) {
  sd_journal* j = nullptr;
  int r = sd_journal_open_directory(&j, g_journal.c_str(), 0);
  if (r < 0) {
    state.SkipWithError(("sd_journal_open_directory: " + std::string(std::strerror(-r))).c_str());
    return nullptr;
  }
  // Fields of any size are read whole, as the agent reads them.
  sd_journal_set_data_threshold(j, 0);
  return j;
}

// The number of entries in the journal, counted once.
uint64_t EntryCount() {
  static const uint64_t count = [] {
    sd_journal* j = nullptr;
    if (sd_journal_open_directory(&j, g_journal.c_str(), 0) < 0) return uint64_t{0};
    uint64_t n = 0;
    while (sd_journal_next(j) > 0) ++n;
    sd_journal_close(j);
    return n;
  }();
  return count;
}

void BM_RawFloor(benchmark::State& state) {
  uint64_t entries = 0;
  for (auto _ : state) {
    sd_journal* j = OpenRaw(state);
    if (j == nullptr) return;
    uint64_t sum = 0;
    entries = 0;
    const auto start = Clock::now();
    while (sd_journal_next(j) > 0) {
      uint64_t realtime = 0, monotonic = 0;
      sd_id128_t boot;
      sd_journal_get_realtime_usec(j, &realtime);
      sd_journal_get_monotonic_usec(j, &monotonic, &boot);
      char* cursor = nullptr;
      if (sd_journal_get_cursor(j, &cursor) >= 0) {
        sum += static_cast<unsigned char>(cursor[0]);
        std::free(cursor);
      }
      sum += realtime ^ monotonic;
      sd_journal_restart_data(j);
      const void* data;
      size_t length;
      while (sd_journal_enumerate_data(j, &data, &length) > 0) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t k = 0; k < length; ++k) sum += p[k];
      }
      ++entries;
    }
    const auto end = Clock::now();
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(Seconds(start, end));
    sd_journal_close(j);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_RawFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FollowerRead(benchmark::State& state) {
  uint64_t entries = 0, bytes = 0;
  std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
  for (auto _ : state) {
    journal::JournalReaderConfig cfg;
    cfg.Path = g_journal;
    cfg.Formatter = uploader::NewEntryFormatter();
    auto opened = journal::JournalReader::Open(cfg);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    std::unique_ptr<journal::JournalReader> reader = std::move(opened).value();
    bytes = 0;
    const auto start = Clock::now();
    for (;;) {
      auto n = reader->Read(std::span<char>(buf.get(), kReadBufferSize));
      if (!n.ok()) {
        state.SkipWithError(n.error().text().c_str());
        return;
      }
      if (n.value() == 0) break;
      benchmark::DoNotOptimize(buf[0]);
      bytes += n.value();
    }
    const auto end = Clock::now();
    state.SetIterationTime(Seconds(start, end));
    entries = reader->counters().EntriesRead.load();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FollowerRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Journalctl(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl("/usr/bin/journalctl", "journalctl", "-D", g_journal.c_str(), "-o", "json", "--no-pager",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("journalctl failed");
      return;
    }
    state.SetIterationTime(Seconds(start, end));
  }
  state.counters["entries"] = static_cast<double>(EntryCount());
}
BENCHMARK(BM_Journalctl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--journal=", 10) == 0) {
      kelo::bench::g_journal = argv[i] + 10;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (kelo::bench::g_journal.empty()) {
    std::fprintf(stderr, "usage: %s --journal=DIR [benchmark options]\n", argv[0]);
    return 2;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
