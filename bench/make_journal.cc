// Writes the journal export text of seeded benchmark entries to standard
// output, for systemd-journal-remote to turn into a journal file:
//
//   kelo_bench_journal --seed=N --count=N | systemd-journal-remote -o DIR/bench.journal -
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/entries.h"
#include "testsupport/journal_fixture.h"

int main(int argc, char** argv) {
  uint64_t seed = 1, count = 100000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (std::strncmp(argv[i], "--count=", 8) == 0) {
      count = std::strtoull(argv[i] + 8, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seed=N] [--count=N]\n", argv[0]);
      return 2;
    }
  }
  kelo::bench::EntryGenerator gen(seed);
  std::vector<kelo::testsupport::JournalFixtureEntry> batch;
  for (uint64_t done = 0; done < count;) {
    batch.clear();
    for (; done < count && batch.size() < 1000; ++done) batch.push_back(gen.Next());
    const std::string text = kelo::testsupport::JournalExportText(batch);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
