// Queue: a thread-safe first-in first-out queue with a fixed capacity that can
// be closed.
//
// Capacity 0 means hand-over only: a Put returns once a taker has the item.
// Every blocking call also
// returns when its stop token is triggered, so a thread blocked on the queue
// can always be ended. Items already queued can still be taken after Close;
// a Take on a closed, empty queue returns at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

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
      // Takers wait only on an empty queue.
      if (items_.size() == 1) cv_.notify_all();
      return QueueStatus::kOk;
    }
    if (closed_) return QueueStatus::kClosed;
    const uint64_t seq = next_seq_++;
    items_.emplace_back(seq, std::move(item));
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return taken_through_ >= seq + 1 || closed_; });
    if (taken_through_ >= seq + 1) return QueueStatus::kOk;
    // Not taken: withdraw the item and hand it back.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == seq) {
        item = std::move(it->second);
        items_.erase(it);
        break;
      }
    }
    cv_.notify_all();
    return closed_ ? QueueStatus::kClosed : QueueStatus::kStopped;
  }

  // Puts every item of `items` in order, as Put would one by one (waiting
  // for room the same way), but under one lock where it can and waking
  // takers once for the lot rather than once per item. kOk leaves `items`
  // empty; on kClosed or kStopped the items queued are taken off the front
  // of `items` and the rest stay with the caller.
  QueueStatus PutAll(std::vector<T>& items, std::stop_token stop = {}) {
    QueueStatus status = QueueStatus::kOk;
    size_t put = 0;
    if (capacity_ == 0) {
      for (; put < items.size() && status == QueueStatus::kOk; ++put) status = Put(items[put], stop);
      if (status != QueueStatus::kOk) --put;  // the one handed back
    } else {
      std::unique_lock lock(mu_);
      // Set once an item went into an empty queue: a taker may be waiting.
      bool wake = false;
      for (; put < items.size(); ++put) {
        if (items_.size() >= capacity_) {
          if (wake) cv_.notify_all();
          wake = false;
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
        wake = wake || items_.empty();
        items_.emplace_back(next_seq_++, std::move(items[put]));
      }
      if (wake) cv_.notify_all();
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(put));
    return status;
  }

  // Waits for an item: kOk with the item in *out, kClosed when the queue is
  // closed and empty, kStopped when `stop` comes first.
  QueueStatus Take(T* out, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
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

  // Closes the queue: later puts fail, queued items can still be taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Capacity() const { return capacity_; }
  // Items queued now (for capacity 0: items offered and not yet taken).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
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
  // Queued items with their put sequence numbers, oldest first.
  std::deque<std::pair<uint64_t, T>> items_;
  uint64_t next_seq_ = 0;
  // Every item with a sequence number below this has been taken.
  uint64_t taken_through_ = 0;
  bool closed_ = false;
};

}  // namespace kelo::platform
