// The unary publisher: one Publish call at a time, retried while the
// failure is transient.
#include <chrono>

#include "agent/diagnostics/trace.h"
#include "agent/uploader/publisher.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "rpc/status.h"

namespace kelo::uploader {

using Clock = std::chrono::steady_clock;

UnaryPublisher::UnaryPublisher(PublishContext ctx, pubsub::BrokerLink& link)
    : ctx_(std::move(ctx)), link_(link), pacer_(ctx_.Spacing) {}

void UnaryPublisher::Run(std::stop_token stop) {
  for (;;) {
    Chunk chunk;
    if (ctx_.Bus->Take(&chunk, stop) != platform::QueueStatus::kOk) return;
    if (stop.stop_requested() || !Handle(chunk, stop)) return;
  }
}

bool UnaryPublisher::Handle(Chunk& chunk, const std::stop_token& stop) {
  if (const std::optional<Outcome> lost = ctx_.Outcomes->LostOutcome(chunk)) {
    // The rest of an entry a piece of which was dropped goes unsent.
    ctx_.Outcomes->Done(chunk, *lost);
    return true;
  }
  if (msg_.topic() != ctx_.Topic) msg_.set_topic(ctx_.Topic);
  // The chunk's bytes are the message's payload while it is sent (no copy),
  // and the chunk's again before its fate is told.
  msg_.mutable_payload()->swap(chunk.Bytes);
  const std::optional<Outcome> outcome = PublishWithRetry(msg_, stop);
  msg_.mutable_payload()->swap(chunk.Bytes);
  if (!outcome) return false;
  ctx_.Outcomes->Done(chunk, *outcome);
  return true;
}

std::optional<Outcome> UnaryPublisher::PublishWithRetry(const protocol::Message& msg, const std::stop_token& stop) {
  UploaderCounters& c = *ctx_.Counters;
  platform::Backoff backoff(kFirstRetryPause, kMaxRetryPause);
  for (uint32_t attempt = 1;; ++attempt) {
    if (!pacer_.WaitTurn(stop)) return std::nullopt;
    const int64_t started = platform::NowUnixNano();
    const auto t0 = Clock::now();
    c.InFlightSinceUnixNano.store(started, std::memory_order_relaxed);
    grpc::Status status = link_.Publish(msg);
    c.InFlightSinceUnixNano.store(0, std::memory_order_relaxed);
    const int64_t latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    c.PublishLatency.Observe(latency);
    diagnostics::RecordRequest(started, latency, msg.topic(), msg.payload().size(),
                               static_cast<int>(status.error_code()), status.error_message(), attempt);
    const int64_t now = platform::NowUnixNano();
    if (status.ok()) {
      NoteSucceededAttempt(c, now);
      if (attempt > 1) {
        diagnostics::RecordEvent("publisher",
                                 platform::Sprintf("publishing works again, after %u attempts", attempt));
      }
      return Outcome::kPublished;
    }
    NoteFailedAttempt(c, status, now);
    if (!Transient(status.error_code()) || stop.stop_requested()) {
      diagnostics::RecordEvent("publisher", "chunk dropped: " + rpc::StatusText(status));
      if (stop.stop_requested()) return std::nullopt;
      // A cancelled call was given up by this side (the connection closing
      // at shutdown), not refused by the broker.
      return status.error_code() == grpc::StatusCode::CANCELLED ? Outcome::kAbandoned : Outcome::kRefused;
    }
    if (attempt == 1) {
      diagnostics::RecordEvent("publisher", "publishing failed, retrying: " + rpc::StatusText(status));
    }
    if (!platform::SleepFor(backoff.Next(), stop)) return std::nullopt;
    c.Retries.fetch_add(1, std::memory_order_relaxed);
  }
}


}  // namespace kelo::uploader
