/*
 * Turns an entry's JSON payload into an Entry, and writes an Entry back in the same shape.
 * ParseEntry drives one Parser from left to right over the text, taking the members it needs in
 * whatever order they come and skipping the others. The Parser carries a single position and the
 * first error, so a failed read ends the parse and its message becomes the result. An Entry is
 * returned only after the end of the text and the presence of every required member have been
 * checked.
 */
#include "sink/entry.h"

#include <charconv>
#include <optional>

#include "platform/json.h"
#include "platform/utf8.h"

namespace kelo::sink {

namespace {

// A cursor over the text; every Read* returns false after setting `error`.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  const std::string& error() const { return error_; }
  size_t pos() const { return pos_; }
  // Moves past white space, so a trailing newline is accepted and pos() afterwards names the first
  // byte that does not belong.
  bool AtEnd() {
    SkipSpace();
    return pos_ == s_.size();
  }

  // Keeps the first message only, so the innermost failure and its position survive when callers
  // fail in turn. The result is false in every case, which lets callers write "return Fail(...)".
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

  // Decodes into `out`, which is cleared first, so one buffer can serve many calls; after a
  // failure it may hold part of the string. Each round of the loop copies one plain run and then
  // handles the closing quote or a single escape.
  bool ReadString(std::string& out) {
    out.clear();
    if (!Expect('"')) return false;
    for (;;) {
      // Copy the plain run up to the next quote, backslash, control byte or
      // byte that does not begin valid UTF-8; such a byte becomes U+FFFD, as
      // the agent writes it, so decoded values are always text.
      size_t run = pos_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data()) + run;
        if (*p < 0x80) {
          ++run;
          continue;
        }
        uint32_t cp;
        const size_t n = platform::Utf8Sequence(p, reinterpret_cast<const unsigned char*>(s_.data()) + s_.size(), &cp);
        if (n > 0) {
          run += n;
          continue;
        }
        // Flush the text before the bad byte, then start a new run one byte later: "a", 0xFF, "b"
        // becomes "a", U+FFFD, "b". Only that one byte is replaced; those after it are judged
        // afresh.
        out.append(s_.substr(pos_, run - pos_));
        out.append("\xef\xbf\xbd");
        pos_ = ++run;
      }
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ == s_.size()) return Fail("unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return Fail("control byte in a string");
      if (++pos_ == s_.size()) return Fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!ReadHex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (!ReadHex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate; the next escape stands alone
            }
          }
          // A lone surrogate is not text: it becomes U+FFFD, as a byte that
          // is not UTF-8 does in the agent's payload.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          platform::AppendUtf8(out, cp);
          break;
        }
        default:
          // Step back so that the error names the byte after the backslash.
          --pos_;
          return Fail("bad escape");
      }
    }
  }

  // The position moves only on success, so an error names the number's first byte.
  // 18446744073709551615 is the largest value accepted; one more is out of range.
  bool ReadUint(uint64_t& v) {
    SkipSpace();
    const char* begin = s_.data() + pos_;
    const char* end = s_.data() + s_.size();
    if (begin == end || *begin < '0' || *begin > '9') return Fail("expected an unsigned integer");
    auto [p, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc()) return Fail("integer out of range");
    // from_chars stops at the first byte that is not a digit, so "12.5" would otherwise be read as
    // 12 with ".5" left over.
    if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return Fail("expected an unsigned integer");
    pos_ += static_cast<size_t>(p - begin);
    return true;
  }

  // Skips one JSON value of any kind, without recursion: nesting is bounded
  // by nothing but the text, and a deep one must not exhaust the stack.
  bool SkipValue() {
    // For {"a":[1,{}]} the stack grows to "}" and then "}]". The comma after 1 leads back to the
    // outer loop, the empty object is complete at once without being pushed, and then "]" and "}"
    // are popped. An empty stack means that the value asked for is done.
    std::string closers;  // the closing byte of each open container
    std::string scratch;
    for (;;) {
      SkipSpace();
      if (pos_ == s_.size()) return Fail("unexpected end");
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        const char close = c == '{' ? '}' : ']';
        if (!Take(close)) {
          closers.push_back(close);
          // The first key and its colon are consumed here, and later ones after each comma, so the
          // top of the loop always expects a value.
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
          // After a comma another element must follow: in "[1,]" the outer loop meets "]" and
          // fails.
          if (closers.back() == '}' && !(ReadString(scratch) && Expect(':'))) return false;
          break;
        }
        if (!Expect(closers.back())) return false;
        closers.pop_back();
      }
    }
  }

 private:
  bool ReadHex4(uint32_t& cp) {
    // The position never passes the end, so the subtraction cannot wrap, and this check covers the
    // four reads below.
    if (s_.size() - pos_ < 4) return Fail("short \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') {
        cp |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        cp |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        cp |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        --pos_;
        return Fail("bad \\u escape");
      }
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// Serves both for a member that never came and for one whose value is of the wrong kind.
platform::Error Missing(std::string_view member, std::string_view kind) {
  return platform::Error("not an entry: no \"" + std::string(member) + "\" " + std::string(kind));
}

}  // namespace

// Searches in order, so the first of several fields with the same name wins. The pointer refers
// into `fields` and holds only while that is left unchanged.
const std::string* Entry::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

platform::Result<Entry> ParseEntry(std::string_view payload) {
  Parser p(payload);
  Entry entry;
  // Presence needs flags of its own, since a timestamp of 0 and an empty "Fields" object are both
  // accepted values.
  bool have_fields = false, have_cursor = false, have_realtime = false, have_monotonic = false;
  if (!p.Expect('{')) return platform::Error(p.error());
  std::string key;
  if (!p.Take('}')) {
    do {
      if (!p.ReadString(key) || !p.Expect(':')) return platform::Error(p.error());
      if (key == "Fields") {
        if (!p.Take('{')) return Missing("Fields", "object");
        // A repeated "Fields" member replaces the earlier one, as a repeated cursor or timestamp
        // does. Equal names inside one object are all kept, in the order of the text.
        entry.fields.clear();
        if (!p.Take('}')) {
          do {
            std::pair<std::string, std::string> field;
            if (!p.ReadString(field.first) || !p.Expect(':')) return platform::Error(p.error());
            // Checked before reading so that the error names the field, where ReadString would
            // only report an expected quote.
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
  // Entries with an empty cursor could not be told apart by cursor, so such an entry is refused
  // although the member is present.
  if (entry.cursor.empty()) return platform::Error("not an entry: an empty cursor");
  return entry;
}

// Appends to `out` without clearing it, in a fixed member order and without white space. A field
// A=b with cursor c and times 1 and 2 gives
// {"Fields":{"A":"b"},"Cursor":"c","RealtimeTimestamp":1,"MonotonicTimestamp":2}.
void AppendPayload(const Entry& entry, std::string& out) {
  out.append(R"({"Fields":{)");
  bool first = true;
  for (const auto& [name, value] : entry.fields) {
    if (!first) out.push_back(',');
    first = false;
    platform::AppendJsonString(out, name);
    out.push_back(':');
    platform::AppendJsonString(out, value);
  }
  out.append(R"(},"Cursor":)");
  platform::AppendJsonString(out, entry.cursor);
  out.append(R"(,"RealtimeTimestamp":)");
  out.append(std::to_string(entry.realtime_usec));
  out.append(R"(,"MonotonicTimestamp":)");
  out.append(std::to_string(entry.monotonic_usec));
  out.push_back('}');
}

}  // namespace kelo::sink
