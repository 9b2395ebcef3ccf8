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
// kPieceBytes leaves it open (unless it closes a JSON object that parses as a
// whole entry); the pieces that follow are appended until one shorter than
// kPieceBytes ends it. What cannot be joined is reported and skipped, never
// handed on half and never held up: a head whose tail never comes is given
// up as soon as the next head arrives (or at Finish), a tail without its head
// is dropped, and an entry that grows past `max_entry_bytes` is dropped with
// the rest of its pieces. Memory stays within `max_entry_bytes` plus one
// piece. Messages of other lengths that begin with '{' pass through whole,
// for the entry parser to judge.
//
// Pieces of two hosts' long entries that interleave on a topic cannot be told
// apart (a message carries no sender): the first is reported when the second
// head comes, and its tail when it follows.
//
// Not thread-safe: one reader thread feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::sink {

inline constexpr size_t kPieceBytes = 65536;
inline constexpr std::string_view kHeadMarker = R"({"Fields":{)";
// The largest entry joined by default: 64 MiB of payload.
inline constexpr size_t kDefaultMaxEntryBytes = size_t{64} << 20;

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
  size_t pieces_ = 0;           // in pending_, or discarded so far
  uint64_t discarded_bytes_ = 0;
};

}  // namespace kelo::sink
