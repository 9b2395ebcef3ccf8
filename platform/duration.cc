/*
 * Parses duration text into signed nanoseconds in one pass from left to right. Each turn of the
 * main loop takes a whole part, an optional fraction and a unit, scales them through the unit
 * table and adds them to an unsigned total. The sign is removed first and applied last, because
 * the magnitude of the lowest int64 only fits unsigned.
 */
#include "platform/duration.h"

#include <string>

namespace kelo::platform {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |min int64|

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a lone zero may omit its unit; the sign is already gone, so "-0" passes too.
  if (text == "0") return Duration{0};
  if (text.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return Invalid(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (!overflow) {
        if (v > kLimit / 10) {
          overflow = true;
        } else {
          // With v at most kLimit / 10, this step cannot wrap 64 bits.
          v = v * 10 + static_cast<uint64_t>(text[i] - '0');
          if (v > kLimit) overflow = true;
        }
      }
      ++i;
    }
    if (overflow) return Invalid(orig);
    bool pre = i > 0;
    text.remove_prefix(i);
    // Fraction: kept as digits f over scale, ignoring digits past what fits.
    uint64_t f = 0;
    uint64_t scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      i = 0;
      bool full = false;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (!full) {
          if (f > kLimit / 10) {
            full = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(text[i] - '0');
            scale *= 10;
            // Stops after 18 digits, when scale reaches 10^18; later digits are still consumed but
            // no longer counted.
            if (scale > kLimit / 10) full = true;
          }
        }
        ++i;
      }
      post = i > 0;
      text.remove_prefix(i);
    }
    // One side of the dot is enough: "1.s" and ".5ms" pass, ".s" does not.
    if (!pre && !post) return Invalid(orig);
    // Unit: everything up to the next digit or dot.
    i = 0;
    while (i < text.size() && text[i] != '.' && !(text[i] >= '0' && text[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view u = text.substr(0, i);
    text.remove_prefix(i);
    uint64_t unit = 0;
    for (const Unit& k : kUnits) {
      if (k.name == u) unit = k.ns;
    }
    if (unit == 0) return Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing first avoids a wrapping multiply: for hours the quotient is 2562047, so "2562048h"
    // is refused here.
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    // For "1.5s", f is 5 and scale 10, which adds 500000000 to 1000000000.
    if (f > 0) {
      // f/scale of a unit, in nanoseconds; the float keeps the division exact
      // enough for any fraction that fits in 63 bits.
      v += static_cast<uint64_t>(static_cast<long double>(f) *
                                 (static_cast<long double>(unit) / static_cast<long double>(scale)));
      if (v > kLimit) return Invalid(orig);
    }
    total += v;
    if (total > kLimit) return Invalid(orig);
  }
  if (!neg && total > kLimit - 1) return Invalid(orig);
  // Unsigned negation is defined even for 2^63, which becomes INT64_MIN.
  if (neg) return static_cast<Duration>(0 - total);
  return static_cast<Duration>(total);
}

}  // namespace kelo::platform
