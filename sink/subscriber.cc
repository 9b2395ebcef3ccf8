#include "sink/subscriber.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/backoff.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kelo::sink {

namespace {

// OK falls under the default too, so a stream that the broker ends without an error is opened
// again.
bool Permanent(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::UNIMPLEMENTED:
      return true;
    default:
      return false;
  }
}

// The least time between two acknowledgements of what a store stored.
constexpr std::chrono::milliseconds kStoredAckPause{5};

std::string Seconds(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", s);
  return buf;
}

}  // namespace


platform::Error RunSubscriber(pubsub::Client& client, const SubscriberOptions& options,
                              const std::function<platform::Error(std::string&& payload)>& on_message,
                              const std::function<void(std::string_view line)>& log, std::stop_token stop,
                              SubscriberStats* stats) {
  SubscriberStats local;
  if (stats == nullptr) stats = &local;
  std::vector<std::pair<std::string, std::string>> metadata;
  if (!options.durable.empty()) metadata.emplace_back(protocol::kDurableMetadataKey, options.durable);
  const std::string what = "subscription to topic " + platform::Quote(options.topic) + " at " + client.target();

  // The stream being read, for the stop to cancel.
  std::mutex mu;
  std::shared_ptr<pubsub::Subscription> current;
  std::stop_callback cancel(stop, [&] {
    std::lock_guard lock(mu);
    if (current) current->Cancel();
  });

  platform::Backoff backoff(options.min_backoff, options.max_backoff);
  bool down = false;  // an outage is under way
  std::chrono::steady_clock::time_point down_since;
  while (!stop.stop_requested()) {
    ++stats->subscribes;
    platform::Result<std::shared_ptr<pubsub::Subscription>> opened = client.Subscribe(options.topic, metadata);
    grpc::Status status;
    if (opened.ok()) {
      std::shared_ptr<pubsub::Subscription> sub = std::move(opened).value();
      {
        std::lock_guard lock(mu);
        current = sub;
      }
      // A stop that came before `current` was set is seen here.
      if (stop.stop_requested()) sub->Cancel();
      protocol::Message msg;
      while (sub->stream->Read(&msg)) {
        if (down) {
          log(what + " is back: receiving again after " + Seconds(std::chrono::steady_clock::now() - down_since));
          down = false;
        }
        backoff.Reset();
        if (platform::Error err = on_message(std::move(*msg.mutable_payload()))) {
          sub->Cancel();
          (void)sub->stream->Finish();
          client.Forget(sub);
          return err;
        }
      }
      status = sub->stream->Finish();
      {
        std::lock_guard lock(mu);
        current.reset();
      }
      client.Forget(sub);
    } else {
      status = grpc::Status(grpc::StatusCode::UNAVAILABLE, opened.error().text());
    }
    if (stop.stop_requested()) break;
    if (Permanent(status.error_code())) {
      return platform::Error("subscribing to topic " + platform::Quote(options.topic) + ": " +
                             rpc::StatusText(status));
    }
    ++stats->outages;
    if (!down) {
      down = true;
      down_since = std::chrono::steady_clock::now();
      log(what + " lost: " + (status.ok() ? std::string("the broker ended the stream") : rpc::StatusText(status)) +
          "; subscribing again until it works");
    }
    if (!platform::SleepFor(backoff.Next(), stop)) break;
  }
  return platform::Error();
}

