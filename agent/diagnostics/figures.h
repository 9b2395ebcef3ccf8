// A snapshot of the pipeline's figures: plain values, copied out of the
// follower's and the uploader's counters at one moment by
// LogUploader::Figures(), and the lag computed from them. The pages
// (/metrics, /healthz) and the verdicts of health.h are functions over it, so they never reach into the pipeline and
// can be tested with hand-made snapshots.
//
// Adding a count of the follower or the uploader: one line in
// KELO_FOLLOWER_COUNTS, KELO_PUBLISH_COUNTS or KELO_STREAM_COUNTS below, which makes its
// counter, its field here, its copy and its /metrics line; then a case in
// pages_test.cc and a line in README's metrics table. Any other figure: a
// field here (units in its name or comment, 0 for "none yet"), filled in
// LogUploader::Figures() and written in MetricsText() (pages.cc).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "agent/diagnostics/trace.h"

namespace kelo::diagnostics {

// gRPC status codes, 0 (OK) to 16 (UNAUTHENTICATED).
inline constexpr int kGrpcCodes = 17;

// The plain counts, one line each: X(Field, Kind, Metric, Help). Field
// names the member of PipelineFigures and of the counters it is copied from;
// /metrics writes it as a family of one sample, Kind Counter or Gauge, named
// Metric with the HELP text Help. The lists keep the order of /metrics.
//
// The follower's, copied from journal::JournalReaderCounters once the
// follower has opened the journal.
#define KELO_FOLLOWER_COUNTS(X)                                                                     \
  X(EntriesRead, Counter, "kelo_journal_entries_read_total", "Journal entries read and handed to the pipeline.") \
  X(OwnEntriesSkipped, Counter, "kelo_journal_own_entries_skipped_total",                           \
    "Journal entries skipped because the agent wrote them.")                                        \
  X(Invalidations, Counter, "kelo_journal_invalidations_total",                                     \
    "Times journal files were added or removed under the follower (rotation, vacuuming).")

// The uploader's, each also an atomic of uploader::UploaderCounters: first
// those /metrics writes before the failures by code and the publish latency,
// then those of the publish stream, after them.
#define KELO_PUBLISH_COUNTS(X)                                                                      \
  X(EntriesPublished, Counter, "kelo_entries_published_total", "Entries whose last chunk was published.") \
  X(EntriesDropped, Counter, "kelo_entries_dropped_total",                                          \
    "Entries lost: a piece of which was dropped after a permanent failure (the rest of it goes too).") \
  X(EntriesAbandoned, Counter, "kelo_entries_abandoned_total",                                      \
    "Entries given up at the stop (their call cancelled by the closing connection); the next run ships " \
    "them again.")                                                                                  \
  X(ChunksPublished, Counter, "kelo_chunks_published_total", "Chunks published to the broker.")    \
  X(ChunksDropped, Counter, "kelo_chunks_dropped_total", "Chunks given up after a permanent failure, or at the stop.") \
  X(FieldsCut, Counter, "kelo_fields_cut_total", "Field values cut to max_field_bytes.")           \
  X(Retries, Counter, "kelo_publish_retries_total", "Publish attempts repeated after a transient failure.")
#define KELO_STREAM_COUNTS(X)                                                                       \
  X(StreamInFlight, Gauge, "kelo_stream_messages_in_flight",                                        \
    "Messages sent on the publish stream and not yet acknowledged.")                                \
  X(StreamAcknowledged, Counter, "kelo_stream_messages_acknowledged_total",                         \
    "Messages the broker acknowledged on the publish stream (published or refused).")               \
  X(StreamResent, Counter, "kelo_stream_messages_resent_total",                                     \
    "Messages sent again on a reopened publish stream, not yet acknowledged when the last one broke.")
#define KELO_UPLOADER_COUNTS(X) KELO_PUBLISH_COUNTS(X) KELO_STREAM_COUNTS(X)

struct PipelineFigures {
  // ---- the follower ----
  bool Started = false;    // the follower has opened the journal
  bool Following = false;  // the follow loop runs
#define KELO_FIGURE_FIELD(Field, Kind, Metric, Help) uint64_t Field = 0;
  KELO_FOLLOWER_COUNTS(KELO_FIGURE_FIELD)

  // ---- the publisher ----
  // EntriesPublished and EntriesDropped are taken before EntriesRead, so
  // never more than were read.
  KELO_UPLOADER_COUNTS(KELO_FIGURE_FIELD)
#undef KELO_FIGURE_FIELD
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
