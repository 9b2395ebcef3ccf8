// The state file: where the agent resumes reading the journal after a
// restart. It holds the position of the newest entry the agent is done with
// (every piece published, or given up after the broker refused it), as a
// small text an operator can read:
//
//   # kelo-bot: the journal position to resume after. ...
//   version=1
//   cursor=s=739ad4...;i=4ece7;b=...;m=...;t=...;x=...
//   realtime_usec=1765796400123456
//   time=2026-12-15T11:00:00.123456Z
//
// Lines starting with "#" are comments; `time` is for people and not read.
// Written atomically (a temporary file next to it, fsync, rename, fsync of
// the directory), so a crash or a power cut leaves the old or the new
// position, never a torn file.
//
// The agent usually runs as root, so the file and its folder must not be
// something another user can turn against it. The temporary file of each
// save gets an unpredictable name ("<state_file>.tmp-" and 16 hexadecimal
// digits) and is created exclusively, so no link or FIFO planted beforehand
// is ever opened; the state file is read without following a link at its
// path and without blocking, and only when it is a regular file owned by the
// agent's user or root; every folder along the path as it is given, from "/"
// down, belongs to the agent's user or root and no one else can write it,
// unless it has the sticky bit (then others cannot rename or remove what is
// not theirs), as sshd's strict modes demand. A symbolic link on the way
// must belong to the agent's user or root too (its owner could point it
// anywhere), and the folders it leads to are checked the same way. One agent per state file: the process holds an
// exclusive lock on "<state_file>.lock" for its life.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agent/uploader/entry_ledger.h"
#include "platform/error.h"

namespace kelo::uploader {

// A saved position: the entry reading resumes after.
struct SavedPosition {
  std::string Cursor;
  // Wall-clock time of that entry: microseconds since the Unix epoch.
  uint64_t RealtimeUsec = 0;
};

// The file's text for `pos`.
std::string FormatState(const SavedPosition& pos);

// Parses a state file's text. Errors: "truncated (no line feed at the end)",
// "empty", "no version line", "unknown version %q", "line %d: ..." for a
// line that is not key=value, an unknown or repeated key or a bad value, and
// "no cursor" / "no realtime_usec".
platform::Result<SavedPosition> ParseState(std::string_view text);

// This process's claim on a state file: the lock on "<state_file>.lock",
// released when the object goes (or the process ends).
class StateFileLock {
 public:
  explicit StateFileLock(int fd) : fd_(fd) {}
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

 private:
  const int fd_;
};

// Claims the state file at `path` before anything reads or writes it:
// checks its folders (see the top of this file), takes the lock (creating
// the lock file, mode 0600, when missing; it is never removed) and writes
// this process's id into it, then removes temporary files an earlier run
// left behind (killed during a save). Never blocks. Errors, each naming the
// state file:
//   "cannot write the state file %q: <system text>" (a missing folder, a
//     path through a regular file, a loop of links);
//   "unsafe state file %q: folder %q is owned by uid N, not by the agent's
//     user (uid M) or root";
//   "unsafe state file %q: folder %q can be written by other users (mode
//     0777): allow only its owner (chmod go-w) or set the sticky bit";
//   "unsafe state file %q: symbolic link %q is owned by uid N, not by the
//     agent's user (uid M) or root" (a link on the way);
//   "unsafe state file %q: lock file %q: <why>" (a link, not a regular file,
//     owned by another user);
//   "the state file %q is in use by another agent (process 1234 holds %q)".
platform::Result<std::unique_ptr<StateFileLock>> ClaimStateFile(const std::string& path);

// Reads the state file at `path`: nullopt when it does not exist (the first
// run). Errors, naming the file: "failed to read the state file %q: <cause>"
// (unreadable, "is a symbolic link", "not a regular file", or not a state
// file; the file is left as it is); "unsafe state file %q: it is owned by
// uid N, not by the agent's user (uid M) or root".
platform::Result<std::optional<SavedPosition>> LoadState(const std::string& path);

// Whether the agent can save its position at `path`: creates and removes a
// temporary file as the saves do, next to it. Error: "cannot write the state
// file %q: <system text>" (a missing directory, a read-only one, a path
// through a regular file).
platform::Error CheckStateWritable(const std::string& path);

// What a start checks of the state file at `path` without claiming it: its
// folders (ClaimStateFile's errors), that it reads as a state file or does
// not exist yet (LoadState's), and that it can be written
// (CheckStateWritable's). For `kelo-bot -check`: a running agent's file
// passes, as the lock is not taken.
platform::Error CheckStateFile(const std::string& path);

// Writes `pos` to `path` atomically, through a temporary file of a fresh
// unpredictable name created exclusively (never blocks on what sits in the
// folder). Error: "failed to save the journal position to %q: <call>:
// <system text>".
platform::Error SaveState(const std::string& path, const SavedPosition& pos);

// Counts kept for diagnostics; relaxed atomics, read from any thread.
struct SaverCounters {
  std::atomic<uint64_t> Saves{0};
  std::atomic<uint64_t> FailedSaves{0};
  // When the last save succeeded (nanoseconds since the Unix epoch; 0: none).
  std::atomic<int64_t> LastSaveUnixNano{0};
  // Since when saves have been failing without a success (0: not failing).
  std::atomic<int64_t> FailingSinceUnixNano{0};
};

// Saves the position of the newest settled entry, on a thread of its own, at
// most once per `every` (so the publisher never waits for the disk), and once
// more at Finish. A failed save is logged once per streak of failures,
// counted and tried again at the next turn; shipping goes on meanwhile.
class PositionSaver {
 public:
  explicit PositionSaver(std::string path, std::chrono::milliseconds every = std::chrono::seconds(1));
  ~PositionSaver();
  PositionSaver(const PositionSaver&) = delete;
  PositionSaver& operator=(const PositionSaver&) = delete;

  // Starts the saving thread.
  void Start();
  // The publisher: `entry` and every entry before it are settled.
  void Settled(std::shared_ptr<const EntryRecord> entry);
  // Ends the saving thread and saves the newest settled position once more,
  // from the calling thread, unless it is saved already. Later Settled calls
  // are not saved. Idempotent.
  void Finish();

  const SaverCounters& counters() const { return counters_; }
  // The text of the last failed save ("" when saves work).
  std::string LastError() const;
  const std::string& path() const { return path_; }

 private:
  void Run(std::stop_token stop);
  // Saves `entry`'s position; records the outcome.
  void SaveNow(const std::shared_ptr<const EntryRecord>& entry);

  const std::string path_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<const EntryRecord> newest_;  // GUARDED_BY(mu_)
  std::shared_ptr<const EntryRecord> saved_;   // GUARDED_BY(mu_)
  std::string last_error_;                     // GUARDED_BY(mu_)
  bool finished_ = false;                      // GUARDED_BY(mu_)
  std::mutex save_mu_;  // one save at a time (the thread's and Finish's)
  SaverCounters counters_;
  std::jthread thread_;
};

}  // namespace kelo::uploader
