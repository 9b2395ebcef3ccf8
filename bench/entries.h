// Seeded, realistic journal entries for the benchmarks: the fields a service
// logging through journald usually carries (about twenty), a MESSAGE of
// 20-400 bytes most of the time and of 4-16 KB now and then, and, in a few
// values, non-ASCII UTF-8, control bytes, characters JSON escapes and bytes
// that are not valid UTF-8. The same seed always gives the same entries.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal.h"

namespace kelo::bench {

// One entry: (name, value) pairs in journal order; values are binary-safe.
using BenchEntry = std::vector<std::pair<std::string, std::string>>;

class EntryGenerator {
 public:
  explicit EntryGenerator(uint64_t seed);

  // The next entry. Its __REALTIME_TIMESTAMP, __MONOTONIC_TIMESTAMP and
  // _BOOT_ID come first (journal export fields), so that a journal written
  // from it is the same from run to run.
  BenchEntry Next();

  // A typical entry: the usual fields and a MESSAGE of `message_len` plain
  // bytes. Its payload is about 800 bytes for the default length.
  BenchEntry Typical(size_t message_len = 120);

 private:
  std::string Message();
  std::string Words(size_t len);
  void AddCommon(BenchEntry& e, const std::string& message);

  std::mt19937_64 rng_;
  uint64_t n_ = 0;
};

// An entry as the formatter sees it: views into a BenchEntry (without the
// export-only fields __REALTIME_TIMESTAMP and __MONOTONIC_TIMESTAMP).
struct EntryView {
  std::vector<journal::Field> fields;
  std::string cursor;
  journal::JournalEntry entry;  // points into fields and cursor: do not copy

  EntryView() = default;
  EntryView(const EntryView&) = delete;
  EntryView& operator=(const EntryView&) = delete;
  void Build(const BenchEntry& e);
};

// A cursor in the form libsystemd prints one.
std::string FakeCursor(uint64_t i);

}  // namespace kelo::bench
