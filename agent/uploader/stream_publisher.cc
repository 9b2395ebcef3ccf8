// The stream publisher: chunks batched into the requests of one publish
// stream, a bounded window of them unacknowledged, resent in order when a
// stream breaks.
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <grpc/slice.h>
#include <grpcpp/support/slice.h>

#include "agent/diagnostics/trace.h"
#include "agent/uploader/publisher.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "rpc/status.h"

namespace kelo::uploader {
namespace {

}  // namespace

StreamPublisher::StreamPublisher(PublishContext ctx, pubsub::BrokerLink& link, std::string publisher)
    : ctx_(ctx), link_(link), publisher_(std::move(publisher)), fallback_(ctx, link), pacer_(ctx.Spacing) {}

StreamPublisher::~StreamPublisher() = default;

void StreamPublisher::Encode() {
  // One buffer, of the request's exact size, that gRPC sends as it is and
  // frees once the transport is done with it.
  grpc_slice slice = grpc_slice_malloc(wire_.Size());
  wire_.Write(reinterpret_cast<char*>(GRPC_SLICE_START_PTR(slice)));
  grpc::Slice owned(slice, grpc::Slice::STEAL_REF);
  encoded_ = grpc::ByteBuffer(&owned, 1);
}

bool StreamPublisher::WindowHasRoomLocked() const {
  return window_.size() < kWindowMessages && (window_.empty() || window_bytes_ < kWindowBytes);
}

void StreamPublisher::Run(std::stop_token stop) {
  UploaderCounters& c = *ctx_.Counters;
  for (uint32_t attempt = 1; !stop.stop_requested(); ++attempt) {
    std::unique_ptr<pubsub::PublishStream> stream = link_.OpenPublishStream();
    // Ends this stream's sending: the stop, or the reader seeing its end.
    std::stop_source ended;
    std::stop_callback relay(stop, [&ended, &stream] {
      ended.request_stop();
      stream->Cancel();  // a write blocked on a broker that does not read
    });
    const uint64_t acked_before = c.StreamAcknowledged.load(std::memory_order_relaxed);
    std::jthread reader([this, &stream, &ended] {
      ReadAcks(*stream);
      ended.request_stop();
    });

    bool first = true;
    bool closed = false;
    if (Resend(*stream, first)) {
      const std::stop_token until = ended.get_token();
      for (;;) {
        uint64_t bytes = 0;
        const Fill fill = FillRequest(first, bytes, until);
        if (fill == Fill::kClosed) closed = true;
        if (fill != Fill::kOk) break;
        first = false;
        NoteWrite(bytes, 1);
        if (!stream->WriteEncoded(encoded_)) break;
      }
    }
    if (stop.stop_requested() || closed) {
      // The stop, or no more input: what is unacknowledged now is shipped by
      // the next run.
      stream->Cancel();
      reader.join();
      EndRequests(stream->Finish());
      return;
    }
    // The stream broke: its reader sees the end too.
    reader.join();
    grpc::Status status = stream->Finish();
    EndRequests(status);
    if (status.ok()) status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the broker ended the publish stream");
    bool fall_back, idle;
    {
      std::lock_guard lock(mu_);
      fall_back = status.error_code() == grpc::StatusCode::UNIMPLEMENTED && !acked_any_;
      idle = window_.empty();
    }
    if (idle && rpc::IsClosing(status)) {
      // The orderly stop closes the connection before it stops the
      // publisher: a stream with nothing in flight that ends so lost
      // nothing and is no failure. Nothing is logged or counted; the stop
      // follows (a connection that closed otherwise is tried again).
      if (!platform::SleepFor(backoff_.Next(), stop)) return;
      continue;
    }
    if (fall_back) {
      const std::string text = "the broker does not offer the publish stream (" + rpc::StatusText(status) +
                               "): publishing one message at a time";
      platform::Log(text);
      diagnostics::RecordEvent("publisher", text);
      FallBack(stop);
      return;
    }
    NoteFailedAttempt(c, status, platform::NowUnixNano());
    if (!Transient(status.error_code()) && status.error_code() != grpc::StatusCode::CANCELLED) {
      // Trying the same again will not mend this: the oldest message goes
      // alone, as a unary call that publishes it or drops it as a refusal,
      // so that no message can hold the stream up for good.
      std::optional<Chunk> oldest;
      {
        std::lock_guard lock(mu_);
        if (!window_.empty()) {
          oldest = std::move(window_.front().Data);
          window_bytes_ -= oldest->Bytes.size();
          window_.pop_front();
          c.StreamInFlight.store(window_.size(), std::memory_order_relaxed);
        }
      }
      // A stream that failed before it took anything: the oldest message is
      // the next one waiting.
      if (!oldest && !ready_.empty()) {
        oldest = std::move(ready_.front());
        ready_.pop_front();
      }
      if (!oldest) {
        Chunk next;
        if (ctx_.Bus->TryTake(&next)) oldest = std::move(next);
      }
      if (oldest && !fallback_.Handle(*oldest, stop)) return;
    }
    if (attempt == 1) {
      diagnostics::RecordEvent("publisher", "publish stream failed, reopening: " + rpc::StatusText(status));
    }
    // A stream that got acknowledgements worked: start the pauses afresh.
    if (c.StreamAcknowledged.load(std::memory_order_relaxed) != acked_before) backoff_.Reset();
    if (!platform::SleepFor(backoff_.Next(), stop)) return;
    c.Retries.fetch_add(1, std::memory_order_relaxed);
  }
}

bool StreamPublisher::Resend(pubsub::PublishStream& stream, bool& first) {
  UploaderCounters& c = *ctx_.Counters;
  uint64_t next = 0;  // the number of the next message to send again
  for (;;) {
    size_t bytes = 0;
    uint32_t attempt = 0;
    {
      // Encoded under the lock: the window's chunks stay put meanwhile.
      std::lock_guard lock(mu_);
      if (window_.empty()) return true;
      next = std::max(next, window_.front().Seq);
      size_t i = static_cast<size_t>(next - window_.front().Seq);
      if (i >= window_.size()) return true;
      wire_.Start(first ? std::string_view(publisher_) : std::string_view(), next, ctx_.Topic);
      for (; i < window_.size(); ++i) {
        Sent& s = window_[i];
        if (wire_.Messages() > 0 && (wire_.Messages() >= kBatchMessages || bytes + s.Data.Bytes.size() > kBatchBytes)) {
          break;
        }
        wire_.Add(s.Data);
        bytes += s.Data.Bytes.size();
        next = s.Seq + 1;
        ++s.Writes;
        if (attempt == 0) attempt = s.Writes;
      }
      Encode();
    }
    first = false;
    c.StreamResent.fetch_add(wire_.Messages(), std::memory_order_relaxed);
    NoteWrite(bytes, attempt);
    if (!stream.WriteEncoded(encoded_)) return false;
  }
}

StreamPublisher::Fill StreamPublisher::FillRequest(bool first, uint64_t& bytes, const std::stop_token& stop) {
  // What the window can take, read once: acknowledgements only make more
  // room meanwhile.
  size_t room = 0, window_bytes = 0;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [this] { return WindowHasRoomLocked(); })) return Fill::kStopped;
    room = std::min(kBatchMessages, kWindowMessages - window_.size());
    window_bytes = window_.empty() ? 0 : window_bytes_;
  }
  if (ready_.empty()) {
    ready_.emplace_back();
    switch (ctx_.Bus->Take(&ready_.back(), stop)) {
      case platform::QueueStatus::kOk:
        break;
      case platform::QueueStatus::kClosed:
        ready_.pop_back();
        return Fill::kClosed;
      case platform::QueueStatus::kStopped:
        ready_.pop_back();
        return Fill::kStopped;
    }
  }
  if (!pacer_.WaitTurn(stop)) return Fill::kStopped;
  // Whatever else is ready, taken off the bus under one lock: at most a
  // request's worth of messages and bytes. While the follower is reading a
  // backlog (a burst on the bus), the request is filled before it goes: each
  // request costs a write, an acknowledgement and the wake-ups of both, so
  // fewer and fuller requests cost less an entry. Once the follower has read
  // all there is, the burst is over and what is ready goes at once.
  const size_t byte_room = std::min(kBatchBytes, kWindowBytes - std::min(kWindowBytes, window_bytes));
  size_t ready_bytes = 0;
  for (size_t i = 0; i < ready_.size(); ++i) ready_bytes += ready_[i].Bytes.size();
  bool spilled = false;  // the next chunk on the bus is for the next request
  const auto take = [&] {
    if (ready_.size() >= room || ready_bytes >= kBatchBytes) return;
    ctx_.Bus->TakeWhile(ready_, room - ready_.size(), [&](const Chunk& c) {
      if (ready_bytes + c.Bytes.size() > kBatchBytes) {
        spilled = true;
        return false;
      }
      ready_bytes += c.Bytes.size();
      return true;
    });
  };
  // How many more chunks the request has room for by its count, by its
  // bytes (at the chunks' mean size so far) and by the pace; 0: filled.
  const auto more = [&]() -> size_t {
    const size_t turns = std::min(pacer_.TurnsReady(), kBatchMessages);  // for all but the first
    if (spilled || ready_.size() >= room || ready_bytes >= byte_room || ready_.size() > turns) return 0;
    const size_t mean = std::max<size_t>(1, ready_bytes / ready_.size());
    return std::min({room - ready_.size(), (byte_room - ready_bytes + mean - 1) / mean, turns + 1 - ready_.size()});
  };
  take();
  for (size_t want = more(); want > 0; want = more()) {
    const bool batch = ctx_.Bus->WaitForBatch(want, stop);
    if (stop.stop_requested()) return Fill::kStopped;
    take();
    if (!batch) break;
  }
  // The first chunk has its turn; each further one goes while the request
  // and the window have room for it and its turn has come too.
  std::vector<Chunk>& taken = taken_;
  taken.clear();
  bytes = 0;
  while (!ready_.empty() && taken.size() < room) {
    const size_t n = ready_.front().Bytes.size();
    if (!taken.empty() && (bytes + n > kBatchBytes || window_bytes + bytes >= kWindowBytes || !pacer_.TryTurn())) {
      break;
    }
    bytes += n;
    taken.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  AppendAll(first, taken);
  return Fill::kOk;
}

