// The pages the agent registers on its diagnostics listener:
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
// Every page reads counters and rings that the pipeline keeps with relaxed
// atomics or under a lock held for a copy; serving a page never waits on the
// pipeline.
#pragma once

#include "internal/uploader/uploader.h"

namespace kelo::cmd {

// Registers every page in the process-wide handler table. The uploader must
// outlive the listener.
void RegisterPages(const uploader::LogUploader& uploader);

}  // namespace kelo::cmd
