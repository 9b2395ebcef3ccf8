#include "sink/journal_output.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/backoff.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "sink/journal_key.h"

extern char** environ;

namespace kelo::sink {

namespace {

constexpr char kJournalFile[] = "remote.journal";
constexpr char kLockFile[] = ".kelo-sink.lock";

std::string Errno(const std::string& call, int err) { return call + ": " + platform::ErrnoText(err); }

// The key of the entry `j` is at: what the journal keeps of it. `values`
// holds copies of the data (what libsystemd hands out is valid only until
// the next call, when it was compressed).
platform::Key128 JournalKey(sd_journal* j, std::vector<std::string>& values, std::vector<std::string_view>& items) {
  uint64_t realtime = 0, monotonic = 0;
  sd_id128_t boot{};
  (void)sd_journal_get_realtime_usec(j, &realtime);
  (void)sd_journal_get_monotonic_usec(j, &monotonic, &boot);
  size_t n = 0;
  const void* data = nullptr;
  size_t length = 0;
  sd_journal_restart_data(j);
  while (sd_journal_enumerate_data(j, &data, &length) > 0) {
    if (n == values.size()) values.emplace_back();
    values[n++].assign(static_cast<const char*>(data), length);
  }
  items.clear();
  for (size_t i = 0; i < n; ++i) items.push_back(values[i]);
  char hex[SD_ID128_STRING_MAX];
  const platform::Key128 key = EntryKey(realtime, monotonic, sd_id128_to_string(boot, hex), items);
  // A copy of a long value is not kept for the next entry.
  for (std::string& copy : values) {
    if (copy.capacity() > (size_t{1} << 20)) std::string().swap(copy);
  }
  return key;
}

// Opens one journal file for reading on its own (entries in the order it
// was written). The descriptor set in *fd belongs to the journal from then
// on: sd_journal_close closes it.
platform::Result<sd_journal*> OpenFile(const std::string& path, int* fd, ino_t* inode) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return platform::Error(Errno("open " + path, errno));
  struct stat st {};
  if (::fstat(*fd, &st) == 0 && inode != nullptr) *inode = st.st_ino;
  sd_journal* j = nullptr;
  if (int r = sd_journal_open_files_fd(&j, fd, 1, 0); r < 0) {
    ::close(*fd);
    *fd = -1;
    return platform::Error(Errno("sd_journal_open_files_fd " + path, -r));
  }
  (void)sd_journal_set_data_threshold(j, 0);
  return j;
}

}  // namespace

// Follows DIR/remote.journal as the child writes it, across its rotations
// and replacement (a file the child finds uncleanly closed is renamed and
// begun afresh), and hands each new entry's key to the output. Waits on
// inotify events of the folder (the writer's every append touches the
// file), the child's exit (a pidfd) and the stop.
class JournalOutput::Follower {
 public:
  Follower(JournalOutput& out, std::string path) : out_(out), path_(std::move(path)) {}
  ~Follower() { Close(); }

