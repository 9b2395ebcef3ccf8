// The entry formatter and the JSON string encoder, timed in-process.
//
//   BM_FormatTypicalEntry  one typical entry (about 800 bytes of payload)
//   BM_FormatMixedEntries  4,096 seeded realistic entries, cycled
//   BM_JsonStringAscii     1 KiB of plain ASCII text
//   BM_JsonStringMixed     1 KiB of text with UTF-8, escapes and bad bytes
//
// Bytes per second count the payload bytes written (the formatter) or the
// input bytes encoded (the string encoder).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/uploader/formatter.h"
#include "bench/entries.h"
#include "platform/json.h"

namespace kelo::bench {
namespace {

// A fixed seed gives the benchmarks the same input from run to run, so that their timings can be
// compared.
constexpr uint64_t kSeed = 20240611;

void BM_FormatTypicalEntry(benchmark::State& state) {
  EntryGenerator gen(kSeed);
  const BenchEntry e = gen.Typical();
  EntryView view;
  // The view refers to the strings of e, so e has to outlive it and stay unchanged during the
  // loop.
  view.Build(e);
  std::vector<uint32_t> order;
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations mostly time the formatting and not the
    // growth of the buffer.
    out.clear();
    uploader::AppendEntryPayload(view.entry, order, out);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["payload_bytes"] = static_cast<double>(out.size());
  // A stdout entry has 22 fields and a journal one 25. Without the two export-only timestamps this
  // reports 20 or 23.
  state.counters["fields"] = static_cast<double>(view.fields.size());
}
BENCHMARK(BM_FormatTypicalEntry);

void BM_FormatMixedEntries(benchmark::State& state) {
  constexpr size_t kCount = 4096;
  EntryGenerator gen(kSeed);
  std::vector<BenchEntry> entries;
  // Each view sits in its own allocation because its entry points into the view itself, which can
  // be neither copied nor moved.
  std::vector<std::unique_ptr<EntryView>> views;
  for (size_t i = 0; i < kCount; ++i) {
    // Growing this vector moves the inner vectors but leaves their pairs where they are, so views
    // built earlier stay valid.
    entries.push_back(gen.Next());
    views.push_back(std::make_unique<EntryView>());
    views.back()->Build(entries.back());
  }
  std::vector<uint32_t> order;
  std::string out;
  size_t bytes = 0, i = 0;
  for (auto _ : state) {
    out.clear();
    uploader::AppendEntryPayload(views[i]->entry, order, out);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
    i = (i + 1) % kCount;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["avg_payload_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FormatMixedEntries);

// Each round adds a 100-byte message and a space, so 1024 bytes take 11 rounds, 1111 bytes before
// the cut.
std::string AsciiText(size_t len) {
  EntryGenerator gen(kSeed);
  std::string s;
  while (s.size() < len) s += gen.Typical(100).back().second + " ";
  s.resize(len);
  return s;
}

std::string MixedText(size_t len) {
  static const char* const kPieces[] = {
      "plain words of a log line ", "Müller café ", "日本語 ", "\xF0\x9F\x9A\x80 ", "a \"quoted\" <tag> & more ",
      "tab\tnew\nline ", "\x1b[31mred\x1b[0m ", "bad \xC3\x28 \xFF ", "path C:\\temp ",
      "the quick brown fox jumps over the lazy dog "};
  std::string s;
  // Since 7 and 10 share no factor, the steps 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 use all ten pieces
  // before one repeats.
  for (size_t i = 0; s.size() < len; ++i) s += kPieces[(i * 7) % std::size(kPieces)];
  s.resize(len);
  return s;
}

void EncodeLoop(benchmark::State& state, const std::string& text) {
  std::string out;
  out.reserve(text.size() * 6 + 2);
  for (auto _ : state) {
    out.clear();
    platform::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The text is built before EncodeLoop starts, so making it is not timed.
void BM_JsonStringAscii(benchmark::State& state) { EncodeLoop(state, AsciiText(1024)); }
BENCHMARK(BM_JsonStringAscii);

void BM_JsonStringMixed(benchmark::State& state) { EncodeLoop(state, MixedText(1024)); }
BENCHMARK(BM_JsonStringMixed);

}  // namespace
}  // namespace kelo::bench

BENCHMARK_MAIN();
