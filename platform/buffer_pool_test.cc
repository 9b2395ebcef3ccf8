#include "platform/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelo::platform {
namespace {

std::string WithCapacity(size_t n) {
  std::string s;
  s.reserve(n);
  s.assign("x");
  return s;
}

// What is given back comes out again, empty, with its capacity; what passes
// either bound is freed instead of kept.
TEST(BufferPoolTest, ReusesWhatFitsTheBoundsAndFreesTheRest) {
  struct Case {
    const char* name;
    std::vector<size_t> given;     // capacities given back, in order
    std::vector<size_t> reusable;  // capacities at least this large come out, in Take's order
    size_t given_bytes;
  };
  const Case cases[] = {
      {"nothing given back", {}, {}, 0},
      {"two small buffers", {1000, 2000}, {2000, 1000}, 3000},
      {"one buffer larger than a buffer may be", {1000, 70000}, {1000}, 1000},
      {"past the pool's bound", {3000, 3000, 3000}, {3000, 3000}, 6000},
  };
  for (const Case& c : cases) {
    BufferPool pool(/*max_bytes=*/7000, /*max_buffer_bytes=*/65536);
    std::vector<std::string> batch;
    for (size_t n : c.given) batch.push_back(WithCapacity(n));
    pool.Give(batch);
    EXPECT_TRUE(batch.empty()) << c.name;
    size_t kept = pool.GivenBytes();
    EXPECT_GE(kept, c.given_bytes) << c.name;
    EXPECT_LE(kept, 7000u) << c.name;
    for (size_t want : c.reusable) {
      const std::string s = pool.Take();
      EXPECT_TRUE(s.empty()) << c.name;
      EXPECT_GE(s.capacity(), want) << c.name;
    }
    EXPECT_EQ(pool.Take().capacity(), std::string().capacity()) << c.name << ": nothing more to reuse";
  }
}

// Buffers given back from another thread reach the taker whole.
TEST(BufferPoolTest, BuffersCrossThreadsInBatches) {
  BufferPool pool(1 << 20, 65536);
  constexpr int kBatches = 50, kPerBatch = 10;
  std::thread giver([&] {
    for (int i = 0; i < kBatches; ++i) {
      std::vector<std::string> batch;
      for (int j = 0; j < kPerBatch; ++j) batch.push_back(WithCapacity(1024));
      pool.Give(batch);
    }
  });
  giver.join();
  int reused = 0;
  for (int i = 0; i < kBatches * kPerBatch + 1; ++i) reused += pool.Take().capacity() >= 1024;
  EXPECT_EQ(reused, kBatches * kPerBatch);
}

}  // namespace
}  // namespace kelo::platform
