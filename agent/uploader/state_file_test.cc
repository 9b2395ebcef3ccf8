#include "agent/uploader/state_file.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "testsupport/process.h"

namespace kelo::uploader {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;

constexpr char kCursor[] = "s=739ad463348b4ceca5a9e69c95a3c93f;i=4ece7;b=0123456789abcdef0123456789abcdef;"
                           "m=1f3c;t=5f3a1c2b3d4e5;x=9f8e7d6c5b4a3921";

// The names in folder `dir`, sorted, without "." and "..".
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StateFileTest, TextRoundTripsAndReadsAsWritten) {
  const SavedPosition pos{kCursor, 1765796400123456};
  const std::string text = FormatState(pos);
  EXPECT_NE(text.find("\nversion=1\ncursor=" + std::string(kCursor) +
                      "\nrealtime_usec=1765796400123456\ntime=2025-12-15T11:00:00.123456Z\n"),
            std::string::npos)
      << text;
  auto parsed = ParseState(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed.value().Cursor, kCursor);
  EXPECT_EQ(parsed.value().RealtimeUsec, 1765796400123456u);
}

TEST(StateFileTest, ParseRefusesWhatIsNotAStateFile) {
  const std::string good = FormatState({kCursor, 42});
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "empty"},
      {"cut mid-line", good.substr(0, good.size() - 5), "truncated (no line feed at the end)"},
      {"cut after the version line", "version=1\n", "no cursor"},
      {"no realtime", "version=1\ncursor=s=1\n", "no realtime_usec"},
      {"garbage", "\x7f" "ELF\x02\x01\n", "no version line"},
      {"a later version", "version=2\ncursor=s=1\nrealtime_usec=1\n", "unknown version \"2\""},
      {"a key it does not know", "version=1\ncursor=s=1\nrealtime_usec=1\ncolour=blue\n",
       "line 4: unknown key \"colour\""},
      {"a line that is no key", "version=1\ncursor=s=1\nhello\n", "line 3: not key=value"},
      {"a cursor with a space", "version=1\ncursor=s=1 2\nrealtime_usec=1\n", "line 2: not a journal cursor"},
      {"a cursor twice", "version=1\ncursor=s=1\ncursor=s=2\nrealtime_usec=1\n", "line 3: cursor given twice"},
      {"a time that is no number", "version=1\ncursor=s=1\nrealtime_usec=12a\n",
       "line 3: realtime_usec is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseState(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(StateFileTest, LoadSaveAndCheck) {
  TempDir dir;
  const std::string path = dir.Join("position");
  // No file yet: nothing saved, and the folder can take one.
  auto none = LoadState(path);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none.value().has_value());
  EXPECT_FALSE(CheckStateWritable(path));

  ASSERT_FALSE(SaveState(path, {kCursor, 7}));
  auto loaded = LoadState(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(loaded.value()->Cursor, kCursor);
  EXPECT_EQ(loaded.value()->RealtimeUsec, 7u);
  // Neither the check nor a save leaves its temporary file behind.
  EXPECT_FALSE(CheckStateWritable(path));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"position"});

  // A bad file is named in the error and left as it is.
  const std::string bad = dir.WriteFile("bad", "version=1\ncursor=s=1\n");
  auto r = LoadState(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "failed to read the state file \"" + bad + "\": no realtime_usec");
  EXPECT_EQ(ReadFile(bad), "version=1\ncursor=s=1\n");
  // So is one that is not a file.
  auto d = LoadState(dir.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "failed to read the state file \"" + dir.path() + "\": Is a directory");
}

// Makes `dir` a folder nobody may add files to: read-only by its mode, and
// immutable (chattr +i) for root, whom modes do not stop. Undone by the
// returned function.
std::function<void()> MakeReadOnly(const std::string& dir) {
  if (::getuid() != 0) {
    ::chmod(dir.c_str(), 0555);
    return [dir] { ::chmod(dir.c_str(), 0755); };
  }
  auto r = testsupport::Run({"/usr/bin/chattr", "+i", dir});
  EXPECT_EQ(r.status, 0) << "chattr +i: " << r.err;
  return [dir] { (void)testsupport::Run({"/usr/bin/chattr", "-i", dir}); };
}

TEST(StateFileTest, UnwritablePlaces) {
  TempDir dir;
  const std::string file = dir.WriteFile("plain", "x");
  const std::string locked = dir.Join("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  struct Undo {
    std::function<void()> undo;
    ~Undo() { undo(); }
  } unlock{MakeReadOnly(locked)};
  struct Case {
    std::string name, path, want_cause;
  };
  const std::vector<Case> cases = {
      {"a missing directory", dir.Join("missing/position"), "No such file or directory"},
      {"a path through a regular file", file + "/position", "Not a directory"},
      {"a read-only directory", locked + "/position", ::getuid() == 0 ? "Operation not permitted"
                                                                      : "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error err = CheckStateWritable(c.path);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with("cannot write the state file \"" + c.path + "\": " + c.want_cause))
        << err.text();
    EXPECT_TRUE(SaveState(c.path, {kCursor, 1}));
  }
}

