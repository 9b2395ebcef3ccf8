// The entries inside the upload pipeline, each with an explicit record that
// travels beside its bytes: the follower cuts an entry's text into chunks and
// the publisher publishes those; the ledger tells which entry every chunk
// belongs to and whether it ends it, and which entries are still inside the
// agent (the lag figure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kelo::uploader {

// One journal entry as the pipeline knows it. Made when the follower hands
// out the entry's first piece and shared, read-only, by all of its chunks.
struct EntryRecord {
  std::string Cursor;
  // Wall-clock time of the entry: microseconds since the Unix epoch.
  uint64_t RealtimeUsec = 0;
  // The length of the entry's whole text (its payload), in bytes.
  size_t Bytes = 0;
};

// A piece of entry text on its way to the broker: at most 65,536 bytes,
// never mixing two entries.
struct Chunk {
  std::string Bytes;
  // The entry the bytes belong to; null only when the ledger knew of none.
  std::shared_ptr<const EntryRecord> Entry;
  // Whether these bytes end their entry.
  bool Last = false;
};

// Entries from the moment the follower hands out the first piece of one
// until the publisher is done with its last chunk, oldest first.
// Thread-safe: the follower adds and takes, the publisher removes and
// the diagnostics pages read; each call holds the lock for a few steps only.
class EntryLedger {
 public:
  // The follower: `entry`'s first piece is about to be cut into chunks.
  void Add(std::shared_ptr<const EntryRecord> entry);

  // The follower: the next `n` bytes of text go on the bus as one chunk.
  // Chunks are cut in the order the text was handed out and never span two
  // entries, so they belong to the oldest entry whose bytes are not all
  // taken yet.
  struct Taken {
    std::shared_ptr<const EntryRecord> Entry;  // null when no entry was added for them
    bool Last = false;                         // they end their entry
  };
  Taken Take(size_t n);

  // The publisher: it is done with `entry` (its last chunk was published or
  // given up, or the rest of it was dropped).
  void Remove(const EntryRecord* entry);

  struct Snapshot {
    uint64_t Added = 0;    // entries added so far
    uint64_t Removed = 0;  // entries removed so far
    // Wall-clock time (microseconds since the Unix epoch) of the oldest entry
    // still inside; 0 when none is.
    uint64_t OldestRealtimeUsec = 0;
  };
  Snapshot Read() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const EntryRecord>> entries_;  // GUARDED_BY(mu_)
  size_t reading_ = 0;        // GUARDED_BY(mu_): index of the entry being cut into chunks
  size_t read_bytes_ = 0;     // GUARDED_BY(mu_): its bytes taken so far
  uint64_t added_ = 0;        // GUARDED_BY(mu_)
  uint64_t removed_ = 0;      // GUARDED_BY(mu_)
};

}  // namespace kelo::uploader
