// The agent's verdicts on itself, from a snapshot of its pipeline: how far it
// is behind the journal, and whether it is healthy. Pure functions; the pages
// take the snapshot from the uploader's and the follower's counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelo::diagnostics {

// The pipeline at one moment.
struct PipelineFigures {
  bool Started = false;    // the follower has opened the journal
  bool Following = false;  // the follow loop runs
  uint64_t EntriesRead = 0;
  // Entries whose last chunk was published or dropped: done with.
  uint64_t EntriesSettled = 0;
  // Wall-clock time (microseconds since the Unix epoch) of the oldest entry
  // read and not yet settled; 0 when not known.
  uint64_t OldestWaitingRealtimeUsec = 0;
  // Wall-clock time of the last entry published; 0: none yet.
  uint64_t LastPublishedRealtimeUsec = 0;
  // Since when publishes have been failing without a success in between
  // (nanoseconds since the Unix epoch); 0: not failing.
  int64_t FailingSinceUnixNano = 0;
};

// How far the agent is behind the journal, in seconds: 0 when every entry
// read has been settled; otherwise how long ago the oldest entry still in
// the pipeline was written (or, when its time is not known, the last
// published entry; 0 when neither is). Never negative.
double LagSeconds(const PipelineFigures& f, int64_t now_unix_nano);

// Why the agent is not healthy, in one line, or nullopt when it is: the
// follower has not started or has ended, or publishes have been failing for
// at least `grace_nanos`.
std::optional<std::string> Unhealthy(const PipelineFigures& f, int64_t now_unix_nano, int64_t grace_nanos);

// A duration for people: "0.2s", "45.0s", "1m5s", "2h0m3s".
std::string FormatDuration(int64_t nanos);

}  // namespace kelo::diagnostics
