/*
 * Keeps one topic's stream open across failures and hands its payloads to a callback.
 * RunSubscriber goes round a loop: subscribe, read until the stream ends, judge the status, pause,
 * try again. `down` outlives each pass, so an outage of many attempts is logged once when it
 * begins and once when a message arrives. A stop may come from another thread, so the stream it
 * has to cancel is shared under a mutex.
 */
#include "sink/subscriber.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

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

std::string Seconds(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", s);
  return buf;
}

}  // namespace

bool ValidDurableName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

platform::Error RunSubscriber(pubsub::Client& client, const SubscriberOptions& options,
                              const std::function<platform::Error(std::string&& payload)>& on_message,
                              const std::function<void(std::string_view line)>& log, std::stop_token stop,
                              SubscriberStats* stats) {
  SubscriberStats local;
  if (stats == nullptr) stats = &local;
  std::vector<std::pair<std::string, std::string>> metadata;
  if (!options.durable.empty()) metadata.emplace_back(kDurableKey, options.durable);
  const std::string what = "subscription to topic " + platform::Quote(options.topic) + " at " + client.target();

  // The stream being read, for the stop to cancel.
  std::mutex mu;
  std::shared_ptr<pubsub::Subscription> current;
  // If the stop was requested already, the callback runs here, inside the constructor. It must be
  // declared after `mu` and `current`: it is then destroyed first, and its destructor waits for a
  // call still running on another thread.
  std::stop_callback cancel(stop, [&] {
    std::lock_guard lock(mu);
    if (current) current->Cancel();
  });

  std::chrono::milliseconds backoff = options.min_backoff;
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
        // Reset by a message, not by a successful Subscribe, so a stream that opens and fails at
        // once still lengthens the pause.
        backoff = options.min_backoff;
        if (platform::Error err = on_message(std::move(*msg.mutable_payload()))) {
          // Finish waits for the call's final status, so the call is cancelled first rather than
          // left to a broker that may keep sending.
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
    // Comes before the status is judged, since a cancelled stream is no outage.
    if (stop.stop_requested()) break;
    if (Permanent(status.error_code())) {
      return platform::Error("subscribing to topic " + platform::Quote(options.topic) + ": " +
                             pubsub::StatusText(status));
    }
    ++stats->outages;
    if (!down) {
      down = true;
      down_since = std::chrono::steady_clock::now();
      log(what + " lost: " + (status.ok() ? std::string("the broker ended the stream") : pubsub::StatusText(status)) +
          "; subscribing again until it works");
    }
    if (!platform::SleepFor(backoff, stop)) break;
    // The defaults give pauses of 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
    backoff = std::min(backoff * 2, options.max_backoff);
  }
  return platform::Error();
}

}  // namespace kelo::sink
