// The log uploader: follows the journal and publishes the text of every entry,
// in chunks of at most 65,536 bytes, as the payload of a message on the
// configured topic.
//
// Two threads form a pipeline:
//   follower   Start(): the journal follow loop, cutting each entry's text
//              into chunks and putting them on the bus (a bounded queue of
//              capacity `max_batch`; 0 is hand-over only), waiting for room
//              while it is full (once full, until it has drained to half, so
//              that a follower faster than the publisher is woken once per
//              half a bus, not once per chunk). While the agent is behind,
//              the journal itself is the buffer: nothing is dropped for lack
//              of room;
//   publisher  Upload(): takes chunks off the bus and publishes them one at a
//              time, in order, each publish attempt starting at least 1/N s
//              after the previous one (N = `messages_per_second`, 10 when
//              unset): at most N messages a second, and a message after a
//              quiet spell goes out at once. Transient failures (UNAVAILABLE,
//              DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, ABORTED, INTERNAL,
//              UNKNOWN) are retried with the same chunk after a pause that
//              doubles from 100 ms to 5 s and resets after a success; other
//              failures are logged and the chunk is dropped.
// Every published message is logged as "published message: %v" (unless
// `quiet`, which logs one summary line per 10 s instead, when anything
// happened) and every failed attempt as "failed to publish using kelo-link
// client: %v". A third thread, the reporter, writes those summaries and a
// line when the lag passes a minute and again when it is back under.
// When a piece of an entry is dropped, the rest of that entry is dropped too:
// a tail without its head is of no use to anyone.
//
// Each entry travels with a record (cursor, wall-clock time, byte count) that
// the follower makes when it hands out the entry's first piece and attaches
// to every chunk of the entry (EntryLedger). With a state file
// (`uploader.log.journal.state_file`), the publisher hands every settled
// entry (all of it published, or dropped after the broker refused it) to a
// PositionSaver, and the next run resumes after the newest one saved.
//
// Lifecycle: NewLogUploader, then Start in its own thread, then at most one
// Stop from another thread. Stop signals every thread, waits for the follow
// loop to make its last journal call, prints "close journal follower pipe"
// on standard output (once the pipeline was started), then closes the
// journal; queued chunks are not published. The destructor joins the
// publisher and the reporter.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/diagnostics/figures.h"
#include "internal/diagnostics/trace.h"
#include "internal/uploader/entry_ledger.h"
#include "internal/uploader/payload.h"
#include "internal/uploader/state_file.h"
#include "journal/journal.h"
#include "platform/error.h"
#include "platform/queue.h"
#include "protocol/protocol.h"
#include "pubsub/client.h"

