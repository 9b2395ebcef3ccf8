/*
 * Computes the pipeline's lag in seconds from a snapshot's microsecond timestamp and the caller's
 * nanosecond clock.
 */
#include "agent/diagnostics/figures.h"

namespace kelo::diagnostics {

double LagSeconds(const PipelineFigures& f, int64_t now_unix_nano) {
  const uint64_t since = f.OldestWaitingRealtimeUsec;
  if (since == 0) return 0;
  const double lag = static_cast<double>(now_unix_nano) / 1e9 - static_cast<double>(since) / 1e6;
  // A wall clock set back can make the difference negative, which is reported as 0.
  return lag > 0 ? lag : 0;
}

}  // namespace kelo::diagnostics