// What sits at or around the state path, or who can write its folder, must
// not make the agent write into another file, read one, or wait: each is
// refused at the claim or the load (naming the state file and why), or
// harmless to the saves, and nothing outside the state file is changed.
TEST(StateFileTest, ClaimLoadAndSaveWithstandWhatOthersPlant) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string name;
    bool needs_root = false;
    // Prepares folder `dir` of state file `path`; `victim` is a file outside
    // it that must stay as it is.
    std::function<void(const std::string& dir, const std::string& path, const std::string& victim)> plant;
    // "" when the claim and the load must succeed, and saves then work.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a link at the path", false,
       [](auto&, auto& path, auto& victim) { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); },
       "failed to read the state file \"%s\": is a symbolic link"},
      {"a FIFO at the path", false, [](auto&, auto& path, auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "failed to read the state file \"%s\": not a regular file"},
      {"a link at the lock file", false,
       [](auto&, auto& path, auto& victim) { ASSERT_EQ(::symlink(victim.c_str(), (path + ".lock").c_str()), 0); },
       "unsafe state file \"%s\": lock file \"%s.lock\": is a symbolic link"},
      {"a FIFO at the lock file", false,
       [](auto&, auto& path, auto&) { ASSERT_EQ(::mkfifo((path + ".lock").c_str(), 0600), 0); },
       "unsafe state file \"%s\": lock file \"%s.lock\": not a regular file"},
      {"a folder everyone can write", false, [](auto& dir, auto&, auto&) { ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); },
       "unsafe state file \"%s\": folder \"%d\" can be written by other users (mode 0777): allow only its owner "
       "(chmod go-w) or set the sticky bit"},
      {"a folder its group can write", false,
       [](auto& dir, auto&, auto&) { ASSERT_EQ(::chmod(dir.c_str(), 0770), 0); },
       "unsafe state file \"%s\": folder \"%d\" can be written by other users (mode 0770)"},
      {"a folder of another user's", true, [](auto& dir, auto&, auto&) { ASSERT_EQ(::chown(dir.c_str(), kNobody, 0), 0); },
       "unsafe state file \"%s\": folder \"%d\" is owned by uid 65534, not by the agent's user (uid 0) or root"},
      {"a sticky folder everyone can write, with another user's file", true,
       [](auto& dir, auto& path, auto&) {
         ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
         ASSERT_FALSE(SaveState(path, {kCursor, 1}));
         ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
       },
       "unsafe state file \"%s\": it is owned by uid 65534, not by the agent's user (uid 0) or root"},
      {"a sticky folder everyone can write, with the agent's own file", false,
       [](auto& dir, auto& path, auto&) {
         ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
         ASSERT_FALSE(SaveState(path, {kCursor, 1}));
       },
       ""},
      // The folder is a link another user owns (in a sticky /tmp, say) to a
      // folder of root's: that user could point it anywhere at any time.
      {"the folder through another user's link", true,
       [](auto& dir, auto&, auto&) {
         ASSERT_EQ(::rmdir(dir.c_str()), 0);
         const std::string real = dir + ".real";
         ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(real.c_str(), dir.c_str()), 0);
         ASSERT_EQ(::lchown(dir.c_str(), kNobody, kNobody), 0);
       },
       "unsafe state file \"%s\": symbolic link \"%d\" is owned by uid 65534, not by the agent's user (uid 0) or "
       "root"},
      {"the folder through a link of the agent's own to a safe folder", false,
       [](auto& dir, auto&, auto&) {
         ASSERT_EQ(::rmdir(dir.c_str()), 0);
         ASSERT_EQ(::mkdir((dir + ".real").c_str(), 0755), 0);
         ASSERT_EQ(::symlink("state.real", dir.c_str()), 0);
       },
       ""},
      {"the folder through a link of the agent's own to an open folder", false,
       [](auto& dir, auto&, auto&) {
         ASSERT_EQ(::rmdir(dir.c_str()), 0);
         ASSERT_EQ(::mkdir((dir + ".real").c_str(), 0755), 0);
         ASSERT_EQ(::chmod((dir + ".real").c_str(), 0777), 0);
         ASSERT_EQ(::symlink("state.real", dir.c_str()), 0);
       },
       "unsafe state file \"%s\": folder \"%d.real\" can be written by other users (mode 0777)"},
      // The name saves once used, and a FIFO at it: neither is opened.
      {"a link and a FIFO at the old temporary names", false,
       [](auto&, auto& path, auto& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
         ASSERT_EQ(::mkfifo((path + ".tmp-0000000000000000").c_str(), 0600), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    TempDir top;
    const std::string victim = top.WriteFile("victim", "precious\n");
    const std::string dir = top.Join("state");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/position";
    c.plant(dir, path, victim);
    if (HasFatalFailure()) return;
    std::string want = c.want;
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
    for (size_t at; (at = want.find("%d")) != std::string::npos;) want.replace(at, 2, dir);

    const auto start = std::chrono::steady_clock::now();
    platform::Error err;
    auto claimed = ClaimStateFile(path);
    if (!claimed.ok()) err = claimed.error();
    if (!err) {
      auto loaded = LoadState(path);
      if (!loaded.ok()) err = loaded.error();
    }
    if (!err) err = CheckStateWritable(path);
    if (!err) err = SaveState(path, {kCursor, 2});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (want.empty()) {
      EXPECT_FALSE(err) << err.text();
      auto loaded = LoadState(path);
      ASSERT_TRUE(loaded.ok() && loaded.value().has_value());
      EXPECT_EQ(loaded.value()->RealtimeUsec, 2u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.text().starts_with(want)) << err.text() << "\nwant: " << want;
    }
    EXPECT_EQ(ReadFile(victim), "precious\n");
    (void)::chmod(dir.c_str(), 0755);
  }
}

// One agent per state file: a second claim fails, naming the holder, until
// the first goes; a save killed half way leaves a temporary file that the
// next claim removes.
TEST(StateFileTest, OneClaimAtATimeAndLeftoversGo) {
  TempDir dir;
  const std::string path = dir.Join("position");
  const std::string leftover = dir.WriteFile("position.tmp-0123456789abcdef", "half");
  const std::string other = dir.WriteFile("position.tmp-notours", "keep");
  auto first = ClaimStateFile(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(ReadFile(path + ".lock"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"position.lock", "position.tmp-notours"}));

  auto second = ClaimStateFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "the state file \"" + path + "\" is in use by another agent (process " +
                                       std::to_string(::getpid()) + " holds \"" + path + ".lock\")");
  first = platform::Error("released");
  auto third = ClaimStateFile(path);
  EXPECT_TRUE(third.ok()) << third.error().text();
}

