/*
 * Checks the two pure steps behind the summary line, wording a difference and reading the
 * counters, with fixed figures. The reporter's thread and its timing are not exercised here.
 */
#include "broker/activity.h"

#include <gtest/gtest.h>

namespace kelo::broker {
namespace {

TEST(ActivityLine, OnlyWhenSomethingHappened) {
  // The baseline for the cases below; each line holds the difference from it. In "messages", 1210
  // - 10 gives 1200 messages and 346678 - 1000 gives 345678 bytes. The later cases move little
  // else than the figure they are named for, to show that it is enough for a line. Fields left out
  // of an initializer are 0.
  const ActivityFigures start{.messages = 10, .bytes = 1000, .acknowledged = 9, .refused = 1, .repeats = 2,
                              .delivered = 7, .dropped = 0, .open_streams = 3};
  struct Case {
    std::string name;
    ActivityFigures now;
    std::string line;
  } cases[] = {
      {"nothing moved", start, ""},
      {"messages",
       {.messages = 1210, .bytes = 346678, .acknowledged = 1209, .refused = 1, .repeats = 2, .delivered = 1187,
        .open_streams = 3},
       "in the last 10s: received 1200 messages, 345678 bytes; 1200 acknowledged, 0 refused, 0 repeats; 1180 "
       "delivered, 0 dropped; 3 streams open"},
      {"only refusals",
       {.messages = 12, .bytes = 1000, .acknowledged = 9, .refused = 3, .repeats = 2, .delivered = 7,
        .open_streams = 3},
       "in the last 10s: received 2 messages, 0 bytes; 0 acknowledged, 2 refused, 0 repeats; 0 delivered, 0 "
       "dropped; 3 streams open"},
      {"only repeats",
       {.messages = 10, .bytes = 1000, .acknowledged = 9, .refused = 1, .repeats = 5, .delivered = 7,
        .open_streams = 3},
       "in the last 10s: received 0 messages, 0 bytes; 0 acknowledged, 0 refused, 3 repeats; 0 delivered, 0 "
       "dropped; 3 streams open"},
      {"a stream went",
       {.messages = 10, .bytes = 1000, .acknowledged = 9, .refused = 1, .repeats = 2, .delivered = 7,
        .open_streams = 2},
       "in the last 10s: received 0 messages, 0 bytes; 0 acknowledged, 0 refused, 0 repeats; 0 delivered, 0 "
       "dropped; 2 streams open"},
      {"drops",
       {.messages = 10, .bytes = 1000, .acknowledged = 9, .refused = 1, .repeats = 2, .delivered = 7, .dropped = 4,
        .open_streams = 3},
       "in the last 10s: received 0 messages, 0 bytes; 0 acknowledged, 0 refused, 0 repeats; 0 delivered, 4 "
       "dropped; 3 streams open"},
  };
  // The case with nothing moved passes the baseline as both readings and must give an empty line.
  for (const Case& c : cases) EXPECT_EQ(ActivityLine(start, c.now, 10), c.line) << c.name;
}

TEST(ReadActivity, SumsBothEntriesAndCountsOpenStreams) {
  // Both entries get traffic, so a sum that skipped one would show: 100 + 50 + 5 gives 155 bytes
  // in 3 messages, and two refusals with different codes, one per entry, give 2.
  Metrics m;
  m.Received(Entry::kPublish, 100);
  m.Received(Entry::kPublishStream, 50);
  m.Received(Entry::kPublishStream, 5);
  m.Acknowledged(Entry::kPublish);
  m.Refused(Entry::kPublishStream, grpc::StatusCode::INVALID_ARGUMENT);
  m.Refused(Entry::kPublish, grpc::StatusCode::PERMISSION_DENIED);
  m.repeats = 4;
  m.delivered = 6;
  m.publish_streams = 2;
  // The 5 subscriptions come from the caller, not from the metrics; with the 2 publish streams
  // they make 7 open streams.
  const ActivityFigures f = ReadActivity(m, 5);
  EXPECT_EQ(f.messages, 3u);
  EXPECT_EQ(f.bytes, 155u);
  EXPECT_EQ(f.acknowledged, 1u);
  EXPECT_EQ(f.refused, 2u);
  EXPECT_EQ(f.repeats, 4u);
  EXPECT_EQ(f.delivered, 6u);
  EXPECT_EQ(f.open_streams, 7u);
}

}  // namespace
}  // namespace kelo::broker
