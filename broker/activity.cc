/*
 * Turns the brokers' running counters into a periodic log line. A thread started by
 * ActivityReporter's constructor takes a first reading, then after each period reads again, has
 * ActivityLine word the difference and keeps the new reading as the next baseline. The destructor
 * ends the wait early.
 */
#include "broker/activity.h"

#include "platform/log.h"

namespace kelo::broker {

ActivityFigures ReadActivity(const Metrics& metrics, uint64_t subscriptions) {
  // Relaxed loads: each counter is read by itself, so the figures are not one consistent snapshot.
  const auto load = [](const auto& a) { return static_cast<uint64_t>(a.load(std::memory_order_relaxed)); };
  ActivityFigures f;
  for (size_t e = 0; e < kEntries; ++e) {
    f.messages += load(metrics.received[e]);
    f.bytes += load(metrics.received_bytes[e]);
    f.acknowledged += load(metrics.acknowledged[e]);
    for (const auto& code : metrics.refused[e]) f.refused += load(code);
  }
  f.repeats = load(metrics.repeats);
  f.delivered = load(metrics.delivered);
  f.dropped = load(metrics.dropped);
  const int64_t streams = metrics.publish_streams.load(std::memory_order_relaxed);
  // The stream count is signed; a negative reading counts as 0, since the cast would turn it into
  // a huge number.
  f.open_streams = (streams > 0 ? static_cast<uint64_t>(streams) : 0) + subscriptions;
  return f;
}

std::string ActivityLine(const ActivityFigures& before, const ActivityFigures& now, double seconds) {
  // Counters only grow; a reading taken while another thread counts may see
  // one ahead of another, never one behind its earlier value.
  const auto d = [](uint64_t a, uint64_t b) { return static_cast<unsigned long long>(b >= a ? b - a : 0); };
  // Bytes are left out: a change in them alone gives no line. Open streams can also fall, so they
  // are compared for inequality and printed as they stand, not as a difference.
  const bool moved = d(before.messages, now.messages) || d(before.refused, now.refused) ||
                     d(before.repeats, now.repeats) || d(before.delivered, now.delivered) ||
                     d(before.dropped, now.dropped) || d(before.acknowledged, now.acknowledged) ||
                     before.open_streams != now.open_streams;
  if (!moved) return "";
  return platform::Sprintf(
      "in the last %gs: received %llu messages, %llu bytes; %llu acknowledged, %llu refused, %llu repeats; "
      "%llu delivered, %llu dropped; %llu streams open",
      seconds, d(before.messages, now.messages), d(before.bytes, now.bytes),
      d(before.acknowledged, now.acknowledged), d(before.refused, now.refused), d(before.repeats, now.repeats),
      d(before.delivered, now.delivered), d(before.dropped, now.dropped),
      static_cast<unsigned long long>(now.open_streams));
}

ActivityReporter::ActivityReporter(std::function<ActivityFigures()> read, std::chrono::milliseconds period)
    : read_(std::move(read)), period_(period), thread_([this](std::stop_token stop) { Run(stop); }) {}

ActivityReporter::~ActivityReporter() {
  // thread_ is declared last and so destroyed first: it is joined while mu_, cv_ and read_ still
  // exist.
  thread_.request_stop();
  // The jthread joins as it goes; the wait below wakes at the stop.
}

void ActivityReporter::Run(std::stop_token stop) {
  // What was counted before this reading is not reported.
  ActivityFigures before = read_();
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    (void)cv_.wait_for(lock, stop, period_, [] { return false; });  // the period, or the stop
    // A stop ends the loop without a line for the unfinished period.
    if (stop.stop_requested()) break;
    const ActivityFigures now = read_();
    // The line gives the nominal period, not the time measured: 500 ms prints as 0.5s.
    const std::string line =
        ActivityLine(before, now, std::chrono::duration<double>(period_).count());
    if (!line.empty()) platform::Log(line);
    before = now;
  }
}

}  // namespace kelo::broker