void StreamPublisher::AppendAll(bool first, std::vector<Chunk>& chunks) {
  // Encoded before the chunks go into the window, where the acknowledgement
  // reader may take them at any time.
  wire_.Start(first ? std::string_view(publisher_) : std::string_view(), next_seq_, ctx_.Topic);
  for (const Chunk& chunk : chunks) wire_.Add(chunk);
  Encode();
  const int64_t now = platform::NowUnixNano();
  std::lock_guard lock(mu_);
  if (window_.empty()) ctx_.Counters->InFlightSinceUnixNano.store(now, std::memory_order_relaxed);
  for (Chunk& chunk : chunks) {
    window_bytes_ += chunk.Bytes.size();
    window_.push_back({next_seq_++, std::move(chunk)});
  }
  ctx_.Counters->StreamInFlight.store(window_.size(), std::memory_order_relaxed);
  chunks.clear();
}

void StreamPublisher::ReadAcks(pubsub::PublishStream& stream) {
  UploaderCounters& c = *ctx_.Counters;
  protocol::PublishAck ack;
  std::vector<std::pair<Chunk, Outcome>> done;
  std::vector<SentRequest> answered;
  while (stream.Read(&ack)) {
    const auto end = std::chrono::steady_clock::now();
    done.clear();
    answered.clear();
    const int64_t now = platform::NowUnixNano();
    {
      std::lock_guard lock(mu_);
      acked_any_ = true;
      while (!requests_.empty() && requests_.front().Last <= ack.through()) {
        answered.push_back(requests_.front());
        requests_.pop_front();
      }
      while (!window_.empty() && window_.front().Seq <= ack.through()) {
        Sent& s = window_.front();
        Outcome outcome = Outcome::kPublished;
        for (const kelo_link::Refusal& r : ack.refused()) {
          if (r.sequence() == s.Seq) outcome = Outcome::kRefused;
        }
        window_bytes_ -= s.Data.Bytes.size();
        done.emplace_back(std::move(s.Data), outcome);
        window_.pop_front();
      }
      c.StreamInFlight.store(window_.size(), std::memory_order_relaxed);
      // A stream that keeps acknowledging is not hung, however full.
      c.InFlightSinceUnixNano.store(window_.empty() ? 0 : now, std::memory_order_relaxed);
    }
    cv_.notify_all();
    RecordRequests(answered, &ack, grpc::Status::OK, end);
    if (done.empty()) continue;
    c.StreamAcknowledged.fetch_add(done.size(), std::memory_order_relaxed);
    for (const kelo_link::Refusal& r : ack.refused()) {
      const grpc::Status status(static_cast<grpc::StatusCode>(r.code()), r.description());
      NoteFailedAttempt(c, status, now);
      diagnostics::RecordEvent("publisher", "chunk dropped: " + rpc::StatusText(status));
    }
    if (ack.refused_size() < static_cast<int>(done.size())) NoteSucceededAttempt(c, now);
    ctx_.Outcomes->DoneAll(done);
  }
}

