#include "journal/journal.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kelo::journal {

using platform::Error;
using platform::ErrnoText;
using platform::Result;

namespace {

constexpr std::string_view kTimeoutExpired = "Timeout expired";
constexpr std::string_view kClosed = "journal is closed";

// "what: <system text for the negated result>".
Error CallError(std::string_view what, int r) {
  std::string text(what);
  text.append(": ").append(ErrnoText(-r));
  return Error(std::move(text));
}

std::string OwnBootId() {
  sd_id128_t id;
  if (sd_id128_get_boot(&id) < 0) return {};  // no boot id: nothing is skipped
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(id, text);
}

// Journal field names are upper case; the journal refuses any other.
std::string MatchText(const Match& m) { return platform::UpperAscii(m.Field) + "=" + m.Value; }

// now + since, in microseconds since the epoch, saturated instead of wrapping
// and never before the epoch.
int64_t StartUsec(platform::Duration since) {
  const int64_t now_ns = platform::NowUnixNano();
  int64_t sum;
  if (__builtin_add_overflow(now_ns, since, &sum)) sum = since > 0 ? INT64_MAX : INT64_MIN;
  return std::max<int64_t>(sum / 1000, 0);
}

uint64_t MonotonicNowUsec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// A small hash of a field name, for telling quickly that a name has not been
// seen yet in the entry being built.
inline unsigned NameHash(std::string_view name) {
  if (name.empty()) return 0;
  const auto c = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(name[i])); };
  return (static_cast<unsigned>(name.size()) * 7 + c(0) * 3 + c(name.size() / 2) * 5 + c(name.size() - 1)) & 255;
}

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string OwnServiceUnit() {
  // INVOCATION_ID is set by the service manager for the processes of a unit
  // it starts; without it the control group may still name a unit (a login
  // session's scope, a container's), which is not ours to skip.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') return {};
  char* unit = nullptr;
  if (sd_pid_get_unit(0, &unit) < 0 || unit == nullptr) return {};
  std::string name(unit);
  std::free(unit);
  return name;
}

std::string Match::String() const {
  std::string text;
  text.reserve(Field.size() + 1 + Value.size());
  text.append(Field).append("=").append(Value);
  return text;
}

JournalReader::JournalReader(sd_journal* j, EntryFormatter formatter, std::string own_unit)
    : j_(j),
      formatter_(std::move(formatter)),
      own_boot_id_(OwnBootId()),
      own_pid_(std::to_string(::getpid())),
      own_unit_(std::move(own_unit)) {}

JournalReader::~JournalReader() { (void)Close(); }

