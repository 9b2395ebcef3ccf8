#include "agent/uploader/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/log.h"

namespace kelo::uploader {
namespace {

using platform::Error;

constexpr std::string_view kVersionLine = "version=1";
constexpr std::string_view kComment =
    "# kelo-bot: the journal position to resume after (the newest entry published or given up).\n"
    "# Written by the agent; remove the file to start again from the configured start point.\n";

// What the temporary files of saves are called: this, then 16 hexadecimal
// digits.
std::string TempPrefix(const std::string& path) { return path + ".tmp-"; }
constexpr size_t kTempRandomDigits = 16;

// A fresh unpredictable name for the temporary file a save writes before
// renaming it over the state file.
std::string TempPath(const std::string& path) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No entropy yet (early boot): the exclusive create still refuses
    // anything planted, only the name is easier to guess.
    bits = static_cast<uint64_t>(platform::NowUnixNano()) ^ (static_cast<uint64_t>(::getpid()) << 32);
  }
  return TempPrefix(path) + platform::Sprintf("%016llx", static_cast<unsigned long long>(bits));
}

// Creates a temporary file beside `path`, exclusively (never opening
// anything that is there already, a link or a FIFO included); sets `tmp` to
// its name. Returns the descriptor, or -1 with errno set.
int CreateTemp(const std::string& path, std::string& tmp) {
  for (int attempt = 0;; ++attempt) {
    tmp = TempPath(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST || attempt == 3) return fd;
  }
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

// The directory holding `path` ("." for a bare name).
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last component of `path`.
std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a file owned by `uid` may be trusted by this process: its own, or
// root's.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string OwnerText(uid_t uid) {
  return platform::Sprintf("owned by uid %u, not by the agent's user (uid %u) or root", static_cast<unsigned>(uid),
                           static_cast<unsigned>(::geteuid()));
}

Error Unsafe(const std::string& path, const std::string& why) {
  return Error("unsafe state file " + platform::Quote(path) + ": " + why);
}

// Every folder along `path` as it is given, links on the way and the folders
// they lead to included: owned by the agent's user or root, and writable by
// no one else unless sticky (platform::CheckFoldersAlong).
Error CheckFolders(const std::string& path) {
  const std::optional<platform::UntrustedFolder> bad = platform::CheckFoldersAlong(path, /*follow_last=*/false);
  if (!bad) return Error();
  if (bad->system) return Error("cannot write the state file " + platform::Quote(path) + ": " + bad->why);
  return Unsafe(path, bad->why);
}

// Removes the temporary files of saves an earlier run did not finish (it was
// killed between the create and the rename). Only this process's own
// regular files are touched; the caller holds the lock, so no other agent's
// save is under way. Best effort.
void RemoveLeftovers(const std::string& path) {
  DIR* dir = ::opendir(DirOf(path).c_str());
  if (dir == nullptr) return;
  const std::string prefix = BaseOf(TempPrefix(path));
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempRandomDigits) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) (void)::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  (void)::closedir(dir);
}

Error SysError(std::string_view call, int errnum) {
  return Error(std::string(call) + ": " + platform::ErrnoText(errnum));
}