  // Before the child starts: the file as it is, positioned after its last
  // entry, so that only what the child appends is followed.
  void Begin() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    platform::Result<sd_journal*> j = OpenFile(path_, &fd_, &inode_);
    if (!j.ok()) return;
    j_ = j.value();
    (void)sd_journal_seek_tail(j_);
    // On its last entry; a file without any is followed from its head.
    if (sd_journal_previous(j_) <= 0) (void)sd_journal_seek_head(j_);
  }

  // Reads every entry stored since the last call.
  void ReadNew() {
    for (;;) {
      if (j_ == nullptr) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) return;
        platform::Result<sd_journal*> j = OpenFile(path_, &fd_, &inode_);
        if (!j.ok()) return;
        j_ = j.value();
        (void)sd_journal_seek_head(j_);
      }
      Drain();
      struct stat st {};
      if (::stat(path_.c_str(), &st) != 0 || st.st_ino == inode_) return;
      // Rotated or replaced: the old file is finished with before the new
      // one is begun.
      Drain();
      Close();
    }
  }

  void Run(pid_t child, std::stop_token stop, const std::function<void()>& child_ended) {
    const std::string dir = path_.substr(0, path_.rfind('/'));
    const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify >= 0) {
      (void)inotify_add_watch(inotify, dir.c_str(),
                              IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Watch(child, stop, child_ended, inotify, pidfd, wake);
    for (int fd : {inotify, pidfd, wake}) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void Watch(pid_t child, std::stop_token stop, const std::function<void()>& child_ended, int inotify, int pidfd,
             int wake) {
    std::stop_callback on_stop(stop, [wake] {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    int status = 0;
    for (;;) {
      ReadNew();
      pollfd fds[3] = {{inotify, POLLIN, 0}, {pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
      // Without a pidfd (an old kernel) the child's end is looked for on
      // each wake-up and at least every 100 ms.
      const int r = ::poll(fds, 3, pidfd >= 0 ? -1 : 100);
      if (r < 0 && errno != EINTR) break;
      if (fds[2].revents != 0 || stop.stop_requested()) break;
      if (fds[0].revents != 0) {
        char buf[4096];
        while (::read(inotify, buf, sizeof buf) > 0) {
        }
      }
      if (fds[1].revents != 0 || pidfd < 0) {
        const pid_t done = ::waitpid(child, &status, pidfd >= 0 ? 0 : WNOHANG);
        if (done == child || (done < 0 && errno == ECHILD)) {
          ReadNew();
          out_.ChildEnded(status);
          child_ended();
          break;
        }
      }
    }
  }

  void Drain() {
    while (sd_journal_next(j_) > 0) out_.Seen(JournalKey(j_, values_, items_));
  }
  void Close() {
    if (j_ != nullptr) sd_journal_close(j_);
    j_ = nullptr;
    fd_ = -1;
    inode_ = 0;
  }

  JournalOutput& out_;
  const std::string path_;
  sd_journal* j_ = nullptr;
  int fd_ = -1;
  ino_t inode_ = 0;
  std::vector<std::string> values_;
  std::vector<std::string_view> items_;
};

JournalOutput::JournalOutput(const JournalOptions& options)
    : options_(options), remembered_(std::max(options.remembered, options.read_back)) {}

platform::Result<std::unique_ptr<JournalOutput>> JournalOutput::Open(const JournalOptions& options,
                                                                     std::function<void()> child_ended,
                                                                     const Log& log, std::stop_token stop) {
  std::unique_ptr<JournalOutput> out(new JournalOutput(options));
  // Without FD_CLOEXEC: the child inherits the lock and holds it until it
  // has written out its pipe, whatever becomes of kelo-sink.
  const std::string lock = options.dir + "/" + kLockFile;
  out->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  if (out->lock_fd_ < 0) return platform::Error(Errno("open " + lock, errno));
  // The lock, the reading back and the child's start go on while the
  // subscription is made; the first entry waits for them (Holds).
  JournalOutput* self = out.get();
  out->starter_ = std::jthread([self, lock, child_ended = std::move(child_ended), log, stop]() mutable {
    platform::Error err = self->Lock(lock, log, stop);
    if (!err && !stop.stop_requested()) err = self->ReadBack(log);
    if (!err && !stop.stop_requested()) err = self->Start(child_ended, log);
    {
      std::lock_guard guard(self->mu_);
      self->start_error_ = err;
      self->ready_ = !err && !stop.stop_requested();
      self->start_done_ = true;
      self->changed_.notify_all();
    }
    if (!self->ready_) {
      child_ended();
      return;
    }
    // The older entries, while the newest ones judge what comes first.
    err = self->ReadBackRest(log);
    std::lock_guard guard(self->mu_);
    if (err) self->start_error_ = err;
    self->rest_done_ = true;
    self->rest_read_.store(true, std::memory_order_release);
    self->changed_.notify_all();
    if (err) child_ended();
  });
  return out;
}

platform::Error JournalOutput::Lock(const std::string& lock, const Log& log, std::stop_token stop) {
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return platform::Error();
  if (errno != EWOULDBLOCK) return platform::Error(Errno("lock " + lock, errno));
  log("waiting for the lock on " + lock + ": another kelo-sink, or the writer a killed one left, is at work");
  // A lock gives no event when it is let go: tried every 5 ms.
  while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return platform::Error(Errno("lock " + lock, errno));
    if (!platform::SleepFor(std::chrono::milliseconds(5), stop)) return platform::Error();
  }
  return platform::Error();
}

platform::Error JournalOutput::start_error() const {
  std::lock_guard lock(mu_);
  return start_error_;
}

// Reads the folder's entries back, newest first: each file on its own,
// newest first, each from its end back, which is the order the entries were
// written in (a folder opened whole is ordered by time, which the fleet's
// clocks do not keep). Reading goes on where it stopped, with the file it
// is in kept open, so that the child renaming the file it finds uncleanly
// closed does not move it away.
class JournalOutput::ReadBackCursor {
 public:
  ~ReadBackCursor() {
    if (j_ != nullptr) sd_journal_close(j_);
  }

  platform::Error List(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return platform::Error(Errno("open folder " + dir, errno));
    std::vector<std::pair<struct timespec, std::string>> files;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const bool journal = (name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0) ||
                           (name.size() > 9 && name.compare(name.size() - 9, 9, ".journal~") == 0);
      if (!journal) continue;
      struct stat st {};
      const std::string path = dir + "/" + name;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The file being written goes first whatever its time says.
      if (name == kJournalFile) st.st_mtim = {INT64_MAX, 0};
      files.emplace_back(st.st_mtim, path);
    }
    ::closedir(d);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec : a.first.tv_nsec > b.first.tv_nsec;
    });
    for (auto& [when, path] : files) paths_.push_back(std::move(path));
    return platform::Error();
  }

  // Appends the keys of the next entries back until `keys` holds `most`.
  platform::Error ReadUntil(size_t most, std::vector<platform::Key128>& keys) {
    while (keys.size() < most) {
      if (j_ == nullptr) {
        if (next_ == paths_.size()) return platform::Error();
        int fd = -1;
        platform::Result<sd_journal*> opened = OpenFile(paths_[next_++], &fd, nullptr);
        if (!opened.ok()) return opened.error();
        j_ = opened.value();
        (void)sd_journal_seek_tail(j_);
      }
      if (sd_journal_previous(j_) > 0) {
        keys.push_back(JournalKey(j_, values_, items_));
      } else {
        sd_journal_close(j_);
        j_ = nullptr;
      }
    }
    return platform::Error();
  }

  size_t files() const { return paths_.size(); }

 private:
  std::vector<std::string> paths_;
  size_t next_ = 0;
  sd_journal* j_ = nullptr;
  std::vector<std::string> values_;
  std::vector<std::string_view> items_;
};

platform::Error JournalOutput::ReadBack(const Log& log) {
  const auto started = std::chrono::steady_clock::now();
  read_back_ = std::make_unique<ReadBackCursor>();
  std::vector<platform::Key128> keys;  // newest first
  platform::Error err = read_back_->List(options_.dir);
  if (!err) err = read_back_->ReadUntil(std::min(options_.quick_read_back, options_.read_back), keys);
  if (err) return err.Wrap("reading back the central journal");
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) remembered_.Insert(*it);
  quick_ = keys.size();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  log(platform::Sprintf("read back the newest %zu entries of the central journal in %s (%zu files) in %.1f ms",
                        keys.size(), options_.dir.c_str(), read_back_->files(), ms));
  return platform::Error();
}

