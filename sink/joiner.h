// Joins the pieces of long entries back into whole payloads.
//
// The agent publishes an entry whose payload is longer than kPieceBytes as
// consecutive messages on one topic: every piece but the last exactly
// kPieceBytes long, the last shorter (an entry of an exact multiple has no
// empty last piece). Only the whole text is JSON. The head piece, like every
// payload, begins with kHeadMarker, which appears nowhere else in a payload:
// inside the agent's JSON every '"' of a string value is escaped, and the
// object "Fields" opens only at the start.
//
// So a message that begins with kHeadMarker starts an entry; one of exactly
// kPieceBytes leaves it open (unless it closes the JSON object it opened);
// the pieces that follow are appended until one shorter than kPieceBytes
// ends it. Whether the object is closed is followed byte by byte as pieces
// come, so joining costs time in proportion to the bytes, whatever the
// pieces hold. What cannot be joined is reported and skipped, never
// handed on half and never held up: a head whose tail never comes is given
// up as soon as the next head arrives (or at Finish), a tail without its head
// is dropped, and an entry that grows past `max_entry_bytes` is dropped with
// the rest of its pieces. Memory stays within `max_entry_bytes` plus one
// piece. Messages of other lengths that begin with '{' pass through whole,
// for the entry parser to judge.
//
// Pieces of two hosts' long entries that interleave on a topic cannot be told
// apart here (a message of Subscribe carries no sender): the first is
// reported when the second head comes, and its tail when it follows.
// KeyedJoiner, below, joins what the acknowledged subscription delivers with
// its publisher and id.
//
// Not thread-safe: one reader thread feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/payload.h"
#include "protocol/protocol.h"

namespace kelo::sink {

inline constexpr size_t kPieceBytes = protocol::kPieceBytes;
inline constexpr std::string_view kHeadMarker = protocol::kPayloadHead;
// The largest entry joined by default: 64 MiB of payload.
inline constexpr size_t kDefaultMaxEntryBytes = size_t{64} << 20;

// Follows JSON text as it is appended, byte by byte: whether the value it
// opened with has been closed. Strings and their escapes are followed, so a
// brace inside a string does not count.
class JsonCloser {
 public:
  // Takes the next bytes; true once the outermost object or array has been
  // closed (and stays so).
  bool Add(std::string_view text);
  bool closed() const { return closed_; }
  void Reset() { *this = JsonCloser(); }

 private:
  uint64_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool closed_ = false;
};

class Joiner {
 public:
  // `max_entry_bytes` is raised to `piece_bytes` when smaller. `piece_bytes`
  // is the agent's kPieceBytes; another size is for tests and the fuzzer.
  explicit Joiner(size_t max_entry_bytes = kDefaultMaxEntryBytes, size_t piece_bytes = kPieceBytes);

  struct Outcome {
    // A whole payload, when this message completed one (or was one).
    std::optional<std::string> whole;
    // What was dropped and why, when something was ("" otherwise): one line
    // for standard error, without a line feed.
    std::string dropped;
  };

  // Takes the next message's payload.
  Outcome Add(std::string&& message);

  // The end of the input: reports a head still waiting for its tail.
  std::string Finish();

  // Gives up the open entry, if any (the rest of its pieces are dropped as
  // they come); the complaint names `why`.
  Outcome GiveUp(std::string_view why);

  // Whether an entry is open (its head came, its last piece did not).
  bool open() const { return state_ == State::kJoining; }

 private:
  enum class State {
    kIdle,        // between entries
    kJoining,     // pending_ holds the pieces so far
    kDiscarding,  // the entry grew past the limit: its remaining pieces go
  };

  // Ends the open entry (if any), returning the complaint about it.
  std::string Abandon(std::string_view why);

  const size_t piece_bytes_;
  const size_t max_entry_bytes_;
  State state_ = State::kIdle;
  std::string pending_;
  JsonCloser closer_;           // over pending_
  size_t pieces_ = 0;           // in pending_, or discarded so far
  uint64_t discarded_bytes_ = 0;
};

// Joins the pieces of long entries that come with their publisher and id
// ("CURSOR/INDEX", protocol::MessageId), as the acknowledged subscription
// delivers them: the pieces of many publishers' entries may interleave on a
// topic, and each publisher's open entry is joined apart from the others.
//
// A publisher's pieces of one entry come in index order: index 0 begins an
// entry (giving up that publisher's open one, if any, reported); the next
// index is appended; a piece of an index already taken is a repeat and is
// skipped; one of another cursor or out of order is reported and dropped.
// An entry ends with a piece shorter than kPieceBytes, or one that closes
// the JSON object. Every piece is numbered by the caller (the delivery
// number): OldestHeld() tells the lowest number still held in an open entry,
// which the caller must not acknowledge yet.
//
// Memory: at most `max_entry_bytes` per open entry (a larger one is dropped
// with the rest of its pieces) and `max_total_bytes` over all of them (past
// it, the entry held longest is given up).
//
// Not thread-safe: one reader thread feeds it.
class KeyedJoiner {
 public:
  KeyedJoiner(size_t max_entry_bytes, size_t max_total_bytes, size_t piece_bytes = kPieceBytes);

  struct Outcome {
    // A whole payload, when this piece completed one (or was one).
    std::optional<std::string> whole;
    // Whether `whole` came in several pieces.
    bool joined = false;
    // Whether this piece was a repeat of one already taken (and skipped).
    bool repeat = false;
    // What was dropped and why, when something was ("" otherwise).
    std::string dropped;
  };

  // Takes piece `index` of the entry at `cursor` from `publisher`, numbered
  // `sequence`.
  Outcome Add(std::string&& piece, std::string_view publisher, std::string_view cursor, size_t index,
              uint64_t sequence);

  // The lowest number of a piece held in an open entry; 0 when none is.
  uint64_t OldestHeld() const;
  // Gives up the open entry holding OldestHeld() (the rest of its pieces
  // are dropped as they come) and returns the complaint, which names `why`;
  // "" when none is open.
  std::string GiveUpOldest(std::string_view why);

  // The end of the input: reports every entry still open.
  std::string Finish();

  // Lets go of every open entry, unreported.
  void Clear() {
    open_.clear();
    held_bytes_ = 0;
  }

  size_t open_entries() const { return open_.size(); }
  size_t held_bytes() const { return held_bytes_; }

 private:
  struct Open {
    std::string cursor;
    size_t next_index = 0;
    std::string text;       // empty once discarding
    JsonCloser closer;
    uint64_t first_sequence = 0;  // 0 once discarding: nothing held
    bool discarding = false;      // dropped: its later pieces go too
    uint64_t bytes = 0;           // taken so far, for the complaint
  };

  // Ends `publisher`'s open entry, returning the complaint about it.
  std::string Abandon(std::map<std::string, Open, std::less<>>::iterator it, std::string_view why);

  const size_t piece_bytes_;
  const size_t max_entry_bytes_;
  const size_t max_total_bytes_;
  std::map<std::string, Open, std::less<>> open_;  // by publisher
  size_t held_bytes_ = 0;                           // text over all open entries
};

}  // namespace kelo::sink
