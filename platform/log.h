// The process-wide line logger.
//
// Every line goes to standard error as "YYYY/MM/DD HH:MM:SS message" in local
// time, with a line feed added when the message does not end with one. Each
// line is written with a single write(2), so lines from several threads never
// interleave; a multi-line message (the configuration dump) is one write too.
// There are no levels. Safe for concurrent use from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelo::platform {

// Logs one message.
void Log(std::string_view message);

// Logs one printf-formatted message.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats like printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats a line exactly as Log writes it (timestamp, space, message, line
// feed when missing). Exposed for tests.
std::string FormatLogLine(std::string_view message);

// Replaces where finished lines go (default: one write(2) to fd 2). Passing an
// empty function restores the default. Meant for tests; not for use while
// other threads log.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace kelo::platform
