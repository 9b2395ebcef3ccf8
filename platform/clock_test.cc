/*
 * Checks the timestamp text against fixed instants, and the sleep against both of its endings.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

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

TEST(SleepFor, RunsOutOrEndsAtStop) {
  std::stop_source stop;
  auto t0 = std::chrono::steady_clock::now();
  // The uninterrupted sleep has to come first: a stop source cannot be reset once stop has been
  // requested.
  EXPECT_TRUE(SleepFor(std::chrono::milliseconds(30), stop.get_token()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  // Captures `stop` by reference, so the thread is joined before the source goes out of scope.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(std::chrono::seconds(10), stop.get_token()));
  // Far below the 10 s asked for, so the stop must have woken the sleep early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  stopper.join();
}

}  // namespace
}  // namespace kelo::platform
