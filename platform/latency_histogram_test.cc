#include "platform/latency_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelo::platform {
namespace {

TEST(LatencyHistogramTest, BucketsAreCumulativeWithInclusiveUpperBounds) {
  LatencyHistogram h;
  h.Observe(500'000);        // exactly the first bound, 0.5 ms: counted in it
  h.Observe(500'001);        // just above: the next bucket
  h.Observe(20'000'000);     // 20 ms: the 25 ms bucket
  h.Observe(60'000'000'000); // a minute: only +Inf
  h.Observe(-5);             // a clock step backwards counts as 0
  const auto s = h.Read();
  EXPECT_EQ(s.Count, 5u);
  EXPECT_EQ(s.Cumulative[0], 2u);  // -5 (as 0) and 0.5 ms
  EXPECT_EQ(s.Cumulative[1], 3u);  // 1 ms
  EXPECT_EQ(s.Cumulative[4], 3u);  // 10 ms
  EXPECT_EQ(s.Cumulative[5], 4u);  // 25 ms
  EXPECT_EQ(s.Cumulative[LatencyHistogram::kBounds.size() - 1], 4u);  // 10 s
  EXPECT_EQ(s.Cumulative.back(), 5u);
  EXPECT_NEAR(s.SumSeconds, 60.021000001, 1e-9);
}

TEST(LatencyHistogramTest, CountsEachAnswerInTheFirstBucketItFits) {
  LatencyHistogram h;
  // 0.1 ms, 0.5 ms, 0.7 ms, 300 ms, 11 s
  for (int64_t ns : {100'000LL, 500'000LL, 700'000LL, 300'000'000LL, 11'000'000'000LL}) h.Observe(ns);
  const auto c = h.Read().Cumulative;
  EXPECT_EQ(c[0], 2u);   // <= 0.5 ms, the bound included
  EXPECT_EQ(c[1], 3u);   // <= 1 ms
  EXPECT_EQ(c[8], 3u);   // <= 250 ms
  EXPECT_EQ(c[9], 4u);   // <= 500 ms
  EXPECT_EQ(c.back(), 5u);  // +Inf: all
  EXPECT_NEAR(h.Read().SumSeconds, 0.0001 + 0.0005 + 0.0007 + 0.3 + 11.0, 1e-6);
}

}  // namespace
}  // namespace kelo::platform
