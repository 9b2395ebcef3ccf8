/*
 * Reads and writes the JSON form of a journal entry. ParsePayload drives a forward-only Parser
 * through the top-level object, stores the four members it knows, skips others, and checks
 * presence only after the closing brace, so member order does not matter. Syntax errors come from
 * the Parser's stored message, while errors of shape are built in ParsePayload itself. The Append
 * functions write the same members in a fixed order without white space.
 */
#include "protocol/payload.h"

#include <charconv>
#include <optional>

#include "platform/json.h"
#include "platform/utf8.h"
#include "protocol/json_string.h"

namespace kelo::protocol {

namespace {

// A cursor over the text; every Read* returns false after setting `error`.
class Parser {
 public:
  // Keeps a view, not a copy: the text must outlive the parser.
  explicit Parser(std::string_view text) : s_(text) {}

  const std::string& error() const { return error_; }
  size_t pos() const { return pos_; }
  bool AtEnd() {
    SkipSpace();
    return pos_ == s_.size();
  }

  // The first failure wins, so an outer call that fails as a consequence cannot replace the more
  // exact message. It must run while pos_ is still at the offending byte.
  bool Fail(std::string_view what) {
    if (error_.empty()) error_ = "not JSON: " + std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Consumes `c` (after white space) when it comes next.
  bool Take(char c) {
    // White space is consumed even when `c` does not follow, so a later Fail reports the
    // unexpected byte itself.
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Expect(char c) { return Take(c) || Fail(std::string("expected '") + c + "'"); }

  // Whether a string comes next (after white space).
  bool AtString() {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == '"';
  }

  bool ReadString(std::string& out) {
    out.clear();
    if (!Expect('"')) return false;
    // Bytes that do not begin valid UTF-8 and lone surrogates become U+FFFD,
    // as the agent writes them, so decoded values are always text.
    const JsonStringDecode r = DecodeJsonString(s_, pos_, out);
    // Moved before the switch, so that Fail names the byte where decoding stopped. kFull needs a
    // smaller limit than the default used here, and is listed to cover each End value.
    pos_ = r.pos;
    switch (r.end) {
      case JsonStringDecode::End::kClosed:
        return true;
      case JsonStringDecode::End::kUnterminated:
        return Fail("unterminated string");
      case JsonStringDecode::End::kControlByte:
        return Fail("control byte in a string");
      case JsonStringDecode::End::kBadEscape:
        return Fail("bad escape");
      case JsonStringDecode::End::kShortUnicode:
        return Fail("short \\u escape");
      case JsonStringDecode::End::kBadUnicode:
      case JsonStringDecode::End::kFull:
        break;
    }
    return Fail("bad \\u escape");
  }

  bool ReadUint(uint64_t& v) {
    SkipSpace();
    const char* begin = s_.data() + pos_;
    const char* end = s_.data() + s_.size();
    // Without this check an empty or signed input would be reported as out of range, because
    // from_chars fails on it too.
    if (begin == end || *begin < '0' || *begin > '9') return Fail("expected an unsigned integer");
    auto [p, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc()) return Fail("integer out of range");
    // For 1.5 or 1e3 from_chars stops after the 1 and succeeds; this rejects the number instead of
    // keeping its first digits.
    if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return Fail("expected an unsigned integer");
    pos_ += static_cast<size_t>(p - begin);
    return true;
  }

  // Skips one JSON value of any kind, without recursion: nesting is bounded
  // by nothing but the text, and a deep one must not exhaust the stack.
  bool SkipValue() {
    // At the top of the outer loop a value is due; inside an object its key and colon are already
    // consumed. For {"a":[1,2]} closers grows to "}]", the comma after 1 starts another round, and
    // after 2 both closers are matched and popped, which ends the skip.
    std::string closers;  // the closing byte of each open container
    std::string scratch;
    for (;;) {
      SkipSpace();
      if (pos_ == s_.size()) return Fail("unexpected end");
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        const char close = c == '{' ? '}' : ']';
        // An empty container is already a finished value and falls through to the closing loop;
        // otherwise its first key or element is due next.
        if (!Take(close)) {
          closers.push_back(close);
          if (c == '{' && !(ReadString(scratch) && Expect(':'))) return false;
          continue;
        }
      } else if (c == '"') {
        if (!ReadString(scratch)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ++pos_;
        while (pos_ < s_.size() && std::string_view("0123456789.eE+-").find(s_[pos_]) != std::string_view::npos) {
          ++pos_;
        }
      } else if (s_.substr(pos_, 4) == "true" || s_.substr(pos_, 4) == "null") {
        pos_ += 4;
      } else if (s_.substr(pos_, 5) == "false") {
        pos_ += 5;
      } else {
        return Fail("unexpected byte");
      }
      // A value is done: go on to the next element, or close containers.
      for (;;) {
        if (closers.empty()) return true;
        if (Take(',')) {
          if (closers.back() == '}' && !(ReadString(scratch) && Expect(':'))) return false;
          break;
        }
        if (!Expect(closers.back())) return false;
        closers.pop_back();
      }
    }
  }

 private:

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// Serves both an absent member and one whose value has the wrong type.
platform::Error Missing(std::string_view member, std::string_view kind) {
  return platform::Error("not an entry: no \"" + std::string(member) + "\" " + std::string(kind));
}

}  // namespace

// A linear scan. The pointer refers into `fields`, so it is valid only while the entry lives and
// that vector is unchanged.
const std::string* PayloadEntry::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

platform::Result<PayloadEntry> ParsePayload(std::string_view payload) {
  Parser p(payload);
  PayloadEntry entry;
  // Flags rather than values record presence, since 0 is a valid timestamp and an empty "Fields"
  // object is accepted.
  bool have_fields = false, have_cursor = false, have_realtime = false, have_monotonic = false;
  if (!p.Expect('{')) return platform::Error(p.error());
  std::string key;
  if (!p.Take('}')) {
    do {
      if (!p.ReadString(key) || !p.Expect(':')) return platform::Error(p.error());
      if (key == "Fields") {
        if (!p.Take('{')) return Missing("Fields", "object");
        // A repeated "Fields" replaces the earlier one instead of adding to it, as a repeated
        // cursor or timestamp does. Duplicate names within one object are all kept, in text order.
        entry.fields.clear();
        if (!p.Take('}')) {
          do {
            std::pair<std::string, std::string> field;
            if (!p.ReadString(field.first) || !p.Expect(':')) return platform::Error(p.error());
            if (!p.AtString()) {
              return platform::Error("not an entry: the value of field " + platform::Quote(field.first) +
                                     " is not a string");
            }
            if (!p.ReadString(field.second)) return platform::Error(p.error());
            entry.fields.push_back(std::move(field));
          } while (p.Take(','));
          if (!p.Expect('}')) return platform::Error(p.error());
        }
        have_fields = true;
      } else if (key == "Cursor") {
        if (!p.AtString()) return Missing("Cursor", "string");
        if (!p.ReadString(entry.cursor)) return platform::Error(p.error());
        have_cursor = true;
      } else if (key == "RealtimeTimestamp" || key == "MonotonicTimestamp") {
        const bool realtime = key == "RealtimeTimestamp";
        if (!p.ReadUint(realtime ? entry.realtime_usec : entry.monotonic_usec)) {
          return platform::Error(p.error());
        }
        (realtime ? have_realtime : have_monotonic) = true;
      } else if (!p.SkipValue()) {
        return platform::Error(p.error());
      }
    } while (p.Take(','));
    if (!p.Expect('}')) return platform::Error(p.error());
  }
  if (!p.AtEnd()) return platform::Error("not an entry: bytes after the object at byte " + std::to_string(p.pos()));
  if (!have_fields) return Missing("Fields", "object");
  if (!have_cursor) return Missing("Cursor", "string");
  if (!have_realtime) return Missing("RealtimeTimestamp", "number");
  if (!have_monotonic) return Missing("MonotonicTimestamp", "number");
  // Checked on the decoded value, as the cursor is the key of de-duplication and an empty one
  // identifies no entry.
  if (entry.cursor.empty()) return platform::Error("not an entry: an empty cursor");
  return entry;
}

void AppendPayloadTail(std::string& out, std::string_view cursor, uint64_t realtime_usec, uint64_t monotonic_usec) {
  // The largest uint64_t, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out
  // of room; no terminator is written.
  char digits[20];
  // The leading brace closes the object that kPayloadHead opened.
  out.append(R"(},"Cursor":)");
  platform::AppendJsonString(out, cursor);
  out.append(R"(,"RealtimeTimestamp":)");
  out.append(digits, std::to_chars(digits, digits + sizeof digits, realtime_usec).ptr);
  out.append(R"(,"MonotonicTimestamp":)");
  out.append(digits, std::to_chars(digits, digits + sizeof digits, monotonic_usec).ptr);
  out.push_back('}');
}

void AppendPayload(const PayloadEntry& entry, std::string& out) {
  out.append(kPayloadHead);
  bool first = true;
  // Fields go out in the order held, without sorting: an entry parsed from unordered text keeps
  // that order, and callers wanting PayloadNameLess order must arrange it first.
  for (const auto& [name, value] : entry.fields) {
    AppendPayloadField(out, name, value, first);
    first = false;
  }
  AppendPayloadTail(out, entry.cursor, entry.realtime_usec, entry.monotonic_usec);
}

}  // namespace kelo::protocol
