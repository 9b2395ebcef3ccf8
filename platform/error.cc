#include "platform/error.h"

#include <string.h>

namespace kelo::platform {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text;
}

}  // namespace kelo::platform

namespace kelo::platform {

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  auto cont = [&](const unsigned char* q) { return q < end && (*q & 0xC0) == 0x80; };
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case '"': out += "\\\""; ++p; continue;
      case '\\': out += "\\\\"; ++p; continue;
      case '\a': out += "\\a"; ++p; continue;
      case '\b': out += "\\b"; ++p; continue;
      case '\f': out += "\\f"; ++p; continue;
      case '\n': out += "\\n"; ++p; continue;
      case '\r': out += "\\r"; ++p; continue;
      case '\t': out += "\\t"; ++p; continue;
      case '\v': out += "\\v"; ++p; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF && cont(p + 1)) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(p + 1) && cont(p + 2) &&
               !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] > 0x9F)) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(p + 1) && cont(p + 2) && cont(p + 3) &&
               !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] > 0x8F)) {
      n = 4;
    }
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kelo::platform
