/*
 * Checks the lag, the health verdict and the wording of durations against tables of snapshots
 * placed around the fixed kNow, so no result depends on the real clock. A row gives its start
 * times as offsets back from kNow, which makes the expected age readable from the row itself.
 * Several health rows set two problems at once, to pin which reason is reported.
 */
#include "agent/diagnostics/health.h"

#include <gtest/gtest.h>

#include "agent/diagnostics/figures_test_support.h"

namespace kelo::diagnostics {
namespace {

using namespace test;

TEST(LagTest, Table) {
  struct Case {
    const char* name;
    uint64_t oldest_usec, published_usec;
    double want;
  } cases[] = {
      {"nothing in the pipeline", 0, 0, 0},
      // Caught up: an idle journal is no lag, however old the last entry.
      {"caught up long ago", 0, kNowUsec - 3600'000'000, 0},
      {"one waiting, written 2.5 s ago", kNowUsec - 2'500'000, kNowUsec - 3600'000'000, 2.5},
      {"entry from the future", kNowUsec + 5'000'000, 0, 0},
  };
  for (const auto& c : cases) {
    PipelineFigures f = Running();
    f.OldestWaitingRealtimeUsec = c.oldest_usec;
    // Both figures are in microseconds while LagSeconds takes `now` in nanoseconds. In the third
    // row the oldest entry is 2,500,000 us before kNowUsec, hence 2.5 s; the hour-old published
    // entry does not add to it.
    f.LastPublishedRealtimeUsec = c.published_usec;
    EXPECT_DOUBLE_EQ(LagSeconds(f, kNow), c.want) << c.name;
  }
}

TEST(HealthTest, Table) {
  struct Case {
    const char* name;
    bool started, following;
    int64_t failing_since;
    int64_t grace;
    int64_t in_flight_since;
    const char* want;  // nullptr: healthy
    // Last and with a default, so that rows which are not about saving can leave it out.
    int64_t save_failing_since = 0;
  } cases[] = {
      {"running, no failures", true, true, 0, 60 * kSecond, 0, nullptr},
      {"not started yet", false, false, 0, 60 * kSecond, 0, "journal follower has not started"},
      {"follower ended", true, false, 0, 60 * kSecond, 0, "journal follower ended"},
      {"failing within the grace", true, true, kNow - 59 * kSecond, 60 * kSecond, 0, nullptr},
      {"failing past the grace", true, true, kNow - 65 * kSecond, 60 * kSecond, 0,
       "publishing has been failing for 1m5s"},
      {"no grace: any failure", true, true, kNow - kSecond / 5, 0, 0, "publishing has been failing for 0.2s"},
      {"ended wins over failing", true, false, kNow - 65 * kSecond, 60 * kSecond, 0, "journal follower ended"},
      // A call that never returns: not a failure yet, but unhealthy past a
      // minute whatever the grace.
      {"a call in flight for 30 s", true, true, 0, 60 * kSecond, kNow - 30 * kSecond, nullptr},
      {"a call in flight for exactly a minute", true, true, 0, 0, kNow - 60 * kSecond, nullptr},
      {"a call in flight past a minute", true, true, 0, 600 * kSecond, kNow - 61 * kSecond,
       "a publish call has been in flight for 1m1s"},
      {"a hung call wins over earlier failures", true, true, kNow - 90 * kSecond, 60 * kSecond,
       kNow - 75 * kSecond, "a publish call has been in flight for 1m15s"},
      {"ended wins over a hung call", true, false, 0, 60 * kSecond, kNow - 75 * kSecond,
       "journal follower ended"},
      {"saves failing within the grace", true, true, 0, 60 * kSecond, 0, nullptr, kNow - 59 * kSecond},
      {"saves failing past the grace", true, true, 0, 60 * kSecond, 0,
       "saving the journal position has been failing for 1m5s", kNow - 65 * kSecond},
      {"publishing first when both fail", true, true, kNow - 61 * kSecond, 60 * kSecond, 0,
       "publishing has been failing for 1m1s", kNow - 65 * kSecond},
  };
  for (const auto& c : cases) {
    // Starts from empty figures rather than Running(), because the rows choose Started and
    // Following themselves.
    PipelineFigures f;
    f.Started = c.started;
    f.Following = c.following;
    f.FailingSinceUnixNano = c.failing_since;
    f.InFlightSinceUnixNano = c.in_flight_since;
    f.SaveFailingSinceUnixNano = c.save_failing_since;
    auto got = Unhealthy(f, kNow, c.grace);
    if (c.want == nullptr) {
      // The text after << is evaluated only when the check fails, and then `got` holds a value, so
      // *got is valid there.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << *got;
    } else {
      // ASSERT rather than EXPECT: it leaves the test at once, since the next line may not
      // dereference an empty optional.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(HealthTest, FormatDuration) {
  EXPECT_EQ(FormatDuration(0), "0.0s");
  // A negative duration, as from a start time after `now`, is shown as zero.
  EXPECT_EQ(FormatDuration(-kSecond), "0.0s");
  EXPECT_EQ(FormatDuration(45 * kSecond + kSecond / 2), "45.5s");
  EXPECT_EQ(FormatDuration(60 * kSecond), "1m0s");
  // The last second before the hours form begins at 3600 s.
  EXPECT_EQ(FormatDuration(3599 * kSecond), "59m59s");
  // 7203 s is 2 h and 3 s; the zero minutes in the middle are still written.
  EXPECT_EQ(FormatDuration(7203 * kSecond), "2h0m3s");
}

}  // namespace
}  // namespace kelo::diagnostics
