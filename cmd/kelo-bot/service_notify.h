// Reports the agent's state to the service manager (systemd) through the
// sd_notify protocol:
//   "READY=1"     once the uploader runs: its follow loop made its first turn
//                 (the journal is open, the publisher started);
//   "WATCHDOG=1"  while the follow loop keeps turning, at most once per
//                 quarter of the watchdog interval (WatchdogSec=, seen as
//                 WATCHDOG_USEC);
//   "STOPPING=1"  when the stop signal has been taken.
//
// With a watchdog the idle follow loop turns by itself once per half
// interval (the beat), and nothing else: a feed is due a quarter interval
// after the last, and the next turn comes at most a beat later, so the
// watchdog never waits more than three quarters of its interval. Without a
// watchdog the loop sleeps until the journal changes.
//
// A follow loop held back on purpose is not a stuck one: while the publisher
// retries a broker that fails, the bus fills and the follower waits for room
// on it without turning. For as long as failed attempts keep coming (one at
// most the longest retry pause, 5 s, plus one watchdog interval after the
// last), a keeper thread feeds the watchdog in the loop's place. A loop
// that neither turns nor has a publisher retrying behind it (a journal read
// that hangs, a publish call that never returns) goes unreported, and the
// service manager restarts the agent.
//
// Without NOTIFY_SOCKET in the environment nothing is sent, no hook is set and
// no thread is started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "agent/uploader/uploader.h"

namespace kelo::cmd {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog settings (WATCHDOG_USEC, and
  // WATCHDOG_PID when set) from the environment.
  ServiceNotifier();
  // Stops the keeper thread, if any.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // How often the idle follow loop turns and the keeper looks: half the
  // watchdog interval (at least a millisecond); zero when there is no
  // watchdog.
  std::chrono::milliseconds beat() const;

  // Sets the uploader's turn hook (call before its Start) and, with a
  // watchdog, starts the keeper thread, which reads the uploader's counters
  // until Stopping() or the destructor: `uploader` must live until then.
  void Watch(uploader::LogUploader& uploader);

  // Sends "STOPPING=1" and stops the keeper thread.
  void Stopping();

 private:
  // The follow loop's turn hook.
  void Turn();
  // Sends "WATCHDOG=1" unless one went out less than a quarter interval ago.
  void FeedWatchdog();
  void Keep(std::stop_token stop, const uploader::LogUploader& uploader);
  void Notify(const char* state);

  bool enabled_ = false;                    // a service manager listens
  std::chrono::microseconds interval_{0};  // the watchdog's; zero: no watchdog
  std::atomic<bool> ready_sent_{false};
  std::atomic<int64_t> last_feed_ns_{0};  // steady clock; 0: never fed
  std::atomic<bool> failure_logged_{false};
  std::jthread keeper_;
};

}  // namespace kelo::cmd
