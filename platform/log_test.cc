/*
 * Checks the logger through its public functions: the line layout, one sink call per message under
 * concurrent logging, the match of a descriptor against JOURNAL_STREAM, and the priority prefix.
 * Tests that log swap in a sink that collects lines, then put the default back before the
 * collecting vector goes out of scope.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    // The stamp takes 10 characters for the date, 8 for the time and 2 for the spaces, so the
    // message starts at offset 20.
    EXPECT_EQ(line.substr(20), c.tail);
  }
}

TEST(Log, OneSinkCallPerMessageAcrossThreads) {
  std::vector<std::string> lines;
  // The sink appends without a lock of its own, so this test relies on the logger calling it from
  // one thread at a time.
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("thread %d line %d\nsecond part", t, i);
    });
  }
  for (auto& th : threads) th.join();
  SetLogSink({});
  // 4 threads times 200 messages; a message split at its inner line feed would give more.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with("\nsecond part\n")) << l;
}

// JOURNAL_STREAM names the journal's socket by "DEVICE:INODE"; only the file
// really open on the descriptor counts.
TEST(Log, JournalStreamNamesTheDescriptorsFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat st;
  ASSERT_EQ(fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool is;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},  // another pipe, or what fd 2 was before a redirection
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ino, false},
      {":" + ino, false},
      {dev + ":", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(JournalStreamIs(c.value.c_str(), fds[1]), c.is) << c.value;
  EXPECT_FALSE(JournalStreamIs(nullptr, fds[1]));
  close(fds[0]);
  close(fds[1]);
}

TEST(Log, PriorityPrefixOnlyForTheJournal) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  SetJournalPrefix(true);
  Log("info");
  Log(Priority::kWarning, "warning");
  Logf(Priority::kError, "failed: %d", 7);
  SetJournalPrefix(false);
  Log(Priority::kError, "failed again");
  SetLogSink({});
  ASSERT_EQ(lines.size(), 4u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The empty prefix matches any line, so for the last one it is the anchored stamp below that
  // proves nothing was put in front.
  const std::string want[] = {"<6>", "<4>", "<3>", ""};
  const std::string text[] = {"info\n", "warning\n", "failed: 7\n", "failed again\n"};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(lines[i].starts_with(want[i])) << lines[i];
    const std::string rest = lines[i].substr(want[i].size());
    EXPECT_TRUE(std::regex_search(rest, stamp)) << rest;
    EXPECT_EQ(rest.substr(20), text[i]);
  }
}

// The result is 2002 characters, so a formatter that cut its output at a smaller fixed buffer
// would fail here.
TEST(Sprintf, LongOutput) {
  std::string big(2000, 'x');
  EXPECT_EQ(Sprintf("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
}  // namespace kelo::platform