void StreamPublisher::NoteWrite(uint64_t bytes, uint32_t attempt) {
  if (wire_.Messages() == 0) return;
  const SentRequest sent{.First = wire_.FirstSequence(),
                         .Last = wire_.FirstSequence() + wire_.Messages() - 1,
                         .StartUnixNano = platform::NowUnixNano(),
                         .Start = std::chrono::steady_clock::now(),
                         .Bytes = bytes,
                         .Attempt = attempt};
  std::lock_guard lock(mu_);
  requests_.push_back(sent);
}

void StreamPublisher::RecordRequests(const std::vector<SentRequest>& requests, const protocol::PublishAck* ack,
                                     const grpc::Status& status, std::chrono::steady_clock::time_point end) {
  UploaderCounters& c = *ctx_.Counters;
  for (const SentRequest& r : requests) {
    const kelo_link::Refusal* refusal = nullptr;
    if (ack != nullptr) {
      for (const kelo_link::Refusal& x : ack->refused()) {
        if (x.sequence() >= r.First && x.sequence() <= r.Last) {
          refusal = &x;
          break;
        }
      }
    }
    const int64_t latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - r.Start).count();
    c.PublishLatency.Observe(latency);
    diagnostics::RecordRequest(r.StartUnixNano, latency, ctx_.Topic, r.Bytes,
                               refusal ? refusal->code() : static_cast<int>(status.error_code()),
                               refusal ? refusal->description() : status.error_message(), r.Attempt);
  }
}

void StreamPublisher::EndRequests(const grpc::Status& status) {
  std::vector<SentRequest> left;
  {
    std::lock_guard lock(mu_);
    left.assign(requests_.begin(), requests_.end());
    requests_.clear();
  }
  RecordRequests(left, nullptr, status, std::chrono::steady_clock::now());
}

void StreamPublisher::FallBack(const std::stop_token& stop) {
  // The reader has ended: the window is this thread's alone now.
  platform::Ring<Sent> left;
  {
    std::lock_guard lock(mu_);
    std::swap(left, window_);
    window_bytes_ = 0;
    ctx_.Counters->StreamInFlight.store(0, std::memory_order_relaxed);
    ctx_.Counters->InFlightSinceUnixNano.store(0, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < left.size(); ++i) {
    if (!fallback_.Handle(left[i].Data, stop)) return;
  }
  while (!ready_.empty()) {
    Chunk chunk = std::move(ready_.front());
    ready_.pop_front();
    if (!fallback_.Handle(chunk, stop)) return;
  }
  fallback_.Run(stop);
}

}  // namespace kelo::uploader
