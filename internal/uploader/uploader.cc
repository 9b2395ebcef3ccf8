#include "internal/uploader/uploader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "internal/clients/clients.h"
#include "internal/diagnostics/trace.h"
#include "internal/uploader/reader_settings.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "pubsub/client.h"

namespace kelo::uploader {
namespace {

using platform::Error;

// Codes worth trying again with the same chunk: the broker or the path to it
// is having a moment, and the journal can hold entries until it is back.
bool Transient(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNKNOWN:
      return true;
    default:
      return false;
  }
}

// "2026-12-15 11:00:00.123456 UTC".
std::string UtcText(uint64_t usec) {
  const time_t secs = static_cast<time_t>(usec / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return platform::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%06d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usec % 1000000));
}

// The configured start point, as the start-up line names it.
std::string StartPointText(const config::Journal& j) {
  if (j.Since != 0) return platform::Sprintf("since %.9gs", static_cast<double>(j.Since) / 1e9);
  if (j.NumFromTail != 0) {
    return platform::Sprintf("num_from_tail %llu", static_cast<unsigned long long>(j.NumFromTail));
  }
  if (!j.Cursor.empty()) return "cursor " + platform::Quote(j.Cursor);
  return "the beginning of the journal";
}

// Why the follower could not put a chunk on the bus: the bus was closed (the
// pipeline is shutting down) or the follower was told to stop. The texts are
// the ones the follower has always ended with.
constexpr std::string_view kBusClosed = "io: read/write on closed pipe";
constexpr std::string_view kFollowStopped = "pipe: stopped";