// Writes all of `data` to `fd`.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// A cursor as libsystemd prints it: printable, no white space.
bool PlausibleCursor(std::string_view c) {
  if (c.empty()) return false;
  for (unsigned char ch : c) {
    if (ch <= 0x20 || ch >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string FormatState(const SavedPosition& pos) {
  std::string text(kComment);
  text.append(kVersionLine).append("\n");
  text.append("cursor=").append(pos.Cursor).append("\n");
  text.append("realtime_usec=").append(std::to_string(pos.RealtimeUsec)).append("\n");
  text.append("time=").append(platform::Rfc3339Micro(pos.RealtimeUsec)).append("\n");
  return text;
}

platform::Result<SavedPosition> ParseState(std::string_view text) {
  if (text.empty()) return Error("empty");
  if (text.back() != '\n') return Error("truncated (no line feed at the end)");
  SavedPosition pos;
  bool version = false, cursor = false, realtime = false, time = false;
  int line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++line_no;
    if (line.starts_with("#")) continue;
    const auto bad = [&](std::string_view why) {
      return Error(platform::Sprintf("line %d: ", line_no) + std::string(why));
    };
    const size_t eq = line.find('=');
    if (!version) {
      if (line.starts_with("version=")) {
        if (line != kVersionLine) return Error("unknown version " + platform::Quote(line.substr(8)));
        version = true;
        continue;
      }
      return Error("no version line");
    }
    if (eq == std::string_view::npos) return bad("not key=value");
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "cursor") {
      if (cursor) return bad("cursor given twice");
      if (!PlausibleCursor(value)) return bad("not a journal cursor");
      pos.Cursor = std::string(value);
      cursor = true;
    } else if (key == "realtime_usec") {
      if (realtime) return bad("realtime_usec given twice");
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pos.RealtimeUsec);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return bad("realtime_usec is not a whole number");
      }
      realtime = true;
    } else if (key == "time") {
      if (time) return bad("time given twice");
      time = true;  // for people only
    } else {
      return bad("unknown key " + platform::Quote(key));
    }
  }
  if (!version) return Error("no version line");
  if (!cursor) return Error("no cursor");
  if (!realtime) return Error("no realtime_usec");
  return pos;
}

StateFileLock::~StateFileLock() { (void)::close(fd_); }

Error CheckStateFile(const std::string& path) {
  if (Error err = CheckFolders(path)) return err;
  if (auto loaded = LoadState(path); !loaded.ok()) return loaded.error();
  return CheckStateWritable(path);
}

platform::Result<std::unique_ptr<StateFileLock>> ClaimStateFile(const std::string& path) {
  if (Error err = CheckFolders(path)) return err;
  const std::string lock_path = LockPath(path);
  const auto unsafe_lock = [&](const std::string& why) {
    return Unsafe(path, "lock file " + platform::Quote(lock_path) + ": " + why);
  };
  // Without following a link, and without blocking on a FIFO.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return unsafe_lock("is a symbolic link");
    return Error("cannot write the state file " + platform::Quote(path) + ": " + lock_path + ": " +
                 platform::ErrnoText(errno));
  }
  auto lock = std::make_unique<StateFileLock>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unsafe_lock(platform::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return unsafe_lock("not a regular file");
  if (!TrustedOwner(st.st_uid)) return unsafe_lock("it is " + OwnerText(st.st_uid));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return unsafe_lock("flock: " + platform::ErrnoText(errno));
    char holder[32] = {};
    const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
    std::string pid(holder, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return Error("the state file " + platform::Quote(path) + " is in use by another agent (process " +
                 (pid.empty() ? std::string("?") : pid) + " holds " + platform::Quote(lock_path) + ")");
  }
  // For the operator, and for the refusal a second agent prints.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  RemoveLeftovers(path);
  return lock;
}

platform::Result<std::optional<SavedPosition>> LoadState(const std::string& path) {
  const auto failed = [&](const Error& cause) {
    return cause.Wrap("failed to read the state file " + platform::Quote(path));
  };
  // A state file is a few hundred bytes: anything large is not one. Read
  // without following a link at the path and without waiting on a FIFO.
  const platform::FileContents file = platform::ReadRegularFile(path, 64 * 1024, /*follow_symlink=*/false);
  if (!file.ok()) {
    const platform::ReadFailure& f = *file.failure;
    if (f.step == platform::ReadFailure::Step::kOpen && f.errnum == ENOENT) return std::optional<SavedPosition>();
    if (f.step == platform::ReadFailure::Step::kOpen && f.errnum == ELOOP) return failed(Error("is a symbolic link"));
    return failed(Error(f.reason));
  }
  if (!TrustedOwner(file.owner)) return Unsafe(path, "it is " + OwnerText(file.owner));
  auto pos = ParseState(file.data);
  if (!pos.ok()) return failed(pos.error());
  return std::optional<SavedPosition>(std::move(pos).value());
}

