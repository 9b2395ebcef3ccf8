#include "agent/uploader/pipeline.h"

#include <algorithm>
#include <memory>

#include "platform/clock.h"
#include "platform/log.h"

namespace kelo::uploader {
namespace {

// Why the follower could not put a chunk on the bus: the bus was closed (the
// pipeline is shutting down) or the follower was told to stop.
constexpr std::string_view kBusClosed = "io: read/write on closed pipe";
constexpr std::string_view kFollowStopped = "pipe: stopped";

}  // namespace

EntryPipeline::EntryPipeline(std::string topic, bool quiet, size_t chunk_size, size_t bus_capacity,
                             UploaderCounters& counters)
    : topic_(std::move(topic)),
      quiet_(quiet),
      chunk_size_(chunk_size),
      counters_(counters),
      bus_(bus_capacity),
      held_limit_(bus_capacity >= 2 ? std::min(kHeldChunks, bus_capacity / 2) : 0) {}

platform::Error EntryPipeline::PutEntry(std::string_view text, const journal::Piece& entry,
                                        const std::stop_token& until) {
  Cut(text, entry);
  return Flush(until);
}

platform::Error EntryPipeline::AddEntry(std::string_view text, const journal::Piece& entry,
                                        const std::stop_token& until) {
  Cut(text, entry);
  return held_.size() >= held_limit_ ? Hand(until, true) : platform::Error();
}

platform::Error EntryPipeline::AddEntry(std::string&& text, const journal::Piece& entry,
                                        const std::stop_token& until) {
  if (text.empty() || text.size() > chunk_size_) {
    Cut(text, entry);
    std::vector<std::string> spent{std::move(text)};
    buffers_.Give(spent);
  } else {
    held_.push_back(Chunk{std::move(text), Record(entry), 0, true});
  }
  return held_.size() >= held_limit_ ? Hand(until, true) : platform::Error();
}

std::shared_ptr<const EntryRecord> EntryPipeline::Record(const journal::Piece& entry) {
  std::shared_ptr<const EntryRecord> record = records_.Make(entry.Cursor, entry.RealtimeTimestamp);
  ledger_.Add(record);
  return record;
}

void EntryPipeline::Cut(std::string_view text, const journal::Piece& entry) {
  const std::shared_ptr<const EntryRecord> record = Record(entry);
  for (uint32_t index = 0; !text.empty(); ++index) {
    const size_t n = std::min(text.size(), chunk_size_);
    held_.push_back(Chunk{buffers_.Take(), record, index, n == text.size()});
    held_.back().Bytes.assign(text.data(), n);
    text.remove_prefix(n);
  }
}

platform::Error EntryPipeline::Flush(const std::stop_token& until) { return Hand(until, false); }

platform::Error EntryPipeline::Hand(const std::stop_token& until, bool more) {
  if (held_.empty()) {
    if (!more) bus_.EndBurst();
    return platform::Error();
  }
  // Wait for room (or, with no room at all, for the publisher to take each
  // chunk): while the bus is full the follower is held back, and the
  // publisher's pace holds the bus.
  const platform::QueueStatus status = bus_.PutAll(held_, until, more);
  held_.clear();
  switch (status) {
    case platform::QueueStatus::kOk:
      return platform::Error();
    case platform::QueueStatus::kClosed:
      return platform::Error(std::string(kBusClosed));
    case platform::QueueStatus::kStopped:
      return platform::Error(std::string(kFollowStopped));
  }
  return platform::Error();
}

std::optional<Outcome> EntryPipeline::LostOutcome(const Chunk& chunk) const {
  if (lost_entry_ == nullptr || chunk.Entry.get() != lost_entry_) return std::nullopt;
  return lost_outcome_;
}

void EntryPipeline::Done(Chunk& chunk, Outcome outcome) {
  Settle(chunk, outcome, settled_);
  Finish(settled_);
}

void EntryPipeline::DoneAll(std::vector<std::pair<Chunk, Outcome>>& done) {
  for (auto& [chunk, outcome] : done) Settle(chunk, outcome, settled_);
  done.clear();
  Finish(settled_);
}

void EntryPipeline::Settle(Chunk& chunk, Outcome outcome, Settled& settled) {
  UploaderCounters& c = counters_;
  if (outcome == Outcome::kPublished) {
    c.ChunksPublished.fetch_add(1, std::memory_order_relaxed);
    c.BytesPublished.fetch_add(chunk.Bytes.size(), std::memory_order_relaxed);
    // Logged from the chunk's own bytes: the buffer goes back to the pool
    // below, whole.
    if (!quiet_) platform::Log("published message: " + protocol::TextForm(topic_, chunk.Bytes));
  } else {
    c.ChunksDropped.fetch_add(1, std::memory_order_relaxed);
    // The entry is counted once, however many of its pieces go.
    if (chunk.Entry.get() != lost_entry_ || !chunk.Entry) {
      lost_entry_ = chunk.Entry.get();
      lost_outcome_ = outcome;
      (outcome == Outcome::kRefused ? c.EntriesDropped : c.EntriesAbandoned).fetch_add(1, std::memory_order_relaxed);
    }
  }
  settled.buffers.push_back(std::move(chunk.Bytes));
  if (!chunk.Last || !chunk.Entry) return;
  const bool lost = lost_entry_ == chunk.Entry.get();
  if (outcome == Outcome::kPublished && !lost) {
    const uint64_t realtime = chunk.Entry->RealtimeUsec;
    const uint64_t now_usec = static_cast<uint64_t>(platform::NowUnixNano() / 1000);
    c.LastPublishedEntryLagUsec.store(now_usec > realtime ? now_usec - realtime : 0, std::memory_order_relaxed);
    c.LastPublishedEntryRealtimeUsec.store(realtime, std::memory_order_relaxed);
    c.EntriesPublished.fetch_add(1, std::memory_order_relaxed);
  }
  lost_entry_ = nullptr;
  settled.completed.push_back(chunk.Entry.get());
  // A refusal by the broker settles the entry; an abandoned one does not
  // (the connection was closed under it: the next run ships it again).
  if (!lost || lost_outcome_ == Outcome::kRefused) settled.newest = chunk.Entry;
}

void EntryPipeline::Finish(Settled& settled) {
  // Off the ledger before the buffers go back: the lag figure never counts
  // an entry done with as waiting.
  ledger_.CompleteAll(settled.completed);
  settled.completed.clear();
  buffers_.Give(settled.buffers);
  // The saver keeps only the newest position it is told of.
  if (settled.newest && saver_ != nullptr) saver_->Settled(std::move(settled.newest));
  settled.newest.reset();
}

}  // namespace kelo::uploader
