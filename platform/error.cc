/*
 * Supplies the text side of errors: errno descriptions, and escaping of arbitrary bytes for
 * messages. Both public escapers share one loop, whose flag decides whether quotes and backslashes
 * are escaped as well.
 */
#include "platform/error.h"

#include <string.h>

#include "platform/utf8.h"

namespace kelo::platform {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The conversion to std::string copies the text while buf still exists.
  return text;
}

}  // namespace kelo::platform

namespace kelo::platform {

namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    // Unsigned, so that bytes from 0x80 up compare as large values and give valid kHex indexes
    // below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
      uint32_t cp;
      // A valid sequence is copied whole. Otherwise only this one byte is escaped by the switch,
      // and decoding starts afresh at the next.
      if (size_t n = Utf8Sequence(p, p + (s.size() - i), &cp)) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out.append(quoted ? "\\\"" : "\""); break;
      case '\\': out.append(quoted ? "\\\\" : "\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // High nibble first: 0x1b becomes \x1b.
          out.append("\\x").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

}  // namespace kelo::platform
