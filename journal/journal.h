// The journal follower: reads the systemd journal through libsystemd's
// sd-journal interface, turns every entry into text with a formatter supplied
// by its user, and follows the journal into a byte sink until told to stop.
//
// Threads. One thread owns a JournalReader and makes every call on it (Read,
// Follow); Close may come from another thread. Every libsystemd call on
// the handle is made under the reader's lock, so calls never overlap. No call
// may reach libsystemd after Close: the reader remembers that it was closed
// and answers every later call with an error instead.
//
// Waiting and stopping. Follow never starts a thread. At the end of the
// journal it blocks in one poll(2) on two descriptors: the journal's own
// (sd_journal_get_fd, inotify on the journal files) and an eventfd that a
// std::stop_callback on `until` signals. The poll ends by itself only when
// sd_journal_get_timeout asks for it (e.g. journal files on a network file
// system) or when a turn hook wants periodic turns (SetTurnHook: every
// 100 ms by default); otherwise an idle follower sleeps until the journal
// changes or the stop comes, and costs no wake-ups. The journal lock is NOT
// held while blocked in the poll,
// so a concurrent Close is never delayed by a wait. After every wake-up,
// sd_journal_process (under the lock) says what changed:
//   0 nothing (SD_JOURNAL_NOP)          -> wait again
//   1 entries appended (SD_JOURNAL_APPEND),
//   2 files added or removed (SD_JOURNAL_INVALIDATE) -> read on
//   negative                            -> Follow fails "received error event: %d"
//   anything else                       -> logged, wait again
// New entries are therefore noticed as soon as the journal files change, and
// a stop while idle ends Follow as soon as the stop is requested (no 100 ms
// step to run out). The periodic wake-up only bounds how long the loop goes
// without a turn, which a turn hook may rely on.
//
// Mended behaviour (beyond a plain sd-journal loop):
//  - Match field names are upper-cased (the configuration loader folds keys to
//    lower case; the journal refuses lower-case field names). Values are kept.
//  - The handle's data threshold is 0, so fields of any size are read whole.
//  - Entries this very process wrote (the entry's _BOOT_ID is this boot's id
//    and its _PID is this process's pid) are skipped and never handed out, so
//    an agent whose standard error goes to the journal does not ship its own
//    log lines back to itself forever. A process inside a PID namespace other
//    than journald's sees a different pid and is not protected this way.
//  - With `OwnUnit` set (the agent runs as that systemd service), entries
//    whose _SYSTEMD_UNIT is that unit are skipped as well, so the lines of an
//    earlier run of the same service are not shipped after a restart.
//    _SYSTEMD_UNIT is set by journald from the sender's control group and
//    cannot be forged by a client; SYSLOG_IDENTIFIER, which anyone can set,
//    is never used to recognise the agent's own lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

struct sd_journal;

namespace kelo::journal {

// One field filter: entries are read only if their field `Field` holds
// `Value`. Several matches on different fields must all hold.
struct Match {
  std::string Field;
  std::string Value;

