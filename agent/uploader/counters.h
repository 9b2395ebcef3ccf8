// The uploader's counts, shared by the uploader and its publishers.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/diagnostics/figures.h"
#include "agent/diagnostics/trace.h"

namespace kelo::uploader {

// Counts kept for diagnostics; relaxed atomics, read from any thread.
struct UploaderCounters {
  // The counts of diagnostics/figures.h's KELO_UPLOADER_COUNTS (entries and
  // chunks published, dropped, given up at the stop; fields cut; retries; the
  // publish stream's messages in flight, acknowledged and sent again).
#define KELO_UPLOADER_COUNTER(Field, Kind, Metric, Help) std::atomic<uint64_t> Field{0};
  KELO_UPLOADER_COUNTS(KELO_UPLOADER_COUNTER)
#undef KELO_UPLOADER_COUNTER
  // Payload bytes of the chunks published.
  std::atomic<uint64_t> BytesPublished{0};
  std::atomic<uint64_t> PublishAttemptsFailed{0};
  // Failed attempts by gRPC status code (0..16).
  std::atomic<uint64_t> FailuresByCode[diagnostics::kGrpcCodes]{};
  // When the last publish attempt ended, and whether it succeeded
  // (nanoseconds since the Unix epoch; 0: none yet).
  std::atomic<int64_t> LastAttemptUnixNano{0};
  std::atomic<bool> LastAttemptOk{true};
  // Since when publishes have been failing without a success in between (0: not failing).
  std::atomic<int64_t> FailingSinceUnixNano{0};
  // When the publish call now in flight began, or since when the publish
  // stream has been waiting for an acknowledgement (nanoseconds since the
  // Unix epoch); 0 while none is.
  std::atomic<int64_t> InFlightSinceUnixNano{0};
  // Whether the follow loop is running.
  std::atomic<bool> Following{false};
  // How long each publish attempt took, successful or not.
  diagnostics::LatencyHistogram PublishLatency;
  // Wall-clock time of the last entry whose last chunk was published
  // (microseconds since the Unix epoch; 0: none yet).
  std::atomic<uint64_t> LastPublishedEntryRealtimeUsec{0};
  // How long that entry had been in the journal when its last chunk was
  // published (microseconds).
  std::atomic<uint64_t> LastPublishedEntryLagUsec{0};
  // Starts after a saved position that was no longer in the journal, so
  // that entries may have been missed (0 or 1 in a process).
  std::atomic<uint64_t> ResumeGaps{0};
};


}  // namespace kelo::uploader
