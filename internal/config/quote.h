// Quoting texts for messages, the way the agent's messages show names and
// paths: in double quotes, with backslash escapes for anything unprintable.
#pragma once

#include <string>
#include <string_view>

namespace kelo::config {

// `s` in double quotes: `"` and `\` get a backslash; \a \b \f \n \r \t \v
// are written so; other bytes below 0x20, 0x7F and bytes that do not belong
// to valid UTF-8 are written \xNN; valid multi-byte UTF-8 is kept.
std::string QuoteText(std::string_view s);

// `s` without quotes, escaped like QuoteText except that `"` and `\` stay:
// for messages that repeat bytes of hostile input.
std::string EscapeUnprintable(std::string_view s);

}  // namespace kelo::config
