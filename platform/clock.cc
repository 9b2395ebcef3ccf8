/*
 * Turns a microsecond epoch count into UTC text, and provides a sleep that a stop token can cut
 * short.
 */
#include "platform/clock.h"

#include <time.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "platform/log.h"

namespace kelo::platform {

std::string Rfc3339Micro(uint64_t usec) {
  const time_t secs = static_cast<time_t>(usec / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec, static_cast<int>(usec % 1000000));
}

bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing but the stop or the time can end this wait.
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  // Asks the token, not the wait's result, so a stop that arrives just as the time runs out still
  // counts as stopped.
  return !stop.stop_requested();
}

}  // namespace kelo::platform
