/*
 * Pins the exact text of the metrics page: number forms alone first, then whole pages compared as
 * one string, so that the order of lines and labels and the last line feed count too.
 */
#include "service/prometheus.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace kelo::service {
namespace {

TEST(PrometheusTest, FormatFloat) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {0.0025, "0.0025"},
      {0.0005, "0.0005"},
      {1e-9, "1e-09"},
      {1e21, "1e+21"},
      {-3.5, "-3.5"},
      {1714557600.123456, "1714557600.123456"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Compares text, not numbers, so the NaN case can match although NaN equals nothing.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(PrometheusTest, FamiliesSamplesAndEscapes) {
  MetricsWriter w;
  w.Counter("a_total", "Things, counted.\nSecond line \\ here.", 42);
  w.Family("b", "gauge", "B.");
  // Labels come out in the order given, not sorted: path stays before k.
  w.Sample("b", 0.5, {{"path", "C:\\x \"q\"\nz"}, {"k", "v"}});
  // 2^64 - 1 has no exact double; its last digits survive only if the integer overload never
  // converts.
  w.Sample("b", uint64_t{18446744073709551615u});
  EXPECT_EQ(w.text(),
            "# HELP a_total Things, counted.\\nSecond line \\\\ here.\n"
            "# TYPE a_total counter\n"
            "a_total 42\n"
            "# HELP b B.\n"
            "# TYPE b gauge\n"
            "b{path=\"C:\\\\x \\\"q\\\"\\nz\",k=\"v\"} 0.5\n"
            "b 18446744073709551615\n");
}

TEST(PrometheusTest, HistogramIsCumulativeWithInfSumAndCount) {
  MetricsWriter w;
  const std::array<double, 2> bounds = {0.1, 1};
  // Running totals: 1 up to 0.1, 2 more up to 1, 1 above; the final 4 serves both +Inf and _count.
  const std::array<uint64_t, 3> cumulative = {1, 3, 4};
  w.Histogram("lat_seconds", "Latency.", bounds, cumulative, 2.25);
  EXPECT_EQ(w.text(),
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{le=\"0.1\"} 1\n"
            "lat_seconds_bucket{le=\"1\"} 3\n"
            "lat_seconds_bucket{le=\"+Inf\"} 4\n"
            "lat_seconds_sum 2.25\n"
            "lat_seconds_count 4\n");
}

}  // namespace
}  // namespace kelo::service
