// The three forms kelo-sink writes an entry in. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/payload.h"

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
std::string_view HostOf(const protocol::PayloadEntry& entry);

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
void AppendShort(const protocol::PayloadEntry& entry, std::string& out, bool utc = false);

// The realtime timestamps systemd-journal-remote stores: 1 to this
// (microseconds since the epoch, just under 2^55); it stops reading its
// input at an entry outside them, and at a monotonic timestamp above it.
inline constexpr uint64_t kMaxJournalTimestamp = (uint64_t{1} << 55) - 1;

// The most fields systemd-journal-remote stores of one entry, _BOOT_ID
// among them (its ENTRY_FIELD_COUNT_MAX): it stores the first ones it reads
// and leaves out each one after, "Entry with too many fields, skipped".
inline constexpr size_t kMaxJournalFields = 1024;

// The fields journalctl shows of an entry, first among those an entry past
// kMaxJournalFields keeps (after _BOOT_ID): its message, what the short and
// verbose views and the usual matches (-u, -p, -t, _PID=) read.
inline constexpr std::string_view kShownFirstFields[] = {
    "MESSAGE", "PRIORITY", "SYSLOG_IDENTIFIER", "_COMM", "_PID", "SYSLOG_PID", "_HOSTNAME", "_MACHINE_ID",
    "_SOURCE_REALTIME_TIMESTAMP", "_SYSTEMD_UNIT", "_SYSTEMD_USER_UNIT", "_TRANSPORT", "SYSLOG_FACILITY",
    "_UID", "_GID", "_EXE", "_CMDLINE", "MESSAGE_ID", "CODE_FILE", "CODE_LINE", "CODE_FUNC", "ERRNO",
};

// What AppendExport made of one entry.
struct ExportOutcome {
  // Empty when the entry was appended. Otherwise why the journal cannot
  // store it, and nothing was appended: "its realtime timestamp N is outside
  // the journal's range (1 to 36028797018963967)" (likewise "monotonic",
  // 0 to that), "its _BOOT_ID \"...\" is not 32 hex digits, nor is the
  // boot id in its cursor", or "it has no boot id: no _BOOT_ID, and none in
  // its cursor".
  std::string unstorable;
  // Fields left out because the journal refuses their names, or because
  // they bore the sender field's name.
  size_t fields_skipped = 0;
  // Fields left out because the entry has more than the journal keeps
  // (kMaxJournalFields): the last ones, after MESSAGE and the fields
  // journalctl shows (ExportedFields).
  size_t fields_over_limit = 0;
  // The entry's _BOOT_ID was not 32 hex digits, and the boot id of its
  // cursor was written in its place.
  bool boot_id_from_cursor = false;
};

// Who sent an entry, as a field of its own in the export form (kelo-sink
// -sender-field NAME): `field` the field's name (a ValidFieldName), `subject`
// the subject of the certificate the entry was published with, as the
// broker bound it to the publisher (protocol::SubjectOfPublisher); empty
// when the broker named none.
struct Sender {
  std::string_view field;
  std::string_view subject;
};

// Appends the sender's field (NAME=SUBJECT, or the binary form for a subject
// with a control byte) unless its subject is empty.
void AppendSenderField(const Sender& sender, std::string& out);

// Appends the entry in the journal export format, ending with the empty line
// that separates entries:
//   __CURSOR=, __REALTIME_TIMESTAMP=, __MONOTONIC_TIMESTAMP= (the entry's own),
//   _BOOT_ID=, then every other field as NAME=value, or, for a value holding
//   a line feed or another control byte (tab aside), as NAME, a line feed,
//   the value's length as a 64-bit little-endian number, the value and a
//   line feed.
// Only what systemd-journal-remote takes is written, since one entry it
// refuses makes it stop reading: fields whose names the journal would not
// accept (1 to 64 upper-case letters, digits and '_', not starting with a
// digit; none starting "__") are left out and counted; the boot id is the
// entry's _BOOT_ID when that is 32 hex digits, else the cursor's b= when that
// is; an entry whose timestamps are outside the journal's range, or whose
// _BOOT_ID is not one and cannot be taken from the cursor, or that has no
// boot id at all (nor in its cursor), is not written at all. Of an entry
// with more fields than the journal keeps, only the first kMaxJournalFields
// of ExportedFields (the sender's field among them) are written.
// With `sender`, the entry's own field of the sender's name (which any
// publisher could set) is left out and counted, and AppendSenderField's
// field goes last: the journal then says who sent the entry, beside any
// _HOSTNAME it claims.
ExportOutcome AppendExport(const protocol::PayloadEntry& entry, std::string& out, const Sender* sender = nullptr);

// The fields of `entry` the export form writes after _BOOT_ID, in order:
// those whose names the journal accepts and that are not named `left_out`
// (`*refused`: how many are), at most `room` of them (`*over`: how many are
// left out past that). Within the room they keep payload order; past it the
// fields of kShownFirstFields come first, in that order, then the others in
// payload order.
std::vector<const std::pair<std::string, std::string>*> ExportedFields(const protocol::PayloadEntry& entry,
                                                                       size_t room, std::string_view left_out,
                                                                       size_t* refused, size_t* over);

// Appends the entry's payload as one line for the json form: `payload` (the
// text it was parsed from) as it is when it is valid UTF-8 without line
// breaks and without DEL or C1 control characters (U+0080 to U+009F, which
// terminals take for commands); otherwise the entry in the agent's payload
// form (each byte that is not UTF-8 as U+FFFD), with those control
// characters written as \u007f, \u0080 ... \u009f. Then a line feed.
void AppendJsonLine(const protocol::PayloadEntry& entry, std::string_view payload, std::string& out);

// A cursor or value as a complaint repeats it: quoted (platform::Quote),
// cut after 80 bytes with "...".
std::string Shown(std::string_view text);

// Whether `name` is a field name systemd-journal-remote stores.
bool ValidFieldName(std::string_view name);

// A size as journalctl writes it: "512B", "1.5K", "200.0K", "3.2M" (binary
// units, one decimal, cut rather than rounded).
std::string FormatBytes(uint64_t bytes);

}  // namespace kelo::sink
