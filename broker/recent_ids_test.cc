#include "broker/recent_ids.h"

#include <gtest/gtest.h>

namespace kelo::broker {
namespace {

TEST(RecentIdsTest, RemembersTheNewestIdsOnly) {
  RecentIds ids(3);
  EXPECT_FALSE(ids.SeenBefore("a"));
  EXPECT_TRUE(ids.SeenBefore("a"));
  EXPECT_FALSE(ids.SeenBefore("b"));
  EXPECT_FALSE(ids.SeenBefore("c"));
  EXPECT_FALSE(ids.SeenBefore("d"));  // "a" is forgotten to make room
  EXPECT_FALSE(ids.SeenBefore("a"));
  EXPECT_TRUE(ids.SeenBefore("d"));
  // No id, no memory: every message without one is new.
  EXPECT_FALSE(ids.SeenBefore(""));
  EXPECT_FALSE(ids.SeenBefore(""));
}

TEST(RecentIdsTest, PublishersKeepApartAndTheLeastRecentIsForgotten) {
  RecentIdsByPublisher all(2, 10);
  EXPECT_FALSE(all.For("host-a")->SeenBefore("x"));
  // Another publisher's id is its own.
  EXPECT_FALSE(all.For("host-b")->SeenBefore("x"));
  EXPECT_TRUE(all.For("host-a")->SeenBefore("x"));
  // host-a was used last: a third publisher pushes host-b out.
  EXPECT_FALSE(all.For("host-c")->SeenBefore("x"));
  EXPECT_TRUE(all.For("host-a")->SeenBefore("x"));
  EXPECT_FALSE(all.For("host-b")->SeenBefore("x"));
}

}  // namespace
}  // namespace kelo::broker