platform::Error RunReceiver(pubsub::Client& client, const SubscriberOptions& options, Sink& sink,
                            const std::function<void(std::string_view line)>& log, std::stop_token stop,
                            SubscriberStats* stats) {
  SubscriberStats local;
  if (stats == nullptr) stats = &local;
  const std::string what = "subscription to topic " + platform::Quote(options.topic) + " at " + client.target();
  protocol::ReceiveRequest first;
  first.set_topic(options.topic);
  first.set_durable(options.durable);
  first.set_window_messages(options.window_messages);
  first.set_window_bytes(options.window_bytes);
  const protocol::Window window = protocol::GrantedWindow(first);

  // The stream being read, for the stop to end. Its writes are made under
  // stream_write_mu, and none after the stop's half-close.
  std::mutex mu;
  std::condition_variable read_cv;
  pubsub::ReceiveStream* current = nullptr;  // guarded by mu
  bool read_ended = false;                   // current's Read returned false; guarded by mu
  std::timed_mutex stream_write_mu;
  bool half_closed = false;  // guarded by stream_write_mu
  const auto write = [&](pubsub::ReceiveStream& stream, const protocol::ReceiveRequest& request) {
    std::lock_guard lock(stream_write_mu);
    return half_closed || stream.Write(request);
  };
  std::stop_callback cancel(stop, [&] {
    // The last acknowledgements written may still be on their way: cutting
    // the stream at once can drop them, and the broker would deliver again
    // what was written. The stream is half-closed behind them instead, and
    // the broker, having read them, ends it; it is cut when that takes
    // longer than options.stop_grace.
    const auto deadline = std::chrono::steady_clock::now() + options.stop_grace;
    std::unique_lock lock(mu);
    if (current == nullptr) return;
    pubsub::ReceiveStream* const stream = current;
    bool closing = false;
    if (std::unique_lock writing(stream_write_mu, deadline); writing.owns_lock()) {
      closing = stream->WritesDone();
      half_closed = true;
    }
    if (!closing || !read_cv.wait_until(lock, deadline, [&] { return current != stream || read_ended; })) {
      stream->Cancel();
    }
  });

  platform::Backoff backoff(options.min_backoff, options.max_backoff);
  bool down = false;  // an outage is under way
  bool received = false;  // anything at all on any stream
  std::chrono::steady_clock::time_point down_since;
  Store* const store = sink.store();
  while (!stop.stop_requested()) {
    // Numbers start again on the new stream: what the last one wrote is
    // stored first, so that no number of one is taken for the other's.
    if (store != nullptr && !store->AwaitAllStored(stop)) break;
    ++stats->subscribes;
    std::unique_ptr<pubsub::ReceiveStream> stream = client.OpenReceiveStream();
    {
      std::lock_guard lock(mu);
      current = stream.get();
      read_ended = false;
    }
    if (stop.stop_requested()) stream->Cancel();
    sink.NewStream(!options.durable.empty());

    // Deliveries taken and not yet acknowledged: (number, payload bytes).
    std::deque<std::pair<uint64_t, size_t>> unacked;
    size_t unacked_bytes = 0;
    uint64_t acked = 0, last = 0;
    auto last_ack = std::chrono::steady_clock::now();
    grpc::Status broken;  // a rule the broker broke
    // With a store, acknowledgements are also sent by the thread below as
    // the journal stores what was written: the stream's writes and `acked`
    // are shared under write_mu.
    std::mutex write_mu;
    std::atomic<uint64_t> written_through{0};
    const auto send_ack = [&](uint64_t done) {
      std::lock_guard lock(write_mu);
      if (done <= acked) return true;
      protocol::ReceiveRequest ack;
      ack.set_acknowledged(done);
      acked = done;
      ++stats->acks;
      return write(*stream, ack);
    };
    const auto acknowledge = [&] {
      const uint64_t done = sink.DoneThrough();
      written_through.store(sink.WrittenThrough());
      last_ack = std::chrono::steady_clock::now();
      while (!unacked.empty() && unacked.front().first <= done) {
        unacked_bytes -= unacked.front().second;
        unacked.pop_front();
      }
      return send_ack(done);
    };
    // What the journal stores once nothing more arrives is acknowledged all
    // the same, so that a quiet stream does not keep a window held.
    std::jthread acker;
    if (store != nullptr) {
      acker = std::jthread([&](std::stop_token acker_stop) {
        uint64_t seen = store->Stored();
        while (!acker_stop.stop_requested()) {
          const uint64_t now = store->AwaitStored(seen, acker_stop);
          if (now == seen) break;  // stopped, or the journal's writer ended
          seen = now;
          uint64_t done = written_through.load();
          if (const uint64_t held = store->HeldFrom(); held != 0) done = std::min(done, held - 1);
          if (!send_ack(done)) break;
          // The journal stores entries one at a time: one acknowledgement
          // for each would cost the broker more than the entries do. What
          // is stored meanwhile goes with the next.
          if (!platform::SleepFor(kStoredAckPause, acker_stop)) break;
        }
      });
    }
    platform::Error failure;
    bool going = write(*stream, first);
    protocol::Delivery delivery;
    while (going && stream->Read(&delivery)) {
      if (down) {
        log(what + " is back: receiving again after " + Seconds(std::chrono::steady_clock::now() - down_since));
        down = false;
      }
      received = true;
      backoff.Reset();
      for (protocol::DeliveredMessage& m : *delivery.mutable_messages()) {
        if (m.sequence() != last + 1) {
          broken = grpc::Status(grpc::StatusCode::INTERNAL,
                                "delivery " + std::to_string(m.sequence()) + " where " + std::to_string(last + 1) +
                                    " was due");
          going = false;
          break;
        }
        last = m.sequence();
        const size_t bytes = m.message().payload().size();
        unacked.emplace_back(last, bytes);
        unacked_bytes += bytes;
        failure = sink.Take(std::move(*m.mutable_message()->mutable_payload()),
                            {.publisher = m.publisher(), .id = m.id(), .sequence = last});
        if (failure) break;
        if (std::chrono::steady_clock::now() - last_ack >= options.ack_interval && !acknowledge()) going = false;
      }
      if (failure) break;
      // The window is full of what waits for more: nothing more can come
      // until something is let go.
      while (going && (unacked.size() >= window.messages || (!unacked.empty() && unacked_bytes >= window.bytes))) {
        if (!acknowledge()) going = false;
        if (!(unacked.size() >= window.messages || (!unacked.empty() && unacked_bytes >= window.bytes))) break;
        // Entries on their way into the journal free the window as they
        // are stored: only a window full of what waits for more needs an
        // entry given up.
        if (store != nullptr && store->HeldFrom() != 0) {
          const uint64_t stored = store->Stored();
          if (store->HeldFrom() != 0 && store->AwaitStored(stored, stop) == stored) break;
          continue;
        }
        if (!sink.GiveUpOldest()) break;
      }
      if (going && !acknowledge()) going = false;
    }
    {
      std::lock_guard lock(mu);
      read_ended = true;
    }
    read_cv.notify_all();
    if (failure) {
      if (acker.joinable()) {
        acker.request_stop();
        acker.join();
      }
      stream->Cancel();
      (void)stream->Finish();
      std::lock_guard lock(mu);
      current = nullptr;
      return failure;
    }
    // What was written before the end is acknowledged before the stream goes
    // (when it still can be).
    if (going) (void)acknowledge();
    if (acker.joinable()) {
      acker.request_stop();
      acker.join();
    }
    if (!broken.ok()) stream->Cancel();
    grpc::Status status = stream->Finish();
    if (!broken.ok()) status = broken;
    {
      std::lock_guard lock(mu);
      current = nullptr;
    }
    stream.reset();
    if (stop.stop_requested()) break;
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED && !received) {
      log("the broker at " + client.target() +
          " does not offer the acknowledged subscription; subscribing with Subscribe (what is on its way when "
          "kelo-sink stops may be lost)");
      return RunSubscriber(
          client, options, [&sink](std::string&& payload) { return sink.Take(std::move(payload)); }, log, stop,
          stats);
    }
    if (Permanent(status.error_code())) {
      return platform::Error("subscribing to topic " + platform::Quote(options.topic) + ": " +
                             rpc::StatusText(status));
    }
    ++stats->outages;
    if (!down) {
      down = true;
      down_since = std::chrono::steady_clock::now();
      log(what + " lost: " + (status.ok() ? std::string("the broker ended the stream") : rpc::StatusText(status)) +
          "; subscribing again until it works");
    }
    if (!platform::SleepFor(backoff.Next(), stop)) break;
  }
  return platform::Error();
}

}  // namespace kelo::sink
