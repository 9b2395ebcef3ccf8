// Duration texts: an optional sign, then either "0" alone or a sequence of
// decimal numbers, each with an optional fraction and a unit (ns, us, µs with
// either micro sign U+00B5 or U+03BC, ms, s, m, h), e.g. "90s", "1h30m",
// "-2.5ms". The result is a signed 64-bit count of nanoseconds; a value that
// does not fit is an error, never a wrap.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace kelo::platform {

// Nanoseconds, signed.
using Duration = int64_t;

// Parses a duration text. Errors read: time: invalid duration "TEXT" (or
// missing unit / unknown unit "U" in duration "TEXT").
Result<Duration> ParseDuration(std::string_view text);

}  // namespace kelo::platform
