#include "platform/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BoundedFifo) {
  Queue<int> q(2);
  int a = 1, b = 2, out = 0;
  EXPECT_EQ(q.Put(a), QueueStatus::kOk);
  EXPECT_EQ(q.Put(b), QueueStatus::kOk);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_EQ(q.Take(&out), QueueStatus::kOk);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(q.Take(&out), QueueStatus::kOk);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(q.Size(), 0u);
}

// With capacity 1, half rounds down to 0, so the second put needs an empty queue and one take
// provides it.
TEST(Queue, PutWaitsForRoom) {
  Queue<int> q(1);
  int a = 1;
  ASSERT_EQ(q.Put(a), QueueStatus::kOk);
  auto put = std::async(std::launch::async, [&] {
    int b = 2;
    return q.Put(b);
  });
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
  int out = 0;
  ASSERT_EQ(q.Take(&out), QueueStatus::kOk);
  EXPECT_EQ(put.get(), QueueStatus::kOk);
  ASSERT_EQ(q.Take(&out), QueueStatus::kOk);
  EXPECT_EQ(out, 2);
}

TEST(Queue, PutOnAFullQueueWaitsUntilItDrainedToHalf) {
  // Capacity 4 (half: 2) and 5 (half: 2, rounded down).
  for (int capacity : {4, 5}) {
    SCOPED_TRACE(capacity);
    Queue<int> q(capacity);
    // Put takes its item by reference and moves from it; for an int that is a copy, so the loop
    // counter is unharmed.
    for (int i = 0; i < capacity; ++i) ASSERT_EQ(q.Put(i), QueueStatus::kOk);
    auto put = std::async(std::launch::async, [&] {
      int v = 100;
      return q.Put(v);
    });
    int out = 0;
    // Capacity 4 needs two takes to get down to 2 items, and capacity 5 needs three. Before each
    // of them the putter must still be asleep, even though there is room after the first.
    for (int taken = 0; taken < capacity - 2; ++taken) {
      EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout) << "woken with " << q.Size() << " queued";
      ASSERT_EQ(q.Take(&out), QueueStatus::kOk);
      EXPECT_EQ(out, taken);
    }
    // The bounded wait makes a lost wake-up fail the test here instead of hanging it in get().
    ASSERT_EQ(put.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(put.get(), QueueStatus::kOk);
    // Order is kept: the rest of the first items, then the late one.
    for (int i = capacity - 2; i < capacity; ++i) {
      ASSERT_EQ(q.Take(&out), QueueStatus::kOk);
      EXPECT_EQ(out, i);
    }
    ASSERT_EQ(q.Take(&out), QueueStatus::kOk);
    EXPECT_EQ(out, 100);
  }
}

