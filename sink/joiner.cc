#include "sink/joiner.h"

#include <algorithm>

#include "platform/error.h"
#include "sink/entry.h"

namespace kelo::sink {

namespace {

// How much of an entry's beginning a complaint shows, so that an operator
// can find it (its fields in byte order come first).
constexpr size_t kShownBytes = 72;

std::string Beginning(std::string_view text) {
  return platform::Quote(text.substr(0, kShownBytes)) + (text.size() > kShownBytes ? "..." : "");
}

bool IsHead(std::string_view message) { return message.substr(0, kHeadMarker.size()) == kHeadMarker; }

// Whether `text` (a run of full pieces) is already a whole entry, as one
// whose payload is an exact multiple of kPieceBytes is. The agent's payload
// ends with "MonotonicTimestamp":N}, and those quotes cannot stand unescaped
// inside a string, so the text is parsed only when it ends that way: a
// stream of pieces cannot make every piece cost a parse of the whole.
bool CompleteOnFullPiece(std::string_view text) {
  constexpr std::string_view kLastKey = R"("MonotonicTimestamp":)";
  if (text.empty() || text.back() != '}') return false;
  size_t digits = text.size() - 1;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  if (digits == text.size() - 1 || digits < kLastKey.size()) return false;
  if (text.substr(digits - kLastKey.size(), kLastKey.size()) != kLastKey) return false;
  return ParseEntry(text).ok();
}

}  // namespace

Joiner::Joiner(size_t max_entry_bytes, size_t piece_bytes)
    : piece_bytes_(std::max<size_t>(piece_bytes, 1)), max_entry_bytes_(std::max(max_entry_bytes, piece_bytes_)) {}

std::string Joiner::Abandon(std::string_view why) {
  std::string complaint;
  if (state_ == State::kJoining) {
    complaint = "dropped an entry whose " + std::string(why) + ": " + std::to_string(pending_.size()) +
                " bytes in " + std::to_string(pieces_) + " piece(s) starting " + Beginning(pending_);
  }
  state_ = State::kIdle;
  pending_.clear();
  pending_.shrink_to_fit();  // a huge entry gives its memory back
  pieces_ = 0;
  return complaint;
}

Joiner::Outcome Joiner::Add(std::string&& message) {
  Outcome out;
  const bool head = IsHead(message);
  if (head && state_ != State::kIdle) {
    out.dropped = Abandon("last piece never came (a new entry began)");
    state_ = State::kIdle;
  }
  switch (state_) {
    case State::kIdle:
      if (!head) {
        if (message.size() == piece_bytes_ || message.empty() || message.front() != '{') {
          out.dropped = "dropped a piece without its head: " + std::to_string(message.size()) + " bytes starting " +
                        Beginning(message);
        } else {
          out.whole = std::move(message);
        }
        return out;
      }
      if (message.size() != piece_bytes_ || CompleteOnFullPiece(message)) {
        out.whole = std::move(message);
        return out;
      }
      state_ = State::kJoining;
      pending_ = std::move(message);
      pieces_ = 1;
      return out;
    case State::kJoining: {
      if (pending_.size() + message.size() > max_entry_bytes_) {
        discarded_bytes_ = pending_.size() + message.size();
        const size_t pieces = pieces_ + 1;
        std::string start = Beginning(pending_);
        Abandon("");
        pieces_ = pieces;
        if (message.size() == piece_bytes_) {
          state_ = State::kDiscarding;
          out.dropped = "dropping an entry larger than " + std::to_string(max_entry_bytes_) +
                        " bytes, the most joined, starting " + start;
        } else {
          out.dropped = "dropped an entry of " + std::to_string(discarded_bytes_) + " bytes, larger than " +
                        std::to_string(max_entry_bytes_) + ", the most joined, starting " + start;
        }
        return out;
      }
      pending_.append(message);
      ++pieces_;
      if (message.size() == piece_bytes_ && !CompleteOnFullPiece(pending_)) return out;
      out.whole = std::move(pending_);
      pending_ = std::string();
      state_ = State::kIdle;
      pieces_ = 0;
      return out;
    }
    case State::kDiscarding:
      discarded_bytes_ += message.size();
      ++pieces_;
      if (message.size() != piece_bytes_) {
        out.dropped = "dropped the rest of that entry: " + std::to_string(discarded_bytes_) + " bytes in " +
                      std::to_string(pieces_) + " pieces";
        state_ = State::kIdle;
        pieces_ = 0;
      }
      return out;
  }
  return out;
}

std::string Joiner::Finish() {
  return Abandon("last piece had not come at the end");
}

}  // namespace kelo::sink