namespace kelo::uploader {

// Publishes one message and returns the call's status. The default publishes
// through the process-wide broker client.
using PublishFunc = std::function<grpc::Status(const protocol::Message&)>;

// Counts kept for diagnostics; relaxed atomics, read from any thread.
struct UploaderCounters {
  std::atomic<uint64_t> ChunksPublished{0};
  // Payload bytes of the chunks published.
  std::atomic<uint64_t> BytesPublished{0};
  std::atomic<uint64_t> PublishAttemptsFailed{0};
  std::atomic<uint64_t> Retries{0};
  std::atomic<uint64_t> ChunksDropped{0};
  // Field values cut to max_field_bytes.
  std::atomic<uint64_t> FieldsCut{0};
  // Failed attempts by gRPC status code (0..16).
  std::atomic<uint64_t> FailuresByCode[diagnostics::kGrpcCodes]{};
  // When the last publish attempt ended, and whether it succeeded
  // (nanoseconds since the Unix epoch; 0: none yet).
  std::atomic<int64_t> LastAttemptUnixNano{0};
  std::atomic<bool> LastAttemptOk{true};
  // Since when publishes have been failing without a success in between (0: not failing).
  std::atomic<int64_t> FailingSinceUnixNano{0};
  // When the publish call now in flight began (nanoseconds since the Unix
  // epoch); 0 while none is.
  std::atomic<int64_t> InFlightSinceUnixNano{0};
  // Whether the follow loop is running.
  std::atomic<bool> Following{false};
  // How long each publish attempt took, successful or not.
  diagnostics::LatencyHistogram PublishLatency;
  // Entries whose last chunk was published, and whose last chunk was dropped.
  std::atomic<uint64_t> EntriesPublished{0};
  std::atomic<uint64_t> EntriesDropped{0};
  // Wall-clock time of the last entry whose last chunk was published
  // (microseconds since the Unix epoch; 0: none yet).
  std::atomic<uint64_t> LastPublishedEntryRealtimeUsec{0};
  // How long that entry had been in the journal when its last chunk was
  // published (microseconds).
  std::atomic<uint64_t> LastPublishedEntryLagUsec{0};
  // Starts after a saved position that was no longer in the journal, so
  // that entries may have been missed (0 or 1 in a process).
  std::atomic<uint64_t> ResumeGaps{0};
};

class LogUploader {
 public:
  // The largest chunk.
  static constexpr size_t kChunkSize = 65536;
  // The pace when `messages_per_second` is unset or 0.
  static constexpr int64_t kDefaultMessagesPerSecond = 10;
  // Retry pauses of the publisher: first, and the cap.
  static constexpr std::chrono::milliseconds kFirstRetryPause{100};
  static constexpr std::chrono::milliseconds kMaxRetryPause{5000};
  // How often the reporter looks: quiet summaries and the lag check.
  static constexpr std::chrono::milliseconds kReportPeriod{10000};
  // The lag at which the reporter says the agent is falling behind.
  static constexpr std::chrono::seconds kLagWarning{60};

  ~LogUploader();
  LogUploader(const LogUploader&) = delete;
  LogUploader& operator=(const LogUploader&) = delete;

  // Opens the journal, starts the publisher and the reporter, and runs the follow
  // loop in the calling thread until it ends; returns its result: "Timeout
  // expired" after Stop, or a failure. Errors: "failed to create journal
  // reader: <cause>" when the journal cannot be opened, matched or
  // positioned; a follow loop failure with its own text.
  platform::Error Start();

  // Signals every thread to end, waits for the follow loop's last journal
  // call and closes the journal (if Start opened it); then waits for the
  // publisher to end and saves the position once more (with a state file).
  // Returns the close's result. Does not drain the bus.
  platform::Error Stop();

  // The publisher's loop (run by Start in its own thread): returns on the
  // stop or once the bus is closed and empty. It has no failure of its own:
  // a chunk that cannot be published is retried or dropped and counted.
  void Upload();

  const UploaderCounters& counters() const { return counters_; }
  // The pipeline's figures at this moment, for the diagnostics pages. Safe
  // from any thread; takes the bus lock for the depth, the entry ledger's for
  // the oldest entry and the saver's for its last error, each for a copy.
  diagnostics::PipelineFigures Figures() const;
  // How far the agent is behind the journal, in seconds: 0 when every entry
  // handed to the pipeline is published or dropped, else the age of the
  // oldest entry still inside (from its record). Safe from any thread.
  double LagSeconds(int64_t now_unix_nano) const;
  // The position saver, or nullptr without a state file.
  const PositionSaver* saver() const { return saver_.get(); }

  // Sets a function called on every follow loop turn; with `every` above
  // zero the idle loop also turns by itself at least that often, and with
  // zero it sleeps until the journal changes. Set before Start. Used for the
  // service manager's readiness and watchdog.
  void SetTurnHook(std::function<void()> hook, std::chrono::milliseconds every = std::chrono::milliseconds(0)) {
    turn_hook_ = std::move(hook);
    turn_every_ = every;
  }

  // Replaces kReportPeriod; set before Start. For tests.
  void SetReportPeriod(std::chrono::milliseconds every) { report_every_ = every; }