namespace {

// Places `j` at the configured start point: Since, then NumFromTail, then
// Cursor, else the journal's head (where a fresh handle is).
Error SeekConfiguredStart(sd_journal* j, const JournalReaderConfig& config) {
  if (config.Since != 0) {
    const int64_t usec = StartUsec(config.Since);
    int r = sd_journal_seek_realtime_usec(j, static_cast<uint64_t>(usec));
    if (r < 0) return CallError(platform::Sprintf("failed to seek to %" PRId64, usec), r);
  } else if (config.NumFromTail != 0) {
    int r = sd_journal_seek_tail(j);
    if (r < 0) return CallError("failed to seek to tail of journal", r);
    // Stepping back one more than wanted leaves the position just before the
    // first wanted entry, so the first sd_journal_next lands on it.
    const uint64_t back = config.NumFromTail + 1;
    r = sd_journal_previous_skip(j, back);
    if (r < 0) return CallError("failed to iterate journal", r);
    if (static_cast<uint64_t>(r) != back) {
      r = sd_journal_seek_head(j);
      if (r < 0) return CallError("failed to seek to head of journal", r);
    }
  } else if (!config.Cursor.empty()) {
    int r = sd_journal_seek_cursor(j, config.Cursor.c_str());
    if (r < 0) return CallError("failed to seek to cursor " + platform::Quote(config.Cursor), r);
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<JournalReader>> JournalReader::Open(const JournalReaderConfig& config) {
  if (!config.Formatter) return Error("journal reader needs a formatter");

  sd_journal* j = nullptr;
  if (!config.Path.empty()) {
    int r = sd_journal_open_directory(&j, config.Path.c_str(), 0);
    if (r < 0) {
      return CallError("failed to open journal in directory " + platform::Quote(config.Path), r);
    }
  } else {
    int r = sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY);
    if (r < 0) return CallError("failed to open journal", r);
  }
  // From here on, a failure closes the handle through the reader's destructor.
  std::unique_ptr<JournalReader> reader(new JournalReader(j, config.Formatter, config.OwnUnit));
  std::lock_guard lock(reader->mu_);

  for (const Match& m : config.Matches) {
    const std::string text = MatchText(m);
    int r = sd_journal_add_match(j, text.data(), text.size());
    if (r < 0) return CallError("failed to add match", r);
  }

  if (!config.After.empty()) {
    const std::string& after = config.After;
    int r = sd_journal_seek_cursor(j, after.c_str());
    if (r < 0) return CallError("failed to seek to cursor " + platform::Quote(after), r);
    // Step onto the entry at (or, when it is gone, the first after) the
    // saved position, and see whether it is the saved entry itself.
    const int stepped = sd_journal_next(j);
    if (stepped < 0) return CallError("failed to iterate journal", stepped);
    if (stepped > 0) {
      r = sd_journal_test_cursor(j, after.c_str());
      if (r < 0) return CallError("failed to test cursor " + platform::Quote(after), r);
      if (r > 0) {
        // On the saved entry: the first read steps past it.
        reader->resume_.Found = true;
      } else {
        // On the nearest later entry: the first read hands out this one.
        uint64_t usec = 0;
        r = sd_journal_get_realtime_usec(j, &usec);
        if (r < 0) return CallError("failed to get realtime timestamp", r);
        reader->resume_.NextRealtimeUsec = usec;
        reader->positioned_ = true;
      }
    }
    if (stepped == 0) {
      // Nothing at or after the position: the saved entry is not in the
      // journal, and lies after its newest entry (a journal of another
      // machine's, or a clock that was ahead). Waiting there would ship
      // nothing until the journal caught up with that time, possibly
      // never: start at the configured start point instead.
      reader->resume_.AfterNewest = true;
      r = sd_journal_seek_head(j);
      if (r < 0) return CallError("failed to seek to head of journal", r);
      if (Error err = SeekConfiguredStart(j, config)) return err;
    }
  } else if (Error err = SeekConfiguredStart(j, config)) {
    return err;
  }

  // By default libsystemd cuts every datum at 64 KiB; entries must go out whole.
  int r = sd_journal_set_data_threshold(j, 0);
  if (r < 0) return CallError("failed to set data threshold", r);

  // Start watching the journal files now, so that entries appended after the
  // first read reached the end are noticed by the first wait.
  r = sd_journal_get_fd(j);
  if (r < 0) return CallError("failed to watch journal", r);

  return reader;
}

Error JournalReader::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  sd_journal_close(j_);
  j_ = nullptr;
  closed_ = true;
  return Error();
}

Result<bool> JournalReader::FormatNext() {
  while (pending_pos_ >= pending_.size()) {
    // A huge entry's text is not kept around once it is handed out.
    if (pending_.capacity() > kKeepBufferBytes) std::string().swap(pending_);
    pending_.clear();
    pending_pos_ = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error(std::string(kClosed));
      Result<bool> more = NextEntryLocked();
      if (!more.ok()) return more.error();
      if (!more.value()) return false;
    }
    // The formatter reads entry_, which only this thread touches: no lock.
    Error err = formatter_(entry_, pending_);
    if (err) {
      pending_.clear();
      return err;
    }
    counters_.EntriesRead.fetch_add(1, std::memory_order_relaxed);
    // An entry whose text is empty has nothing to hand out: move on.
  }
  last_piece_ = {cursor_, entry_.RealtimeTimestamp};
  return true;
}

Result<size_t> JournalReader::Read(std::span<char> buf) {
  Result<bool> more = FormatNext();
  if (!more.ok()) return more.error();
  if (!more.value()) return size_t{0};
  const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  return n;
}

Result<std::string_view> JournalReader::NextText() {
  Result<bool> more = FormatNext();
  if (!more.ok()) return more.error();
  if (!more.value()) return std::string_view();
  const std::string_view text = std::string_view(pending_).substr(pending_pos_);
  pending_pos_ = pending_.size();
  return text;
}

Result<bool> JournalReader::NextEntryLocked() {
  for (;;) {
    int r = 1;
    if (positioned_) {
      positioned_ = false;  // already on the entry to hand out
    } else {
      r = sd_journal_next(j_);
    }
    if (r < 0) return CallError("failed to iterate journal", r);
    if (r == 0) return false;
    if (Error err = BuildEntryLocked()) return err;
    if (!IsOwnEntry()) return true;
    counters_.OwnEntriesSkipped.fetch_add(1, std::memory_order_relaxed);
  }
}

