#include "agent/uploader/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/log.h"

namespace kelo::uploader {
namespace {

using namespace std::chrono_literals;

// A published chunk's buffer goes back to the follower whole, logged or not:
// the next chunk is written into it, and the line shows the bytes that went.
TEST(EntryPipelineTest, APublishedChunksBufferIsWrittenAgain) {
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "logging each message");
    std::vector<std::string> lines;
    platform::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    UploaderCounters counters;
    EntryPipeline pipeline("logs", quiet, 1024, 4, counters);
    const std::string text(200, 'a');
    std::stop_source stop;

    ASSERT_FALSE(pipeline.PutEntry(text, {.Cursor = "s=1", .RealtimeTimestamp = 1}, stop.get_token()));
    Chunk first;
    ASSERT_EQ(pipeline.bus().Take(&first, stop.get_token()), platform::QueueStatus::kOk);
    const char* const buffer = first.Bytes.data();
    const size_t capacity = first.Bytes.capacity();
    pipeline.Done(first, Outcome::kPublished);
    // Had the buffer been freed, this would likely take its place.
    std::string other;
    other.reserve(capacity);

    ASSERT_FALSE(pipeline.PutEntry(text, {.Cursor = "s=2", .RealtimeTimestamp = 2}, stop.get_token()));
    Chunk second;
    ASSERT_EQ(pipeline.bus().Take(&second, stop.get_token()), platform::QueueStatus::kOk);
    EXPECT_EQ(second.Bytes, text);
    EXPECT_EQ(static_cast<const void*>(second.Bytes.data()), static_cast<const void*>(buffer));
    pipeline.Done(second, Outcome::kPublished);
    platform::SetLogSink({});

    if (quiet) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 2u);
      for (const std::string& line : lines) {
        EXPECT_NE(line.find("published message: topic:\"logs\" payload:\"" + text + "\" \n"), std::string::npos)
            << line;
      }
    }
  }
}

// Entries added go on the bus a batch at a time (half the bus), and the
// rest with Flush, in order; a bus too small to share takes each at once.
// The batches are a burst (a publisher may wait for more), which Flush
// ends, also with nothing left to hand over.
TEST(EntryPipelineTest, AddedEntriesGoOnTheBusInBatchesAndAtFlush) {
  struct Case {
    size_t bus_capacity;
    std::vector<size_t> bus_after_each_add;  // of "a", "b", "c"
  };
  for (const Case& c : {Case{4, {0, 2, 2}}, Case{1, {1, 1, 1}}}) {
    SCOPED_TRACE(c.bus_capacity);
    UploaderCounters counters;
    EntryPipeline pipeline("logs", true, 1024, c.bus_capacity, counters);
    std::stop_source stop;
    std::vector<std::string> taken;
    const auto take_all = [&] {
      for (Chunk chunk; pipeline.bus().TryTake(&chunk);) taken.push_back(chunk.Bytes);
    };
    // Whether a taker waiting for a batch of one is told a burst is on; on
    // an empty bus that is a wait, ended by the burst's end.
    const auto burst_on = [&] {
      std::stop_source give_up;
      auto waited = std::async(std::launch::async, [&] { return pipeline.bus().WaitForBatch(1, give_up.get_token()); });
      if (waited.wait_for(10s) != std::future_status::ready) {
        give_up.request_stop();
        ADD_FAILURE() << "the burst did not end";
      }
      return waited.get();
    };
    const std::string texts[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_FALSE(pipeline.AddEntry(texts[i], {.Cursor = texts[i], .RealtimeTimestamp = i + 1}, stop.get_token()));
      EXPECT_EQ(pipeline.bus().Size(), c.bus_after_each_add[i]) << "after " << texts[i];
      if (c.bus_after_each_add[i] > 0) {
        EXPECT_TRUE(burst_on()) << "after " << texts[i];
      }
      if (c.bus_capacity == 1) take_all();
    }
    ASSERT_FALSE(pipeline.Flush(stop.get_token()));
    EXPECT_FALSE(burst_on());
    take_all();
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
  }
}

// A text the follower hands over whole becomes its chunk's bytes as it is
// (the same buffer); one longer than a chunk is cut as any other.
TEST(EntryPipelineTest, AnOwnedTextIsTheChunkUnlessItMustBeCut) {
  UploaderCounters counters;
  EntryPipeline pipeline("logs", true, 4, 8, counters);
  std::stop_source stop;
  std::string whole = "abcd";
  whole.reserve(64);  // a buffer of its own, not the string's inline one
  const char* const buffer = whole.data();
  ASSERT_FALSE(pipeline.AddEntry(std::move(whole), {.Cursor = "s=1", .RealtimeTimestamp = 1}, stop.get_token()));
  ASSERT_FALSE(pipeline.AddEntry(std::string("0123456789"), {.Cursor = "s=2", .RealtimeTimestamp = 2},
                                 stop.get_token()));
  ASSERT_FALSE(pipeline.Flush(stop.get_token()));
  struct Want {
    std::string bytes, cursor;
    uint32_t index;
    bool last;
  };
  const std::vector<Want> want = {
      {"abcd", "s=1", 0, true}, {"0123", "s=2", 0, false}, {"4567", "s=2", 1, false}, {"89", "s=2", 2, true}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    Chunk chunk;
    ASSERT_TRUE(pipeline.bus().TryTake(&chunk));
    EXPECT_EQ(chunk.Bytes, want[i].bytes);
    ASSERT_TRUE(chunk.Entry);
    EXPECT_EQ(chunk.Entry->Cursor, want[i].cursor);
    EXPECT_EQ(chunk.Index, want[i].index);
    EXPECT_EQ(chunk.Last, want[i].last);
    if (i == 0) {
      EXPECT_EQ(static_cast<const void*>(chunk.Bytes.data()), static_cast<const void*>(buffer));
    }
  }
}

}  // namespace
}  // namespace kelo::uploader