// Writes the closing line of the follower's output to standard output:
// plain, no timestamp. A closed standard output is not worth failing over.
void PrintPipeClosed() {
  static constexpr char kLine[] = "close journal follower pipe\n";
  ssize_t n;
  do {
    n = ::write(1, kLine, sizeof kLine - 1);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

platform::Result<std::unique_ptr<LogUploader>> NewLogUploader(config::LogUploader cfg,
                                                              PublishFunc publish) {
  if (cfg.Window.MaxBatch < 0) {
    return Error(platform::Sprintf("invalid max_batch %lld: must not be negative",
                                   static_cast<long long>(cfg.Window.MaxBatch)));
  }
  if (cfg.Window.MessagesPerSecond < 0) {
    return Error(platform::Sprintf("invalid messages_per_second %lld: must not be negative",
                                   static_cast<long long>(cfg.Window.MessagesPerSecond)));
  }
  if (cfg.Journal.MaxFieldBytes < 0) {
    return Error(platform::Sprintf("invalid max_field_bytes %lld: must not be negative",
                                   static_cast<long long>(cfg.Journal.MaxFieldBytes)));
  }
  if (!publish) {
    publish = [](const protocol::Message& msg) {
      pubsub::Client* c = clients::BrokerClient();
      if (c == nullptr) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no broker client");
      return c->Publish(msg);
    };
  }
  const auto capacity = static_cast<size_t>(cfg.Window.MaxBatch);
  std::unique_ptr<LogUploader> u(new LogUploader(std::move(cfg), capacity, std::move(publish)));
  if (Error err = u->init()) return err;
  return u;
}

LogUploader::LogUploader(config::LogUploader c, size_t bus_capacity, PublishFunc publish)
    : cfg(std::move(c)),
      jrBus(bus_capacity),
      publish_(std::move(publish)),
      spacing_(std::chrono::nanoseconds(std::chrono::seconds(1)) /
               (cfg.Window.MessagesPerSecond > 0 ? cfg.Window.MessagesPerSecond : kDefaultMessagesPerSecond)) {}

LogUploader::~LogUploader() {
  jrStopped.request_stop();
  jrTimeout.request_stop();
  ClosePipeline();
  // The jthreads join here; both end promptly once jrStopped is triggered.
}

platform::Error LogUploader::init() {
  jrc = NewJournalReaderConfig(cfg.Journal, [this](std::string_view cursor, std::string_view name, size_t size,
                                                    size_t kept) {
    counters_.FieldsCut.fetch_add(1, std::memory_order_relaxed);
    platform::Logf("cut field %s of entry %s from %zu to %zu bytes (max_field_bytes)",
                   platform::Quote(name).c_str(), std::string(cursor).c_str(), size, kept);
  });
  // Running as a service, the lines of earlier runs of the same unit are the
  // agent's own too.
  jrc.OwnUnit = journal::OwnServiceUnit();
  const std::string& path = cfg.Journal.StateFile;
  if (path.empty()) return Error();
  auto loaded = LoadState(path);
  if (!loaded.ok()) return loaded.error();
  // Found now, not at the first save: a file that cannot be written would
  // otherwise repeat or lose entries at the next restart without a word.
  if (Error err = CheckStateWritable(path)) return err;
  saved_ = std::move(loaded).value();
  if (saved_) jrc.After = saved_->Cursor;
  saver_ = std::make_unique<PositionSaver>(path);
  return Error();
}

diagnostics::PipelineFigures LogUploader::Figures() const {
  auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  const UploaderCounters& c = counters_;
  diagnostics::PipelineFigures f;
  f.Following = load(c.Following);
  // Settled before read: an entry is read before it is settled, so the
  // counts taken in this order never show more settled than read.
  f.EntriesPublished = load(c.EntriesPublished);
  f.EntriesDropped = load(c.EntriesDropped);
  f.ChunksPublished = load(c.ChunksPublished);
  f.ChunksDropped = load(c.ChunksDropped);
  f.FieldsCut = load(c.FieldsCut);
  f.Retries = load(c.Retries);
  for (int code = 0; code < diagnostics::kGrpcCodes; ++code) {
    f.FailuresByCode[code] = load(c.FailuresByCode[code]);
  }
  f.PublishLatency = c.PublishLatency.Read();
  f.BusDepth = jrBus.Size();
  f.BusCapacity = jrBus.Capacity();
  f.LastPublishedRealtimeUsec = load(c.LastPublishedEntryRealtimeUsec);
  f.FailingSinceUnixNano = load(c.FailingSinceUnixNano);
  f.LastAttemptUnixNano = load(c.LastAttemptUnixNano);
  f.InFlightSinceUnixNano = load(c.InFlightSinceUnixNano);
  if (const journal::JournalReaderCounters* jc = journal_counters_.load(std::memory_order_acquire)) {
    f.Started = true;
    f.EntriesRead = jc->EntriesRead.load(std::memory_order_acquire);
    f.OwnEntriesSkipped = load(jc->OwnEntriesSkipped);
    f.Invalidations = load(jc->Invalidations);
  }
  // The oldest entry inside the pipeline, from the records that travel with
  // the entries.
  f.OldestWaitingRealtimeUsec = ledger_.Read().OldestRealtimeUsec;
  f.StateResumeGaps = load(c.ResumeGaps);
  if (saver_) {
    const SaverCounters& sc = saver_->counters();
    f.HasStateFile = true;
    f.StateSaves = load(sc.Saves);
    f.StateSaveFailures = load(sc.FailedSaves);
    f.StateLastSaveUnixNano = load(sc.LastSaveUnixNano);
    f.SaveFailingSinceUnixNano = load(sc.FailingSinceUnixNano);
    if (f.SaveFailingSinceUnixNano != 0) f.StateSaveError = saver_->LastError();
  }
  return f;
}

void LogUploader::LogStartPoint() {
  const std::string file = platform::Quote(cfg.Journal.StateFile);
  if (!saved_) {
    platform::Log("no journal position saved in " + file + " yet: starting at " + StartPointText(cfg.Journal));
    return;
  }
  platform::Log("resuming after the journal position saved in " + file + ": cursor " + saved_->Cursor);
  const journal::ResumeOutcome& resume = jr->Resume();
  if (resume.Found) return;
  counters_.ResumeGaps.fetch_add(1, std::memory_order_relaxed);
  std::string span = "entries written after " + UtcText(saved_->RealtimeUsec);
  if (resume.NextRealtimeUsec != 0) span += " and before " + UtcText(resume.NextRealtimeUsec);
  const std::string text = "the saved journal position is no longer in the journal (vacuumed or rotated away, "
                           "or not found exactly): " +
                           span + " may have been missed; reading resumes at the nearest later entry";
  platform::Log(text);
  diagnostics::RecordEvent("journal", text);
}

platform::Error LogUploader::Start() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Error("Timeout expired");
    auto opened = journal::JournalReader::Open(jrc);
    if (!opened.ok()) return opened.error().Wrap("failed to create journal reader");
    jr = std::move(opened).value();
    following_ = true;
  }
  journal_counters_.store(&jr->counters(), std::memory_order_release);
  if (saver_) {
    LogStartPoint();
    saver_->Start();
  }
  diagnostics::RecordEvent("journal", jrc.Path.empty() ? "opened the local journal"
                                                       : "opened the journal in " + jrc.Path);
  counters_.Following = true;
  // Every turn also notes changes of the journal files in the event trace
  // (one relaxed load). That needs no periodic turns of its own: an idle
  // follower wakes up by itself only for the turn hook set on the uploader.
  jr->SetTurnHook(
      [this, jc = &jr->counters(), seen = uint64_t{0}]() mutable {
        const uint64_t n = jc->Invalidations.load(std::memory_order_relaxed);
        if (n != seen) {
          seen = n;
          diagnostics::RecordEvent("journal",
                                   "journal files added or removed (rotation, vacuuming or a new file)");
        }
        if (turn_hook_) turn_hook_();
      },
      turn_hook_ ? turn_every_ : std::chrono::milliseconds(0));

  started_ = true;
  publisher_ = std::jthread([this] { Upload(); });
  reporter_ = std::jthread([this] { Report(); });

  const std::stop_token until = jrTimeout.get_token();
  Error result = jr->Follow(until, [this, until](std::string_view bytes, const journal::Piece& piece) {
    return PutPiece(bytes, piece, until);
  });

  counters_.Following = false;
  diagnostics::RecordEvent("journal", "follow loop ended: " + result.text());
  {
    std::lock_guard lock(mu_);
    following_ = false;
  }
  cv_.notify_all();
  return result;
}

