// The log uploader: the service that follows the journal and publishes the
// text of every entry, in chunks of at most 65,536 bytes, as the payload of
// a message on the configured topic. The road of an entry is the entry
// pipeline's (pipeline.h); this is the shell around it: the threads, the
// state file, the reporter and the figures.
//
// Threads:
//   follower   Start(): the journal follow loop, in the caller's thread,
//              hands each whole formatted entry to the pipeline;
//   publishing a Publisher (publisher.h) takes chunks off the bus and
//              publishes them, unary or over a publish stream, at the pace of
//              `messages_per_second` (10 when unset), and tells the pipeline
//              the fate of each;
//   reporter   every report period: a line when the lag passes a minute and
//              again when it is back under, and (with `quiet`) one summary
//              line of what happened, when anything did.
//
// With a state file (`uploader.log.journal.state_file`), every settled entry
// goes to a PositionSaver, and the next run resumes after the newest one
// saved.
//
// Lifecycle: NewLogUploader, then Start in its own thread, then at most one
// Stop from another thread. Stop signals every thread, waits for the follow
// loop to make its last journal call, prints "close journal follower pipe"
// on standard output (once the pipeline was started), then closes the
// journal; queued chunks are not published. The destructor joins the
// publishing thread and the reporter.
#pragma once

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
#include <vector>

#include "agent/config/config.h"
#include "agent/diagnostics/figures.h"
#include "agent/uploader/counters.h"
#include "agent/uploader/formatter.h"
#include "agent/uploader/pipeline.h"
#include "agent/uploader/publisher.h"
#include "agent/uploader/state_file.h"
#include "journal/journal.h"
#include "platform/error.h"
#include "platform/queue.h"
#include "protocol/protocol.h"

namespace kelo::uploader {

class LogUploader {
 public:
  // The largest chunk: an entry's text longer than this becomes several
  // consecutive messages (the size every program joins pieces by).
  static constexpr size_t kChunkSize = protocol::kPieceBytes;
  // The pace when `messages_per_second` is unset or 0.
  static constexpr int64_t kDefaultMessagesPerSecond = 10;
  // How often the reporter looks: quiet summaries and the lag check.
  static constexpr std::chrono::milliseconds kReportPeriod{10000};
  // The lag at which the reporter says the agent is falling behind.
  static constexpr std::chrono::seconds kLagWarning{60};

  ~LogUploader();
  LogUploader(const LogUploader&) = delete;
  LogUploader& operator=(const LogUploader&) = delete;

  // Opens the journal, starts the publishing thread and the reporter, and runs the follow
  // loop in the calling thread until it ends; returns success when Stop
  // ended it, else the failure that did. Errors: "failed to create journal
  // reader: <cause>" when the journal cannot be opened, matched or
  // positioned; a follow loop failure with its own text.
  platform::Error Start();

  // Signals every thread to end, waits for the follow loop's last journal
  // call and closes the journal (if Start opened it); then waits for the
  // publishing thread to end and saves the position once more (with a state
  // file). Returns the close's result. Does not drain the bus.
  platform::Error Stop();

  const UploaderCounters& counters() const { return counters_; }
  // The pipeline's figures at this moment, for the diagnostics pages. Safe
  // from any thread; takes the bus lock for the depth, the entry ledger's for
  // the oldest entry and the saver's for its last error, each for a copy.
  diagnostics::PipelineFigures Figures() const;
  // How far the agent is behind the journal, in seconds: 0 when every entry
  // handed to the pipeline is done with, else the age of the oldest entry
  // still inside (from the ledger). The one lag figure: the reporter's line
  // and kelo_lag_seconds both come from here. Safe from any thread.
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
  friend platform::Result<std::unique_ptr<LogUploader>> NewLogUploader(config::LogUploader, pubsub::BrokerLink&,
                                                                        PublishRoute);
  LogUploader(config::LogUploader cfg, size_t bus_capacity, pubsub::BrokerLink& link, PublishRoute route);

  // Builds jrc from the journal settings; with a state file, reads the saved
  // position and checks that the file can be written.
  platform::Error init();
  // Logs where reading starts (with a state file) once the journal is open.
  void LogStartPoint();
  // Prints the line that tells the follower's output is closed, once, if the
  // pipeline was started.
  void ClosePipeline();
  // The reporter's loop: every report period, the lag check and (quiet) the
  // summary of what happened since the last one.
  void Report();

  config::LogUploader cfg;
  journal::JournalReaderConfig jrc;
  std::unique_ptr<journal::JournalReader> jr;  // set by Start
  std::stop_source jrTimeout;                  // the follow loop's stop signal
  std::stop_source jrStopped;                  // the publishing thread's and the reporter's stop signal
  UploaderCounters counters_;
  EntryPipeline pipeline_;

  // Set once Start opened the journal; read by other threads.
  std::atomic<const journal::JournalReaderCounters*> journal_counters_{nullptr};
  // The claim on the state file, the saved position read at start-up, and
  // the saver (with a state file).
  std::unique_ptr<StateFileLock> state_lock_;
  std::optional<SavedPosition> saved_;
  std::unique_ptr<PositionSaver> saver_;

  // Publishes the chunks; built by NewLogUploader.
  std::unique_ptr<Publisher> publisher_;
  std::function<void()> turn_hook_;
  std::chrono::milliseconds turn_every_{0};  // 0: no turns of the idle loop's own
  std::chrono::milliseconds report_every_ = kReportPeriod;

  // Guards the follow loop's state against Stop.
  std::mutex mu_;
  std::condition_variable cv_;
  bool following_ = false;  // GUARDED_BY(mu_)
  bool stopped_ = false;    // GUARDED_BY(mu_)
  // Whether Start started the pipeline, and whether its closing line was
  // printed.
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};

  std::jthread publishing_;
  std::jthread reporter_;
};

// Builds an uploader from a copy of the `uploader.log` settings, publishing
// through `link` (borrowed: it outlives the uploader) the way `route` says.
// Errors:
// "invalid max_batch %d: must not be negative",
// "invalid messages_per_second %d: must not be negative",
// "invalid max_field_bytes %d: must not be negative"; with a state file,
// those of ClaimStateFile, LoadState and CheckStateWritable (the file is
// left as it is).
platform::Result<std::unique_ptr<LogUploader>> NewLogUploader(config::LogUploader cfg, pubsub::BrokerLink& link,
                                                              PublishRoute route = {});

// The settings NewLogUploader refuses before it touches any file, each with
// its text above, in that order; empty when it takes them all.
std::vector<std::string> SettingsProblems(const config::LogUploader& cfg);

}  // namespace kelo::uploader
