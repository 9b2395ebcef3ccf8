// What the tests of the pages and of the health rules start from: a fixed
// "now" and the figures of a pipeline that runs and follows its journal.
#pragma once

#include <cstdint>

#include "agent/diagnostics/figures.h"

namespace kelo::diagnostics::test {

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kNow = 1'700'000'000 * kSecond;
inline constexpr uint64_t kNowUsec = 1'700'000'000'000'000;

inline PipelineFigures Running() {
  PipelineFigures f;
  f.Started = true;
  f.Following = true;
  return f;
}

}  // namespace kelo::diagnostics::test