platform::Error LogUploader::Stop() {
  diagnostics::RecordEvent("uploader", "stop requested");
  jrStopped.request_stop();
  jrTimeout.request_stop();
  std::unique_lock lock(mu_);
  stopped_ = true;
  // The follow loop honours the stop at every blocking point (the journal
  // wait, the pipe write), so this wait is short. No journal call may follow
  // the close.
  cv_.wait(lock, [this] { return !following_; });
  lock.unlock();
  ClosePipeline();
  Error closed = jr ? jr->Close() : Error();
  // The publisher ends at once now (its waits end with the stop, and the
  // broker connection is closed before Stop); its last answers count for the
  // position saved at the stop.
  if (publisher_.joinable()) publisher_.join();
  if (saver_) saver_->Finish();
  return closed;
}

platform::Error LogUploader::PutPiece(std::string_view bytes, const journal::Piece& piece,
                                      const std::stop_token& until) {
  // The entry's record goes into the ledger with its first piece; every chunk
  // of the entry carries it.
  if (piece.Offset == 0) {
    ledger_.Add(std::make_shared<const EntryRecord>(
        EntryRecord{std::string(piece.Cursor), piece.RealtimeTimestamp, piece.EntryBytes}));
  }
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kChunkSize);
    EntryLedger::Taken taken = ledger_.Take(n);
    Chunk chunk{std::string(bytes.substr(0, n)), std::move(taken.Entry), taken.Last};
    bytes.remove_prefix(n);
    // Wait for room (or, with no room at all, for the publisher to take the
    // chunk): while the bus is full the follower is held back, and the
    // publisher's pace holds the bus.
    switch (jrBus.Put(chunk, until)) {
      case platform::QueueStatus::kOk:
        break;
      case platform::QueueStatus::kClosed:
        return Error(std::string(kBusClosed));
      case platform::QueueStatus::kStopped:
        return Error(std::string(kFollowStopped));
    }
  }
  return Error();
}

void LogUploader::ClosePipeline() {
  if (!started_ || closed_.exchange(true)) return;
  PrintPipeClosed();
  jrBus.Close();
}