 private:
  friend platform::Result<std::unique_ptr<LogUploader>> NewLogUploader(config::LogUploader,
                                                                       PublishFunc);
  LogUploader(config::LogUploader cfg, size_t bus_capacity, PublishFunc publish);

  // Waits until the next publish attempt may start (the spacing after the
  // previous one) and notes its start; false when the stop came first.
  bool WaitForTurn(const std::stop_token& stop);

  // Builds jrc from the journal settings; with a state file, reads the saved
  // position and checks that the file can be written.
  platform::Error init();
  // Logs where reading starts (with a state file) once the journal is open.
  void LogStartPoint();
  // The follower's sink: cuts one piece of an entry's text into chunks and
  // puts them on the bus.
  platform::Error PutPiece(std::string_view bytes, const journal::Piece& piece, const std::stop_token& until);
  // Prints the line that tells the follower's output is closed, once, if the
  // pipeline was started.
  void ClosePipeline();
  // The reporter's loop: every report period, the lag check and (quiet) the
  // summary of what happened since the last one.
  void Report();
  // What became of one chunk.
  enum class Outcome {
    kPublished,
    kRefused,    // dropped after a failure that is not worth retrying
    kAbandoned,  // dropped because the call was cancelled or the stop came
    kStopped,    // the stop came during the retries: the publisher ends
  };
  // Publishes one chunk, retrying transient failures.
  Outcome PublishWithRetry(const protocol::Message& msg);
  // The publisher is done with `chunk`'s entry; `settled` when the saved
  // position may move past it.
  void Done(const Chunk& chunk, bool settled);

  config::LogUploader cfg;
  journal::JournalReaderConfig jrc;
  std::unique_ptr<journal::JournalReader> jr;  // set by Start
  std::stop_source jrTimeout;                  // the follow loop's stop signal
  std::stop_source jrStopped;                  // the publisher's and the reporter's stop signal
  platform::Queue<Chunk> jrBus;

  // Set once Start opened the journal; read by other threads.
  std::atomic<const journal::JournalReaderCounters*> journal_counters_{nullptr};
  EntryLedger ledger_;
  // The saved position read at start-up, and the saver (with a state file).
  std::optional<SavedPosition> saved_;
  std::unique_ptr<PositionSaver> saver_;
  // The entry whose rest the publisher drops (a piece of it was dropped), and
  // whether dropping it settles it. The publisher's only.
  std::shared_ptr<const EntryRecord> dropping_;
  bool dropping_settles_ = false;

  const PublishFunc publish_;
  // Least time between the starts of two publish attempts.
  const std::chrono::nanoseconds spacing_;
  // When the previous attempt started; the publisher's only.
  std::chrono::steady_clock::time_point last_attempt_{};
  std::function<void()> turn_hook_;
  std::chrono::milliseconds turn_every_{0};  // 0: no turns of the idle loop's own
  std::chrono::milliseconds report_every_ = kReportPeriod;
  UploaderCounters counters_;

  // Guards the follow loop's state against Stop.
  std::mutex mu_;
  std::condition_variable cv_;
  bool following_ = false;  // GUARDED_BY(mu_)
  bool stopped_ = false;    // GUARDED_BY(mu_)
  // Whether Start started the pipeline, and whether its closing line was
  // printed.
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};

  std::jthread publisher_;
  std::jthread reporter_;
};

// Builds an uploader from a copy of the `uploader.log` settings. `publish`
// defaults to publishing through the process-wide broker client. Errors:
// "invalid max_batch %d: must not be negative",
// "invalid messages_per_second %d: must not be negative",
// "invalid max_field_bytes %d: must not be negative"; with a state file,
// those of LoadState and CheckStateWritable (the file is left as it is).
platform::Result<std::unique_ptr<LogUploader>> NewLogUploader(config::LogUploader cfg,
                                                              PublishFunc publish = {});

}  // namespace kelo::uploader
