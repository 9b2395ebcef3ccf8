/*
 * Runs the duration parser over two tables: texts that must give an exact nanosecond count, and
 * texts that must fail with an exact message.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

// The last three rows sit on the ends of the int64 range; the hour form reaches INT64_MAX as the
// sum of three parts.
TEST(ParseDuration, Valid) {
  constexpr int64_t kS = 1000000000;
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"90s", 90 * kS},
      {"1h30m", 5400 * kS},
      {"-2h", -7200 * kS},
      {"1.5s", 1500000000},
      {".5ms", 500000},
      {"1.s", kS},
      {"3ns", 3},
      {"7us", 7000},
      {"7\xC2\xB5s", 7000},
      {"7\xCE\xBCs", 7000},
      {"2ms3us", 2003000},
      {"0.000000001s", 1},
      {"1.0000000001s", kS},  // sub-nanosecond digits are dropped
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Has to be an ASSERT: value() on a failed result would throw instead of reporting the row.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r.value(), c.want) << c.in;
  }
}

// "1h-2m" fails on its unit because a sign is only taken at the very start, so "h-" is read as one
// unit name. "2562047h47m17s" is 145224193 ns past the largest value.
TEST(ParseDuration, Invalid) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"5 parsecs", R"(time: unknown unit " parsecs" in duration "5 parsecs")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kelo::platform
