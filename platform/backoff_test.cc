/*
 * Compares the pauses that Backoff hands out with literal lists, and checks that Reset restarts
 * them both at the cap and before it.
 */
#include "platform/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelo::platform {
namespace {

using std::chrono::milliseconds;

TEST(BackoffTest, DoublesUpToTheCapAndStartsAfreshAfterReset) {
  struct Case {
    const char* name;
    milliseconds first, cap;
    std::vector<long> want;  // the first pauses, in milliseconds
  };
  // With cap 250, the pause after 200 is 250, since 200 is above 250 / 2. The last row takes the
  // cap by the same test, so the maximum is never doubled.
  const Case cases[] = {
      {"the publishers' pauses", milliseconds(100), milliseconds(5000),
       {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}},
      {"a cap that is no power of two of the first", milliseconds(100), milliseconds(250), {100, 200, 250, 250}},
      {"a first pause above the cap", milliseconds(900), milliseconds(300), {300, 300}},
      {"a cap next to overflow doubling", milliseconds::max(), milliseconds::max(),
       {milliseconds::max().count(), milliseconds::max().count()}},
  };
  for (const Case& c : cases) {
    Backoff b(c.first, c.cap);
    // Round 1 reuses the object, so it fails if Reset leaves the pause at the cap.
    for (int round = 0; round < 2; ++round) {
      std::vector<long> got;
      for (size_t i = 0; i < c.want.size(); ++i) got.push_back(static_cast<long>(b.Next().count()));
      EXPECT_EQ(got, c.want) << c.name << ", round " << round;
      b.Reset();
    }
  }
}

TEST(BackoffTest, ResetMidwayReturnsToTheFirstPause) {
  Backoff b(milliseconds(100), milliseconds(5000));
  (void)b.Next();
  (void)b.Next();
  // The next pause would have been 400 here.
  b.Reset();
  EXPECT_EQ(b.Next(), milliseconds(100));
  EXPECT_EQ(b.Next(), milliseconds(200));
}

}  // namespace
}  // namespace kelo::platform
