/*
 * Checks a journal reader against journal files written into temporary directories and, in the
 * last test, against the local journald. Entries built by Msg or Numbered go to disk through
 * WriteJournal, are opened by OpenOrDie or FixtureJournal, and come back in one of two ways:
 * ReadPieces pulls them until the end, while Follow pushes them into a sink. FollowRun keeps
 * Follow on its own thread and shares its records with the test under one mutex, so a test first
 * waits for a count of writes or turns and then looks at a copy. The reader must outlive the
 * FollowRun using it. A Follow that ends because it was asked to stop reports "Timeout expired",
 * which is why tests of a normal stop expect that text.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"
#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"

namespace kelo::journal {
namespace {

using platform::Error;
using testsupport::JournalFixtureEntry;
using testsupport::TempDir;
using testsupport::WriteJournal;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The text of an entry is its MESSAGE value: what goes in comes out.
Error MessageFormatter(const JournalEntry& entry, std::string& out) {
  // Other fields add nothing, so an entry without MESSAGE gives empty text. The
  // default-constructed Error returned below means success; an Error tests true only when
  // something failed.
  for (const Field& f : entry.Fields) {
    if (f.Name == "MESSAGE") out.append(f.Value);
  }
  return Error();
}

// The outer braces are the entry's list of fields and the inner pair is one field's name and
// value, so the entry has MESSAGE as its only explicit field.
JournalFixtureEntry Msg(std::string message) { return {{"MESSAGE", std::move(message)}}; }

// Numbered(3) gives entries m0, m1 and m2; Messages({0, 1, 2}) builds the texts expected back from
// them, so the two must keep the same "m" prefix.
std::vector<JournalFixtureEntry> Numbered(int n) {
  std::vector<JournalFixtureEntry> entries;
  for (int i = 0; i < n; ++i) entries.push_back(Msg("m" + std::to_string(i)));
  return entries;
}

// Takes explicit numbers rather than a count, because many expectations begin in the middle:
// Messages({95, 96}) is {"m95", "m96"}.
std::vector<std::string> Messages(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int i : numbers) out.push_back("m" + std::to_string(i));
  return out;
}

// The configuration is taken by value, so filling in the default formatter leaves the caller's
// copy alone. A failed open marks the test failed but does not end it: the caller gets null and
// has to check with ASSERT_TRUE before using the reader.
std::unique_ptr<JournalReader> OpenOrDie(JournalReaderConfig config) {
  if (!config.Formatter) config.Formatter = MessageFormatter;
  auto r = JournalReader::Open(config);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : nullptr;
}

// The prologue of most tests here: a journal directory holding `entries`
// and a reader opened on it with `base` (its Path set to the directory;
// MessageFormatter unless it names a formatter). A failure to write or open
// is reported to GoogleTest and leaves `reader` null.
struct FixtureJournal {
  // A constructor cannot use the ASSERT macros, which return from the function, so failures are
  // recorded with EXPECT and the test itself has to stop on a null `reader`.
  explicit FixtureJournal(const std::vector<JournalFixtureEntry>& entries, JournalReaderConfig base = {})
      : config(std::move(base)) {
    const Error written = WriteJournal(dir.path(), entries);
    EXPECT_FALSE(written) << written.text();
    // Set after `base` was moved in, so a Path given by the caller is overwritten. The stored copy
    // still lacks the default formatter, which OpenOrDie adds to its own copy.
    config.Path = dir.path();
    if (!written) reader = OpenOrDie(config);
  }

  // Declared before `reader` and therefore destroyed after it: the reader is gone before the
  // temporary directory goes.
  TempDir dir;
  // What the reader was opened with, for opening another one alike.
  JournalReaderConfig config;
  std::unique_ptr<JournalReader> reader;
};

// Reads until the end of the journal; one string per piece.
std::vector<std::string> ReadPieces(JournalReader& reader, size_t buffer_size = 65536) {
  // Works for any buffer size because each successful Read becomes one string: an entry longer
  // than the buffer shows up as several pieces, and a piece never holds bytes of two entries.
  std::vector<std::string> pieces;
  std::string buf(buffer_size, '\0');
  for (;;) {
    auto n = reader.Read(std::span<char>(buf.data(), buf.size()));
    EXPECT_TRUE(n.ok()) << n.error().text();
    // Zero bytes is the reader's sign for the end of the journal. A failed read has to leave the
    // loop too, or an error that persists would repeat forever.
    if (!n.ok() || n.value() == 0) return pieces;
    // The length is passed explicitly because the buffer is reused: after a 7-byte piece a 3-byte
    // one leaves four old bytes behind it.
    pieces.emplace_back(buf.data(), n.value());
  }
}

// This boot's id as journal fields hold it: 32 lower-case hex digits.
std::string ThisBootId() {
  // The kernel gives the id as 36 characters with four dashes, then a newline. Dropping dashes and
  // newline leaves the 32 digits that can be compared with a _BOOT_ID field.
  std::string id = testsupport::ReadFile("/proc/sys/kernel/random/boot_id");
  id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == '-' || c == '\n'; }), id.end());
  return id;
}

// Uses the wall clock, not the steady `Clock` alias, because journal realtime stamps are
// microseconds since the Unix epoch.
uint64_t NowUsec() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs Follow on its own thread, collecting the sink's writes.
class FollowRun {
 public:
  // `sink_result` decides what the sink returns for each write; left null, every write succeeds.
  // `turn_every` is handed on to the reader as the interval for its turn hook.
  explicit FollowRun(JournalReader& reader, std::function<Error(std::string_view)> sink_result = nullptr,
                     milliseconds turn_every = JournalReader::kWaitStep)
      : reader_(reader), sink_result_(std::move(sink_result)) {
    // The hook is installed before the thread starts, so Follow finds it in place from its first
    // turn and the two never run at the same time. It counts turns under the same mutex as the
    // writes, so WaitForTurns can sleep on the one condition variable.
    reader_.SetTurnHook(
        [this] {
          std::lock_guard lock(mu_);
          ++turns_;
          cv_.notify_all();
        },
        turn_every);
    thread_ = std::thread([this] {
      Error err = reader_.Follow(stop_.get_token(), [this](std::string_view bytes, const Piece& piece) {
        {
          // The lock covers only the recording and is released before `sink_result_` runs, so that
          // callback may call writes() or turns() without deadlocking on the mutex.
          std::lock_guard lock(mu_);
          // The text and the cursor are stored as strings of their own, so they stay readable
          // after the sink call returns. The three vectors grow together under the lock: index i
          // means the same write in each.
          writes_.emplace_back(bytes);
          pieces_.push_back({std::string(piece.Cursor), piece.RealtimeTimestamp});
          write_times_.push_back(Clock::now());
          cv_.notify_all();
        }
        return sink_result_ ? sink_result_(bytes) : Error();
      });
      // Taken only after Follow has returned. The result and the end time are published in one
      // locked step, so a test that has seen WaitForEnd succeed reads the matching end_time().
      std::lock_guard lock(mu_);
      result_ = err;
      end_time_ = Clock::now();
      cv_.notify_all();
    });
  }
  // Joining is required: destroying a std::thread that is still joinable terminates the process.
  // The stop request comes first, since an idle Follow would otherwise keep the join waiting. A
  // test that leaves early through ASSERT also ends its follower this way.
  ~FollowRun() {
    stop_.request_stop();
    thread_.join();
  }

  // Waits up to `timeout` for `pred` (called under the lock) to hold.
  bool WaitUntil(const std::function<bool()>& pred, milliseconds timeout = milliseconds(10000)) {
    // The predicate is tested before the first sleep, so a condition that already holds returns at
    // once, and a wake-up for another reason only tests it again. False means the time ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }
  bool WaitForWrites(size_t n) {
    // Compares with "at least", as more writes may arrive between the wake-up and the check; a
    // test for an exact number has to look at writes() as well.
    return WaitUntil([&] { return writes_.size() >= n; });
  }
  // `n` is the total since the start, not a number of further turns: to wait for two more, pass
  // turns() + 2.
  bool WaitForTurns(int n) {
    return WaitUntil([&] { return turns_ >= n; });
  }
  // No value means Follow was still running at the timeout, which differs from an Error that
  // Follow returned. The mutex is free for a moment between the wait and the second lock; that
  // does no harm, because `result_` is set once and never cleared.
  std::optional<Error> WaitForEnd(milliseconds timeout = milliseconds(10000)) {
    if (!WaitUntil([&] { return result_.has_value(); }, timeout)) return std::nullopt;
    std::lock_guard lock(mu_);
    return result_;
  }

  // Returns a copy made under the lock, since the follower may append, and so move the vector's
  // storage, while the test is comparing.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // What the sink was told of each write's entry (the cursor copied).
  struct SeenPiece {
    std::string cursor;
    uint64_t realtime;
  };
  std::vector<SeenPiece> pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  // Wait for i + 1 writes before asking for index i: at() throws when that write has not happened
  // yet.
  Clock::time_point write_time(size_t i) {
    std::lock_guard lock(mu_);
    return write_times_.at(i);
  }
  int turns() {
    std::lock_guard lock(mu_);
    return turns_;
  }
  // Meaningful only once WaitForEnd has given a value; before that it is the clock's default time
  // point.
  Clock::time_point end_time() {
    std::lock_guard lock(mu_);
    return end_time_;
  }
  // Handed out by reference without the lock, because a stop_source synchronises its own requests.
  // The follower's token comes from this same object.
  std::stop_source& stop() { return stop_; }

 private:
  JournalReader& reader_;
  std::function<Error(std::string_view)> sink_result_;
  std::stop_source stop_;
  // Guards the members from `writes_` to `end_time_`, which the follower thread writes and the
  // test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  std::vector<SeenPiece> pieces_;
  std::vector<Clock::time_point> write_times_;
  int turns_ = 0;
  std::optional<Error> result_;
  Clock::time_point end_time_;
  // Started in the constructor's body, when the members above already exist, and joined in the
  // destructor's body, before any of them is destroyed.
  std::thread thread_;
};

// ---------------------------------------------------------------- opening

TEST(JournalReaderTest, StartPoints) {
  const uint64_t now = NowUsec();
  const uint64_t hour = 3600ull * 1000000;
  // Three entries one, two and three hours old.
  std::vector<JournalFixtureEntry> aged;
  // i = 0 gives now minus three hours and i = 2 now minus one hour, so the entries are written
  // oldest first, as a journal would have them.
  for (int i = 0; i < 3; ++i) {
    aged.push_back({{"__REALTIME_TIMESTAMP", std::to_string(now - (3 - i) * hour)},
                    {"MESSAGE", "m" + std::to_string(i)}});
  }
  // A Duration here counts nanoseconds (60 * 10^9 to the minute), while the entry stamps above are
  // microseconds; the two must not be mixed in one sum.
  const platform::Duration minute = 60ll * 1000 * 1000 * 1000;

  struct Case {
    std::string name;
    std::vector<JournalFixtureEntry> entries;
    // Relative to now: negative reaches back, positive lies ahead, and zero leaves this start
    // point unset.
    platform::Duration since = 0;
    uint64_t num_from_tail = 0;
    int cursor_of = -1;  // start at the cursor of this entry
    std::vector<std::string> want;
  };
  // The two past cases fall between entry ages of 180, 120 and 60 minutes: -90 minutes admits only
  // m2, and -150 admits m1 and m2. The latter also sets num_from_tail to 1, which alone would give
  // just m2, so the extra m1 shows which setting won.
  const std::vector<Case> cases = {
      {"head when nothing is set", Numbered(3), 0, 0, -1, Messages({0, 1, 2})},
      {"num_from_tail beyond the journal gives all", Numbered(3), 0, 5, -1, Messages({0, 1, 2})},
      {"num_from_tail 5 of 100 starts at the 96th", Numbered(100), 0, 5, -1, Messages({95, 96, 97, 98, 99})},
      {"num_from_tail equal to the journal gives all", Numbered(3), 0, 3, -1, Messages({0, 1, 2})},
      {"since reaches into the past", aged, -90 * minute, 0, -1, Messages({2})},
      {"since wins over num_from_tail", aged, -150 * minute, 1, -1, Messages({1, 2})},
      {"since in the future gives nothing yet", aged, 10 * minute, 0, -1, {}},
      {"cursor starts at its entry", Numbered(4), 0, 0, 1, Messages({1, 2, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(WriteJournal(dir.path(), c.entries)) << c.name;

    JournalReaderConfig config;
    config.Path = dir.path();
    config.Since = c.since;
    config.NumFromTail = c.num_from_tail;
    // A cursor exists only once its entry has been written, so it cannot stand in the table. A
    // first reader whose formatter puts out the cursor instead of the message collects them in
    // journal order, and the case's index picks one.
    if (c.cursor_of >= 0) {
      std::vector<std::string> cursors;
      JournalReaderConfig all;
      all.Path = dir.path();
      all.Formatter = [](const JournalEntry& e, std::string& out) {
        out.append(e.Cursor);
        return Error();
      };
      auto reader = OpenOrDie(all);
      ASSERT_TRUE(reader);
      cursors = ReadPieces(*reader);
      // Guards the index below; a short read would otherwise run past the end of the vector.
      ASSERT_GT(cursors.size(), static_cast<size_t>(c.cursor_of));
      config.Cursor = cursors[c.cursor_of];
    }
    auto reader = OpenOrDie(config);
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadPieces(*reader), c.want);
  }
}

TEST(JournalReaderTest, Matches) {
  TempDir dir;
  // The last entry differs from the first two in the case of its unit value and has no PRIORITY.
  // It shows that only keys are matched without regard to case: looking for "ssh.service" must not
  // return "upper".
  ASSERT_FALSE(WriteJournal(dir.path(), {
                                            {{"MESSAGE", "ssh-3"}, {"_SYSTEMD_UNIT", "ssh.service"}, {"PRIORITY", "3"}},
                                            {{"MESSAGE", "ssh-6"}, {"_SYSTEMD_UNIT", "ssh.service"}, {"PRIORITY", "6"}},
                                            {{"MESSAGE", "cron-3"}, {"_SYSTEMD_UNIT", "cron.service"}, {"PRIORITY", "3"}},
                                            {{"MESSAGE", "upper"}, {"_SYSTEMD_UNIT", "SSH.SERVICE"}},
                                        }));
  struct Case {
    std::string name;
    std::vector<Match> matches;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none reads everything", {}, {"ssh-3", "ssh-6", "cron-3", "upper"}},
      {"one", {{"_SYSTEMD_UNIT", "ssh.service"}}, {"ssh-3", "ssh-6"}},
      {"two on different fields must both hold",
       {{"_SYSTEMD_UNIT", "ssh.service"}, {"PRIORITY", "3"}},
       {"ssh-3"}},
      {"a lower-case key selects the upper-case field, value as written",
       {{"_systemd_unit", "ssh.service"}},
       {"ssh-3", "ssh-6"}},
      {"mixed-case keys from the configuration",
       {{"_Systemd_Unit", "cron.service"}, {"priority", "3"}},
       {"cron-3"}},
  };
  // The cases can share one directory, because reading leaves the journal as it is and each case
  // opens a reader of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalReaderConfig config;
    config.Path = dir.path();
    config.Matches = c.matches;
    auto reader = OpenOrDie(config);
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadPieces(*reader), c.want);
  }
}

// Each entry of the directory as "cursor realtime", in journal order.
std::vector<std::pair<std::string, uint64_t>> CursorsAndTimes(const std::string& dir) {
  // Uses the formatter as a way to see entry metadata: the reader's output text is made of the
  // cursor and the time rather than the message.
  JournalReaderConfig all;
  all.Path = dir;
  all.Formatter = [](const JournalEntry& e, std::string& out) {
    out.append(e.Cursor).append(" ").append(std::to_string(e.RealtimeTimestamp));
    return Error();
  };
  std::vector<std::pair<std::string, uint64_t>> out;
  auto reader = OpenOrDie(all);
  // OpenOrDie has already reported the failure; the empty list then fails the caller's check on
  // the number of entries.
  if (!reader) return out;
  for (const std::string& piece : ReadPieces(*reader)) {
    // Splits at the last space, so the digits after it are the time and whatever comes before is
    // the cursor, even if that held a space.
    const size_t sp = piece.rfind(' ');
    out.emplace_back(piece.substr(0, sp), std::stoull(piece.substr(sp + 1)));
  }
  return out;
}

// A saved position: reading starts after it, or at the nearest later entry
// when journal files holding it were removed (vacuuming); the other start
// points are ignored.
TEST(JournalReaderTest, ResumeAfterSavedPosition) {
  struct Case {
    std::string name;
    int saved;               // the entry whose cursor is the saved position
    bool remove_first_file;  // a.journal (m0..m4) vacuumed away before opening
    bool remove_second_file; // b.journal (m5..m9) too
    std::vector<std::string> want;
    bool found;
    int next;  // the entry whose time Resume() reports (-1: none)
    // Nothing at or after the position: the configured start point applies
    // (here the newest entry, num_from_tail 1).
    bool after_newest = false;
  };
  constexpr int kForeign = -1;  // a cursor of another journal's, a year ahead
  // In the vacuumed case the saved position is m2, which goes with a.journal. The nearest later
  // entry is m5, so reading starts there, Found is false and the reported time is m5's. In the
  // foreign case nothing is as late as the position, so num_from_tail 1 applies and gives m9.
  const std::vector<Case> cases = {
      {"found: right after it", 2, false, false, Messages({3, 4, 5, 6, 7, 8, 9}), true, -1},
      {"found, across files", 4, false, false, Messages({5, 6, 7, 8, 9}), true, -1},
      {"the newest entry: nothing yet", 9, false, false, {}, true, -1},
      {"vacuumed: the nearest later entry", 2, true, false, Messages({5, 6, 7, 8, 9}), false, 5},
      {"vacuumed with everything after it", 2, true, true, {}, false, -1, true},
      {"another journal's, a year ahead", kForeign, false, false, Messages({9}), false, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Two files, so that one can be removed without the other: m0 to m4 in a.journal and m5 to m9
    // in b.journal.
    std::vector<JournalFixtureEntry> first = Numbered(5), second;
    for (int i = 5; i < 10; ++i) second.push_back(Msg("m" + std::to_string(i)));
    ASSERT_FALSE(WriteJournal(dir.path(), first, "a.journal"));
    ASSERT_FALSE(WriteJournal(dir.path(), second, "b.journal"));
    // Collected before any file is removed, since the cursors and times of removed entries are
    // still needed for the saved position and for the expected values.
    const auto entries = CursorsAndTimes(dir.path());
    ASSERT_EQ(entries.size(), 10u);
    if (c.remove_first_file) {
      ASSERT_EQ(::unlink(dir.Join("a.journal").c_str()), 0);
    }
    if (c.remove_second_file) {
      ASSERT_EQ(::unlink(dir.Join("b.journal").c_str()), 0);
    }

    JournalReaderConfig config;
    config.Path = dir.path();
    // Nanoseconds divided by 1000 are microseconds, the unit of entry times; 366 days in that unit
    // put the position well past the entries just written.
    const uint64_t year_ahead = static_cast<uint64_t>(platform::NowUnixNano() / 1000) + 366ull * 86400 * 1000000;
    // The made-up cursor has the shape of a real one, so it parses, but its ids belong to no file
    // here. Its t= part carries `year_ahead` in hexadecimal, which leaves the time as the thing to
    // place it by.
    config.After = c.saved != kForeign ? entries[c.saved].first
                                       : platform::Sprintf("s=0123456789abcdef0123456789abcdef;i=1;"
                                                           "b=fedcba9876543210fedcba9876543210;m=1;t=%llx;"
                                                           "x=0123456789abcdef",
                                                           static_cast<unsigned long long>(year_ahead));
    config.NumFromTail = 1;  // ignored: the saved position wins
    // Ignored as well. If it were used, reading would begin at m0, which none of the expected
    // lists contains.
    config.Cursor = entries[0].first;
    auto reader = OpenOrDie(config);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Resume().Found, c.found);
    // Zero stands for no later entry, matching the -1 in the table.
    EXPECT_EQ(reader->Resume().NextRealtimeUsec, c.next < 0 ? 0 : entries[c.next].second);
    EXPECT_EQ(reader->Resume().AfterNewest, c.after_newest);
    EXPECT_EQ(ReadPieces(*reader), c.want);
    // Entries written later are followed from where it stands.
    ASSERT_FALSE(WriteJournal(dir.path(), {Msg("late")}, "c.journal"));
    // The same reader goes on from Read to Follow. Only "late" may appear, because what came
    // before it has been consumed or lies before the position.
    FollowRun run(*reader);
    ASSERT_TRUE(run.WaitForWrites(1));
    EXPECT_EQ(run.writes(), std::vector<std::string>{"late"});
  }
}

// The text keeps the key exactly as given, without upper-casing, and joins key and value with "=".
// A value may contain "=" itself, so only the first one separates.
TEST(JournalReaderTest, MatchText) {
  EXPECT_EQ((Match{"_systemd_unit", "ssh.service"}).String(), "_systemd_unit=ssh.service");
  EXPECT_EQ((Match{"PRIORITY", "a=b"}).String(), "PRIORITY=a=b");
}

TEST(JournalReaderTest, OpeningFailures) {
  TempDir dir;
  const std::string file = dir.WriteFile("not-a-directory", "plain text");
  ASSERT_FALSE(WriteJournal(dir.path(), Numbered(1)));

  struct Case {
    std::string name;
    JournalReaderConfig config;
    std::string want;
  };
  std::vector<Case> cases;
  {
    JournalReaderConfig c;
    c.Path = file;
    cases.push_back({"a path that is a regular file", c,
                     "failed to open journal in directory \"" + file + "\": Not a directory"});
  }
  {
    JournalReaderConfig c;
    c.Path = dir.path();
    // The hyphen is what makes the name invalid, so turning the key to upper case does not help
    // it.
    c.Matches = {{"bad-field", "x"}};
    cases.push_back({"a field name the journal refuses", c, "failed to add match: Invalid argument"});
  }
  {
    JournalReaderConfig c;
    c.Path = dir.path();
    c.Cursor = "no such cursor";
    cases.push_back({"a cursor that does not parse", c,
                     "failed to seek to cursor \"no such cursor\": Invalid argument"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.config.Formatter = MessageFormatter;
    // Calls Open directly, because OpenOrDie would count the expected failure as a failure of the
    // test. The whole error text is compared, including the system's reason at its end.
    auto r = JournalReader::Open(c.config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// ---------------------------------------------------------------- reading

// journal-remote stores long fields compressed (zstd); the reader
// (and libzstd's context, which this process reuses from field to field) must
// give each one back exactly, whatever came before it: long and short
// messages alternate, each long one with bytes of its own.
TEST(JournalReaderTest, ReadsCompressedFieldsInARowExactly) {
  std::vector<std::string> want;
  for (size_t n : {600, 20, 9000, 513, 3, 40000, 1200, 700}) {
    std::string m;
    // The remainder is 0 to 89, so the characters run from '!' to 'z' and stay printable. Adding n
    // shifts the start for each size: 600 % 90 = 60 begins at ']' and 20 begins at '5'. Bytes left
    // over from an earlier message would therefore not match.
    for (size_t i = 0; i < n; ++i) m.push_back(static_cast<char>('!' + (i * 7 + n + i / 13) % 90));
    want.push_back(m);
  }
  std::vector<JournalFixtureEntry> entries;
  for (const std::string& m : want) entries.push_back(Msg(m));
  FixtureJournal j(entries);
  ASSERT_TRUE(j.reader);
  // The longest message, 40000 bytes, fits the default 65536-byte buffer, so one piece stands for
  // one message and the lists compare directly.
  EXPECT_EQ(ReadPieces(*j.reader), want);
}

TEST(JournalReaderTest, ReadCutsBufferSizedPiecesAndFollowHandsOutWholeEntries) {
  std::string big(70000, 'x');
  // Marks each thousandth byte with a changing letter, so that pieces swapped or repeated would
  // not add up to the original again.
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  FixtureJournal j({Msg(big), Msg("after")});
  ASSERT_TRUE(j.reader);
  const auto pieces = ReadPieces(*j.reader);
  // 70000 bytes are cut into 65536 and the remaining 4464. "after" comes as a piece of its own and
  // does not fill the space left in the second buffer.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 65536u);
  EXPECT_EQ(pieces[1].size(), 4464u);
  EXPECT_EQ(pieces[0] + pieces[1], big);
  EXPECT_EQ(pieces[2], "after");
  // Three pieces but two entries: the counter goes up once per entry, not once per Read.
  EXPECT_EQ(j.reader->counters().EntriesRead.load(), 2u);

  // Follow writes each entry's whole text once, however long, and tells the
  // sink which entry it is.
  auto follower = OpenOrDie(j.config);
  ASSERT_TRUE(follower);
  FollowRun run(*follower);
  ASSERT_TRUE(run.WaitForWrites(2));
  EXPECT_EQ(run.writes(), (std::vector<std::string>{big, "after"}));
  const auto seen = run.pieces();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].cursor, seen[0].cursor);
  EXPECT_TRUE(seen[1].cursor.starts_with("s=")) << seen[1].cursor;
  EXPECT_GT(seen[1].realtime, seen[0].realtime);
}

TEST(JournalReaderTest, SmallBufferPieces) {
  FixtureJournal j({Msg("abcdefg"), Msg("hij")});
  ASSERT_TRUE(j.reader);
  // "abcdefg" in a 3-byte buffer gives "abc", "def" and "g". The last piece stays short rather
  // than taking "hi" from the next entry.
  EXPECT_EQ(ReadPieces(*j.reader, 3), (std::vector<std::string>{"abc", "def", "g", "hij"}));
}

TEST(JournalReaderTest, FieldsOverSixtyFourKibibytesComeOutWhole) {
  std::string value(200000, '\0');
  // 7919 leaves 15 when divided by 26, so the letters step by 15 and use the whole alphabet before
  // repeating. A shift by a few bytes would show up in the comparison.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + (i * 7919) % 26);
  FixtureJournal j({Msg(value)});
  ASSERT_TRUE(j.reader);
  std::string text;
  // With the default buffer the value arrives in four pieces, three of 65536 bytes and one of
  // 3392, and is joined before it is compared.
  for (const std::string& piece : ReadPieces(*j.reader)) text += piece;
  EXPECT_EQ(text.size(), value.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 200000 bytes; the
  // size check above gives the first hint.
  EXPECT_TRUE(text == value);
}

TEST(JournalReaderTest, EntryRecord) {
  // The length is given because the literal contains a NUL, at which the one-argument constructor
  // would stop. The 28 bytes include the newline, the 0x01 byte and the NUL.
  const std::string binary("line\nbreak\x01 and NUL \0 inside", 28);
  // An owned copy of what the formatter was shown, so that the checks can run after the read is
  // over.
  struct Seen {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string cursor;
    uint64_t realtime = 0, monotonic = 0;
  };
  // The formatter captures this by reference, so it is declared before the fixture whose reader
  // calls that formatter.
  std::vector<Seen> seen;
  JournalReaderConfig config;
  config.Formatter = [&](const JournalEntry& e, std::string& out) {
    Seen s;
    for (const Field& f : e.Fields) s.fields.emplace_back(f.Name, f.Value);
    s.cursor = e.Cursor;
    s.realtime = e.RealtimeTimestamp;
    s.monotonic = e.MonotonicTimestamp;
    seen.push_back(s);
    // Some text has to be put out, because ReadPieces takes a read of zero bytes for the end of
    // the journal.
    out.append("x");
    return Error();
  };
  FixtureJournal j({{{"__REALTIME_TIMESTAMP", "1700000000000001"},
                     {"__MONOTONIC_TIMESTAMP", "4242"},
                     {"MESSAGE", "hello"},
                     {"BINARY", binary},
                     {"EQUALS", "a=b=c"},
                     {"EMPTY", ""},
                     {"TWICE", "one"},
                     {"TWICE", "two"},
                     // Same length, first, middle and last byte.
                     {"AB_D", "ab"},
                     {"AC_D", "ac"}}},
                   config);
  ASSERT_TRUE(j.reader);
  // The pieces themselves do not matter; reading to the end is what makes the formatter run and
  // fill `seen`.
  ReadPieces(*j.reader);
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.realtime, 1700000000000001u);
  EXPECT_EQ(s.monotonic, 4242u);
  EXPECT_EQ(s.cursor.rfind("s=", 0), 0u) << s.cursor;

  // Grouping by name makes the checks independent of field order and shows repeats as a longer
  // list. A missing field yields an empty list through operator[] and so fails its comparison.
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& [name, value] : s.fields) by_name[name].push_back(value);
  EXPECT_EQ(by_name["MESSAGE"], std::vector<std::string>{"hello"});
  EXPECT_EQ(by_name["BINARY"], std::vector<std::string>{binary});
  EXPECT_EQ(by_name["EQUALS"], std::vector<std::string>{"a=b=c"});
  EXPECT_EQ(by_name["EMPTY"], std::vector<std::string>{""});
  // Not among the fields given above: the fixture supplies this boot id itself.
  EXPECT_EQ(by_name["_BOOT_ID"], std::vector<std::string>{std::string(testsupport::kFixtureBootId)});
  // A name given twice appears once, holding one of its values.
  ASSERT_EQ(by_name["TWICE"].size(), 1u);
  EXPECT_TRUE(by_name["TWICE"][0] == "one" || by_name["TWICE"][0] == "two") << by_name["TWICE"][0];
  // Names alike but not the same are two fields.
  EXPECT_EQ(by_name["AB_D"], std::vector<std::string>{"ab"});
  EXPECT_EQ(by_name["AC_D"], std::vector<std::string>{"ac"});
  // The seven distinct names given plus _BOOT_ID make eight. The two timestamps reach the
  // formatter as members of the entry and must not be counted as fields.
  EXPECT_EQ(by_name.size(), 8u);
}

TEST(JournalReaderTest, FormatterErrorIsReturnedUnchanged) {
  JournalReaderConfig config;
  config.Formatter = [](const JournalEntry&, std::string& out) {
    // Text is already in the output when the error comes, and Read must still report the error
    // instead of handing out "partial".
    out.append("partial");
    return Error("formatter says no");
  };
  FixtureJournal j(Numbered(2), config);
  ASSERT_TRUE(j.reader);
  char buf[64];
  auto n = j.reader->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "formatter says no");
}

TEST(JournalReaderTest, SkipsEntriesThisProcessWrote) {
  const std::string boot = ThisBootId();
  // Makes sure the boot id was read and stripped properly; with a wrong one the entries meant as
  // the process's own would not be recognised.
  ASSERT_EQ(boot.size(), 32u);
  const std::string pid = std::to_string(::getpid());
  // An entry is skipped only when boot id and process id both match, since process ids are used
  // again after a reboot. The second entry names no boot, so it carries the fixture's instead of
  // the current one and is kept.
  FixtureJournal j({
      {{"MESSAGE", "own"}, {"_BOOT_ID", boot}, {"_PID", pid}},
      {{"MESSAGE", "same pid, earlier boot"}, {"_PID", pid}},
      {{"MESSAGE", "this boot, other pid"}, {"_BOOT_ID", boot}, {"_PID", "1"}},
      {{"MESSAGE", "own again"}, {"_BOOT_ID", boot}, {"_PID", pid}},
      {{"MESSAGE", "no pid"}, {"_BOOT_ID", boot}},
  });
  ASSERT_TRUE(j.reader);
  EXPECT_EQ(ReadPieces(*j.reader),
            (std::vector<std::string>{"same pid, earlier boot", "this boot, other pid", "no pid"}));
  // Skipped entries are counted apart from those read: of the five, three are read and two
  // skipped.
  EXPECT_EQ(j.reader->counters().EntriesRead.load(), 3u);
  EXPECT_EQ(j.reader->counters().OwnEntriesSkipped.load(), 2u);
}

// Running as a service, the agent also skips what its unit logged before a
// restart; never by SYSLOG_IDENTIFIER, which any process can set.
TEST(JournalReaderTest, SkipsEntriesOfItsOwnServiceUnit) {
  TempDir dir;
  ASSERT_FALSE(WriteJournal(dir.path(), {
                                            {{"MESSAGE", "earlier run"}, {"_SYSTEMD_UNIT", "kelo-bot.service"}},
                                            {{"MESSAGE", "other unit"}, {"_SYSTEMD_UNIT", "ssh.service"}},
                                            {{"MESSAGE", "claims our name"},
                                             {"SYSLOG_IDENTIFIER", "kelo-bot"},
                                             {"_SYSTEMD_UNIT", "user@1000.service"}},
                                            {{"MESSAGE", "prefix only"}, {"_SYSTEMD_UNIT", "kelo-bot.service.d"}},
                                        }));
  struct Case {
    std::string name;
    std::string own_unit;
    std::vector<std::string> want;
  };
  // The unit is compared as a whole, so "kelo-bot.service.d" is kept. An empty own unit turns the
  // rule off and nothing is skipped.
  const std::vector<Case> cases = {
      {"as a service", "kelo-bot.service", {"other unit", "claims our name", "prefix only"}},
      {"outside a service", "", {"earlier run", "other unit", "claims our name", "prefix only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalReaderConfig config;
    config.Path = dir.path();
    config.OwnUnit = c.own_unit;
    auto reader = OpenOrDie(config);
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadPieces(*reader), c.want);
    // Of the four entries, those not wanted must be the ones counted as skipped: 4 - 3 = 1 as a
    // service and 4 - 4 = 0 outside one.
    EXPECT_EQ(reader->counters().OwnEntriesSkipped.load(), 4 - c.want.size());
  }
}

// The own unit is the control group's service, and only when the service
// manager started the process (INVOCATION_ID). Shown in a child process moved
// into a control group named like a service, as systemd would place it.
TEST(JournalReaderTest, OwnServiceUnitIsTheServiceThatStartedUs) {
  // The process id in the name keeps test runs going on at the same time from using the same
  // group.
  const std::string unit = "kelo-journal-test-" + std::to_string(::getpid()) + ".service";
  const std::string group = "/sys/fs/cgroup/unified/" + unit;
  if (::mkdir(group.c_str(), 0755) != 0) {
    GTEST_SKIP() << "cannot make a control group (needs root and a writable cgroup2 hierarchy at "
                    "/sys/fs/cgroup/unified): "
                 << std::strerror(errno);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The check changes the control group and the environment of a whole process, so a child does it
  // and sends its findings back through the pipe; the test process stays where it was.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    // Asked for again after the fork: this is the child's id, not the one in the unit's name.
    const std::string self = std::to_string(::getpid());
    const int procs = ::open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    // Writing a process id to cgroup.procs moves that process into the group. If it fails, the
    // marker in the report makes the final comparison fail with the reason visible.
    if (procs < 0 || ::write(procs, self.data(), self.size()) != static_cast<ssize_t>(self.size())) {
      report = "move failed|";
    }
    ::unsetenv("INVOCATION_ID");
    // With INVOCATION_ID unset the answer has to be empty even though the group is named like a
    // service; the second call, with it set, has to give the unit. The "|" keeps the two answers
    // apart.
    report += OwnServiceUnit() + "|";
    ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    report += OwnServiceUnit();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[256];
  // Reads until end of file, which arrives only when no write end is open. That is why the parent
  // closes its own write end first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The child is waited for before the group is removed, because a control group that still holds
  // a process cannot be removed.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::rmdir(group.c_str());
  // An empty first answer, the separator, then the unit from the second answer.
  EXPECT_EQ(report, "|" + unit);
}

TEST(JournalReaderTest, CallsAfterCloseFailWithoutReachingTheJournal) {
  FixtureJournal j(Numbered(1));
  ASSERT_TRUE(j.reader);
  EXPECT_FALSE(j.reader->Close());
  // Closing twice is allowed, and the second call reports success as well.
  EXPECT_FALSE(j.reader->Close());
  char buf[16];
  auto n = j.reader->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "journal is closed");
  int writes = 0;
  // Nobody requests a stop through this token, so the error can only come from the reader being
  // closed.
  Error err = j.reader->Follow(std::stop_source().get_token(), [&](std::string_view, const Piece&) {
    ++writes;
    return Error();
  });
  EXPECT_EQ(err.text(), "journal is closed");
  EXPECT_EQ(writes, 0);
}

// ---------------------------------------------------------------- following

// Records when a file is modified, through inotify of its own, to time how
// long the follower takes to notice a change.
class ModifyClock {
 public:
  // Non-blocking, so that Reset can read until nothing is left without getting stuck on an empty
  // queue.
  explicit ModifyClock(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_MODIFY), 0);
  }
  ~ModifyClock() { ::close(fd_); }
  // Drops the events so far.
  void Reset() {
    char buf[4096];
    // Ends when read returns -1 because no event is waiting.
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  // Waits for the next modification; returns when it was seen.
  std::optional<Clock::time_point> Next(milliseconds timeout) {
    // Only waits for the event and leaves it in the queue. Call Reset before the next use, or the
    // wait returns at once for the old change.
    pollfd p{fd_, POLLIN, 0};
    // Anything but 1 means that no event was seen: 0 is the timeout and -1 an error.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    return Clock::now();
  }

 private:
  int fd_;
};

TEST(JournalReaderTest, FollowNoticesAppendsPromptly) {
  FixtureJournal j({Msg("first")});
  ASSERT_TRUE(j.reader);
  FollowRun run(*j.reader);
  ASSERT_TRUE(run.WaitForWrites(1));

  // Entries appended to the open file (event 1), timed from the writer's first
  // change of the file to the sink write.
  ModifyClock clock(j.dir.Join("x.journal"));
  constexpr int kAppends = 10;
  std::vector<double> latencies_ms;
  for (int i = 0; i < kAppends; ++i) {
    clock.Reset();
    std::optional<Clock::time_point> modified;
    // The watcher waits on its own thread, so the time is taken at the first change of the file
    // and not after the writer has finished. `modified` is read only after the join, so it needs
    // no lock.
    std::thread watcher([&] { modified = clock.Next(milliseconds(10000)); });
    ASSERT_FALSE(WriteJournal(j.dir.path(), {Msg("appended " + std::to_string(i))}));
    watcher.join();
    ASSERT_TRUE(modified.has_value());
    // "first" is write 0, so append i is write 1 + i and needs 2 + i writes in total.
    ASSERT_TRUE(run.WaitForWrites(2 + i)) << "append " << i << " never followed";
    EXPECT_EQ(run.writes()[1 + i], "appended " + std::to_string(i));
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(run.write_time(1 + i) - *modified).count());
  }
  // A new file in the directory (event 2).
  ASSERT_FALSE(WriteJournal(j.dir.path(), {Msg("new file")}, "y.journal"));
  ASSERT_TRUE(run.WaitForWrites(2 + kAppends));
  EXPECT_EQ(run.writes().back(), "new file");

  std::sort(latencies_ms.begin(), latencies_ms.end());
  // With ten samples this is index 5, the upper of the two middle values. The median lets a few
  // slow appends on a busy machine pass.
  const double median = latencies_ms[latencies_ms.size() / 2];
  std::printf("append noticed after the file changed: min %.2f ms, median %.2f ms, max %.2f ms\n",
              latencies_ms.front(), median, latencies_ms.back());
  // A loop that looks only every 100 ms would have a median near 50 ms.
  EXPECT_LT(median, 25.0);

  run.stop().request_stop();
  auto end = run.WaitForEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->text(), "Timeout expired");
}

// Files added or removed under the follower are counted; entries appended
// to a file it already reads are not.
TEST(JournalReaderTest, FollowCountsNewFilesButNotAppends) {
  FixtureJournal j(Numbered(1));
  ASSERT_TRUE(j.reader);
  FollowRun run(*j.reader);
  ASSERT_TRUE(run.WaitForWrites(1));
  // Taken after the first write, so that whatever was counted up to then does not enter the
  // comparison.
  const uint64_t before = j.reader->counters().Invalidations.load();

  ASSERT_FALSE(WriteJournal(j.dir.path(), {Msg("appended")}));
  ASSERT_TRUE(run.WaitForWrites(2));
  EXPECT_EQ(run.writes()[1], "appended");
  EXPECT_EQ(j.reader->counters().Invalidations.load(), before);

  ASSERT_FALSE(WriteJournal(j.dir.path(), {Msg("other file")}, "y.journal"));
  ASSERT_TRUE(run.WaitForWrites(3));
  EXPECT_EQ(run.writes()[2], "other file");
  // At least one, not exactly one: a new file may be reported more than once.
  EXPECT_GE(j.reader->counters().Invalidations.load(), before + 1);
}

TEST(JournalReaderTest, FollowWithUntilReadyAtStartWritesNothing) {
  FixtureJournal j(Numbered(3));
  ASSERT_TRUE(j.reader);
  std::stop_source stop;
  // Requested before Follow is called, so the loop has to notice the stop before it hands anything
  // to the sink.
  stop.request_stop();
  int writes = 0;
  Error err = j.reader->Follow(stop.get_token(), [&](std::string_view, const Piece&) {
    ++writes;
    return Error();
  });
  EXPECT_EQ(err.text(), "Timeout expired");
  EXPECT_EQ(writes, 0);
  // One entry may have been read by the time the stop is noticed, but no more, and it is not
  // written.
  EXPECT_LE(j.reader->counters().EntriesRead.load(), 1u);
}

// An idle follower wakes up by itself only for a turn hook that asks for
// periodic turns; otherwise it sleeps until the journal changes.
TEST(JournalReaderTest, IdleFollowWakesUpOnlyWhenTheTurnHookAsks) {
  for (const milliseconds every : {milliseconds(50), milliseconds(0)}) {
    SCOPED_TRACE("turn every " + std::to_string(every.count()) + " ms");
    FixtureJournal j(Numbered(1));
    ASSERT_TRUE(j.reader);
    FollowRun run(*j.reader, nullptr, every);
    ASSERT_TRUE(run.WaitForWrites(1));
    std::this_thread::sleep_for(milliseconds(100));  // the wake-up of the write itself
    const int before = run.turns();
    std::this_thread::sleep_for(milliseconds(600));
    // At one turn every 50 ms, 600 ms has room for about twelve; asking for four leaves slack for
    // a loaded machine. With an interval of zero even a single turn would mean that the loop wakes
    // without cause.
    const int idle_turns = run.turns() - before;
    if (every.count() > 0) {
      EXPECT_GE(idle_turns, 4);
    } else {
      EXPECT_EQ(idle_turns, 0);
    }
    // News still wakes it at once.
    ASSERT_FALSE(WriteJournal(j.dir.path(), {Msg("m1")}));
    ASSERT_TRUE(run.WaitForWrites(2));
    EXPECT_EQ(run.writes()[1], "m1");
  }
}

TEST(JournalReaderTest, StopWhileIdleEndsFollowAtOnce) {
  for (bool close_too : {false, true}) {
    SCOPED_TRACE(close_too ? "stop, then close from the stopping thread" : "stop only");
    FixtureJournal j(Numbered(2));
    ASSERT_TRUE(j.reader);
    FollowRun run(*j.reader);
    ASSERT_TRUE(run.WaitForWrites(2));
    // Idle: the loop has come round without news twice since.
    ASSERT_TRUE(run.WaitForTurns(run.turns() + 2));

    const auto asked = Clock::now();
    run.stop().request_stop();
    if (close_too) {
      // Close is called here while the other thread may still be inside Follow; it has to succeed,
      // and Follow must still report the stop, not a closed journal.
      EXPECT_FALSE(j.reader->Close());
    }
    auto end = run.WaitForEnd();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->text(), "Timeout expired");
    const auto took = std::chrono::duration<double, std::milli>(run.end_time() - asked).count();
    std::printf("stop while idle ended Follow after %.2f ms\n", took);
    EXPECT_LT(took, 100.0);
  }
}

TEST(JournalReaderTest, SinkFailures) {
  struct Case {
    std::string name;
    bool stop_before_failing;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a sink error ends Follow with it", false, "pipe broke"},
      {"a sink error caused by the stop reads as the stop", true, "Timeout expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureJournal j(Numbered(3));
    ASSERT_TRUE(j.reader);
    std::stop_source stop;
    int writes = 0;
    // Follow runs on the test's own thread here, so the counter needs no lock and the call returns
    // only when the sink's error ends it.
    Error err = j.reader->Follow(stop.get_token(), [&](std::string_view, const Piece&) {
      ++writes;
      if (c.stop_before_failing) stop.request_stop();
      return Error("pipe broke");
    });
    EXPECT_EQ(err.text(), c.want);
    // Three entries were there and one was tried: after a failure the sink is called neither again
    // for the same entry nor for the next.
    EXPECT_EQ(writes, 1);
  }
}

// A sink that swaps the text out has it whole, and the next entry is written
// afresh into the buffer it gave (nothing of that buffer's old bytes shows).
TEST(JournalReaderTest, SinkTakesTheTextBySwapping) {
  FixtureJournal j(Numbered(3));
  ASSERT_TRUE(j.reader);
  // A second reader on the same directory supplies the expected texts, so the first still has its
  // entries to follow.
  std::unique_ptr<JournalReader> other = OpenOrDie(j.config);
  ASSERT_TRUE(other);
  const std::vector<std::string> want = ReadPieces(*other);
  ASSERT_EQ(want.size(), 3u);
  std::vector<std::string> taken;
  std::stop_source stop;
  Error err = j.reader->Follow(
      stop.get_token(),
      [&](std::string_view, const Piece&) {
        std::string mine = "old bytes of a buffer handed back, longer than any short string";
        // After the call `mine` holds the entry's text and the reader holds the old string as its
        // buffer. The next entry goes into that buffer, so a reader that appended without clearing
        // it would fail the comparison from the second entry on.
        j.reader->SwapText(mine);
        taken.push_back(std::move(mine));
        return Error();
      },
      [&] {
        // The caught-up call comes after the last entry, which makes it the place to stop: Follow
        // then returns on this thread with all three texts taken.
        stop.request_stop();
        return Error();
      });
  EXPECT_EQ(err.text(), "Timeout expired");
  EXPECT_EQ(taken, want);
}

// The caught-up call comes once everything there is has gone to the sink,
// again after entries appended later, and its error ends Follow.
TEST(JournalReaderTest, FollowSaysWhenItHasCaughtUp) {
  FixtureJournal j(Numbered(3));
  ASSERT_TRUE(j.reader);
  std::mutex mu;
  std::condition_variable cv;
  size_t writes = 0;
  std::vector<size_t> caught_up_at;  // the writes made by each caught-up call
  std::optional<Error> result;
  std::stop_source stop;
  std::thread follower([&] {
    Error err = j.reader->Follow(
        stop.get_token(),
        [&](std::string_view, const Piece&) {
          std::lock_guard lock(mu);
          ++writes;
          return Error();
        },
        [&] {
          std::lock_guard lock(mu);
          caught_up_at.push_back(writes);
          cv.notify_all();
          // The first call succeeds and lets Follow wait for more; the second fails, which has to
          // end Follow with this very text.
          return caught_up_at.size() == 2 ? Error("hand-over failed") : Error();
        });
    std::lock_guard lock(mu);
    result = err;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // Non-fatal on purpose, like the write check below: returning from the test here would destroy
    // a joinable thread and terminate the process.
    EXPECT_TRUE(cv.wait_for(lock, milliseconds(10000), [&] { return !caught_up_at.empty(); }));
  }
  EXPECT_FALSE(WriteJournal(j.dir.path(), {Msg("appended")}));
  std::unique_lock lock(mu);
  const bool ended = cv.wait_for(lock, milliseconds(10000), [&] { return result.has_value(); });
  // Released before the join, because the follower takes this mutex in its callbacks and to
  // publish its result; joining while holding it could wait forever.
  lock.unlock();
  if (!ended) stop.request_stop();  // the test fails, but ends
  follower.join();
  ASSERT_TRUE(ended);
  // Three entries had been written at the first call, and the appended one makes four at the
  // second.
  EXPECT_EQ(caught_up_at, (std::vector<size_t>{3, 4}));
  EXPECT_EQ(result->text(), "hand-over failed");
}

TEST(JournalReaderTest, LocalJournalThroughJournald) {
  Error up = testsupport::EnsureLocalJournald();
  ASSERT_FALSE(up) << up.text();
  // The local journal holds entries of other programs and of earlier runs; a tag unique to this
  // run lets the match below pick out just the two lines written here.
  const std::string tag = testsupport::UniqueJournalTag("kelo-journal-test");

  JournalReaderConfig config;  // no Path: the local journal
  // The configuration loader hands over lower-case keys.
  config.Matches = {{"syslog_identifier", tag}};
  auto reader = OpenOrDie(config);
  ASSERT_TRUE(reader);
  FollowRun run(*reader);

  // Written while the follower is already running, so the lines travel through journald to a
  // reader that is open. The angle brackets have to come back unchanged.
  Error written = testsupport::WriteLocalJournal(tag, {"first line", "second <line>"});
  ASSERT_FALSE(written) << written.text();
  ASSERT_TRUE(run.WaitForWrites(2)) << "journald's entries never reached the follower";
  EXPECT_EQ(run.writes(), (std::vector<std::string>{"first line", "second <line>"}));
}

}  // namespace
}  // namespace kelo::journal
