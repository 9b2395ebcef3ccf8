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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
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
// What is handed on must be run by a callback that is sure to come: every
// write of a stream is counted from its start (WriteStarted) to its
// completion (WriteDone, which runs what is handed on), and the backend's
// thread that handed something on runs it itself unless a write is under
// way or more answers are due (whose threads check again; the last one
// runs it). Meanwhile any callback of the server may run it (a read's).
// Safe for concurrent use.
class HandedOnReads {
 public:
  void Add(std::function<void()> start) {
    std::lock_guard lock(mu_);
    starts_.push_back(std::move(start));
    pending_.store(true, std::memory_order_seq_cst);
  }
  // Starts every read handed on so far, those handed on meanwhile too;
  // cheap when there is none.
  void Run() {
    while (pending_.load(std::memory_order_seq_cst)) {
      std::vector<std::function<void()>> starts;
      {
        std::lock_guard lock(mu_);
        starts.swap(starts_);
        pending_.store(false, std::memory_order_seq_cst);
      }
      for (auto& start : starts) start();
    }
  }

  // A write of a stream of the server starts; its completion calls
  // WriteDone.
  void WriteStarted() { writes_.fetch_add(1, std::memory_order_seq_cst); }
  // That write's completion: runs what is handed on. Counted down first, so
  // that whoever sees no write under way after its Add runs it itself.
  void WriteDone() {
    writes_.fetch_sub(1, std::memory_order_seq_cst);
    Run();
  }
  // On the backend's thread after an answer that may have handed turns
  // on: runs what is handed on unless a write under way will, or
  // `answers_due` (counted after the Add) will come and check again.
  void RunUnlessFollowed(bool answers_due) {
    if (!answers_due && writes_.load(std::memory_order_seq_cst) == 0) Run();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> starts_;  // guarded by mu_
  std::atomic<bool> pending_{false};           // starts_ is not empty
  std::atomic<int64_t> writes_{0};             // writes under way
};

// Acknowledgements a stream holds back while it waits for its turn go out
// with a later write of its own (one write for several messages, where
// each turn of a saturated gateway is one message); this writes those of a
// stream that has nothing more to send. A stream that starts holding adds
// itself (Add); every period the streams added before the previous tick
// have their held acknowledgements written (Holder::WriteHeld), so none
// waits more than two periods. One thread of its own, stopped and joined
// by the destructor; it sleeps while no stream holds anything.
class HeldAcks {
 public:
  class Holder {
   public:
    virtual ~Holder() = default;
    // Writes what it holds, if anything; on the sweep's thread.
    virtual void WriteHeld() = 0;
  };

  explicit HeldAcks(std::chrono::milliseconds period)
      : period_(period), thread_([this](std::stop_token stop) { Sweep(stop); }) {}
  HeldAcks(const HeldAcks&) = delete;
  HeldAcks& operator=(const HeldAcks&) = delete;
  ~HeldAcks() {
    thread_.request_stop();
    thread_.join();
  }

  void Add(std::weak_ptr<Holder> holder) {
    std::lock_guard lock(mu_);
    const bool idle = young_.empty() && old_.empty();
    young_.push_back(std::move(holder));
    if (idle) cv_.notify_one();  // the sweep sleeps while nothing is held
  }

 private:
  void Sweep(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Asleep while no stream holds anything, so an idle gateway is not
      // woken; then a period at a time, woken early only by the stop.
      cv_.wait(lock, stop, [&] { return !young_.empty() || !old_.empty(); });
      if (stop.stop_requested()) return;
      cv_.wait_for(lock, stop, period_, [] { return false; });
      if (stop.stop_requested()) return;
      std::vector<std::weak_ptr<Holder>> due;
      due.swap(old_);
      old_.swap(young_);
      lock.unlock();
      for (auto& h : due) {
        if (const std::shared_ptr<Holder> holder = h.lock()) holder->WriteHeld();
      }
      due.clear();  // the last references go outside the lock
      lock.lock();
    }
  }

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::weak_ptr<Holder>> young_, old_;  // guarded by mu_
  std::jthread thread_;                             // last: started once the rest is made
};

}  // namespace kelo::broker
