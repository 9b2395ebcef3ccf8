/*
 * Turns a message into a timestamped line and delivers it to the installed sink, or to standard
 * error when there is none. Logf and Sprintf share VSprintf for formatting, and Logf then passes
 * its text to Log. The line is built before the lock is taken, so the lock covers delivery only.
 */
#include "platform/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace kelo::platform {
namespace {

// Guards the function that Sink() returns and stays held while it runs, so a sink must not call
// Log or SetLogSink itself.
std::mutex sink_mu;
// Being a local static, the function is constructed on first use, so code that logs during static
// initialisation finds it ready.
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// One write(2) per line, so concurrent lines never interleave. Short writes
// (a pipe near full) are continued; a failed write drops the line, since
// there is nowhere left to report it.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string VSprintf(const char* format, va_list ap) {
  char small[512];
  va_list copy;
  // The first vsnprintf uses up the list it is given; the copy leaves ap intact for a second pass.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator, so 511 characters still fit the buffer and 512 take the second
  // pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

}  // namespace

std::string FormatLogLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  // The stamp with its trailing space is 20 characters for a four-digit year.
  int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(message);
  std::lock_guard lock(sink_mu);
  if (Sink()) {
    Sink()(line);
  } else {
    WriteStderr(line);
  }
}

void Logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string message = VSprintf(format, ap);
  va_end(ap);
  Log(message);
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = VSprintf(format, ap);
  va_end(ap);
  return out;
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mu);
  Sink() = std::move(sink);
}

}  // namespace kelo::platform
