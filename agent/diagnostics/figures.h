// A snapshot of the pipeline's figures: plain values, copied out of the
// follower's and the uploader's counters at one moment by
// LogUploader::Figures(), and the lag computed from them. The pages
// (/metrics, /healthz) and the verdicts of health.h are functions over it, so they never reach into the pipeline and
// can be tested with hand-made snapshots.
//
// Adding a figure: add a field here (units in its name or comment, 0 for
// "none yet"), fill it in LogUploader::Figures(), and write it in
// MetricsText() (pages.cc) with a case in pages_test.cc and a line in
// README's metrics table.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "agent/diagnostics/trace.h"

namespace kelo::diagnostics {

// gRPC status codes, 0 (OK) to 16 (UNAUTHENTICATED).
inline constexpr int kGrpcCodes = 17;

struct PipelineFigures {
  // ---- the follower ----
  bool Started = false;    // the follower has opened the journal
  bool Following = false;  // the follow loop runs
  // Entries read and handed to the pipeline.
  uint64_t EntriesRead = 0;
  // Entries skipped because the agent wrote them.
  uint64_t OwnEntriesSkipped = 0;
  // Times journal files were added or removed under the follower.
  uint64_t Invalidations = 0;

  // ---- the publisher ----
  // Entries whose last chunk was published, and whose last chunk was
  // dropped. Taken before EntriesRead, so never more than were read.
  uint64_t EntriesPublished = 0;
  uint64_t EntriesDropped = 0;
  // Entries given up at the stop (shipped again by the next run): not lost.
  uint64_t EntriesAbandoned = 0;
  // The publish stream: messages sent and not yet acknowledged, messages
  // acknowledged, messages sent again on a reopened stream.
  uint64_t StreamInFlight = 0;
  uint64_t StreamAcknowledged = 0;
  uint64_t StreamResent = 0;
  uint64_t ChunksPublished = 0;
  uint64_t ChunksDropped = 0;
  uint64_t FieldsCut = 0;  // field values cut to max_field_bytes
  // Publish attempts repeated after a transient failure.
  uint64_t Retries = 0;
  // Failed publish attempts by gRPC status code.
  std::array<uint64_t, kGrpcCodes> FailuresByCode{};
  // How long each publish attempt took.
  LatencyHistogram::Snapshot PublishLatency;
  // Chunks waiting on the bus, and the bus capacity (max_batch).
  uint64_t BusDepth = 0;
  uint64_t BusCapacity = 0;

  // ---- times ----
  // Wall-clock time (microseconds since the Unix epoch) of the oldest entry
  // in the pipeline (handed to it and not yet done with); 0 when none is.
  uint64_t OldestWaitingRealtimeUsec = 0;
  // Wall-clock time of the last entry published; 0: none yet.
  uint64_t LastPublishedRealtimeUsec = 0;
  // Since when publishes have been failing without a success in between
  // (nanoseconds since the Unix epoch); 0: not failing.
  int64_t FailingSinceUnixNano = 0;
  // When the last publish attempt ended (nanoseconds since the Unix epoch);
  // 0: none yet.
  int64_t LastAttemptUnixNano = 0;
  // When the publish call now in flight began, or since when the publish
  // stream has been waiting for an acknowledgement (nanoseconds since the
  // Unix epoch); 0 while none is.
  int64_t InFlightSinceUnixNano = 0;

  // ---- the state file (all 0 without one) ----
  bool HasStateFile = false;
  uint64_t StateSaves = 0;
  uint64_t StateSaveFailures = 0;
  // When the journal position was last saved (nanoseconds since the Unix
  // epoch); 0: not yet.
  int64_t StateLastSaveUnixNano = 0;
  // Since when saves have been failing without a success in between
  // (nanoseconds since the Unix epoch); 0: not failing. And the last error.
  int64_t SaveFailingSinceUnixNano = 0;
  std::string StateSaveError;
  // Starts after a saved position that was no longer in the journal.
  uint64_t StateResumeGaps = 0;

  // Entries done with: published or dropped.
  uint64_t EntriesSettled() const { return EntriesPublished + EntriesDropped; }
};

// How far the agent is behind the journal, in seconds: 0 when no entry is in
// the pipeline; otherwise how long ago the oldest entry still in it was
// written. Never negative. The one lag figure: the uploader's log line and
// kelo_lag_seconds both come from here.
double LagSeconds(const PipelineFigures& f, int64_t now_unix_nano);

}  // namespace kelo::diagnostics
