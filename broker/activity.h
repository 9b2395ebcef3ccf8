// The brokers' summary line: in place of a line per message (the gateway's
// default), one line every period in which anything happened, made from the
// metrics both brokers count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "broker/metrics.h"

namespace kelo::broker {

// The counters a summary line compares, read at one moment.
struct ActivityFigures {
  uint64_t messages = 0;      // received by either publish service
  uint64_t bytes = 0;         // their payload bytes
  uint64_t acknowledged = 0;  // stored (gateway) or handed on (in memory) and answered OK
  uint64_t refused = 0;       // answered with an error
  uint64_t repeats = 0;       // sent again on a publish stream and not kept twice
  uint64_t delivered = 0;     // written to subscribers
  uint64_t dropped = 0;       // dropped for a subscriber too slow
  uint64_t open_streams = 0;  // publish streams and subscriptions open now
};

// Reads the figures from `metrics`, with `subscriptions` open now.
ActivityFigures ReadActivity(const Metrics& metrics, uint64_t subscriptions);

// The line for the `seconds` between two readings, e.g.
//   in the last 10s: received 1200 messages, 345678 bytes; 1200 acknowledged, 0 refused, 0 repeats;
//   1180 delivered, 0 dropped; 3 streams open
// and "" when nothing happened: no counter moved and as many streams are open.
std::string ActivityLine(const ActivityFigures& before, const ActivityFigures& now, double seconds);

// Logs ActivityLine every `period` on a thread of its own, from the figures
// `read` returns, until it is destroyed (which stops the thread at once).
class ActivityReporter {
 public:
  ActivityReporter(std::function<ActivityFigures()> read, std::chrono::milliseconds period);
  ~ActivityReporter();
  ActivityReporter(const ActivityReporter&) = delete;
  ActivityReporter& operator=(const ActivityReporter&) = delete;

 private:
  void Run(std::stop_token stop);

  const std::function<ActivityFigures()> read_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: started once the members above exist
};

}  // namespace kelo::broker
