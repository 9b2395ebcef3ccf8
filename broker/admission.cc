/*
 * Keeps a count of messages in flight and a queue of waiters under one mutex. Enter and Answered
 * pick whose turn it is while holding it, then release it before Admit runs the callbacks, so a
 * callback may call back in without deadlock. The gauge is stored under the same lock after each
 * queue change.
 */
#include "broker/admission.h"

#include <algorithm>
#include <utility>

namespace kelo::broker {

bool StreamAdmission::Enter(const std::shared_ptr<Waiter>& waiter) {
  std::deque<std::weak_ptr<Waiter>> turns;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && in_flight_ < budget_) return true;
    queue_.push_back(waiter);
    gauge_.store(static_cast<int64_t>(queue_.size()), std::memory_order_relaxed);
    // The answers that would have given it its turn may all have come
    // before it asked.
    turns = TakeTurnsLocked();
  }
  Admit(std::move(turns));
  return false;
}

void StreamAdmission::Sent(size_t n) {
  std::lock_guard lock(mu_);
  // May go past the budget, which gates turns, not the messages sent in one.
  in_flight_ += n;
}

void StreamAdmission::Answered(size_t n) {
  std::deque<std::weak_ptr<Waiter>> turns;
  {
    std::lock_guard lock(mu_);
    // Clamped because the count is unsigned: 3 answered with 2 in flight leaves 0 instead of
    // wrapping round.
    in_flight_ -= std::min(n, in_flight_);
    turns = TakeTurnsLocked();
  }
  Admit(std::move(turns));
}

size_t StreamAdmission::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

size_t StreamAdmission::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::deque<std::weak_ptr<StreamAdmission::Waiter>> StreamAdmission::TakeTurnsLocked() {
  std::deque<std::weak_ptr<Waiter>> turns;
  if (queue_.empty() || in_flight_ >= budget_) return turns;
  // With a budget of 4, 2 or 3 in flight release one waiter, 0 or 1 the whole queue.
  if (in_flight_ < budget_ / 2) {
    turns.swap(queue_);
  } else {
    turns.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  gauge_.store(static_cast<int64_t>(queue_.size()), std::memory_order_relaxed);
  return turns;
}

void StreamAdmission::Admit(std::deque<std::weak_ptr<Waiter>> turns) {
  size_t passed = 0;
  for (;;) {
    for (auto& turn : turns) {
      const std::shared_ptr<Waiter> w = turn.lock();
      if (!w || !w->Admitted()) ++passed;
    }
    if (passed == 0) return;
    // Turns not taken go to the next in the queue, under the same rule.
    std::lock_guard lock(mu_);
    turns.clear();
    // Room is checked again because the count may have changed during the callbacks; turns left
    // over lapse.
    for (; passed > 0 && !queue_.empty() && in_flight_ < budget_; --passed) {
      turns.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    gauge_.store(static_cast<int64_t>(queue_.size()), std::memory_order_relaxed);
    if (turns.empty()) return;
    passed = 0;
  }
}

}  // namespace kelo::broker
