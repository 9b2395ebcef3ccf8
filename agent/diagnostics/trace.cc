/*
 * Keeps two process-wide rings, one of publish calls and one of events, each built on first use.
 * The Record functions fill a fixed-size record on the stack and copy it into its ring. The Recent
 * functions return copies taken under the ring's lock.
 */
#include "agent/diagnostics/trace.h"

#include <chrono>

#include "platform/clock.h"

namespace kelo::diagnostics {
namespace {

// Function-local statics: usable from any thread at any time after start,
// including by code that runs before main's first line.
Ring<RequestRecord, kRequestRingSize>& Requests() {
  static Ring<RequestRecord, kRequestRingSize> ring;
  return ring;
}

Ring<EventRecord, kEventRingSize>& Events() {
  static Ring<EventRecord, kEventRingSize> ring;
  return ring;
}

}  // namespace

void RecordRequest(int64_t start_unix_nano, int64_t latency_nanos, std::string_view topic,
                   uint64_t payload_bytes, int code, std::string_view message, uint32_t attempt) {
  RequestRecord r;
  r.StartUnixNano = start_unix_nano;
  r.LatencyNanos = latency_nanos;
  // Cut at 127 bytes, as Message is at 191; both are copied, so the caller's views need last only
  // for this call.
  r.Topic.Assign(topic);
  r.PayloadBytes = payload_bytes;
  r.Code = code;
  r.Message.Assign(message);
  r.Attempt = attempt;
  Requests().Add(r);
}

void RecordEvent(std::string_view source, std::string_view text) {
  EventRecord e;
  e.UnixNano = platform::NowUnixNano();
  e.Source.Assign(source);
  e.Text.Assign(text);
  Events().Add(e);
}

std::vector<RequestRecord> RecentRequests() { return Requests().Snapshot(); }

std::vector<EventRecord> RecentEvents() { return Events().Snapshot(); }

}  // namespace kelo::diagnostics