void LogUploader::Upload() {
  const std::stop_token stop = jrStopped.get_token();
  protocol::Message msg;
  for (;;) {
    Chunk chunk;
    if (jrBus.Take(&chunk, stop) != platform::QueueStatus::kOk) return;
    if (stop.stop_requested()) return;
    if (dropping_ && chunk.Entry == dropping_) {
      // The rest of an entry a piece of which was dropped.
      counters_.ChunksDropped.fetch_add(1, std::memory_order_relaxed);
      if (chunk.Last) {
        Done(chunk, dropping_settles_);
        dropping_.reset();
      }
      continue;
    }
    msg.set_topic(cfg.UploadTopic);
    msg.set_payload(std::move(chunk.Bytes));
    const Outcome outcome = PublishWithRetry(msg);
    if (outcome == Outcome::kStopped) return;
    if (outcome == Outcome::kPublished) {
      if (chunk.Last) {
        if (chunk.Entry) {
          const uint64_t realtime = chunk.Entry->RealtimeUsec;
          const uint64_t now_usec = static_cast<uint64_t>(platform::NowUnixNano() / 1000);
          counters_.LastPublishedEntryLagUsec.store(now_usec > realtime ? now_usec - realtime : 0,
                                                    std::memory_order_relaxed);
          counters_.LastPublishedEntryRealtimeUsec.store(realtime, std::memory_order_relaxed);
        }
        counters_.EntriesPublished.fetch_add(1, std::memory_order_relaxed);
        Done(chunk, true);
      }
      continue;
    }
    // Dropped: the entry is counted once, and what is left of it goes too. A
    // refusal by the broker settles it; a cancelled call does not (the
    // connection was closed under it: the next run ships it again).
    counters_.EntriesDropped.fetch_add(1, std::memory_order_relaxed);
    const bool settles = outcome == Outcome::kRefused;
    if (chunk.Last) {
      Done(chunk, settles);
    } else {
      dropping_ = chunk.Entry;
      dropping_settles_ = settles;
    }
  }
}

bool LogUploader::WaitForTurn(const std::stop_token& stop) {
  // A spacing rather than a fixed rate of ticks: the first message after a
  // quiet spell finds its turn long past and goes at once.
  const auto turn = last_attempt_ + spacing_;
  auto now = std::chrono::steady_clock::now();
  if (now < turn) {
    if (!platform::SleepFor(turn - now, stop)) return false;
    now = std::chrono::steady_clock::now();
  }
  last_attempt_ = now;
  return !stop.stop_requested();
}

void LogUploader::Done(const Chunk& chunk, bool settled) {
  if (!chunk.Entry) return;
  ledger_.Remove(chunk.Entry.get());
  if (settled && saver_) saver_->Settled(chunk.Entry);
}