Error CheckStateWritable(const std::string& path) {
  std::string tmp;
  const int fd = CreateTemp(path, tmp);
  if (fd < 0) {
    return Error("cannot write the state file " + platform::Quote(path) + ": " + platform::ErrnoText(errno));
  }
  (void)::close(fd);
  (void)::unlink(tmp.c_str());
  return Error();
}

Error SaveState(const std::string& path, const SavedPosition& pos) {
  const auto failed = [&](const Error& cause) {
    return cause.Wrap("failed to save the journal position to " + platform::Quote(path));
  };
  std::string tmp;
  const int fd = CreateTemp(path, tmp);
  if (fd < 0) return failed(SysError("open " + tmp, errno));
  Error err = WriteAll(fd, FormatState(pos));
  if (!err && ::fsync(fd) != 0) err = SysError("fsync", errno);
  if (::close(fd) != 0 && !err) err = SysError("close", errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", errno);
  if (err) {
    (void)::unlink(tmp.c_str());
    return failed(err);
  }
  // The rename is durable only once the directory is.
  const int dir = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(SysError("open directory", errno));
  if (::fsync(dir) != 0) err = SysError("fsync directory", errno);
  (void)::close(dir);
  if (err) return failed(err);
  return Error();
}

PositionSaver::PositionSaver(std::string path, std::chrono::milliseconds every)
    : path_(std::move(path)), every_(every) {}

PositionSaver::~PositionSaver() { Finish(); }

void PositionSaver::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void PositionSaver::Settled(std::shared_ptr<const EntryRecord> entry) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    newest_ = std::move(entry);
  }
  cv_.notify_all();
}

void PositionSaver::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Wait for a position not saved yet.
    if (!cv_.wait(lock, stop, [this] { return newest_ && newest_ != saved_; })) return;
    auto entry = newest_;
    lock.unlock();
    SaveNow(entry);
    lock.lock();
    // At most one save per `every`; a failed one is tried again then.
    cv_.wait_for(lock, stop, every_, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

void PositionSaver::SaveNow(const std::shared_ptr<const EntryRecord>& entry) {
  std::lock_guard save(save_mu_);
  {
    std::lock_guard lock(mu_);
    if (saved_ == entry) return;
  }
  Error err = SaveState(path_, {entry->Cursor, entry->RealtimeUsec});
  const int64_t now = platform::NowUnixNano();
  if (!err) {
    if (counters_.FailingSinceUnixNano.load(std::memory_order_relaxed) != 0) {
      platform::Log("saving the journal position to " + platform::Quote(path_) + " works again");
    }
    {
      std::lock_guard lock(mu_);
      saved_ = entry;
      last_error_.clear();
    }
    // The counters last: once they tell of the save, everything else does.
    counters_.LastSaveUnixNano.store(now, std::memory_order_relaxed);
    counters_.FailingSinceUnixNano.store(0, std::memory_order_relaxed);
    counters_.Saves.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters_.FailedSaves.fetch_add(1, std::memory_order_relaxed);
  int64_t zero = 0;
  const bool first = counters_.FailingSinceUnixNano.compare_exchange_strong(zero, now, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  last_error_ = err.text();
  // Once per streak: the next lines would say the same every second.
  if (first) platform::Log(err.text() + " (trying again every second; shipping goes on)");
}

void PositionSaver::Finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::shared_ptr<const EntryRecord> entry;
  {
    std::lock_guard lock(mu_);
    entry = newest_;
  }
  if (entry) SaveNow(entry);
}

std::string PositionSaver::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

}  // namespace kelo::uploader