// Positions are saved at most once per interval and once more at Finish; a
// streak of failed saves is logged once, counted, and tried again.
TEST(PositionSaverTest, PacedSavesFinalSaveAndFailures) {
  TempDir dir;
  const std::string sub = dir.Join("state");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string path = sub + "/position";
  auto entry = [](int i) {
    return std::make_shared<const EntryRecord>(EntryRecord{"s=" + std::to_string(i), uint64_t(i)});
  };
  auto saved_cursor = [&] {
    auto p = LoadState(path);
    return p.ok() && p.value() ? p.value()->Cursor : std::string("-");
  };

  PositionSaver saver(path, 300ms);
  saver.Start();
  saver.Settled(entry(1));
  for (int i = 0; i < 400 && saver.counters().Saves.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(saved_cursor(), "s=1");
  // Settled entries coming quickly are saved once per interval, the newest.
  for (int i = 2; i <= 20; ++i) saver.Settled(entry(i));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(saver.counters().Saves.load(), 1u);
  for (int i = 0; i < 400 && saver.counters().Saves.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(saved_cursor(), "s=20");

  // The folder goes away: saves fail, are counted and tried again.
  ASSERT_EQ(::rename(sub.c_str(), (sub + ".gone").c_str()), 0);
  testing::internal::CaptureStderr();
  saver.Settled(entry(21));
  for (int i = 0; i < 400 && saver.counters().FailedSaves.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(saver.counters().FailedSaves.load(), 2u);
  EXPECT_NE(saver.counters().FailingSinceUnixNano.load(), 0);
  EXPECT_TRUE(saver.LastError().starts_with("failed to save the journal position to \"" + path + "\": open "))
      << saver.LastError();
  // It comes back: the next try saves, and the streak is over.
  ASSERT_EQ(::rename((sub + ".gone").c_str(), sub.c_str()), 0);
  for (int i = 0; i < 400 && saver.counters().FailingSinceUnixNano.load() != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(saved_cursor(), "s=21");
  EXPECT_EQ(saver.counters().FailingSinceUnixNano.load(), 0);
  EXPECT_EQ(saver.LastError(), "");
  size_t failures_logged = 0;
  for (size_t at = 0; (at = log.find("failed to save the journal position", at)) != std::string::npos; ++at) {
    ++failures_logged;
  }
  EXPECT_EQ(failures_logged, 1u) << log;
  EXPECT_NE(log.find("works again"), std::string::npos) << log;

  // Finish saves the newest at once, and nothing after it.
  saver.Settled(entry(22));
  saver.Finish();
  EXPECT_EQ(saved_cursor(), "s=22");
  saver.Settled(entry(23));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(saved_cursor(), "s=22");
}

}  // namespace
}  // namespace kelo::uploader
