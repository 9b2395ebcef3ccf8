/*
 * Checks the cutting of fixed texts, the order and overwriting of a ring, and the process-wide
 * rings through the functions that fill and read them. Those rings are not emptied between tests,
 * so each trace test records more than 100 entries to push out whatever was there before.
 */
#include "agent/diagnostics/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelo::diagnostics {
namespace {

TEST(FixedTextTest, CutsAtCapacityAndStaysTerminated) {
  FixedText<6> t;
  t.Assign("abc");
  EXPECT_EQ(t.view(), "abc");
  t.Assign("abcdefgh");
  EXPECT_EQ(t.view(), "abcde");
  EXPECT_EQ(t.data[5], '\0');
  t.Assign("");
  EXPECT_EQ(t.view(), "");
}

TEST(RingTest, KeepsTheLastNNewestFirst) {
  Ring<int, 3> ring;
  EXPECT_TRUE(ring.Snapshot().empty());
  ring.Add(1);
  ring.Add(2);
  EXPECT_EQ(ring.Snapshot(), (std::vector<int>{2, 1}));
  // 3 lands in slot 2, then 4 and 5 overwrite slots 0 and 1; reading backwards from slot 1 gives
  // 5, 4, 3.
  ring.Add(3);
  ring.Add(4);
  ring.Add(5);
  EXPECT_EQ(ring.Snapshot(), (std::vector<int>{5, 4, 3}));
}

TEST(TraceTest, RequestRingHoldsTheLastHundredCalls) {
  for (uint32_t i = 1; i <= 150; ++i) {
    RecordRequest(i, 1000 * i, "logs", i, i % 2 == 0 ? 0 : 14, i % 2 == 0 ? "" : "unreachable", i);
  }
  // Calls 51 to 150 remain, so held[1] is call 149: odd, hence code 14.
  const auto held = RecentRequests();
  ASSERT_EQ(held.size(), kRequestRingSize);
  EXPECT_EQ(held.front().Attempt, 150u);
  EXPECT_EQ(held.back().Attempt, 51u);
  EXPECT_EQ(held.front().Code, 0);
  EXPECT_EQ(held.front().Message.view(), "");
  EXPECT_EQ(held[1].Code, 14);
  EXPECT_EQ(held[1].Message.view(), "unreachable");
  EXPECT_EQ(held[1].Topic.view(), "logs");
  EXPECT_EQ(held[1].LatencyNanos, 149000);
}

// Records from many threads at once land whole: no record mixes two writers.
TEST(TraceTest, ConcurrentEventsArriveWhole) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      const std::string source = "w" + std::to_string(t);
      const std::string text(100, static_cast<char>('a' + t));
      for (int i = 0; i < 1000; ++i) RecordEvent(source, text);
    });
  }
  for (auto& w : writers) w.join();
  const auto events = RecentEvents();
  ASSERT_EQ(events.size(), kEventRingSize);
  for (const auto& e : events) {
    ASSERT_EQ(e.Source.size, 2u);
    // The digit in the source gives the writer's letter: w2 must come with a hundred c's.
    const char want = static_cast<char>('a' + (e.Source.data[1] - '0'));
    EXPECT_EQ(e.Text.view(), std::string(100, want));
    EXPECT_GT(e.UnixNano, 0);
  }
}

}  // namespace
}  // namespace kelo::diagnostics
