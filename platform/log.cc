/*
 * Turns messages into time-stamped lines and delivers each to the installed sink, or to stderr
 * when there is none. The printf-style calls format first and pass the result to Log as plain
 * text, so a percent sign in it is not expanded again. Log adds the journal's priority prefix when
 * stderr is the journal, then delivers under one mutex.
 */
#include "platform/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string_view>

namespace kelo::platform {
namespace {

// Guards the sink and is held while it runs, so a sink must not call Log or SetLogSink: the mutex
// is not recursive.
std::mutex sink_mu;
// Built on first use, so logging from another file's static initializers works whatever their
// order.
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
  // The first pass uses up its va_list, so it gets a copy and ap remains for the second.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 511 characters fit in the buffer, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

// -1: not decided yet; 0: no prefix; 1: the journal's priority prefix.
std::atomic<int> journal_prefix{-1};

bool JournalPrefix() {
  int on = journal_prefix.load(std::memory_order_relaxed);
  if (on < 0) {
    // Decided once and kept, so redirecting stderr later does not change the prefix.
    on = JournalStreamIs(getenv("JOURNAL_STREAM"), 2) ? 1 : 0;
    journal_prefix.store(on, std::memory_order_relaxed);
  }
  return on == 1;
}

}  // namespace

// Expects "device:inode" in decimal, such as "8:1234", and compares both with fstat. The variable
// alone proves nothing, as a child inherits it even when its stderr goes elsewhere.
bool JournalStreamIs(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view v(journal_stream);
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const auto d = std::from_chars(v.data(), v.data() + colon, dev);
  const auto i = std::from_chars(v.data() + colon + 1, v.data() + v.size(), ino);
  // The end pointer must reach the colon, so "8x:1234" is refused.
  if (d.ec != std::errc() || d.ptr != v.data() + colon || colon == 0) return false;
  if (i.ec != std::errc() || i.ptr != v.data() + v.size() || colon + 1 == v.size()) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void SetJournalPrefix(bool on) { journal_prefix.store(on ? 1 : 0, std::memory_order_relaxed); }

std::string FormatLogLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) { Log(Priority::kInfo, message); }

void Log(Priority priority, std::string_view message) {
  std::string line = FormatLogLine(message);
  if (JournalPrefix()) {
    // Holds one digit, so the priority must be 0 to 9; a value of 6 gives "<6>".
    const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    line.insert(0, prefix, sizeof prefix);
  }
  std::lock_guard lock(sink_mu);
  if (Sink()) {
    // The view points into a local string, so a sink that keeps the line must copy it.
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

void Logf(Priority priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string message = VSprintf(format, ap);
  va_end(ap);
  Log(priority, message);
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = VSprintf(format, ap);
  va_end(ap);
  return out;
}

// Waits for a line being delivered; an empty function brings back stderr.
void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mu);
  Sink() = std::move(sink);
}

}  // namespace kelo::platform
