#include "broker/memory/recent_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo::broker {
namespace {

TEST(RecentIdsTest, AnIdIsItsPublishersOnItsTopic) {
  RecentIds ids(/*per_scope=*/3, /*total=*/100, /*scopes=*/10);
  EXPECT_FALSE(ids.SeenBefore("host-a", "all", "c/0"));
  EXPECT_TRUE(ids.SeenBefore("host-a", "all", "c/0"));
  // The same entry on a second topic, or from a second publisher, is new.
  EXPECT_FALSE(ids.SeenBefore("host-a", "audit", "c/0"));
  EXPECT_FALSE(ids.SeenBefore("host-b", "all", "c/0"));
  // The newest ids only.
  for (const char* id : {"c/1", "c/2", "c/3"}) EXPECT_FALSE(ids.SeenBefore("host-a", "all", id));
  EXPECT_FALSE(ids.SeenBefore("host-a", "all", "c/0"));
  EXPECT_TRUE(ids.SeenBefore("host-a", "all", "c/3"));
  // No id, no memory: every message without one is new.
  EXPECT_FALSE(ids.SeenBefore("host-a", "all", ""));
  EXPECT_FALSE(ids.SeenBefore("host-a", "all", ""));
}

TEST(RecentIdsTest, ManyNamesPushOutTheLeastRecentOnly) {
  RecentIds ids(/*per_scope=*/1000, /*total=*/2000, /*scopes=*/50);
  const std::string long_id(4096, 'x');
  for (int i = 0; i < 20000; ++i) {
    ASSERT_FALSE(ids.SeenBefore("name-" + std::to_string(i), "t", long_id + std::to_string(i)));
  }
  EXPECT_TRUE(ids.SeenBefore("name-19999", "t", long_id + "19999"));
  EXPECT_FALSE(ids.SeenBefore("name-0", "t", long_id + "0"));
}

}  // namespace
}  // namespace kelo::broker
