// Fuzzes the duration parser: any text gives a value or an error starting
// "time: ", never a crash or undefined behaviour (signed overflow included:
// the fuzz build runs under UndefinedBehaviorSanitizer). For texts without a
// sign, the parser must agree with itself: "+T" gives the value of T, and
// "-T" parses whenever T does and gives its negation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "platform/duration.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "duration fuzzer: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelo::platform::ParseDuration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = ParseDuration(text);
  if (!d.ok()) {
    if (!d.error().text().starts_with("time: ")) Fail("error without the time: prefix", d.error().text());
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return 0;

  auto plus = ParseDuration("+" + std::string(text));
  if (plus.ok() != d.ok() || (d.ok() && plus.value() != d.value())) Fail("+T differs from T", text);
  auto minus = ParseDuration("-" + std::string(text));
  if (d.ok()) {
    if (!minus.ok()) Fail("-T fails where T parses", text);
    if (minus.value() != -d.value()) Fail("-T is not the negation of T", text);
  } else if (minus.ok() && minus.value() != std::numeric_limits<int64_t>::min()) {
    // Only the most negative value has no positive counterpart.
    Fail("-T parses where T fails", text);
  }
  return 0;
}
