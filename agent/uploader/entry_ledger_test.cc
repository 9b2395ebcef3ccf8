#include "agent/uploader/entry_ledger.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/queue.h"

namespace kelo::uploader {
namespace {

// The oldest entry in flight, through completions in order, out of order
// and of entries never added, over enough entries that the ledger moves
// what is left down more than once.
TEST(EntryLedgerTest, TheOldestEntryInFlightAfterEachCompletion) {
  EntryRecordPool pool;
  EntryLedger ledger;
  std::vector<std::shared_ptr<const EntryRecord>> records;
  for (uint64_t i = 1; i <= 100; ++i) {
    records.push_back(pool.Make("s=" + std::to_string(i), i));
    ledger.Add(records.back());
  }
  EXPECT_EQ(ledger.OldestRealtimeUsec(), 1u);
  struct Step {
    std::vector<uint64_t> complete;  // realtimes of the entries completed in one call
    uint64_t oldest;                 // the oldest left after it (0: none)
  };
  const std::shared_ptr<const EntryRecord> stranger = pool.Make("s=stranger", 1000);
  const Step steps[] = {
      {{1, 2, 3}, 4},
      {{5, 6}, 4},           // past the oldest: it stays the oldest
      {{4}, 7},              // then it goes, and those after it already had
      {{0}, 7},              // an entry never added changes nothing
      {{7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
        26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60}, 61},
      {{99}, 61},
      {{61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78,
        79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90}, 91},
      {{91, 92, 93, 94, 95, 96, 97, 98}, 100},
      {{100}, 0},
  };
  for (const Step& step : steps) {
    std::vector<const EntryRecord*> done;
    for (uint64_t r : step.complete) done.push_back(r == 0 ? stranger.get() : records[r - 1].get());
    ledger.CompleteAll(done);
    EXPECT_EQ(ledger.OldestRealtimeUsec(), step.oldest) << "after completing " << step.complete.front();
  }
  // Empty again, it takes new entries as before.
  ledger.Add(stranger);
  EXPECT_EQ(ledger.OldestRealtimeUsec(), 1000u);
}

// A record released on another thread comes back to the pool and is made
// again in its place, holding the new entry; a record held meanwhile keeps
// its own values.
TEST(EntryRecordPoolTest, ARecordReleasedElsewhereIsMadeAgainWithTheNewEntry) {
  EntryRecordPool pool;
  std::shared_ptr<const EntryRecord> held = pool.Make("s=held", 7);
  std::shared_ptr<const EntryRecord> first = pool.Make("s=first;i=1", 1);
  const EntryRecord* const first_address = first.get();
  std::thread([r = std::move(first)]() mutable { r.reset(); }).join();

  std::shared_ptr<const EntryRecord> again = pool.Make("s=again;i=2", 2);
  EXPECT_EQ(again.get(), first_address);
  EXPECT_EQ(again->Cursor, "s=again;i=2");
  EXPECT_EQ(again->RealtimeUsec, 2u);
  EXPECT_EQ(held->Cursor, "s=held");
  EXPECT_EQ(held->RealtimeUsec, 7u);
  // Copies share the record; only the last one gives it back.
  std::shared_ptr<const EntryRecord> copy = again;
  again.reset();
  EXPECT_NE(pool.Make("s=third", 3).get(), first_address);
  EXPECT_EQ(copy->Cursor, "s=again;i=2");
}

// Records outlive their pool: they stay readable and are freed on release
// (the sanitizer builds catch a use after free or a leak).
TEST(EntryRecordPoolTest, RecordsOutliveThePool) {
  std::vector<std::shared_ptr<const EntryRecord>> out;
  {
    EntryRecordPool pool;
    for (int i = 0; i < 3; ++i) out.push_back(pool.Make("s=" + std::to_string(i), i));
    out[0].reset();  // back in the pool before it goes
  }
  EXPECT_EQ(out[1]->Cursor, "s=1");
  EXPECT_EQ(out[2]->RealtimeUsec, 2u);
  std::thread([&] { out.clear(); }).join();
}

// However many come back at once, the pool keeps at most its bound of
// spares.
TEST(EntryRecordPoolTest, KeepsAtMostItsBoundOfSpares) {
  EntryRecordPool pool;
  std::vector<std::shared_ptr<const EntryRecord>> out;
  for (size_t i = 0; i < EntryRecordPool::kKeptRecords + 100; ++i) out.push_back(pool.Make("s=x", i));
  out.clear();
  std::shared_ptr<const EntryRecord> r = pool.Make("s=y", 0);
  EXPECT_EQ(pool.SpareForTest(), EntryRecordPool::kKeptRecords - 1);
  EXPECT_EQ(r->Cursor, "s=y");
}

// The follower's use: records made on one thread travel through a queue,
// are read and released on another while more are made, and each arrives
// with its own values (the ThreadSanitizer build checks the hand-over).
TEST(EntryRecordPoolTest, RecordsMadeAndReleasedOnTwoThreadsKeepTheirValues) {
  constexpr int kRecords = 20000;
  EntryRecordPool pool;
  platform::Queue<std::shared_ptr<const EntryRecord>> queue(64);
  std::stop_source stop;
  int wrong = 0, seen = 0;
  std::thread releaser([&] {
    std::shared_ptr<const EntryRecord> r;
    while (queue.Take(&r, stop.get_token()) == platform::QueueStatus::kOk) {
      if (r->Cursor != "s=" + std::to_string(r->RealtimeUsec)) ++wrong;
      ++seen;
      r.reset();
    }
  });
  for (int i = 0; i < kRecords; ++i) {
    std::shared_ptr<const EntryRecord> r = pool.Make("s=" + std::to_string(i), i);
    ASSERT_EQ(queue.Put(r, stop.get_token()), platform::QueueStatus::kOk);
  }
  queue.Close();
  releaser.join();
  EXPECT_EQ(seen, kRecords);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kelo::uploader
