/*
 * Tests the line format, the one-call-per-message promise under concurrency, and formatting of
 * long text. The concurrent test swaps in a sink and has to restore the default before its local
 * vector goes away.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace kelo::platform {
namespace {

TEST(Log, LineFormat) {
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  struct Case {
    std::string message, tail;
  } cases[] = {
      {"hello", "hello\n"},
      {"already\n", "already\n"},
      {"", "\n"},
      {"multi\nline\ndump", "multi\nline\ndump\n"},
  };
  for (const auto& c : cases) {
    std::string line = FormatLogLine(c.message);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // Skips the 20 characters of date, time and space.
    EXPECT_EQ(line.substr(20), c.tail);
  }
}

TEST(Log, OneSinkCallPerMessageAcrossThreads) {
  std::vector<std::string> lines;
  // Needs no lock of its own, because Log calls the sink with its mutex held.
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("thread %d line %d\nsecond part", t, i);
    });
  }
  for (auto& th : threads) th.join();
  SetLogSink({});
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with("\nsecond part\n")) << l;
}

TEST(Sprintf, LongOutput) {
  // Too long for the formatter's 512-byte stack buffer, so the second pass runs.
  std::string big(2000, 'x');
  EXPECT_EQ(Sprintf("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
}  // namespace kelo::platform
