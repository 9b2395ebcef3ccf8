/*
 * Decodes a JSON string in a single forward pass: each round copies the longest run of plain
 * characters at once, then handles the one byte that stopped it, be it a quote, an escape, a
 * control byte or a byte outside valid UTF-8. Failures are reported through the result, and what
 * was decoded before the stop stays in the output. Hex4 serves both halves of a surrogate pair.
 */
#include "protocol/json_string.h"

#include "platform/utf8.h"

namespace kelo::protocol {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Four hex digits at text[*pos]; advances past them, or stops at the first
// byte that is not one.
JsonStringDecode::End Hex4(std::string_view text, size_t* pos, uint32_t* cp, bool* upper) {
  // Needs *pos at or below text.size(), as the subtraction is unsigned; too few bytes leave *pos
  // where it was.
  if (text.size() - *pos < 4) return JsonStringDecode::End::kShortUnicode;
  *cp = 0;
  for (int i = 0; i < 4; ++i, ++*pos) {
    const char h = text[*pos];
    *cp <<= 4;
    if (h >= '0' && h <= '9') {
      *cp |= static_cast<uint32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      *cp |= static_cast<uint32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      *cp |= static_cast<uint32_t>(h - 'A' + 10);
      *upper = true;
    } else {
      return JsonStringDecode::End::kBadUnicode;
    }
  }
  return JsonStringDecode::End::kClosed;
}

}  // namespace

JsonStringDecode DecodeJsonString(std::string_view text, size_t pos, std::string& out, size_t max_out) {
  JsonStringDecode r;
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = base + text.size();
  // Output already past max_out becomes its own limit, so limit - out.size() cannot wrap below
  // zero and nothing more fits.
  const size_t limit = out.size() <= max_out ? max_out : out.size();
  // Appends `piece` unless it would pass the limit.
  const auto put = [&](std::string_view piece) {
    if (piece.size() > limit - out.size()) return false;
    out.append(piece);
    return true;
  };
  for (;;) {
    // The plain run up to the next quote, backslash, control byte or byte
    // that does not begin valid UTF-8, kept whole characters at a time.
    size_t run = pos;
    while (run < text.size() && text[run] != '"' && text[run] != '\\' && base[run] >= 0x20) {
      size_t n = 1;
      if (base[run] >= 0x80) {
        uint32_t cp;
        n = platform::Utf8Sequence(base + run, end, &cp);
        if (n == 0) break;
      }
      // With room for 5 bytes, abcd and a two-byte character give 4 + 2 > 5: abcd is appended and
      // r.pos stays at the character.
      if (run + n - pos > limit - out.size()) {
        out.append(text.substr(pos, run - pos));
        r.end = JsonStringDecode::End::kFull;
        r.pos = run;
        return r;
      }
      run += n;
    }
    out.append(text.substr(pos, run - pos));
    pos = run;
    r.pos = pos;
    if (pos == text.size()) {
      r.end = JsonStringDecode::End::kUnterminated;
      return r;
    }
    const unsigned char c = base[pos];
    if (c == '"') {
      r.end = JsonStringDecode::End::kClosed;
      r.pos = pos + 1;
      return r;
    }
    if (c >= 0x80) {  // not the start of valid UTF-8
      r.invalid_utf8 = true;
      if (!put(kReplacement)) {
        r.end = JsonStringDecode::End::kFull;
        return r;
      }
      // Advances one byte only, so a three-byte sequence cut after two yields two replacements.
      ++pos;
      continue;
    }
    if (c != '\\') {
      r.end = JsonStringDecode::End::kControlByte;
      return r;
    }
    if (++pos == text.size()) {
      r.end = JsonStringDecode::End::kUnterminated;
      r.pos = pos;
      return r;
    }
    const char e = text[pos];
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    std::string decoded;
    size_t after = pos + 1;
    if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
      decoded.push_back(kTo[k]);
    } else if (e == 'u') {
      uint32_t cp = 0;
      r.pos = after;
      if (JsonStringDecode::End bad = Hex4(text, &after, &cp, &r.upper_hex); bad != JsonStringDecode::End::kClosed) {
        r.end = bad;
        r.pos = after;
        return r;
      }
      if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(after, 2) == "\\u") {
        size_t low_at = after + 2;
        uint32_t low = 0;
        bool upper = false;
        if (Hex4(text, &low_at, &low, &upper) == JsonStringDecode::End::kClosed && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          r.upper_hex = r.upper_hex || upper;
          after = low_at;
        }
        // Otherwise a lone high surrogate: the next escape stands alone.
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        r.lone_surrogate = true;
        cp = 0xFFFD;
      }
      platform::AppendUtf8(decoded, cp);
    } else {
      r.end = JsonStringDecode::End::kBadEscape;
      r.pos = pos;
      return r;
    }
    if (!put(decoded)) {
      r.end = JsonStringDecode::End::kFull;
      // Back to the backslash, so that an escape that does not fit, or a whole pair, is left
      // undecoded.
      r.pos = pos - 1;
      return r;
    }
    pos = after;
  }
}

}  // namespace kelo::protocol
