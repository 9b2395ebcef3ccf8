// The entries inside the upload pipeline, each with an explicit record that
// travels beside its bytes: the uploader cuts an entry's text into chunks
// once, each chunk carries its entry's record, and the ledger lists the
// entries in flight, oldest first, until their last chunk completes (the lag
// figure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::uploader {

// One journal entry as the pipeline knows it. Made when the follower hands
// the entry to the uploader and shared, read-only, by all of its chunks.
struct EntryRecord {
  std::string Cursor;
  // Wall-clock time of the entry: microseconds since the Unix epoch.
  uint64_t RealtimeUsec = 0;
};

// A piece of entry text on its way to the broker: at most the pipeline's
// chunk size, never mixing two entries.
struct Chunk {
  std::string Bytes;
  // The entry the bytes belong to; null only in tests that make chunks of
  // their own.
  std::shared_ptr<const EntryRecord> Entry;
  // Which piece of its entry this is, from 0.
  uint32_t Index = 0;
  // Whether these bytes end their entry.
  bool Last = false;
};

// A first-in-first-out list of the entries in flight: the follower adds each
// entry as it hands it to the pipeline, and completions (a publish answered,
// a stream acknowledgement, a refusal) take them off in the same order.
// Thread-safe: the follower adds, the publisher completes and the
// diagnostics pages read; each call holds the lock for a few steps only.
class EntryLedger {
 public:
  void Add(std::shared_ptr<const EntryRecord> entry);

  // The publisher is done with each of `entries` (its last chunk was
  // published or refused), in order, under one lock. Entries complete in the
  // order they were added, so each is the oldest one; should one not be, it
  // is found and taken off all the same.
  void CompleteAll(const std::vector<const EntryRecord*>& entries);

  // Wall-clock time (microseconds since the Unix epoch) of the oldest entry
  // still in flight; 0 when none is.
  uint64_t OldestRealtimeUsec() const;

 private:
  void CompleteLocked(const EntryRecord* entry);

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const EntryRecord>> entries_;  // GUARDED_BY(mu_)
};

}  // namespace kelo::uploader
