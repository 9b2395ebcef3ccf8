/*
 * Runs one side of a pipe on another thread and checks when calls return and with which error.
 * Short timed waits show that a call is still blocked, while closes and stop requests must bring
 * it back. The last test covers SleepFor, both when it runs its full time and when a stop cuts it
 * short.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;

TEST(Pipe, WriteReturnsOnlyWhenAllBytesAreTaken) {
  Pipe p;
  const std::string data = "abcdefghij";
  auto w = std::async(std::launch::async, [&] { return p.Write(data); });
  char buf[4];
  std::string got;
  // Ten bytes through a 4-byte buffer: two full reads leave 6 and then 2 bytes, so the writer must
  // still be waiting after each.
  for (size_t want : {4u, 4u}) {
    auto r = p.Read(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), want);
    got.append(buf, r.value());
    EXPECT_EQ(w.wait_for(10ms), std::future_status::timeout) << "write returned early";
  }
  auto r = p.Read(buf);
  ASSERT_TRUE(r.ok());
  got.append(buf, r.value());
  EXPECT_EQ(got, data);
  EXPECT_TRUE(w.get().ok());
}

TEST(Pipe, ReadNeverMixesTwoWrites) {
  Pipe p;
  std::thread writer([&] {
    EXPECT_TRUE(p.Write("first").ok());
    EXPECT_TRUE(p.Write("second").ok());
    p.CloseWriter();
  });
  // Large enough for both texts together, so two separate results come from the pipe and not from
  // lack of space.
  char buf[64];
  std::vector<std::string> reads;
  // CloseWriter runs after both writes have returned, so the end of the stream cannot show up
  // before the second text.
  for (;;) {
    auto r = p.Read(buf);
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), kEOF);
      break;
    }
    reads.emplace_back(buf, r.value());
  }
  writer.join();
  EXPECT_EQ(reads, (std::vector<std::string>{"first", "second"}));
}

TEST(Pipe, ClosingAndStoppingWakeBlockedCalls) {
  {
    Pipe p;
    auto w = std::async(std::launch::async, [&] { return p.Write("x"); });
    // Gives the writer time to block first. If it were late it would find the reader closed and
    // return the same error.
    std::this_thread::sleep_for(20ms);
    p.CloseReader();
    EXPECT_EQ(w.get().text(), kClosedPipe);
    char b[1];
    EXPECT_EQ(p.Read(b).error().text(), kClosedPipe);
    EXPECT_EQ(p.Write("y").text(), kClosedPipe);
  }
  {
    Pipe p;
    std::stop_source stop;
    auto w = std::async(std::launch::async, [&] { return p.Write("x", stop.get_token()); });
    auto r = std::async(std::launch::async, [&] {
      // A pipe of its own, since reading from p would take the x and let the write succeed.
      Pipe idle;
      char b[1];
      return idle.Read(b, stop.get_token());
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    EXPECT_EQ(w.get().text(), kPipeStopped);
    EXPECT_EQ(r.get().error().text(), kPipeStopped);
  }
}

}  // namespace
}  // namespace kelo::platform

namespace kelo::platform {
namespace {

TEST(SleepFor, RunsOutOrEndsAtStop) {
  std::stop_source stop;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(std::chrono::milliseconds(30), stop.get_token()));
  // A steady clock is used so that a change of the system time cannot affect the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(std::chrono::seconds(10), stop.get_token()));
  // The bound lies far below the 10 seconds asked for, yet leaves a slow machine ample room beyond
  // the 20 ms before the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  stopper.join();
}

}  // namespace
}  // namespace kelo::platform
