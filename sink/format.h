// The three forms kelo-sink writes an entry in. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sink/entry.h"

namespace kelo::sink {

enum class Form {
  kShort,   // one line the way `journalctl` shows it
  kJson,    // the payload, one entry per line
  kExport,  // the journal export format, for systemd-journal-remote
};

// "short", "json" or "export"; nullopt for anything else.
std::optional<Form> ParseForm(std::string_view name);

// The host an entry comes from, for de-duplication: its _MACHINE_ID, else its
// _HOSTNAME, else "".
std::string_view HostOf(const Entry& entry);

// Appends the entry as `journalctl -o short` shows it, with a line feed:
//   Dec 15 06:22:28 HOST IDENTIFIER[PID]: MESSAGE
// The time is _SOURCE_REALTIME_TIMESTAMP when the entry has a valid one, else
// its realtime timestamp, in local time (`utc`: in UTC), with the C locale's
// month names. HOST is _HOSTNAME; IDENTIFIER is SYSLOG_IDENTIFIER, else _COMM,
// else "unknown"; PID is _PID, else SYSLOG_PID. A host, identifier or PID
// that is 300 bytes or longer, or not printable UTF-8, is left out, as
// journalctl leaves it. A MESSAGE of several lines goes on lines of its own,
// indented to line up under the first (a line feed at its very end makes no
// empty line); a MESSAGE that is not printable UTF-8 (a control byte other
// than tab and line feed) shows as "[N blob data]" with its size as journalctl
// writes sizes ("25B", "1.5K"). An entry without MESSAGE gives no line,
// as in journalctl.
void AppendShort(const Entry& entry, std::string& out, bool utc = false);

// Appends the entry in the journal export format, ending with the empty line
// that separates entries:
//   __CURSOR=, __REALTIME_TIMESTAMP=, __MONOTONIC_TIMESTAMP= (the entry's own),
//   _BOOT_ID= (from the cursor's b= when the fields have none), then every
//   field as NAME=value, or, for a value holding a line feed or another
//   control byte (tab aside), as NAME, a line feed, the value's length as a
//   64-bit little-endian number, the value and a line feed.
// Fields whose names the journal would not accept (1 to 64 upper-case
// letters, digits and '_', not starting with a digit; none starting "__")
// are left out, and their number is returned.
size_t AppendExport(const Entry& entry, std::string& out);

// Whether `name` is a field name systemd-journal-remote stores.
bool ValidFieldName(std::string_view name);

// A size as journalctl writes it: "512B", "1.5K", "200.0K", "3.2M" (binary
// units, one decimal, cut rather than rounded).
std::string FormatBytes(uint64_t bytes);

}  // namespace kelo::sink
