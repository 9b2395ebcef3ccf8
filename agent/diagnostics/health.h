// The agent's verdicts on itself, from a snapshot of its pipeline
// (figures.h): how far it is behind the journal, and whether it is healthy.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/diagnostics/figures.h"

namespace kelo::diagnostics {

// How long one publish call may be in flight before the agent counts as
// unhealthy: a broker that accepts a call and never answers.
inline constexpr int64_t kMaxCallInFlightNanos = 60'000'000'000;

// Why the agent is not healthy, in one line, or nullopt when it is: the
// follower has not started or has ended, one publish call has been in flight
// for more than kMaxCallInFlightNanos, or publishes have been failing for at
// least `grace_nanos`.
std::optional<std::string> Unhealthy(const PipelineFigures& f, int64_t now_unix_nano, int64_t grace_nanos);

// A duration for people: "0.2s", "45.0s", "1m5s", "2h0m3s".
std::string FormatDuration(int64_t nanos);

}  // namespace kelo::diagnostics
