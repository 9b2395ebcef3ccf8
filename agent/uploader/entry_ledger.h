// The entries inside the upload pipeline, each with an explicit record that
// travels beside its bytes: the uploader cuts an entry's text into chunks
// once, each chunk carries its entry's record, and the ledger lists the
// entries in flight, oldest first, until their last chunk completes (the lag
// figure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::uploader {

// One journal entry as the pipeline knows it. Made when the follower hands
// the entry to the uploader and shared, read-only, by all of its chunks.
struct EntryRecord {
  std::string Cursor;
  // Wall-clock time of the entry: microseconds since the Unix epoch.
  uint64_t RealtimeUsec = 0;
};

// Makes the entries' records and takes each back once its last holder lets
// go, whatever the thread, so that a steady stream of entries allocates no
// record (nor its cursor's buffer) per entry. The follower makes records
// and the thread that settles them releases them on another core; with the
// C library's allocator a block freed on another thread than the one that
// made it goes back through the maker's arena under its lock, and leaves
// the maker's next allocations on the slow path.
//
// Make: one thread at a time (the follower). A record may be released on
// any thread, and may outlive the pool (it is then freed on release).
// Keeps at most kKeptRecords spare records.
class EntryRecordPool {
 public:
  static constexpr size_t kKeptRecords = 8192;

  EntryRecordPool();
  ~EntryRecordPool();
  EntryRecordPool(const EntryRecordPool&) = delete;
  EntryRecordPool& operator=(const EntryRecordPool&) = delete;

  // A record of `cursor` and `realtime_usec` (microseconds since the Unix
  // epoch), shared by whoever holds a copy; a spare one reused where there
  // is one.
  std::shared_ptr<const EntryRecord> Make(std::string_view cursor, uint64_t realtime_usec);

  // Spare records ready for Make: those taken back into the pool's own
  // list so far (released records wait in the shared one until Make runs
  // out). For tests.
  size_t SpareForTest() const { return spare_count_; }

  // How a record is kept, and where released ones wait (entry_ledger.cc).
  struct Slot;
  struct Returns;

 private:
  Slot* spare_ = nullptr;  // Make's own list, linked through Slot::next
  size_t spare_count_ = 0;
  Returns* const returns_;  // shared with every record out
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
  // The entries in flight are entries_[head_..]: taken off at the front by
  // moving head_, and moved down once the taken part is the larger half, so
  // that a steady flow allocates nothing (a deque allocates and frees a
  // block every few dozen entries, and the completing thread frees what the
  // follower allocated).
  std::vector<std::shared_ptr<const EntryRecord>> entries_;  // GUARDED_BY(mu_)
  size_t head_ = 0;                                          // GUARDED_BY(mu_)
};

}  // namespace kelo::uploader
