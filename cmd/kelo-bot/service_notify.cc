#include "cmd/kelo-bot/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"

namespace kelo::cmd {
namespace {

int64_t SteadyNowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && socket[0] != '\0';
  if (!enabled_) return;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) interval_ = std::chrono::microseconds(usec);
}

ServiceNotifier::~ServiceNotifier() {
  keeper_.request_stop();
  if (keeper_.joinable()) keeper_.join();
}

std::chrono::milliseconds ServiceNotifier::beat() const {
  if (interval_.count() <= 0) return std::chrono::milliseconds(0);
  // Whole milliseconds (the follow loop's wait counts in them), never zero,
  // which would mean no turns at all.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(interval_ / 2),
                  std::chrono::milliseconds(1));
}

void ServiceNotifier::Watch(uploader::LogUploader& uploader) {
  if (!enabled_) return;
  uploader.SetTurnHook([this] { Turn(); }, beat());
  if (interval_.count() > 0) {
    keeper_ = std::jthread([this, &uploader](std::stop_token stop) { Keep(stop, uploader); });
  }
}

void ServiceNotifier::Stopping() {
  if (!enabled_) return;
  keeper_.request_stop();
  if (keeper_.joinable()) keeper_.join();
  ready_sent_ = true;  // a first turn that comes now is too late to report ready
  Notify("STOPPING=1");
}

void ServiceNotifier::Turn() {
  if (!ready_sent_.load(std::memory_order_relaxed) && !ready_sent_.exchange(true)) Notify("READY=1");
  if (interval_.count() > 0) FeedWatchdog();
}

void ServiceNotifier::FeedWatchdog() {
  const int64_t now = SteadyNowNano();
  const int64_t quarter = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count() / 4;
  int64_t last = last_feed_ns_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < quarter) return;
  // One feed per quarter interval, even when the follow loop and the keeper
  // both find it due.
  if (!last_feed_ns_.compare_exchange_strong(last, now)) return;
  Notify("WATCHDOG=1");
}

void ServiceNotifier::Keep(std::stop_token stop, const uploader::LogUploader& uploader) {
  const uploader::UploaderCounters& c = uploader.counters();
  // A retrying publisher makes its next attempt at most the longest retry
  // pause after the last one ended; the attempt itself may take a while (a
  // connection being made). Allowing one watchdog interval on top covers it.
  const int64_t window_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(uploader::kMaxRetryPause + interval_)
          .count();
  // Looking once a beat finds a due feed (a quarter interval after the last)
  // within three quarters of an interval, as the follow loop's turns do.
  while (platform::SleepFor(beat(), stop)) {
    const bool retrying = c.Following.load(std::memory_order_relaxed) &&
                          !c.LastAttemptOk.load(std::memory_order_relaxed) &&
                          platform::NowUnixNano() - c.LastAttemptUnixNano.load(std::memory_order_relaxed) < window_ns;
    if (retrying) FeedWatchdog();
  }
}

void ServiceNotifier::Notify(const char* state) {
  const int r = sd_notify(0, state);
  if (r < 0 && !failure_logged_.exchange(true)) {
    platform::Logf("failed to notify the service manager (%s): %s", state, std::strerror(-r));
  }
}

}  // namespace kelo::cmd