LogUploader::Outcome LogUploader::PublishWithRetry(const protocol::Message& msg) {
  const std::stop_token stop = jrStopped.get_token();
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (uint32_t attempt = 1;; ++attempt) {
    if (!WaitForTurn(stop)) return Outcome::kStopped;
    const int64_t started = platform::NowUnixNano();
    const auto t0 = std::chrono::steady_clock::now();
    counters_.InFlightSinceUnixNano.store(started, std::memory_order_relaxed);
    grpc::Status status = publish_(msg);
    counters_.InFlightSinceUnixNano.store(0, std::memory_order_relaxed);
    const int64_t latency =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    counters_.PublishLatency.Observe(latency);
    diagnostics::RecordRequest(started, latency, msg.topic(), msg.payload().size(),
                               static_cast<int>(status.error_code()), status.error_message(), attempt);
    const int64_t now = platform::NowUnixNano();
    counters_.LastAttemptUnixNano.store(now, std::memory_order_relaxed);
    if (status.ok()) {
      counters_.LastAttemptOk.store(true, std::memory_order_relaxed);
      counters_.FailingSinceUnixNano.store(0, std::memory_order_relaxed);
      counters_.ChunksPublished.fetch_add(1, std::memory_order_relaxed);
      counters_.BytesPublished.fetch_add(msg.payload().size(), std::memory_order_relaxed);
      if (attempt > 1) {
        diagnostics::RecordEvent("publisher",
                                 platform::Sprintf("publishing works again, after %u attempts", attempt));
      }
      if (!cfg.Quiet) platform::Log("published message: " + protocol::TextForm(msg));
      return Outcome::kPublished;
    }
    counters_.LastAttemptOk.store(false, std::memory_order_relaxed);
    int64_t zero = 0;
    counters_.FailingSinceUnixNano.compare_exchange_strong(zero, now, std::memory_order_relaxed);
    counters_.PublishAttemptsFailed.fetch_add(1, std::memory_order_relaxed);
    const int code = static_cast<int>(status.error_code());
    if (code >= 0 && code < diagnostics::kGrpcCodes) counters_.FailuresByCode[code].fetch_add(1, std::memory_order_relaxed);
    platform::Log("failed to publish using kelo-link client: " + pubsub::StatusText(status));
    if (!Transient(status.error_code()) || stop.stop_requested()) {
      counters_.ChunksDropped.fetch_add(1, std::memory_order_relaxed);
      diagnostics::RecordEvent("publisher", "chunk dropped: " + pubsub::StatusText(status));
      if (stop.stop_requested()) return Outcome::kStopped;
      // A cancelled call was given up by this side (the connection closing
      // at shutdown), not refused by the broker.
      return status.error_code() == grpc::StatusCode::CANCELLED ? Outcome::kAbandoned : Outcome::kRefused;
    }
    if (attempt == 1) {
      diagnostics::RecordEvent("publisher", "publishing failed, retrying: " + pubsub::StatusText(status));
    }
    if (!platform::SleepFor(pause, stop)) return Outcome::kStopped;
    counters_.Retries.fetch_add(1, std::memory_order_relaxed);
    pause = std::min(pause * 2, kMaxRetryPause);
  }
}

double LogUploader::LagSeconds(int64_t now_unix_nano) const {
  // The oldest entry still inside the pipeline, from the records that travel
  // with the entries.
  const EntryLedger::Snapshot entries = ledger_.Read();
  if (entries.Added <= entries.Removed) return 0;
  uint64_t since = entries.OldestRealtimeUsec;
  if (since == 0) since = counters_.LastPublishedEntryRealtimeUsec.load(std::memory_order_relaxed);
  if (since == 0) return 0;
  const double lag = static_cast<double>(now_unix_nano) / 1e9 - static_cast<double>(since) / 1e6;
  return lag > 0 ? lag : 0;
}

void LogUploader::Report() {
  const std::stop_token stop = jrStopped.get_token();
  // The figures of the previous summary.
  uint64_t messages = 0, bytes = 0, failed = 0;
  bool behind = false;
  const double warning = static_cast<double>(kLagWarning.count());
  while (platform::SleepFor(report_every_, stop)) {
    const double lag = LagSeconds(platform::NowUnixNano());
    if (!behind && lag > warning) {
      behind = true;
      platform::Logf("falling behind the journal: the oldest entry waiting was written %.1fs ago", lag);
    } else if (behind && lag <= warning) {
      behind = false;
      platform::Logf("caught up with the journal: lag %.1fs, under a minute again", lag);
    }
    if (!cfg.Quiet) continue;
    const uint64_t m = counters_.ChunksPublished.load(std::memory_order_relaxed);
    const uint64_t b = counters_.BytesPublished.load(std::memory_order_relaxed);
    const uint64_t f = counters_.PublishAttemptsFailed.load(std::memory_order_relaxed);
    if (m == messages && f == failed) continue;
    platform::Logf("in the last %gs: published %llu messages, %llu bytes; %llu failed attempts; newest "
                   "published entry %.1fs behind the journal",
                   std::chrono::duration<double>(report_every_).count(),
                   static_cast<unsigned long long>(m - messages), static_cast<unsigned long long>(b - bytes),
                   static_cast<unsigned long long>(f - failed),
                   static_cast<double>(counters_.LastPublishedEntryLagUsec.load(std::memory_order_relaxed)) / 1e6);
    messages = m;
    bytes = b;
    failed = f;
  }
}

}  // namespace kelo::uploader