// TakeWhile takes in order until the count, the predicate or the queue runs
// out, and leaves the rest queued.
TEST(Queue, TakeWhileStopsAtTheCountThePredicateOrTheEnd) {
  struct Case {
    const char* name;
    size_t max;
    int budget;  // the sum of the items taken stays within it
    std::vector<int> taken, left;
  };
  const Case cases[] = {
      {"the count", 2, 100, {1, 2}, {3, 4}},
      {"the predicate", 10, 6, {1, 2, 3}, {4}},
      {"the end of the queue", 10, 100, {1, 2, 3, 4}, {}},
      {"nothing wanted", 0, 100, {}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Queue<int> q(8);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(q.Put(i), QueueStatus::kOk);
    std::vector<int> out;
    int sum = 0;
    const size_t n = q.TakeWhile(out, c.max, [&](const int& v) {
      if (sum + v > c.budget) return false;
      sum += v;
      return true;
    });
    EXPECT_EQ(n, c.taken.size()) << c.name;
    EXPECT_EQ(out, c.taken) << c.name;
    std::vector<int> left;
    for (int v; q.TryTake(&v);) left.push_back(v);
    EXPECT_EQ(left, c.left) << c.name;
  }
}

// A putter waiting on a full queue, or for a hand-over, is released by what
// TakeWhile takes as by Take.
TEST(Queue, TakeWhileReleasesWaitingPutters) {
  for (size_t capacity : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(capacity);
    Queue<int> q(capacity);
    for (size_t i = 0; i < capacity; ++i) {
      int v = static_cast<int>(i);
      ASSERT_EQ(q.Put(v), QueueStatus::kOk);
    }
    auto put = std::async(std::launch::async, [&] {
      int v = 100;
      return q.Put(v);
    });
    std::vector<int> out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // With capacity 0 the item is offered only once the putter runs.
    while (out.empty() || (capacity == 0 && out.back() != 100)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      q.TakeWhile(out, capacity == 0 ? 1 : capacity, [](const int&) { return true; });
      std::this_thread::yield();
    }
    ASSERT_EQ(put.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(put.get(), QueueStatus::kOk);
  }
}

TEST(Queue, CloseDrainsThenReportsClosed) {
  Queue<int> q(3);
  int a = 7;
  ASSERT_EQ(q.Put(a), QueueStatus::kOk);
  q.Close();
  int b = 8, out = 0;
  // There is room for this item, so the refusal comes from the close alone.
  EXPECT_EQ(q.Put(b), QueueStatus::kClosed);
  EXPECT_EQ(b, 8);  // a refused item stays with the caller
  EXPECT_EQ(q.Take(&out), QueueStatus::kOk);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(q.Take(&out), QueueStatus::kClosed);
}

TEST(Queue, CloseWakesBlockedTaker) {
  Queue<int> q(1);
  auto take = std::async(std::launch::async, [&] {
    int out;
    return q.Take(&out);
  });
  EXPECT_EQ(take.wait_for(30ms), std::future_status::timeout);
  q.Close();
  EXPECT_EQ(take.get(), QueueStatus::kClosed);
}

TEST(Queue, StopTokenEndsBlockedCalls) {
  Queue<int> q(1);
  int a = 1;
  // Fills the only slot, so the put below has to wait.
  ASSERT_EQ(q.Put(a), QueueStatus::kOk);
  std::stop_source stop;
  auto put = std::async(std::launch::async, [&] {
    int b = 5;
    QueueStatus s = q.Put(b, stop.get_token());
    EXPECT_EQ(b, 5);  // not queued, still ours
    return s;
  });
  // A second queue, because a take from q would find its item and return at once.
  Queue<int> empty(1);
  auto take = std::async(std::launch::async, [&] {
    int out;
    return empty.Take(&out, stop.get_token());
  });
  std::this_thread::sleep_for(20ms);
  // One request ends both calls, as their tokens come from the same source.
  stop.request_stop();
  EXPECT_EQ(put.get(), QueueStatus::kStopped);
  EXPECT_EQ(take.get(), QueueStatus::kStopped);
  // Just the first item remains; the stopped put added nothing.
  EXPECT_EQ(q.Size(), 1u);
}

TEST(Queue, ZeroCapacityIsHandOver) {
  Queue<int> q(0);
  int out = 0;
  // A Put returns only once a taker has the item.
  auto put = std::async(std::launch::async, [&] {
    int b = 2;
    return q.Put(b);
  });
  // Even with nothing queued before it, the put blocks, since no taker has come yet.
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(q.Take(&out), QueueStatus::kOk);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(put.get(), QueueStatus::kOk);
  // A stopped hand-over withdraws its item.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    int d = 4;
    return q.Put(d, stop.get_token());
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_EQ(stopped.get(), QueueStatus::kStopped);
  // The offered item was moved into the queue while the putter waited, so a size of 0 shows that
  // it was removed again.
  EXPECT_EQ(q.Size(), 0u);
}

// A batch longer than the room: a taker already waiting is woken for it
// (also before the putter waits for room), and gets every item in order.
TEST(Queue, PutAllWakesAWaitingTakerAndKeepsOrder) {
  for (size_t capacity : {0, 1, 4}) {
    SCOPED_TRACE(capacity);
    Queue<int> q(capacity);
    auto taker = std::async(std::launch::async, [&] {
      std::vector<int> got;
      for (int v = 0; got.size() < 10 && q.Take(&v) == QueueStatus::kOk;) got.push_back(v);
      return got;
    });
    std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto put = std::async(std::launch::async, [&] { return q.PutAll(items); });
    ASSERT_EQ(put.wait_for(10s), std::future_status::ready) << "the putter was never given room";
    EXPECT_EQ(put.get(), QueueStatus::kOk);
    EXPECT_TRUE(items.empty());
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready) << "the taker was never woken";
    EXPECT_EQ(taker.get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
}

// A batch cut short by the stop or the close: what went in stays queued,
// the rest stays with the caller, in order.
TEST(Queue, PutAllCutShortLeavesTheRestWithTheCaller) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "stopped");
    Queue<int> q(2);
    std::stop_source stop;
    std::vector<int> items{0, 1, 2, 3, 4};
    auto put = std::async(std::launch::async, [&] { return q.PutAll(items, stop.get_token()); });
    EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
    close ? q.Close() : (void)stop.request_stop();
    EXPECT_EQ(put.get(), close ? QueueStatus::kClosed : QueueStatus::kStopped);
    EXPECT_EQ(items, (std::vector<int>{2, 3, 4}));
    int out = -1;
    ASSERT_EQ(q.TryTake(&out), true);
    EXPECT_EQ(out, 0);
    ASSERT_EQ(q.TryTake(&out), true);
    EXPECT_EQ(out, 1);
    EXPECT_FALSE(q.TryTake(&out));
  }
}

