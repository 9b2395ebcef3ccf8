// For the publishers' tests: a bus of numbered one-piece entries, run
// through a publisher on a thread of its own, with what it reports of each.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/uploader/publisher.h"

namespace kelo::uploader {

// A bus of `n` one-piece entries "m0", "m1", ... (cursors "c0", ...), the
// counters, and what the publisher reports.
class PublisherRun final : public ChunkOutcomes {
 public:
  explicit PublisherRun(size_t n, size_t capacity = 100000) : bus_(capacity) {
    for (size_t i = 0; i < n; ++i) {
      auto entry = std::make_shared<const EntryRecord>(EntryRecord{"c" + std::to_string(i), 0});
      Chunk chunk{"m" + std::to_string(i), entry, 0, true};
      EXPECT_EQ(bus_.Put(chunk), platform::QueueStatus::kOk);
    }
  }

  PublishContext Context() {
    return {.Topic = "logs", .Spacing = std::chrono::nanoseconds(1), .Bus = &bus_, .Counters = &counters_,
            .Outcomes = this};
  }
  void Done(Chunk& chunk, Outcome outcome) override {
    std::lock_guard lock(mu_);
    done_.emplace_back(chunk.Bytes, outcome);
    cv_.notify_all();
  }
  // Every entry here is one piece: none is ever partly lost.
  std::optional<Outcome> LostOutcome(const Chunk&) const override { return std::nullopt; }
  // Runs `p` on a thread of its own until Stop (or the end of the run,
  // which stops the thread before the publisher goes).
  void Start(std::unique_ptr<Publisher> p) {
    publisher_ = std::move(p);
    thread_ = std::jthread([this](std::stop_token stop) { publisher_->Run(stop); });
  }
  bool WaitForDone(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_.size() >= n; });
  }
  std::vector<std::pair<std::string, Outcome>> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  UploaderCounters& counters() { return counters_; }
  // The bus, for a test that hands chunks over as the follower does.
  platform::Queue<Chunk>& bus() { return bus_; }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  platform::Queue<Chunk> bus_;
  UploaderCounters counters_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Outcome>> done_;
  std::unique_ptr<Publisher> publisher_;
  std::jthread thread_;  // after publisher_: joined before it goes
};

// What a run of `n` entries reports when every one is published.
inline std::vector<std::pair<std::string, Outcome>> AllPublished(size_t n) {
  std::vector<std::pair<std::string, Outcome>> want;
  for (size_t i = 0; i < n; ++i) want.emplace_back("m" + std::to_string(i), Outcome::kPublished);
  return want;
}

}  // namespace kelo::uploader
