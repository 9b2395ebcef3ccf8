/*
 * Rebuilds JSON entries that arrive cut into pieces of a fixed size, from one stream or from
 * several publishers interleaved. A piece of exactly that size means more may follow, a shorter
 * one is the last, and a bracket count finds the end of an entry whose last piece is full. One
 * joiner knows a new entry by its opening bytes, the other by publisher, cursor and index. A call
 * may hand back a finished entry, a complaint, both or neither. An entry given up midway leaves a
 * discarding state, so its later pieces are counted and swallowed.
 */
#include "sink/joiner.h"

#include <algorithm>

#include "platform/error.h"
#include "protocol/payload.h"

namespace kelo::sink {

namespace {

// How much of an entry's beginning a complaint shows, so that an operator
// can find it (its fields in byte order come first).
constexpr size_t kShownBytes = 72;

// The cut counts bytes, so it can fall inside a UTF-8 character; 73 bytes show as the first 72 and
// the dots.
std::string Beginning(std::string_view text) {
  return platform::Quote(text.substr(0, kShownBytes)) + (text.size() > kShownBytes ? "..." : "");
}

bool IsHead(std::string_view message) { return message.substr(0, kHeadMarker.size()) == kHeadMarker; }

}  // namespace

// The state lives across calls, so a string or escape may span two pieces: after {"a":"} the depth
// is still 1, because that brace is inside the string, and a next piece of "} closes it. Once
// closed, further text is ignored until Reset.
bool JsonCloser::Add(std::string_view text) {
  for (size_t i = 0; i < text.size() && !closed_; ++i) {
    const char c = text[i];
    if (in_string_) {
      if (escape_) {
        // The escaped character is used up here, so in "\\" the second backslash escapes nothing
        // and the next quote ends the string.
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && depth_ > 0) {
      closed_ = --depth_ == 0;
    }
  }
  return closed_;
}

// Members are initialised in the order of their declaration, so piece_bytes_ has to be declared
// before max_entry_bytes_. The bound is never below one piece, so a first piece always fits.
Joiner::Joiner(size_t max_entry_bytes, size_t piece_bytes)
    : piece_bytes_(std::max<size_t>(piece_bytes, 1)), max_entry_bytes_(std::max(max_entry_bytes, piece_bytes_)) {}

// Returns to idle from any state, but complains only when joining: a discarded entry was already
// reported when its discarding began.
std::string Joiner::Abandon(std::string_view why) {
  std::string complaint;
  if (state_ == State::kJoining) {
    complaint = "dropped an entry whose " + std::string(why) + ": " + std::to_string(pending_.size()) +
                " bytes in " + std::to_string(pieces_) + " piece(s) starting " + Beginning(pending_);
  }
  state_ = State::kIdle;
  pending_.clear();
  pending_.shrink_to_fit();  // a huge entry gives its memory back
  closer_.Reset();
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
        // A full-size message without the head marker is taken for the middle of an entry whose
        // head was lost. A shorter one starting with a brace passes as a whole entry.
        if (message.size() == piece_bytes_ || message.empty() || message.front() != '{') {
          out.dropped = "dropped a piece without its head: " + std::to_string(message.size()) + " bytes starting " +
                        Beginning(message);
        } else {
          out.whole = std::move(message);
        }
        return out;
      }
      closer_.Reset();
      // A short head is complete by its size; a full-size one only if its brackets close.
      // Otherwise the closer keeps its state for the next piece.
      if (message.size() != piece_bytes_ || closer_.Add(message)) {
        out.whole = std::move(message);
        return out;
      }
      state_ = State::kJoining;
      pending_ = std::move(message);
      pieces_ = 1;
      return out;
    case State::kJoining: {
      // Checked before appending, so pending_ never outgrows the bound. With pieces of 100 and a
      // bound of 250, a third piece of 40 makes 240 and fits; a full third makes 300 and starts
      // discarding; one of 60 makes 260 and ends the entry at once.
      if (pending_.size() + message.size() > max_entry_bytes_) {
        discarded_bytes_ = pending_.size() + message.size();
        const size_t pieces = pieces_ + 1;
        // Taken before Abandon clears pending_; the piece count is saved above and put back below
        // for the same reason.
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
      if (message.size() == piece_bytes_ && !closer_.Add(message)) return out;
      out.whole = std::move(pending_);
      // A moved-from string has an unspecified value, so it is replaced before the next entry uses
      // it.
      pending_ = std::string();
      closer_.Reset();
      state_ = State::kIdle;
      pieces_ = 0;
      return out;
    }
    case State::kDiscarding:
      discarded_bytes_ += message.size();
      ++pieces_;
      // Only the size is looked at here, as the closer no longer follows the text. A new head also
      // ends discarding, at the top of Add.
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

// Abandon goes to idle and zeroes the counts, so they are saved first and restored with the
// discarding state. Without that state, the remaining pieces would each be reported as lacking a
// head.
Joiner::Outcome Joiner::GiveUp(std::string_view why) {
  Outcome out;
  if (state_ != State::kJoining) return out;
  const size_t pieces = pieces_;
  const uint64_t bytes = pending_.size();
  out.dropped = Abandon(why);
  state_ = State::kDiscarding;
  pieces_ = pieces;
  discarded_bytes_ = bytes;
  return out;
}

std::string Joiner::Finish() {
  return Abandon("last piece had not come at the end");
}

KeyedJoiner::KeyedJoiner(size_t max_entry_bytes, size_t max_total_bytes, size_t piece_bytes)
    : piece_bytes_(std::max<size_t>(piece_bytes, 1)),
      max_entry_bytes_(std::max(max_entry_bytes, piece_bytes_)),
      max_total_bytes_(std::max(max_total_bytes, max_entry_bytes_)) {}

// Removes the entry altogether, unlike GiveUpOldest. The size is subtracted before the erase,
// which ends the life of e; a discarding entry holds no text and subtracts 0.
std::string KeyedJoiner::Abandon(std::map<std::string, Open, std::less<>>::iterator it, std::string_view why) {
  std::string complaint;
  const Open& e = it->second;
  if (!e.discarding) {
    complaint = "dropped an entry from " + platform::Quote(it->first) + " whose " + std::string(why) + ": " +
                std::to_string(e.text.size()) + " bytes in " + std::to_string(e.next_index) + " piece(s) starting " +
                Beginning(e.text);
  }
  held_bytes_ -= e.text.size();
  open_.erase(it);
  return complaint;
}

KeyedJoiner::Outcome KeyedJoiner::Add(std::string&& piece, std::string_view publisher, std::string_view cursor,
                                      size_t index, uint64_t sequence) {
  Outcome out;
  auto it = open_.find(publisher);
  // With pieces 0 to 2 taken, next_index is 3, so index 1 under the same cursor is a repeat and
  // changes nothing. A finished entry is erased, so its repeats are not recognised here.
  if (it != open_.end() && it->second.cursor == cursor && index < it->second.next_index) {
    out.repeat = true;
    return out;
  }
  if (index == 0) {
    // An entry still open here has another cursor, since index 0 under the same cursor was
    // returned above as a repeat.
    if (it != open_.end()) {
      out.dropped = Abandon(it, "last piece never came (a new entry began)");
      it = open_.end();
    }
    JsonCloser closer;
    if (piece.size() != piece_bytes_ || closer.Add(piece)) {
      out.whole = std::move(piece);
      return out;
    }
    Open& e = open_[std::string(publisher)];
    e.cursor = std::string(cursor);
    e.next_index = 1;
    e.closer = closer;
    // Zero marks an entry that holds no text, so the searches for the oldest count this one only
    // if its sequence is not 0.
    e.first_sequence = sequence;
    e.bytes = piece.size();
    held_bytes_ += piece.size();
    e.text = std::move(piece);
  } else {
    // A piece under another cursor leaves the publisher's open entry alone; a gap under the same
    // cursor, such as index 4 when 3 is due, gives that entry up.
    if (it == open_.end() || it->second.cursor != cursor || index != it->second.next_index) {
      std::string complaint = "dropped a piece from " + platform::Quote(publisher) + " without the pieces before it: " +
                              std::to_string(index) + " of the entry at cursor " + platform::Quote(cursor);
      if (it != open_.end() && it->second.cursor == cursor) {
        // A gap: that entry cannot be whole any more.
        std::string gone = Abandon(it, "pieces went missing");
        if (!gone.empty()) complaint = gone;
      }
      out.dropped = std::move(complaint);
      return out;
    }
    Open& e = it->second;
    ++e.next_index;
    e.bytes += piece.size();
    const bool last = piece.size() != piece_bytes_;
    if (e.discarding) {
      if (last) {
        out.dropped = "dropped the rest of that entry from " + platform::Quote(publisher) + ": " +
                      std::to_string(e.bytes) + " bytes in " + std::to_string(e.next_index) + " pieces";
        open_.erase(it);
      }
      return out;
    }
    // The text is freed but the entry stays in the map unless this piece is the last, so that
    // later pieces still match its cursor and index. e.bytes goes on counting all of them.
    if (e.text.size() + piece.size() > max_entry_bytes_) {
      const std::string start = Beginning(e.text);
      held_bytes_ -= e.text.size();
      e.text = std::string();
      e.discarding = true;
      e.first_sequence = 0;
      if (last) {
        out.dropped = "dropped an entry from " + platform::Quote(publisher) + " of " + std::to_string(e.bytes) +
                      " bytes, larger than " + std::to_string(max_entry_bytes_) + ", the most joined, starting " +
                      start;
        open_.erase(it);
      } else {
        out.dropped = "dropping an entry from " + platform::Quote(publisher) + " larger than " +
                      std::to_string(max_entry_bytes_) + " bytes, the most joined, starting " + start;
      }
      return out;
    }
    const bool closed = e.closer.Add(piece);
    held_bytes_ += piece.size();
    e.text.append(piece);
    // The entry given up may be the one just added to, so e is not used after the loop. Each round
    // frees one entry's text, and the message shows the total before that.
    if (!last && !closed) {
      // Past the bound over all entries: the one held longest goes.
      while (held_bytes_ > max_total_bytes_) {
        std::string gone = GiveUpOldest("pieces waited too long: the joiner holds " + std::to_string(held_bytes_) +
                                        " bytes, at most " + std::to_string(max_total_bytes_));
        if (!out.dropped.empty() && !gone.empty()) out.dropped.append("; ");
        out.dropped.append(gone);
      }
      return out;
    }
    // Subtracted before the move, after which the size of e.text is unspecified.
    held_bytes_ -= e.text.size();
    out.whole = std::move(e.text);
    out.joined = true;
    open_.erase(it);
  }
  return out;
}

// Returns 0 when no text is held. The map is ordered by publisher, not by age, so every entry is
// looked at.
uint64_t KeyedJoiner::OldestHeld() const {
  uint64_t oldest = 0;
  for (const auto& [publisher, e] : open_) {
    if (e.first_sequence != 0 && (oldest == 0 || e.first_sequence < oldest)) oldest = e.first_sequence;
  }
  return oldest;
}

std::string KeyedJoiner::GiveUpOldest(std::string_view why) {
  auto oldest = open_.end();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.first_sequence != 0 &&
        (oldest == open_.end() || it->second.first_sequence < oldest->second.first_sequence)) {
      oldest = it;
    }
  }
  if (oldest == open_.end()) return std::string();
  Open& e = oldest->second;
  std::string complaint = "dropped an entry from " + platform::Quote(oldest->first) + " whose " + std::string(why) +
                          ": " + std::to_string(e.text.size()) + " bytes in " + std::to_string(e.next_index) +
                          " piece(s) starting " + Beginning(e.text);
  // The entry stays open as discarding, and its zero sequence keeps it from being chosen again.
  held_bytes_ -= e.text.size();
  e.text = std::string();
  e.discarding = true;
  e.first_sequence = 0;
  return complaint;
}

std::string KeyedJoiner::Finish() {
  std::string all;
  while (!open_.empty()) {
    // Each call erases one entry, which ends the loop; discarding entries give an empty complaint
    // and add no separator.
    std::string one = Abandon(open_.begin(), "last piece had not come at the end");
    if (!all.empty() && !one.empty()) all.append("; ");
    all.append(one);
  }
  return all;
}

}  // namespace kelo::sink