Error JournalReader::BuildEntryLocked() {
  uint64_t realtime = 0;
  int r = sd_journal_get_realtime_usec(j_, &realtime);
  if (r < 0) return CallError("failed to get realtime timestamp", r);

  uint64_t monotonic = 0;
  sd_id128_t boot;
  r = sd_journal_get_monotonic_usec(j_, &monotonic, &boot);
  if (r < 0) return CallError("failed to get monotonic timestamp", r);

  char* cursor = nullptr;
  r = sd_journal_get_cursor(j_, &cursor);
  if (r < 0) return CallError("failed to get cursor", r);
  cursor_.assign(cursor);
  std::free(cursor);

  // libsystemd's data pointers are valid only until the next data call, so
  // every datum is copied into the arena; views are made once it stops growing.
  if (arena_.capacity() > kKeepBufferBytes) std::string().swap(arena_);
  arena_.clear();
  spans_.clear();
  // Names seen so far, by NameHash: only a name whose bit is already set (a
  // repeated name, or a rare collision) is looked for among the earlier ones.
  uint64_t seen[4] = {};
  sd_journal_restart_data(j_);
  const void* data = nullptr;
  size_t length = 0;
  while ((r = sd_journal_enumerate_data(j_, &data, &length)) > 0) {
    const std::string_view datum(static_cast<const char*>(data), length);
    const size_t eq = datum.find('=');
    if (eq == std::string_view::npos) return Error("failed to parse field");
    const std::string_view name = datum.substr(0, eq);
    const std::string_view value = datum.substr(eq + 1);
    // Entries have a few dozen fields at most: a linear scan beats any index.
    const unsigned h = NameHash(name);
    const uint64_t bit = uint64_t{1} << (h & 63);
    auto same = spans_.end();
    if (seen[h >> 6] & bit) {
      same = std::find_if(spans_.begin(), spans_.end(), [&](const FieldSpan& s) {
        return s.name_len == name.size() && arena_.compare(s.name_pos, s.name_len, name) == 0;
      });
    }
    seen[h >> 6] |= bit;
    if (same != spans_.end()) {
      same->value_pos = arena_.size();
      same->value_len = value.size();
      arena_.append(value);
    } else {
      const size_t pos = arena_.size();
      arena_.append(datum);
      spans_.push_back({pos, name.size(), pos + eq + 1, value.size()});
    }
  }
  if (r < 0) return CallError("failed to read message field", r);

  fields_.clear();
  for (const FieldSpan& s : spans_) {
    fields_.push_back({std::string_view(arena_).substr(s.name_pos, s.name_len),
                       std::string_view(arena_).substr(s.value_pos, s.value_len)});
  }
  entry_.Fields = fields_;
  entry_.Cursor = cursor_;
  entry_.RealtimeTimestamp = realtime;
  entry_.MonotonicTimestamp = monotonic;
  return Error();
}

bool JournalReader::IsOwnEntry() const {
  bool boot = false, pid = false;
  for (const Field& f : entry_.Fields) {
    if (f.Name == "_BOOT_ID") boot = !own_boot_id_.empty() && f.Value == own_boot_id_;
    else if (f.Name == "_PID") pid = f.Value == own_pid_;
    else if (f.Name == "_SYSTEMD_UNIT" && !own_unit_.empty() && f.Value == own_unit_) return true;
  }
  return boot && pid;
}

JournalReader::WaitOutcome JournalReader::WaitOnce(std::chrono::milliseconds cap, int stop_fd) {
  int fd;
  int events;
  uint64_t deadline = UINT64_MAX;  // CLOCK_MONOTONIC microseconds
  {
    std::lock_guard lock(mu_);
    if (closed_) return {false, -EBADF};
    fd = sd_journal_get_fd(j_);
    if (fd < 0) return {false, fd};
    events = sd_journal_get_events(j_);
    if (events < 0) return {false, events};
    int r = sd_journal_get_timeout(j_, &deadline);
    if (r < 0) return {false, r};
  }

  // kNoCap: no time-out of our own (-1 for poll).
  int64_t timeout_ms = cap == kNoCap ? -1 : std::max<int64_t>(cap.count(), 0);
  if (deadline != UINT64_MAX) {
    const uint64_t now = MonotonicNowUsec();
    const int64_t until_deadline = deadline <= now ? 0 : static_cast<int64_t>((deadline - now + 999) / 1000);
    timeout_ms = timeout_ms < 0 ? until_deadline : std::min(timeout_ms, until_deadline);
  }
  timeout_ms = std::min<int64_t>(timeout_ms, INT_MAX);

  // Not under the lock: a Close from another thread must not wait for this.
  pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {stop_fd, POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(timeout_ms));
  if (n < 0 && errno != EINTR) return {false, -errno};
  if (fds[1].revents & POLLIN) return {true, 0};

  std::lock_guard lock(mu_);
  if (closed_) return {false, -EBADF};
  return {false, sd_journal_process(j_)};
}

