#include "platform/ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelo::platform {
namespace {

// Items come out in the order they went in, across the buffer's end and
// through every growth, from either end and from the middle; a popped item
// is destroyed at once; once grown, the buffer is kept (a refill allocates
// nothing).
TEST(Ring, KeepsOrderAcrossTheWrapAndGrowthAndKeepsItsBuffer) {
  Ring<std::string> ring;
  int next_in = 0, next_out = 0;
  // Two in, one out, so the head moves while the ring grows past 16 and 32.
  for (int round = 0; round < 40; ++round) {
    ring.push_back(std::to_string(next_in++));
    ring.emplace_back(std::to_string(next_in++));
    ASSERT_EQ(ring.front(), std::to_string(next_out));
    ring.pop_front();
    ++next_out;
  }
  ASSERT_EQ(ring.size(), 40u);
  for (size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i], std::to_string(next_out + static_cast<int>(i)));
  EXPECT_EQ(ring.back(), std::to_string(next_in - 1));
  ring.pop_back();
  EXPECT_EQ(ring.back(), std::to_string(next_in - 2));
  const size_t capacity = ring.capacity();
  EXPECT_EQ(capacity, 64u);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  for (int i = 0; i < 64; ++i) ring.push_back(std::to_string(i));
  EXPECT_EQ(ring.capacity(), capacity);
  EXPECT_EQ(ring.front(), "0");
  EXPECT_EQ(ring.back(), "63");

  ring.erase(1);
  ring.erase(61);
  EXPECT_EQ(ring.size(), 62u);
  EXPECT_EQ(ring[0], "0");
  EXPECT_EQ(ring[1], "2");
  EXPECT_EQ(ring[60], "61");
  EXPECT_EQ(ring.back(), "63");

  Ring<std::shared_ptr<int>> held;
  auto item = std::make_shared<int>(1);
  held.push_back(item);
  held.push_back(item);
  EXPECT_EQ(item.use_count(), 3);
  held.pop_front();
  EXPECT_EQ(item.use_count(), 2);
  held.pop_back();
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
}  // namespace kelo::platform