  // The match text: `Field`, "=", `Value`.
  std::string String() const;
};

// One data field of an entry, viewing bytes owned by the reader.
struct Field {
  std::string_view Name;
  std::string_view Value;
};

// One journal entry as handed to the formatter. Every view (the field names
// and values, the cursor, the span itself) points into buffers the reader
// reuses: they stay valid until the next Read, Follow turn or Close on that
// reader, and must be copied by whoever keeps them longer.
struct JournalEntry {
  // Every data field of the entry, in the order libsystemd enumerates them;
  // names are unique (a later datum with the same name replaced the earlier
  // value in place). Values may hold any bytes, including NUL.
  std::span<const Field> Fields;
  // The entry's cursor, as libsystemd prints it.
  std::string_view Cursor;
  // Wall-clock time of the entry: microseconds since the Unix epoch.
  uint64_t RealtimeTimestamp = 0;
  // Monotonic time of the entry: microseconds since the boot that wrote it.
  uint64_t MonotonicTimestamp = 0;
};

// Which entry a text written to Follow's sink (or a piece handed out by Read)
// belongs to. The cursor views a buffer of the reader: valid until the next
// Read, Follow turn or Close.
struct Piece {
  std::string_view Cursor;
  // Wall-clock time of the entry: microseconds since the Unix epoch.
  uint64_t RealtimeTimestamp = 0;
};

// Turns an entry into text by APPENDING to `out` (a buffer the reader clears
// and reuses for every entry). An error is handed back by Read unchanged.
using EntryFormatter = std::function<platform::Error(const JournalEntry& entry, std::string& out)>;

// Settings of a reader. The start point is chosen by the first rule that
// applies: After, then Since, then NumFromTail, then Cursor, else the
// journal's head.
struct JournalReaderConfig {
  // If not empty: a saved position. Reading starts at the first entry after
  // the entry of this cursor; when that entry is no longer in the journal (or
  // cannot be found exactly), at the nearest later entry, and Resume() says so.
  // When the journal holds no entry at or after the position (the saved entry
  // is not in it and lies after its newest one: another machine's journal, or
  // a clock that was ahead), reading starts at the start point the other
  // settings choose, and Resume() says so.
  std::string After;
  // If not zero: start at the wall-clock time now + Since (nanoseconds;
  // negative reaches into the past).
  platform::Duration Since = 0;
  // If not zero: start this many entries before the end (all entries when the
  // journal holds fewer).
  uint64_t NumFromTail = 0;
  // If not empty: start at the entry of this cursor.
  std::string Cursor;
  // Field filters, added in list order.
  std::vector<Match> Matches;
  // If not empty: read the journal files of this directory instead of the
  // local system journal.
  std::string Path;
  // Turns each entry into the text written to the sink. Required.
  EntryFormatter Formatter;
  // If not empty: the systemd unit this process runs as (OwnServiceUnit);
  // entries whose _SYSTEMD_UNIT is this unit are skipped as the agent's own.
  std::string OwnUnit;
};

// How a reader opened with `After` found its place.
struct ResumeOutcome {
  // The saved entry was found: reading starts right after it.
  bool Found = false;
  // When it was not found: the wall-clock time (microseconds since the Unix
  // epoch) of the entry reading starts at; 0 when the journal holds no later
  // entry.
  uint64_t NextRealtimeUsec = 0;
  // When it was not found and the journal holds no entry at or after it:
  // reading starts at the configured start point instead.
  bool AfterNewest = false;
};

// The systemd service unit this process runs as, or empty when it does not
// run as a service: only when the service manager started it (INVOCATION_ID
// is set) and sd_pid_get_unit names its unit.
std::string OwnServiceUnit();

// Counts kept for diagnostics; relaxed atomics, read from any thread.
struct JournalReaderCounters {
  // Entries formatted and handed out (each counted once, however many pieces).
  std::atomic<uint64_t> EntriesRead{0};
  // Entries skipped because this process (or an earlier run of its service
  // unit) wrote them.
  std::atomic<uint64_t> OwnEntriesSkipped{0};
  // Times Follow was told that journal files were added or removed
  // (SD_JOURNAL_INVALIDATE: rotation, vacuuming, a new file).
  std::atomic<uint64_t> Invalidations{0};
};

// A reader over one open sd-journal handle. Built by Open; closed by Close or
// by the destructor. Not copyable.
class JournalReader {
 public:
  // Accepts the whole text of one entry, told which entry it is. The text
  // views the reader's buffer: valid until the sink returns. It may block
  // (e.g. until a bounded queue has room). An error ends Follow.
  using Sink = std::function<platform::Error(std::string_view text, const Piece& entry)>;

  // The longest Follow goes without a turn while the journal is idle, when a
  // turn hook is set with the default period.
  static constexpr std::chrono::milliseconds kWaitStep{100};

  // Opens the directory's journal (`Path` set, flags 0) or the local journal
  // (SD_JOURNAL_LOCAL_ONLY), adds the matches, places the read position and
  // starts watching the journal files. Errors, where %s is the system's text
  // for the failing call's result and %q a quoted text:
  //   "failed to open journal in directory %q: %s", "failed to open journal: %s",
  //   "failed to add match: %s", "failed to seek to %d: %s" (microseconds),
  //   "failed to seek to tail of journal: %s", "failed to iterate journal: %s",
  //   "failed to seek to head of journal: %s", "failed to seek to cursor %q: %s",
  //   "failed to test cursor %q: %s", "failed to get realtime timestamp: %s",
  //   "failed to set data threshold: %s", "failed to watch journal: %s".
  static platform::Result<std::unique_ptr<JournalReader>> Open(const JournalReaderConfig& config);

  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // Hands out the next piece of entry text: copies up to buf.size() bytes of
  // the current entry's text into `buf` and returns the count; when that text
  // is used up, the next call steps to the next entry. A piece never mixes two
  // entries; an entry's text that fits comes out whole. Returns 0 at the end
  // of the journal (not an error; a later call may find new entries). Errors:
  // "failed to iterate journal: %s", "failed to get realtime timestamp: %s",
  // "failed to get monotonic timestamp: %s", "failed to get cursor: %s",
  // "failed to read message field: %s", "failed to parse field", the
  // formatter's own error unchanged, and "journal is closed" after Close.
  // `buf` must not be empty.
  platform::Result<size_t> Read(std::span<char> buf);

  // How the start after a saved position (`After`) went; Found is false when
  // no `After` was given.
  const ResumeOutcome& Resume() const { return resume_; }