platform::Error JournalOutput::ReadBackRest(const Log& log) {
  if (quick_ < std::min(options_.quick_read_back, options_.read_back)) return platform::Error();  // all read
  const auto started = std::chrono::steady_clock::now();
  std::vector<platform::Key128> keys;
  keys.reserve(options_.read_back);
  keys.resize(quick_);  // counted, not kept: those are remembered already
  platform::Error err = read_back_->ReadUntil(options_.read_back, keys);
  read_back_.reset();
  if (err) return err.Wrap("reading back the central journal");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  log(platform::Sprintf("read back %zu older entries of the central journal in %s in %.1f ms", keys.size() - quick_,
                        options_.dir.c_str(), ms));
  std::lock_guard lock(mu_);
  older_.assign(keys.begin() + static_cast<ptrdiff_t>(quick_), keys.end());
  return platform::Error();
}

platform::Error JournalOutput::Start(std::function<void()> child_ended, const Log& log) {
  const std::string path = options_.dir + "/" + kJournalFile;
  follower_ = std::make_unique<Follower>(*this, path);
  follower_->Begin();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Error(Errno("pipe", errno));
  // Room for a few thousand entries between kelo-sink and the child (the
  // system's limit on pipes may refuse it; the default then stays).
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 256 << 10);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  const std::string output = "--output=" + path;
  std::vector<char*> argv = {const_cast<char*>(options_.program.c_str()), const_cast<char*>(output.c_str()),
                             const_cast<char*>("-"), nullptr};
  // The child starts with no signal blocked and SIGPIPE as it should be,
  // whatever this process does with them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_default;
  sigemptyset(&none);
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int r = posix_spawn(&child_, options_.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (r != 0) {
    ::close(fds[1]);
    child_ = -1;
    return platform::Error(Errno("start " + options_.program, r));
  }
  pipe_fd_ = fds[1];
  log(platform::Sprintf("started %s (process %d) writing the central journal %s", options_.program.c_str(),
                        static_cast<int>(child_), path.c_str()));
  follower_thread_ = std::jthread([this, child_ended = std::move(child_ended)](std::stop_token stop) {
    follower_->Run(child_, stop, child_ended);
  });
  return platform::Error();
}

