/*
 * Turns a snapshot of pipeline figures into one verdict by a chain of checks in which the first
 * match returns, so a reason further down is hidden by those above it. Each start time uses 0 for
 * "not going on", and its age is worded by FormatDuration.
 */
#include "agent/diagnostics/health.h"

#include <cstdio>

namespace kelo::diagnostics {

std::optional<std::string> Unhealthy(const PipelineFigures& f, int64_t now_unix_nano, int64_t grace_nanos) {
  if (!f.Started && !f.Following) return "journal follower has not started";
  if (!f.Following) return "journal follower ended";
  // Strictly more, so a call exactly 60 s old still passes; the grace checks below use >=, so a
  // grace of 0 reports any failure at once.
  if (f.InFlightSinceUnixNano != 0 && now_unix_nano - f.InFlightSinceUnixNano > kMaxCallInFlightNanos) {
    return "a publish call has been in flight for " + FormatDuration(now_unix_nano - f.InFlightSinceUnixNano);
  }
  if (f.FailingSinceUnixNano != 0 && now_unix_nano - f.FailingSinceUnixNano >= grace_nanos) {
    return "publishing has been failing for " + FormatDuration(now_unix_nano - f.FailingSinceUnixNano);
  }
  if (f.SaveFailingSinceUnixNano != 0 && now_unix_nano - f.SaveFailingSinceUnixNano >= grace_nanos) {
    return "saving the journal position has been failing for " +
           FormatDuration(now_unix_nano - f.SaveFailingSinceUnixNano);
  }
  return std::nullopt;
}

std::string FormatDuration(int64_t nanos) {
  if (nanos < 0) nanos = 0;
  char buf[64];
  if (nanos < 60'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(nanos) / 1e9);
    return buf;
  }
  // Fractions are cut off, not rounded: 65.9 s gives s = 65 and "1m5s".
  const int64_t s = nanos / 1'000'000'000;
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh%lldm%llds", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  }
  return buf;
}

}  // namespace kelo::diagnostics
