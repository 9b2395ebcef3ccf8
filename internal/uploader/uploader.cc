#include "internal/uploader/uploader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "internal/diagnostics/trace.h"
#include "internal/uploader/reader_settings.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "pubsub/client.h"

namespace kelo::uploader {
namespace {

using platform::Error;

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

platform::Result<std::unique_ptr<LogUploader>> NewLogUploader(config::LogUploader cfg, BrokerLink link) {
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
  if (!link.Publish) return Error("no way to publish: the broker link has no publish function");
  const auto capacity = static_cast<size_t>(cfg.Window.MaxBatch);
  std::unique_ptr<LogUploader> u(new LogUploader(std::move(cfg), capacity, std::move(link)));
  if (Error err = u->init()) return err;
  return u;
}

LogUploader::LogUploader(config::LogUploader c, size_t bus_capacity, BrokerLink link)
    : cfg(std::move(c)), jrBus(bus_capacity) {
  PublishContext ctx{
      .Topic = cfg.UploadTopic,
      .Spacing = std::chrono::nanoseconds(std::chrono::seconds(1)) /
                 (cfg.Window.MessagesPerSecond > 0 ? cfg.Window.MessagesPerSecond : kDefaultMessagesPerSecond),
      .Bus = &jrBus,
      .Counters = &counters_,
      .Done = [this](Chunk& chunk, Outcome outcome) { Done(chunk, outcome); },
  };
  if (link.OpenStream) {
    publisher_impl_ = std::make_unique<StreamPublisher>(std::move(ctx), std::move(link.OpenStream),
                                                        std::move(link.Publisher), std::move(link.Publish));
  } else {
    publisher_impl_ = std::make_unique<UnaryPublisher>(std::move(ctx), std::move(link.Publish));
  }
}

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
  auto claimed = ClaimStateFile(path);
  if (!claimed.ok()) return claimed.error();
  state_lock_ = std::move(claimed).value();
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
  f.EntriesAbandoned = load(c.EntriesAbandoned);
  f.StreamInFlight = load(c.StreamInFlight);
  f.StreamAcknowledged = load(c.StreamAcknowledged);
  f.StreamResent = load(c.StreamResent);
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
  if (resume.AfterNewest) {
    const std::string text = "the saved journal position (" + UtcText(saved_->RealtimeUsec) +
                             ") is not in the journal, which holds no entry at or after it (another machine's "
                             "journal, a clock that was ahead, or everything vacuumed): starting at " +
                             StartPointText(cfg.Journal);
    platform::Log(text);
    diagnostics::RecordEvent("journal", text);
    return;
  }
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
    if (stopped_) return Error();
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
  Error result = jr->Follow(until, [this, until](std::string_view text, const journal::Piece& entry) {
    return PutEntry(text, entry, until);
  });

  counters_.Following = false;
  // The end the stop itself causes is an orderly one, not a failure.
  if (until.stop_requested()) result = Error();
  diagnostics::RecordEvent("journal", "follow loop ended: " + (result ? result.text() : std::string("stopped")));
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

platform::Error LogUploader::PutEntry(std::string_view text, const journal::Piece& entry,
                                      const std::stop_token& until) {
  auto record = std::make_shared<const EntryRecord>(
      EntryRecord{std::string(entry.Cursor), entry.RealtimeTimestamp, text.size()});
  ledger_.Add(record);
  for (uint32_t index = 0; !text.empty(); ++index) {
    const size_t n = std::min(text.size(), kChunkSize);
    Chunk chunk{std::string(text.substr(0, n)), record, index, n == text.size()};
    text.remove_prefix(n);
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

void LogUploader::Upload() { publisher_impl_->Run(jrStopped.get_token()); }

void LogUploader::Done(Chunk& chunk, Outcome outcome) {
  UploaderCounters& c = counters_;
  if (outcome == Outcome::kPublished) {
    c.ChunksPublished.fetch_add(1, std::memory_order_relaxed);
    c.BytesPublished.fetch_add(chunk.Bytes.size(), std::memory_order_relaxed);
    if (!cfg.Quiet) {
      protocol::Message msg;
      msg.set_topic(cfg.UploadTopic);
      msg.set_payload(std::move(chunk.Bytes));
      platform::Log("published message: " + protocol::TextForm(msg));
    }
  } else {
    c.ChunksDropped.fetch_add(1, std::memory_order_relaxed);
    // The entry is counted once, however many of its pieces go.
    if (chunk.Entry.get() != lost_entry_ || !chunk.Entry) {
      lost_entry_ = chunk.Entry.get();
      lost_outcome_ = outcome;
      (outcome == Outcome::kRefused ? c.EntriesDropped : c.EntriesAbandoned)
          .fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!chunk.Last || !chunk.Entry) return;
  if (outcome == Outcome::kPublished && lost_entry_ != chunk.Entry.get()) {
    const uint64_t realtime = chunk.Entry->RealtimeUsec;
    const uint64_t now_usec = static_cast<uint64_t>(platform::NowUnixNano() / 1000);
    c.LastPublishedEntryLagUsec.store(now_usec > realtime ? now_usec - realtime : 0, std::memory_order_relaxed);
    c.LastPublishedEntryRealtimeUsec.store(realtime, std::memory_order_relaxed);
    c.EntriesPublished.fetch_add(1, std::memory_order_relaxed);
  }
  const bool lost = lost_entry_ == chunk.Entry.get();
  lost_entry_ = nullptr;
  ledger_.Complete(chunk.Entry.get());
  // A refusal by the broker settles the entry; an abandoned one does not
  // (the connection was closed under it: the next run ships it again).
  const bool settled = !lost || lost_outcome_ == Outcome::kRefused;
  if (settled && saver_) saver_->Settled(chunk.Entry);
}

double LogUploader::LagSeconds(int64_t now_unix_nano) const {
  // The oldest entry still inside the pipeline, from the records that travel
  // with the entries.
  diagnostics::PipelineFigures f;
  f.OldestWaitingRealtimeUsec = ledger_.Read().OldestRealtimeUsec;
  return diagnostics::LagSeconds(f, now_unix_nano);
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