  // The follow loop: format each entry and write its whole text to `sink` as
  // one write (with its Piece), never copied on the way; entries whose text
  // is empty are passed over. At the end of the journal wait for changes (see
  // the top of this file) until `until` is stopped. Returns:
  //   "Timeout expired" once `until` is stopped (checked after every entry,
  //       before its text is written, and honoured at once while waiting);
  //       also when a sink write or a read fails after the stop was requested,
  //       since the stop (closing the sink or the journal) caused it;
  //   a Read error unchanged; a sink error unchanged;
  //   "received error event: %d" for a negative event code;
  //   "failed to watch journal: %s" when the stop descriptor cannot be made.
  // Unknown event codes are logged ("received unknown event: %d") and waited
  // past. Not restarted after it returns. `caught_up`, when set, is called
  // each time every entry the journal holds has gone to `sink`, before
  // Follow waits for more (a sink that holds entries back hands them on
  // there); its error ends Follow like a sink error.
  platform::Error Follow(std::stop_token until, const Sink& sink,
                         const std::function<platform::Error()>& caught_up = {});

  // Called from within a Follow sink call: swaps the text being handed out
  // with `other`, so that the text is the caller's without a copy (and the
  // sink's view of it is no longer to be read: the text is now in `other`);
  // the reader writes its next entry into the buffer `other` held.
  void SwapText(std::string& other) {
    other.swap(pending_);
    pending_.clear();
    pending_pos_ = 0;
  }

  // Closes the handle (sd_journal_close under the lock). Every later call on
  // the reader fails without reaching libsystemd; closing again does nothing.
  // May be called from another thread than the reading one.
  platform::Error Close();

  // Sets a function Follow calls from its own thread on every loop turn and
  // after every wake-up. While the journal is idle, Follow also wakes up by
  // itself at least every `every`, so that the hook keeps being called (used
  // to tell a service manager the loop is alive); with `every` zero the hook
  // is called only when something happens. Without a hook, an idle Follow
  // never wakes up by itself. Set before Follow.
  void SetTurnHook(std::function<void()> hook, std::chrono::milliseconds every = kWaitStep) {
    turn_hook_ = std::move(hook);
    turn_every_ = every;
  }

  const JournalReaderCounters& counters() const { return counters_; }

 private:
  // Where an entry's field lives in arena_ while the entry is being collected
  // (the arena may move as it grows, so views are made only at the end).
  struct FieldSpan {
    size_t name_pos, name_len, value_pos, value_len;
  };
  // What waiting produced: an event code, or the stop.
  struct WaitOutcome {
    bool stopped = false;
    int event = 0;
  };

  JournalReader(sd_journal* j, EntryFormatter formatter, std::string own_unit);

  // Makes sure pending_ holds text not yet handed out, stepping to and
  // formatting the next entry when the current one is used up; false at the
  // end of the journal. Errors as Read's.
  platform::Result<bool> FormatNext();
  // The rest of the current entry's text (all of it for a new entry) and
  // marks it handed out; empty at the end of the journal.
  platform::Result<std::string_view> NextText();

  // Steps to the next entry that is not this process's own and builds it into
  // entry_. Returns false at the end of the journal. Caller holds mu_.
  platform::Result<bool> NextEntryLocked();
  // Builds entry_ from the current entry. Caller holds mu_.
  platform::Error BuildEntryLocked();
  // Whether the built entry was written by this very process.
  bool IsOwnEntry() const;
  // One poll on the journal and `stop_fd` (readable once the stop is
  // requested), then sd_journal_process. Waits at most `cap` (kNoCap: no
  // time-out but the journal's own, sd_journal_get_timeout).
  WaitOutcome WaitOnce(std::chrono::milliseconds cap, int stop_fd);
  static constexpr std::chrono::milliseconds kNoCap = std::chrono::milliseconds::max();
  void Turn() const {
    if (turn_hook_) turn_hook_();
  }

  // Guards the handle: every libsystemd call and the closed flag.
  std::mutex mu_;
  sd_journal* j_;  // GUARDED_BY(mu_)
  bool closed_ = false;  // GUARDED_BY(mu_)

  // Fixed after construction.
  const EntryFormatter formatter_;
  const std::string own_boot_id_;  // 32 lower-case hex digits, as in _BOOT_ID
  const std::string own_pid_;      // decimal, as in _PID
  const std::string own_unit_;     // as in _SYSTEMD_UNIT; empty: none

  // Used by the reading thread only; reused from entry to entry, except that
  // a buffer grown past kKeepBufferBytes by a huge entry is given back.
  static constexpr size_t kKeepBufferBytes = size_t{1} << 20;
  std::string arena_;                 // every datum of the current entry, copied
  std::vector<FieldSpan> spans_;      // where each unique field sits in arena_
  std::vector<Field> fields_;         // views into arena_, built from spans_
  std::string cursor_;
  JournalEntry entry_;
  std::string pending_;               // formatted text of the current entry
  size_t pending_pos_ = 0;            // bytes of pending_ already handed out
  Piece last_piece_;                  // the entry whose text is in pending_
  // Set by Open when it left the handle ON the first entry to hand out (a
  // resume that did not find its saved entry): the next step takes that
  // entry instead of moving on.
  bool positioned_ = false;
  ResumeOutcome resume_;

  std::function<void()> turn_hook_;
  std::chrono::milliseconds turn_every_{0};  // 0: no periodic turn
  JournalReaderCounters counters_;
};

}  // namespace kelo::journal