// A taker waiting for a batch waits while a burst is on and its batch is
// not queued: puts that leave it short (the first into the empty queue
// among them) do not end the wait; its batch (a full queue, for one larger
// than the queue, also while the putter waits for room), the burst's end,
// the close and the stop do. With no burst on it does not wait.
TEST(Queue, WaitForBatchSleepsUntilTheBatchOrTheEndOfTheBurst) {
  struct Case {
    const char* name;
    size_t capacity, want;
    std::vector<int> first;  // put with more, before the taker waits
    std::vector<int> then;   // put with more while it waits, leaving it short
    std::function<void(Queue<int>&, std::stop_source&)> wake;
    bool batch;  // what the wait returns
  };
  const auto put = [](std::vector<int> items, bool more) {
    return [items, more](Queue<int>& q, std::stop_source&) mutable {
      EXPECT_EQ(q.PutAll(items, {}, more), QueueStatus::kOk);
    };
  };
  const Case cases[] = {
      {"the batch", 10, 6, {1, 2}, {3}, put({4, 5, 6}, true), true},
      {"the last hand-over, short of the batch", 10, 6, {1}, {2}, put({3}, false), false},
      {"the end of the burst", 10, 6, {}, {1, 2}, [](Queue<int>& q, std::stop_source&) { q.EndBurst(); }, false},
      {"the close", 10, 6, {1}, {}, [](Queue<int>& q, std::stop_source&) { q.Close(); }, false},
      {"the stop", 10, 6, {1}, {}, [](Queue<int>&, std::stop_source& s) { s.request_stop(); }, false},
      {"a full queue, for a batch larger than it", 4, 100, {1}, {2}, put({3, 4, 5, 6}, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<int> q(c.capacity);
    std::stop_source stop;
    std::vector<int> first = c.first;
    // An empty put with more starts the burst all the same.
    ASSERT_EQ(q.PutAll(first, {}, true), QueueStatus::kOk);
    auto waited = std::async(std::launch::async, [&] { return q.WaitForBatch(c.want, stop.get_token()); });
    if (!c.then.empty()) {
      std::vector<int> then = c.then;
      ASSERT_EQ(q.PutAll(then, {}, true), QueueStatus::kOk);
    }
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "woken short of its batch";
    // The putter may wait for room: on a thread of its own.
    auto woken = std::async(std::launch::async, [&] { c.wake(q, stop); });
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "never woken";
    EXPECT_EQ(waited.get(), c.batch);
    if (std::string(c.name).starts_with("a full queue")) {
      int out = 0;
      for (int want = 1; want <= 6; ++want) {
        ASSERT_EQ(q.Take(&out), QueueStatus::kOk);
        EXPECT_EQ(out, want);
      }
    }
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
  }
  // No burst: no wait, whatever is queued.
  Queue<int> q(4);
  EXPECT_FALSE(q.WaitForBatch(3));
  std::vector<int> items{1, 2};
  ASSERT_EQ(q.PutAll(items, {}, true), QueueStatus::kOk);
  EXPECT_TRUE(q.WaitForBatch(2));
  items = {3};
  ASSERT_EQ(q.PutAll(items), QueueStatus::kOk);
  EXPECT_FALSE(q.WaitForBatch(4));
}

TEST(Queue, ManyProducersOneConsumerKeepEveryItem) {
  Queue<int> q(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Packs the producer and its item number into one value: producer 2's item 1 is 4001, and
        // 4001 / 2000 gives back 2.
        int v = p * kPerProducer + i;
        ASSERT_EQ(q.Put(v), QueueStatus::kOk);
      }
    });
  }
  // Starts below the smallest value, 0, so each producer's first item passes the comparison.
  std::vector<int> last(3, -1);
  // Takes exactly the 6000 items that are put, so the loop ends without a Close. As values must
  // rise strictly per producer, a duplicate would fail the check, and a lost item would leave the
  // last take waiting.
  for (int n = 0; n < 3 * kPerProducer; ++n) {
    int v;
    ASSERT_EQ(q.Take(&v), QueueStatus::kOk);
    int p = v / kPerProducer;
    EXPECT_GT(v, last[p]);  // per-producer order is kept
    last[p] = v;
  }
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace kelo::platform
