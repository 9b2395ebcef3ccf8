// The pages the agent serves on its diagnostics listener:
//
//   /                      index: version, start time, configuration, links
//   /debug/pprof/          profiling index
//   /debug/pprof/profile   CPU profile (?seconds=1..60, default 30), one at a time
//   /debug/pprof/heap      allocator statistics (?format=xml: malloc_info)
//   /debug/channelz        gRPC channels, subchannels and sockets (JSON)
//   /debug/requests        the last 100 publish calls
//   /debug/events          the last 100 notable events, with the gRPC channel traces
//   /metrics               Prometheus text format
//   /healthz               200 "ok", or 503 and why (?grace=DURATION, default 1m)
//
// /metrics and /healthz are functions over a snapshot of the pipeline's
// figures (figures.h) that a source given at registration takes; the other
// pages read the process-wide traces, the gRPC library and /proc. Every
// page reads counters and rings kept with relaxed atomics or under a lock
// held for a copy; serving a page never waits on the pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/diagnostics/figures.h"
#include "agent/diagnostics/trace.h"
#include "pubsub/client.h"
#include "service/channelz.h"
#include "service/process_stats.h"
#include "service/server.h"

namespace kelo::diagnostics {

// What the pages show besides the process-wide traces.
struct PageSources {
  // Takes the pipeline's figures now. Called on the listener's thread for
  // every /metrics and /healthz request, so what it reads must outlive the
  // listener.
  std::function<PipelineFigures()> figures;
  // The configuration dump shown on the index.
  std::string configuration;
};

// Registers every page in the process-wide handler table.
void RegisterPages(PageSources sources);

// Notes each change of the broker connection's state in the event trace
// ("connection to the broker: READY").
void WatchBroker(pubsub::Client& broker);

// ---- the pages over a snapshot, for tests ----

// The /metrics body at `now_unix_nano`: the pipeline's figures, then the
// broker channels' states (none: no family) and the process figures (none:
// left out).
std::string MetricsText(const PipelineFigures& f, int64_t now_unix_nano,
                        const std::vector<service::ChannelSummary>& channels, const std::optional<service::ProcessStats>& process);

// The /healthz answer for `req` (?grace=DURATION, default one minute):
// 200 "ok", 503 with the reason in one line (when publishing fails, with the
// status of the newest of `requests`, newest first), or 400 for a bad grace.
service::Response HealthAnswer(const PipelineFigures& f, int64_t now_unix_nano, const service::Request& req,
                      const std::vector<RequestRecord>& requests);

}  // namespace kelo::diagnostics
