// Fuzzes the JSON string encoder: for any bytes, the output is one valid JSON
// string (RFC 8259, strict: no raw control bytes, only the standard escapes,
// valid UTF-8, no lone surrogates) that decodes to the input with each byte
// that does not begin a valid UTF-8 sequence replaced by U+FFFD. The output
// also keeps the agent's own rules: no raw < > & or U+2028/U+2029, and
// lower-case hex digits in \u escapes.
//
// The expected text is computed here from the Unicode standard's table of
// well-formed byte sequences, independently of the encoder; the output is
// read with the system's one JSON string decoder (protocol/json_string.h),
// which tells what the agent's strict form never holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "protocol/json_string.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "json string fuzzer: %s\ninput (%zu bytes), output: %.*s\n", what, input.size(),
               static_cast<int>(output.size()), output.data());
  std::abort();
}

// Length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), or 0.
size_t WellFormed(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

// The input as the encoder promises to represent it.
std::string Expected(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const size_t n = WellFormed(in, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Decodes one complete JSON string token that must span all of `s`, in the
// strict form the encoder promises. Returns nullopt (with *why set) when `s`
// is not exactly that.
std::optional<std::string> ParseJsonString(std::string_view s, const char** why) {
  if (s.size() < 2 || s.front() != '"') return *why = "does not start with a quote", std::nullopt;
  std::string out;
  using End = kelo::protocol::JsonStringDecode::End;
  const kelo::protocol::JsonStringDecode r = kelo::protocol::DecodeJsonString(s, 1, out);
  switch (r.end) {
    case End::kClosed: break;
    case End::kUnterminated: return *why = "no closing quote", std::nullopt;
    case End::kControlByte: return *why = "raw control byte", std::nullopt;
    case End::kBadEscape: return *why = "unknown escape", std::nullopt;
    case End::kShortUnicode:
    case End::kBadUnicode: return *why = "bad \\u escape", std::nullopt;
    case End::kFull: return *why = "decoder stopped early", std::nullopt;
  }
  if (r.upper_hex) return *why = "upper-case hex digit in \\u escape", std::nullopt;
  if (r.lone_surrogate) return *why = "lone surrogate", std::nullopt;
  if (r.invalid_utf8) return *why = "bytes that are not UTF-8 inside the string", std::nullopt;
  if (r.pos != s.size()) return *why = "bytes after the closing quote", std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string encoded = "leftover";  // the encoder appends
  kelo::platform::AppendJsonString(encoded, in);
  if (encoded.substr(0, 8) != "leftover") Fail("overwrote what was before it", in, encoded);
  const std::string_view json = std::string_view(encoded).substr(8);

  // The JSON text itself must be valid UTF-8 and free of the bytes the agent
  // always escapes.
  if (Expected(json) != json) Fail("output is not valid UTF-8", in, json);
  for (char c : json) {
    if (c == '<' || c == '>' || c == '&') Fail("raw < > or & in output", in, json);
  }
  if (json.find("\xE2\x80\xA8") != std::string_view::npos || json.find("\xE2\x80\xA9") != std::string_view::npos) {
    Fail("raw U+2028 or U+2029 in output", in, json);
  }

  const char* why = "";
  const std::optional<std::string> decoded = ParseJsonString(json, &why);
  if (!decoded) Fail(why, in, json);
  if (*decoded != Expected(in)) Fail("decodes to something else than the input", in, json);
  return 0;
}
