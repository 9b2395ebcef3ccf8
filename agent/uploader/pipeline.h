// The entry pipeline: what becomes of a journal entry between the follower
// and the broker's answer.
//
//   PutEntry  the follower hands each whole formatted entry over once: the
//             pipeline makes its record (cursor, wall-clock time), notes it
//             in the entry ledger, cuts the text into chunks of at most the
//             chunk size once and puts them on the bus (a bounded queue;
//             capacity 0 is hand-over only), waiting for room while it is
//             full (once full, until it has drained to half). While the
//             agent is behind, the journal itself is the buffer: nothing is
//             dropped for lack of room. AddEntry does the same, but holds
//             the chunks back until a batch is ready or Flush is called.
//   Done      a publisher reports the fate of every chunk, in bus order: the
//             pipeline counts it, logs "published message: %v" (unless
//             quiet), keeps track of the one entry a piece of which was lost
//             (so the rest of it shares that fate, and it is counted once),
//             completes the entry in the ledger with its last chunk and hands
//             a settled entry (all of it published, or dropped after a
//             refusal) to the position saver; the chunk's text buffer goes
//             back to the follower for a later chunk.
//
// Threads: PutEntry, AddEntry and Flush from the follower's thread; Done and LostOutcome from one
// publishing thread at a time; OldestWaitingRealtimeUsec and the bus's size
// from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/uploader/counters.h"
#include "agent/uploader/entry_ledger.h"
#include "agent/uploader/publisher.h"
#include "agent/uploader/state_file.h"
#include "journal/journal.h"
#include "platform/buffer_pool.h"
#include "platform/error.h"
#include "platform/queue.h"

namespace kelo::uploader {

class EntryPipeline final : public ChunkOutcomes {
 public:
  // Chunks of at most `chunk_size` bytes on a bus of `bus_capacity` chunks,
  // published as messages on `topic`; `counters` outlives the pipeline.
  EntryPipeline(std::string topic, bool quiet, size_t chunk_size, size_t bus_capacity, UploaderCounters& counters);
  EntryPipeline(const EntryPipeline&) = delete;
  EntryPipeline& operator=(const EntryPipeline&) = delete;

  // Hands settled entries to `saver` from now on (with a state file); set
  // before the first entry. Not owned.
  void SetSaver(PositionSaver* saver) { saver_ = saver; }

  // Records the entry `text` of `entry`, cuts it and puts its chunks on the
  // bus. Errors: "io: read/write on closed pipe" when the bus is closed (the
  // pipeline is shutting down), "pipe: stopped" when `until` came first;
  // chunks put before either stay on the bus.
  platform::Error PutEntry(std::string_view text, const journal::Piece& entry, const std::stop_token& until);
  // Like PutEntry, but the chunks are held back until a batch of them is
  // ready (kHeldChunks, at most half the bus), so that the publisher is
  // woken once a batch rather than once an entry; Flush hands on what is
  // held. A batch goes on the bus as a burst (more follow at once), which
  // lasts until Flush: a publisher may wait for a fuller request meanwhile.
  // Errors as PutEntry's, when a batch goes.
  platform::Error AddEntry(std::string_view text, const journal::Piece& entry, const std::stop_token& until);
  // AddEntry for a text the caller owns (a buffer from TakeBuffer, say): an
  // entry that fits one chunk becomes that chunk's bytes as they are.
  platform::Error AddEntry(std::string&& text, const journal::Piece& entry, const std::stop_token& until);
  // A buffer for a text that AddEntry is to take (kept from an earlier
  // chunk where there is one), with room for at least kTextBufferBytes. The
  // follower's thread only.
  std::string TakeBuffer() {
    std::string s = buffers_.Take();
    if (s.capacity() < kTextBufferBytes) s.reserve(kTextBufferBytes);
    return s;
  }
  // Puts every chunk held back on the bus and ends the burst (the follower
  // calls it once it has read all there is: what is on the bus is all there
  // is for now). Errors as PutEntry's; chunks not put are forgotten (the run
  // is ending, and the next one ships their entries).
  platform::Error Flush(const std::stop_token& until);

  // Closes the bus: later puts fail, queued chunks can still be taken.
  void Close() { bus_.Close(); }

  platform::Queue<Chunk>& bus() { return bus_; }
  const platform::Queue<Chunk>& bus() const { return bus_; }

  // Wall-clock time (microseconds since the Unix epoch) of the oldest entry
  // still inside the pipeline; 0 when every entry is done with.
  uint64_t OldestWaitingRealtimeUsec() const { return ledger_.OldestRealtimeUsec(); }

  void Done(Chunk& chunk, Outcome outcome) override;
  // One lock of the ledger, one of the buffer pool and one hand-over to the
  // saver for the whole batch.
  void DoneAll(std::vector<std::pair<Chunk, Outcome>>& done) override;
  std::optional<Outcome> LostOutcome(const Chunk& chunk) const override;

  // The bounds of the chunk buffers kept for reuse: the pool's capacity, and
  // the largest buffer kept (a rare huge piece is freed, not kept).
  static constexpr size_t kPoolBytes = 1 << 20;
  static constexpr size_t kPoolBufferBytes = 16 << 10;
  // The least room of a buffer TakeBuffer hands out: nearly every entry's
  // text fits, so the follower's buffers are neither grown while the entry
  // is written (an allocation and a copy at each doubling) nor of many
  // sizes.
  static constexpr size_t kTextBufferBytes = 2048;
  // The most chunks AddEntry holds back before they go on the bus.
  static constexpr size_t kHeldChunks = 64;

 private:
  // What settling a batch leaves to do once, after its last chunk.
  struct Settled {
    std::vector<const EntryRecord*> completed;  // entries to take off the ledger, in order
    std::shared_ptr<const EntryRecord> newest;  // the newest settled entry, for the saver
    std::vector<std::string> buffers;           // chunk texts to reuse
  };
  // Makes the entry's record, notes it in the ledger and cuts `text` into
  // chunks at the end of held_.
  void Cut(std::string_view text, const journal::Piece& entry);
  // The entry's record, noted in the ledger.
  std::shared_ptr<const EntryRecord> Record(const journal::Piece& entry);
  // Puts the held chunks on the bus; `more`: as part of a burst, else
  // ending it.
  platform::Error Hand(const std::stop_token& until, bool more);
  // Done's work for one chunk, but for what `settled` gathers.
  void Settle(Chunk& chunk, Outcome outcome, Settled& settled);
  void Finish(Settled& settled);

  const std::string topic_;
  const bool quiet_;
  const size_t chunk_size_;
  UploaderCounters& counters_;
  PositionSaver* saver_ = nullptr;
  platform::Queue<Chunk> bus_;
  // Chunks AddEntry holds back, and how many make a batch (0: none are held
  // back, on a bus too small to share). The follower's only.
  std::vector<Chunk> held_;
  const size_t held_limit_;
  EntryLedger ledger_;
  // The entries' records, made by the follower and taken back once done with.
  EntryRecordPool records_;
  // Chunk texts handed back once done with, for the follower to fill again.
  platform::BufferPool buffers_{kPoolBytes, kPoolBufferBytes};
  // Done's gathering, kept for its buffers (the publishing thread's).
  Settled settled_;
  // The entry a piece of which was dropped, until its last piece is done
  // with, and how the first lost piece went. The publishing thread's only.
  const EntryRecord* lost_entry_ = nullptr;
  Outcome lost_outcome_ = Outcome::kRefused;
};

}  // namespace kelo::uploader
