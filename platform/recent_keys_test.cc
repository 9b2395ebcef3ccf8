#include "platform/recent_keys.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

namespace kelo::platform {
namespace {

Key128 K(uint64_t n) { return {n * 0x9E3779B97F4A7C15ull, n}; }

// Against a plain model (the newest `capacity` distinct keys), over random
// keys from a small range, so that repeats, evictions and the index's
// deletions in the middle of probe runs all happen often. Keys whose low
// halves collide exercise the probing.
TEST(RecentKeysTest, AgreesWithTheNewestKeysModel) {
  for (size_t capacity : {1, 2, 7, 64, 1000}) {
    RecentKeys keys(capacity);
    std::deque<uint64_t> order;
    std::set<uint64_t> held;
    std::mt19937_64 rng(capacity);
    for (int step = 0; step < 20000; ++step) {
      const uint64_t n = rng() % (capacity * 3 + 5);
      const Key128 key = (n % 3 == 0) ? Key128{n, n % 16} : K(n);  // low halves collide
      const bool model = held.count(n) != 0;
      ASSERT_EQ(keys.SeenBefore(key), model) << "capacity " << capacity << " step " << step;
      if (!model) {
        order.push_back(n);
        held.insert(n);
        if (order.size() > capacity) {
          held.erase(order.front());
          order.pop_front();
        }
      }
      ASSERT_EQ(keys.size(), held.size());
    }
    EXPECT_LE(keys.MemoryBytes(), capacity * RecentKeys::kBytesPerKey + 256) << capacity;
  }
}

TEST(ScopedRecentKeysTest, ScopesKeepApartAndStayWithinTheirBounds) {
  ScopedRecentKeys all(/*per_scope=*/3, /*total=*/5, /*max_scopes=*/3);
  const Key128 a = K(1001), b = K(1002), c = K(1003), d = K(1004);
  EXPECT_FALSE(all.SeenBefore(a, K(1)));
  // The same key in another scope is new there.
  EXPECT_FALSE(all.SeenBefore(b, K(1)));
  EXPECT_TRUE(all.SeenBefore(a, K(1)));
  // A busy scope pushes out only its own oldest keys.
  for (uint64_t n = 10; n < 20; ++n) EXPECT_FALSE(all.SeenBefore(b, K(n)));
  EXPECT_TRUE(all.SeenBefore(a, K(1)));
  EXPECT_FALSE(all.Contains(b, K(1)));
  EXPECT_EQ(all.keys(), 4u);  // a: 1, b: 3
  // Past the total, the scope used least recently goes whole: b was used
  // after a's last look-up, so a goes when c needs room.
  EXPECT_FALSE(all.SeenBefore(b, K(20)));
  EXPECT_FALSE(all.SeenBefore(c, K(1)));
  EXPECT_FALSE(all.SeenBefore(c, K(2)));
  EXPECT_LE(all.keys(), 5u);
  EXPECT_FALSE(all.Contains(a, K(1)));
  EXPECT_TRUE(all.Contains(b, K(20)));
  // Past max_scopes, likewise.
  EXPECT_FALSE(all.SeenBefore(d, K(1)));
  EXPECT_LE(all.scopes(), 3u);
  // A publisher cycling through scopes cannot grow the memory.
  for (uint64_t n = 0; n < 10000; ++n) all.Insert(K(5000 + n), K(n));
  EXPECT_LE(all.scopes(), 3u);
  EXPECT_LE(all.keys(), 5u);
}

}  // namespace
}  // namespace kelo::platform
