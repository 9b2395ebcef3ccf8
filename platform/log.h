// The process-wide line logger.
//
// Every line goes to standard error as "YYYY/MM/DD HH:MM:SS message" in local
// time, with a line feed added when the message does not end with one. Each
// line is written with a single write(2), so lines from several threads never
// interleave; a multi-line message (the configuration dump) is one write too.
// Safe for concurrent use from any thread.
//
// Priorities. A line is a failure, a warning or information (the default).
// The text never shows it, except that when standard error is the journal
// (JOURNAL_STREAM names the device and inode of fd 2, as systemd sets it for
// a service) each line starts with the journal's priority prefix "<3>", "<4>"
// or "<6>", which journald strips and files as the entry's priority, so that
// `journalctl -p warning` finds the failures. Elsewhere nothing is added.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelo::platform {

// How serious a line is; the values are syslog's.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// Logs one message (information).
void Log(std::string_view message);

// Logs one message with a priority.
void Log(Priority priority, std::string_view message);

// Logs one printf-formatted message.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs one printf-formatted message with a priority.
void Logf(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats like printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats a line exactly as Log writes it (timestamp, space, message, line
// feed when missing). Exposed for tests.
std::string FormatLogLine(std::string_view message);

// Whether `journal_stream` (the value of JOURNAL_STREAM: "DEVICE:INODE" in
// decimal) names the file open on `fd`; false for an unset or malformed value.
bool JournalStreamIs(const char* journal_stream, int fd);

// Turns the priority prefix on or off (default: on when JournalStreamIs
// holds for $JOURNAL_STREAM and fd 2, decided at the first line). For tests.
void SetJournalPrefix(bool on);

// Replaces where finished lines go (default: one write(2) to fd 2). Passing an
// empty function restores the default. Meant for tests; not for use while
// other threads log.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace kelo::platform
