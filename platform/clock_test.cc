#include "platform/clock.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

TEST(Rfc3339Micro, Table) {
  struct Case {
    uint64_t usec;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {1765796400123456, "2025-12-15T11:00:00.123456Z"},
      // The last microsecond of a leap day, and the next one.
      {951868799999999, "2000-02-29T23:59:59.999999Z"},
      {951868800000000, "2000-03-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rfc3339Micro(c.usec), c.want) << c.usec;
  }
}

}  // namespace
}  // namespace kelo::platform
