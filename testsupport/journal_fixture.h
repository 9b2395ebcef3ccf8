// Test fixtures for the systemd journal: journal directories written from a
// list of entries by the real systemd-journal-remote, and entries written to
// the local journal through a real systemd-journald.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace kelo::testsupport {

// One journal entry: its fields as (name, value) pairs, values binary-safe.
using JournalFixtureEntry = std::vector<std::pair<std::string, std::string>>;

// A boot id that no real boot has (32 lower-case hex digits): the default
// _BOOT_ID of fixture entries.
inline constexpr std::string_view kFixtureBootId = "0123456789abcdef0123456789abcdef";

// The journal export text of `entries`. Values holding a line feed or any
// other control byte (tab aside) use the length-prefixed binary form. Each
// entry gets the fields systemd-journal-remote needs unless it has them:
// __REALTIME_TIMESTAMP (now, one microsecond later for each entry),
// __MONOTONIC_TIMESTAMP (increasing) and _BOOT_ID (kFixtureBootId).
std::string JournalExportText(const std::vector<JournalFixtureEntry>& entries);

// Writes `entries` into the journal file dir/file (a name ending in
// ".journal") by piping their export text to systemd-journal-remote. Calling
// it again with the same file appends, also while a reader follows the file.
platform::Error WriteJournal(const std::string& dir, const std::vector<JournalFixtureEntry>& entries,
                             const std::string& file = "x.journal");

// The text of the string member `"name":"..."` of an agent payload (an
// entry's compact JSON), escapes kept as written and ending at the first
// quote; empty when the payload has no such member.
std::string PayloadString(const std::string& payload, const std::string& name);

// Makes sure a journald serves the local journal: when nothing listens on
// /run/systemd/journal/socket, starts a standalone
// /lib/systemd/systemd-journald in the background (needs root) and waits for
// the socket. The journald is left running for later tests and processes; one
// started by anyone else is used as it is.
platform::Error EnsureLocalJournald();

// A syslog identifier no other test run uses: `prefix`, the pid and a count.
std::string UniqueJournalTag(std::string_view prefix);

// Writes each of `lines` as one entry of the local journal with
// SYSLOG_IDENTIFIER=tag, through `systemd-cat -t TAG`. Returns once
// systemd-cat has finished; journald may store the entries a moment later.
platform::Error WriteLocalJournal(const std::string& tag, const std::vector<std::string>& lines);

// Waits until the local journal holds at least `n` entries with
// SYSLOG_IDENTIFIER=tag whose MESSAGE contains `text` (read with
// journalctl): a marker that what was logged before is stored. False when it
// does not within `timeout`.
bool WaitForLocalJournal(const std::string& tag, const std::string& text, size_t n,
                         std::chrono::milliseconds timeout);

}  // namespace kelo::testsupport
