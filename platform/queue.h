// Queue: a thread-safe first-in first-out queue with a fixed capacity that can
// be closed.
//
// Capacity 0 means hand-over only: a Put returns once a taker has the item.
// Every blocking call also
// returns when its stop token is triggered, so a thread blocked on the queue
// can always be ended. Items already queued can still be taken after Close;
// a Take on a closed, empty queue returns at once.
//
// A putter may say that more items follow at once (PutAll's `more`: a
// burst), so that a taker that would rather take a batch than an item
// (WaitForBatch) sleeps until a batch is queued, not once per put; the burst
// ends with a put without `more`, EndBurst or Close.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/ring.h"

namespace kelo::platform {

enum class QueueStatus {
  kOk,       // the item was put or taken
  kClosed,   // the queue is closed (and, for a take, empty)
  kStopped,  // the stop token was triggered first
};

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room (capacity 0: for a taker to take the item), then queues
  // `item`. A put that finds the queue full waits until it has drained to
  // half its capacity: a putter faster than its taker then sleeps and wakes
  // once per half a queue of items instead of once per item. kClosed when
  // the queue is or gets closed before the item is queued; kStopped when
  // `stop` comes first. In both cases the item is not queued and stays with
  // the caller.
  QueueStatus Put(T& item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (items_.size() >= capacity_) {
        cv_.wait(lock, stop, [&] { return closed_ || items_.size() <= capacity_ / 2; });
      }
      if (closed_) return QueueStatus::kClosed;
      if (stop.stop_requested()) return QueueStatus::kStopped;
      items_.emplace_back(next_seq_++, std::move(item));
      WakeTakersLocked(items_.size() == 1);
      return QueueStatus::kOk;
    }
    if (closed_) return QueueStatus::kClosed;
    const uint64_t seq = next_seq_++;
    items_.emplace_back(seq, std::move(item));
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return taken_through_ >= seq + 1 || closed_; });
    if (taken_through_ >= seq + 1) return QueueStatus::kOk;
    // Not taken: withdraw the item and hand it back.
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].first == seq) {
        item = std::move(items_[i].second);
        items_.erase(i);
        break;
      }
    }
    cv_.notify_all();
    return closed_ ? QueueStatus::kClosed : QueueStatus::kStopped;
  }

  // Puts every item of `items` in order, as Put would one by one (waiting
  // for room the same way), but under one lock where it can and waking
  // takers once for the lot rather than once per item. With `more`, more
  // items follow at once: a burst is on from now until a PutAll without it,
  // EndBurst or Close (a put cut short ends it too). kOk leaves `items`
  // empty; on kClosed or kStopped the items queued are taken off the front
  // of `items` and the rest stay with the caller.
  QueueStatus PutAll(std::vector<T>& items, std::stop_token stop = {}, bool more = false) {
    QueueStatus status = QueueStatus::kOk;
    size_t put = 0;
    if (capacity_ == 0) {
      SetBurst(more);
      for (; put < items.size() && status == QueueStatus::kOk; ++put) status = Put(items[put], stop);
      if (status != QueueStatus::kOk) {
        --put;  // the one handed back
        SetBurst(false);
      }
    } else {
      std::unique_lock lock(mu_);
      burst_ = more;
      // Set once an item went into an empty queue: a taker may be waiting.
      bool was_empty = false;
      for (; put < items.size(); ++put) {
        if (items_.size() >= capacity_) {
          // A full queue holds any batch a taker waits for.
          WakeTakersLocked(was_empty);
          was_empty = false;
          cv_.wait(lock, stop, [&] { return closed_ || items_.size() <= capacity_ / 2; });
        }
        if (closed_) {
          status = QueueStatus::kClosed;
          break;
        }
        if (stop.stop_requested()) {
          status = QueueStatus::kStopped;
          break;
        }
        was_empty = was_empty || items_.empty();
        items_.emplace_back(next_seq_++, std::move(items[put]));
      }
      if (status != QueueStatus::kOk) burst_ = false;
      // A burst that ended wakes a batch taker even with nothing put.
      WakeTakersLocked(was_empty, !burst_);
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(put));
    return status;
  }

  // Waits for an item: kOk with the item in *out, kClosed when the queue is
  // closed and empty, kStopped when `stop` comes first.
  QueueStatus Take(T* out, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      ++takers_;
      cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
      --takers_;
    }
    if (!items_.empty()) return PopLocked(out);
    if (closed_) return QueueStatus::kClosed;
    return QueueStatus::kStopped;
  }

  // Takes an item without waiting: true with the item in *out when one is
  // queued (capacity 0: offered by a waiting putter), else false.
  bool TryTake(T* out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return false;
    PopLocked(out);
    return true;
  }

  // Takes, without waiting and under one lock, items from the front while
  // fewer than `max` were taken and `fits` (called under the queue's lock
  // with each front item) says the item may go, appending them to `out`.
  // Returns how many were taken.
  template <class Out, class Fits>
  size_t TakeWhile(Out& out, size_t max, Fits&& fits) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    while (n < max && !items_.empty() && fits(static_cast<const T&>(items_.front().second))) {
      out.emplace_back();
      PopLocked(&out.back());
      ++n;
    }
    return n;
  }

  // Ends a burst (see PutAll) with nothing put: the putter has nothing more
  // for now. A taker waiting for a batch is woken.
  void EndBurst() { SetBurst(false); }

  // For the one taker that would rather take a batch than an item: while a
  // burst is on and fewer than `want` items are queued (at most the
  // capacity; at least 1), waits. True once `want` items are queued and the
  // burst was still on; false at once or later when no burst is on or it
  // ends, when the queue is closed or when `stop` comes first: what is
  // queued is all there is to take for now.
  bool WaitForBatch(size_t want, std::stop_token stop = {}) {
    want = std::clamp<size_t>(want, 1, std::max<size_t>(capacity_, 1));
    std::unique_lock lock(mu_);
    if (!burst_ || closed_) return false;
    if (items_.size() < want) {
      batch_ = want;
      cv_.wait(lock, stop, [&] { return closed_ || !burst_ || items_.size() >= want; });
      batch_ = 0;
    }
    return burst_ && !closed_ && items_.size() >= want;
  }

  // Closes the queue: later puts fail, queued items can still be taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    burst_ = false;
    cv_.notify_all();
  }

  size_t Capacity() const { return capacity_; }
  // Items queued now (for capacity 0: items offered and not yet taken).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // After a put: wakes a taker waiting for an item when the queue was empty
  // before (`was_empty`), and the batch taker once its batch is queued or
  // (`burst_ended`) the burst is over. A put into a queue that already held
  // items wakes no one: takers wait only on an empty queue, and the batch
  // taker only for its count.
  void WakeTakersLocked(bool was_empty, bool burst_ended = false) {
    if ((was_empty && takers_ > 0) || (batch_ > 0 && (burst_ended || items_.size() >= batch_))) cv_.notify_all();
  }

  void SetBurst(bool on) {
    std::lock_guard lock(mu_);
    if (burst_ == on) return;
    burst_ = on;
    if (!on && batch_ > 0) cv_.notify_all();
  }

  QueueStatus PopLocked(T* out) {
    *out = std::move(items_.front().second);
    taken_through_ = items_.front().first + 1;
    items_.pop_front();
    // A putter waits for a hand-over, or on a full queue for it to drain to
    // half; any queue that drains on the way past half.
    if (capacity_ == 0 || items_.size() == capacity_ / 2) cv_.notify_all();
    return QueueStatus::kOk;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Queued items with their put sequence numbers, oldest first. A ring:
  // putting and taking allocate nothing once it has held its most (the
  // putter and the taker are different threads).
  Ring<std::pair<uint64_t, T>> items_;
  uint64_t next_seq_ = 0;
  // Every item with a sequence number below this has been taken.
  uint64_t taken_through_ = 0;
  bool closed_ = false;
  // A putter's burst is on (see PutAll).
  bool burst_ = false;
  // Takers waiting in Take, and the count the batch taker waits for (0:
  // none waits).
  size_t takers_ = 0;
  size_t batch_ = 0;
};

}  // namespace kelo::platform