Error JournalReader::Follow(std::stop_token until, const Sink& sink, const std::function<Error()>& caught_up) {
  // The stop descriptor: readable once `until` is stopped, so a wait in poll
  // ends at once. Declared before the callback, so it outlives it.
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_fd.get() < 0) return CallError("failed to watch journal", -errno);
  std::stop_callback on_stop(until, [fd = stop_fd.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  const auto timeout = [] { return Error(std::string(kTimeoutExpired)); };

  for (;;) {
    Turn();
    Result<std::string_view> text = NextText();
    // A read that fails once the stop was requested was cut short by it (the
    // journal is closed right after the stop).
    if (!text.ok()) return until.stop_requested() ? timeout() : text.error();
    if (until.stop_requested()) return timeout();
    if (!text.value().empty()) {
      // Likewise a write that fails after the stop: the sink was closed by it.
      if (Error err = sink(text.value(), last_piece_)) {
        return until.stop_requested() ? timeout() : err;
      }
      continue;
    }
    if (caught_up) {
      if (Error err = caught_up()) return until.stop_requested() ? timeout() : err;
    }
    for (;;) {
      // Inotify tells of new entries and the eventfd of the stop, so an idle
      // wait needs no time-out unless the turn hook wants periodic turns.
      const std::chrono::milliseconds cap = turn_hook_ && turn_every_.count() > 0 ? turn_every_ : kNoCap;
      const WaitOutcome w = WaitOnce(cap, stop_fd.get());
      Turn();
      if (w.stopped || until.stop_requested()) return timeout();
      if (w.event == SD_JOURNAL_NOP) continue;
      if (w.event == SD_JOURNAL_INVALIDATE) counters_.Invalidations.fetch_add(1, std::memory_order_relaxed);
      if (w.event == SD_JOURNAL_APPEND || w.event == SD_JOURNAL_INVALIDATE) break;
      if (w.event < 0) return Error(platform::Sprintf("received error event: %d", w.event));
      platform::Logf("received unknown event: %d\n", w.event);
    }
  }
}

}  // namespace kelo::journal

// libsystemd 252 makes a zstd decompression context for every compressed
// field it hands out and frees it straight after (decompress_blob_zstd);
// making one costs the follower more than decompressing a typical field.
// These two stand in for libzstd's (libsystemd links libzstd, so the
// program's definitions come first) and keep the last context a thread
// freed for that thread's next one, reset to a new context's state, so
// decompression gives the same bytes. Only a context this thread made
// through ZSTD_createDCtx and freed itself is kept; any other goes to
// libzstd at once. Each thread that decompressed holds one context (about
// 100-200 KiB) until it ends.
namespace {

struct KeptDecompressionContext {
  void* kept = nullptr;         // freed by this thread, ready to hand out again
  void* outstanding = nullptr;  // the last one handed out on this thread
  ~KeptDecompressionContext();
};

thread_local KeptDecompressionContext kept_dctx;

using CreateDCtxFn = void* (*)();
using FreeDCtxFn = size_t (*)(void*);
using ResetDCtxFn = size_t (*)(void*, int);
constexpr int kZstdResetSessionAndParameters = 3;  // ZSTD_reset_session_and_parameters

struct ZstdCalls {
  CreateDCtxFn create = reinterpret_cast<CreateDCtxFn>(dlsym(RTLD_NEXT, "ZSTD_createDCtx"));
  FreeDCtxFn free = reinterpret_cast<FreeDCtxFn>(dlsym(RTLD_NEXT, "ZSTD_freeDCtx"));
  ResetDCtxFn reset = reinterpret_cast<ResetDCtxFn>(dlsym(RTLD_NEXT, "ZSTD_DCtx_reset"));
  // ZSTD_isError's test, without the header: errors are the last 120 size_t values.
  static bool IsError(size_t code) { return code > static_cast<size_t>(-120); }
};

const ZstdCalls& Zstd() {
  static const ZstdCalls calls;
  return calls;
}

KeptDecompressionContext::~KeptDecompressionContext() {
  if (kept != nullptr && Zstd().free != nullptr) Zstd().free(kept);
}

}  // namespace

extern "C" void* ZSTD_createDCtx() {
  if (void* c = kept_dctx.kept) {
    kept_dctx.kept = nullptr;
    kept_dctx.outstanding = c;
    return c;
  }
  if (Zstd().create == nullptr) return nullptr;
  void* c = Zstd().create();
  kept_dctx.outstanding = c;
  return c;
}

extern "C" size_t ZSTD_freeDCtx(void* c) {
  const ZstdCalls& z = Zstd();
  if (c != nullptr && c == kept_dctx.outstanding && kept_dctx.kept == nullptr && z.reset != nullptr &&
      !ZstdCalls::IsError(z.reset(c, kZstdResetSessionAndParameters))) {
    kept_dctx.outstanding = nullptr;
    kept_dctx.kept = c;
    return 0;
  }
  if (c == kept_dctx.outstanding) kept_dctx.outstanding = nullptr;
  if (z.free == nullptr) return 0;
  return z.free(c);
}
