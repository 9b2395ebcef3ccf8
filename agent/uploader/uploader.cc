#include "agent/uploader/uploader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "agent/diagnostics/trace.h"
#include "agent/uploader/reader_settings.h"
#include "platform/clock.h"
#include "platform/log.h"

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

std::vector<std::string> SettingsProblems(const config::LogUploader& cfg) {
  std::vector<std::string> out;
  if (cfg.Window.MaxBatch < 0) {
    out.push_back(platform::Sprintf("invalid max_batch %lld: must not be negative",
                                    static_cast<long long>(cfg.Window.MaxBatch)));
  }
  if (cfg.Window.MessagesPerSecond < 0) {
    out.push_back(platform::Sprintf("invalid messages_per_second %lld: must not be negative",
                                    static_cast<long long>(cfg.Window.MessagesPerSecond)));
  }
  if (cfg.Journal.MaxFieldBytes < 0) {
    out.push_back(platform::Sprintf("invalid max_field_bytes %lld: must not be negative",
                                    static_cast<long long>(cfg.Journal.MaxFieldBytes)));
  }
  return out;
}

platform::Result<std::unique_ptr<LogUploader>> NewLogUploader(config::LogUploader cfg, pubsub::BrokerLink& link,
                                                              PublishRoute route) {
  if (std::vector<std::string> problems = SettingsProblems(cfg); !problems.empty()) return Error(problems.front());
  const auto capacity = static_cast<size_t>(cfg.Window.MaxBatch);
  std::unique_ptr<LogUploader> u(new LogUploader(std::move(cfg), capacity, link, std::move(route)));
  if (Error err = u->init()) return err;
  return u;
}

LogUploader::LogUploader(config::LogUploader c, size_t bus_capacity, pubsub::BrokerLink& link, PublishRoute route)
    : cfg(std::move(c)), pipeline_(cfg.UploadTopic, cfg.Quiet, kChunkSize, bus_capacity, counters_) {
  PublishContext ctx{
      .Topic = cfg.UploadTopic,
      .Spacing = std::chrono::nanoseconds(std::chrono::seconds(1)) /
                 (cfg.Window.MessagesPerSecond > 0 ? cfg.Window.MessagesPerSecond : kDefaultMessagesPerSecond),
      .Bus = &pipeline_.bus(),
      .Counters = &counters_,
      .Outcomes = &pipeline_,
  };
  if (route.Stream) {
    publisher_ = std::make_unique<StreamPublisher>(std::move(ctx), link, std::move(route.Publisher));
  } else {
    publisher_ = std::make_unique<UnaryPublisher>(std::move(ctx), link);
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
  pipeline_.SetSaver(saver_.get());
  return Error();
}

diagnostics::PipelineFigures LogUploader::Figures() const {
  auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  const UploaderCounters& c = counters_;
  diagnostics::PipelineFigures f;
  f.Following = load(c.Following);
  // Settled before read: an entry is read before it is settled, so the
  // counts taken in this order never show more settled than read.
#define KELO_COPY_COUNT(Field, Kind, Metric, Help) f.Field = load(c.Field);
  KELO_UPLOADER_COUNTS(KELO_COPY_COUNT)
#undef KELO_COPY_COUNT
  for (int code = 0; code < diagnostics::kGrpcCodes; ++code) {
    f.FailuresByCode[code] = load(c.FailuresByCode[code]);
  }
  f.PublishLatency = c.PublishLatency.Read();
  f.BusDepth = pipeline_.bus().Size();
  f.BusCapacity = pipeline_.bus().Capacity();
  f.LastPublishedRealtimeUsec = load(c.LastPublishedEntryRealtimeUsec);
  f.FailingSinceUnixNano = load(c.FailingSinceUnixNano);
  f.LastAttemptUnixNano = load(c.LastAttemptUnixNano);
  f.InFlightSinceUnixNano = load(c.InFlightSinceUnixNano);
  if (const journal::JournalReaderCounters* jc = journal_counters_.load(std::memory_order_acquire)) {
    f.Started = true;
    // Acquire: the settled counts loaded above are never more than this read.
#define KELO_COPY_COUNT(Field, Kind, Metric, Help) f.Field = jc->Field.load(std::memory_order_acquire);
    KELO_FOLLOWER_COUNTS(KELO_COPY_COUNT)
#undef KELO_COPY_COUNT
  }
  // The oldest entry inside the pipeline, from the records that travel with
  // the entries.
  f.OldestWaitingRealtimeUsec = pipeline_.OldestWaitingRealtimeUsec();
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
  publishing_ = std::jthread([this] { publisher_->Run(jrStopped.get_token()); });
  reporter_ = std::jthread([this] { Report(); });

  const std::stop_token until = jrTimeout.get_token();
  // Chunks go on the bus a batch at a time while the journal has more, and
  // at once when the follower has read all there is.
  Error result = jr->Follow(
      until,
      [this, until](std::string_view, const journal::Piece& entry) {
        // The follower's text becomes the chunk's bytes as it is, and the
        // follower writes its next entry into a buffer kept for reuse.
        std::string text = pipeline_.TakeBuffer();
        jr->SwapText(text);
        return pipeline_.AddEntry(std::move(text), entry, until);
      },
      [this, until] { return pipeline_.Flush(until); });
  // Nothing more comes from this follower: a publisher waiting for a fuller
  // request sends what it has.
  pipeline_.bus().EndBurst();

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
  // wait, a put on a full bus), so this wait is short. No journal call may
  // follow the close.
  cv_.wait(lock, [this] { return !following_; });
  lock.unlock();
  ClosePipeline();
  Error closed = jr ? jr->Close() : Error();
  // The publishing thread ends at once now (its waits end with the stop, and
  // the broker connection is closed before Stop); its last answers count for
  // the position saved at the stop.
  if (publishing_.joinable()) publishing_.join();
  if (saver_) saver_->Finish();
  return closed;
}

void LogUploader::ClosePipeline() {
  if (!started_ || closed_.exchange(true)) return;
  PrintPipeClosed();
  pipeline_.Close();
}

double LogUploader::LagSeconds(int64_t now_unix_nano) const {
  // The oldest entry still inside the pipeline, from the records that travel
  // with the entries.
  diagnostics::PipelineFigures f;
  f.OldestWaitingRealtimeUsec = pipeline_.OldestWaitingRealtimeUsec();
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