JournalOutput::~JournalOutput() {
  if (starter_.joinable()) starter_.join();
  read_back_.reset();
  // At its input's end the child stores what it read and ends; the
  // follower takes that in and returns.
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
  if (follower_thread_.joinable()) follower_thread_.join();
  follower_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool JournalOutput::Holds(std::string_view text) {
  last_key_ = ExportKey(text, scratch_);
  if (!started_) {
    // What the journal holds is known once it has been read back. Should
    // the start fail or stop instead, the entry is judged new, and Write
    // keeps it held: never acknowledged.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return start_done_; });
    started_ = ready_;
    if (!started_) return false;
  }
  // The older ones are taken in as soon as they are read, whatever comes.
  if (!rest_merged_ && rest_read_.load(std::memory_order_acquire)) MergeRest(false);
  if (remembered_.Contains(last_key_)) {
    // Among the newest: whatever comes after it was stored after it, if
    // at all, and so is among the newest too.
    anchored_ = true;
    return true;
  }
  if (anchored_ || rest_merged_) return false;
  // Not among the newest: new, or stored before them. The older ones say.
  MergeRest(true);
  return remembered_.Contains(last_key_);
}

void JournalOutput::MergeRest(bool wait) {
  std::unique_lock lock(mu_);
  if (wait) changed_.wait(lock, [this] { return rest_done_ || ended_; });
  for (auto it = older_.rbegin(); it != older_.rend(); ++it) remembered_.Insert(*it);
  older_.clear();
  older_.shrink_to_fit();
  rest_merged_ = rest_done_;
}

platform::Error JournalOutput::Write(std::string_view text, uint64_t first) {
  remembered_.Insert(last_key_);
  {
    std::lock_guard lock(mu_);
    held_.push_back({.key = last_key_, .first = std::max<uint64_t>(first, 1), .number = ++written_});
    held_by_key_[last_key_] = written_;
  }
  while (started_ && !text.empty() && !pipe_broken_) {
    const ssize_t n = ::write(pipe_fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The child is gone (EPIPE): the entry stays held, is never
      // acknowledged, and comes again once the child is started again.
      pipe_broken_ = true;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return platform::Error();
}

void JournalOutput::Seen(const platform::Key128& key) {
  std::lock_guard lock(mu_);
  const auto it = held_by_key_.find(key);
  if (it == held_by_key_.end()) {
    ++unmatched_;
    return;
  }
  // The child stores in the order it reads: whatever was written before
  // this entry is stored too (or was left out by the child).
  const uint64_t through = it->second;
  while (!held_.empty() && held_.front().number <= through) {
    held_by_key_.erase(held_.front().key);
    held_.pop_front();
    ++stored_;
  }
  changed_.notify_all();
}

void JournalOutput::ChildEnded(int wait_status) {
  std::lock_guard lock(mu_);
  ended_ = true;
  wait_status_ = wait_status;
  changed_.notify_all();
}

uint64_t JournalOutput::HeldFrom() const {
  std::lock_guard lock(mu_);
  return held_.empty() ? 0 : held_.front().first;
}

uint64_t JournalOutput::Stored() const {
  std::lock_guard lock(mu_);
  return stored_;
}

uint64_t JournalOutput::AwaitStored(uint64_t stored, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [&] { return stored_ != stored || ended_; });
  return stored_;
}

bool JournalOutput::AwaitAllStored(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return changed_.wait(lock, stop, [&] { return held_.empty(); });
}

bool JournalOutput::child_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::string JournalOutput::child_status() const {
  std::lock_guard lock(mu_);
  if (WIFSIGNALED(wait_status_)) return std::string("was killed by SIG") + sigabbrev_np(WTERMSIG(wait_status_));
  return "exited with status " + std::to_string(WEXITSTATUS(wait_status_));
}

uint64_t JournalOutput::unmatched() const {
  std::lock_guard lock(mu_);
  return unmatched_;
}

platform::Error RunIntoJournal(pubsub::Client& client, const SubscriberOptions& options,
                               const JournalOptions& journal,
                               const std::function<std::unique_ptr<Sink>(Store& store)>& make_sink,
                               const std::function<void(const Sink& sink)>& done, const JournalOutput::Log& log,
                               std::stop_token stop) {
  platform::Backoff backoff(options.min_backoff, options.max_backoff);
  while (!stop.stop_requested()) {
    std::stop_source epoch;
    std::stop_callback link(stop, [&epoch] { epoch.request_stop(); });
    platform::Result<std::unique_ptr<JournalOutput>> opened =
        JournalOutput::Open(journal, [&epoch] { epoch.request_stop(); }, log, epoch.get_token());
    if (!opened.ok()) return opened.error();
    std::unique_ptr<JournalOutput> output = std::move(opened).value();
    // Acknowledgements cut off at the end are harmless here: what they
    // would have acknowledged is in the journal, and dropped when it comes
    // again.
    SubscriberOptions receive = options;
    receive.stop_grace = std::chrono::milliseconds(0);
    std::unique_ptr<Sink> sink = make_sink(*output);
    platform::Error err = RunReceiver(client, receive, *sink, log, epoch.get_token());
    sink->Finish();
    const bool ended = output->child_ended();
    const bool stored = output->Stored() > 0;
    std::string status = ended ? output->child_status() : std::string();
    if (const uint64_t unmatched = output->unmatched(); unmatched != 0) {
      log("the central journal showed " + std::to_string(unmatched) + " entries that match nothing kelo-sink wrote");
    }
    if (!err) err = output->start_error();
    output.reset();
    done(*sink);
    if (err) return err;
    if (stop.stop_requested() || !ended) break;
    log(journal.program + " " + status +
        "; starting it again (what it had not stored was not acknowledged, and comes again)");
    // A writer that stored something is started again at once; one that
    // ends before storing anything, after a pause that grows.
    if (stored) {
      backoff.Reset();
    } else if (!platform::SleepFor(backoff.Next(), stop)) {
      break;
    }
  }
  return platform::Error();
}

}  // namespace kelo::sink
