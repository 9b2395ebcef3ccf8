// Fair admission of publish streams' reads into a backend that holds a
// bounded number of messages at a time (the gateway's publishes awaiting
// JetStream's answer). Without it, every stream reads on while its own
// messages are in flight, and at saturation the backend's queue of
// unanswered messages fills with the backlog of whichever streams read
// fastest, in front of everyone who comes later: a newcomer's message, or
// another client's unary Publish, waits behind all of it.
//
// The rule: a stream reads its next request at once while fewer than
// `budget` messages of all streams are in flight and no stream waits for
// its turn; otherwise it joins the back of one queue of waiting streams
// and reads when its turn comes. Each answer that leaves fewer than
// `budget` in flight gives the front of the queue its turn; once fewer
// than half the budget are in flight, every stream waiting has its turn at
// once (so that streams admitted with nothing to send never leave the
// others waiting for answers that will not come). So every stream is
// served one request a turn, in the order they asked; what a stream has
// not yet been admitted to send waits in its own connection (gRPC's flow
// control stops its publisher), not in front of others.
//
// Safe for concurrent use. Waiters are held weakly: a stream that is gone
// when its turn comes is passed over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelo::broker {

class StreamAdmission {
 public:
  // A stream waiting for its turn.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Its turn: starts its read and returns true, or returns false when it
    // no longer reads (it ended meanwhile), and the turn passes on. Called
    // with no lock of the admission held, on the thread whose answer made
    // room (or in Enter).
    virtual bool Admitted() = 0;
  };

  // `waiting_gauge` is kept at the number of streams queued (for the
  // metrics page); borrowed, outlives the admission.
  StreamAdmission(size_t budget, std::atomic<int64_t>& waiting_gauge) : budget_(budget), gauge_(waiting_gauge) {}
  StreamAdmission(const StreamAdmission&) = delete;
  StreamAdmission& operator=(const StreamAdmission&) = delete;

  // Whether `waiter` may read its next request now. False: it is queued
  // and its Admitted is called when its turn comes, which may be before
  // Enter returns. Call with no lock held that Admitted takes.
  bool Enter(const std::shared_ptr<Waiter>& waiter);

  // `n` messages of admitted streams sent to the backend, and `n` answered
  // (or given up: each sent one is answered once). Answered may call
  // waiters' Admitted: call it with no lock held that Admitted takes.
  void Sent(size_t n);
  void Answered(size_t n);

  size_t in_flight() const;
  size_t waiting() const;

 private:
  // The waiters whose turn has come, taken from the queue under mu_: the
  // front one while fewer than budget_ are in flight, all of them below
  // half of it.
  std::deque<std::weak_ptr<Waiter>> TakeTurnsLocked();
  // Gives each its turn in order; a waiter that no longer reads passes its
  // turn on to the next in the queue.
  void Admit(std::deque<std::weak_ptr<Waiter>> turns);

  const size_t budget_;
  std::atomic<int64_t>& gauge_;
  mutable std::mutex mu_;
  size_t in_flight_ = 0;                     // guarded by mu_
  std::deque<std::weak_ptr<Waiter>> queue_;  // guarded by mu_; oldest first
};

// Reads whose turn came on a thread of the backend's (where its answer
// arrived), handed to the server's own threads: the next callback of any
// stream of the server starts them, a batch at a time. A read started from
// a thread that is not gRPC's costs a wake-up of one of gRPC's threads for
// its completion; started from a callback already running, the batch costs
// none (bench/README.md, "Admission at saturation: reads started on gRPC's
// threads").
//
// Add only where a callback of the server is sure to follow: the one that
// gives a turn on the backend's thread goes on to write an acknowledgement
// or to finish, whose completion runs every callback handed on by then.
// Safe for concurrent use.
class HandedOnReads {
 public:
  void Add(std::function<void()> start) {
    std::lock_guard lock(mu_);
    starts_.push_back(std::move(start));
    pending_.store(true, std::memory_order_release);
  }
  // Starts every read handed on so far; cheap when there is none.
  void Run() {
    if (!pending_.load(std::memory_order_acquire)) return;
    std::vector<std::function<void()>> starts;
    {
      std::lock_guard lock(mu_);
      starts.swap(starts_);
      pending_.store(false, std::memory_order_relaxed);
    }
    for (auto& start : starts) start();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> starts_;  // guarded by mu_
  std::atomic<bool> pending_{false};           // starts_ is not empty
};

}  // namespace kelo::broker
