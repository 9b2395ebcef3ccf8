// The one decoder of JSON strings the system's programs share: kelo-sink
// reading payloads, the brokers showing an entry's MESSAGE, and the fuzzer
// that checks the agent's encoder (platform/json.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo::protocol {

// How a decode ended, and what the text held that the agent's encoder never
// writes (decoded all the same, as said below).
struct JsonStringDecode {
  enum class End {
    kClosed,        // the closing quote: `pos` is just after it
    kUnterminated,  // the text ended first: `pos` is its size
    kControlByte,   // a raw byte below 0x20: `pos` is at it
    kBadEscape,     // a backslash and an unknown letter: `pos` is at the letter
    kShortUnicode,  // \u with fewer than four bytes left: `pos` is after the u
    kBadUnicode,    // \u with a byte that is not a hex digit: `pos` is at it
    kFull,          // the next character would take the value past max_out
  };
  End end = End::kClosed;
  size_t pos = 0;
  bool lone_surrogate = false;  // an escaped surrogate without its pair
  bool invalid_utf8 = false;    // a byte that does not begin valid UTF-8
  bool upper_hex = false;       // an upper-case hex digit in a \u escape
};

// Decodes the JSON string whose opening quote is just before text[pos],
// appending its value to `out`: the standard escapes, \uXXXX with surrogate
// pairs joined; a lone surrogate and each byte that does not begin valid
// UTF-8 become U+FFFD, so the value is always UTF-8 text. Never appends part
// of a character: it stops before one that would take `out` past `max_out`
// bytes.
JsonStringDecode DecodeJsonString(std::string_view text, size_t pos, std::string& out,
                                  size_t max_out = SIZE_MAX);

}  // namespace kelo::protocol
