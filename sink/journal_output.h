// kelo-sink's -journal output: a central journal in a folder that kelo-sink
// writes itself, each entry once across kills of kelo-sink and of its writer.
//
// JournalOutput runs systemd-journal-remote as its child, writing into
// DIR/remote.journal the journal export form it reads from a pipe, and holds
// every entry it writes back from acknowledgement until the journal holds
// it: a follower thread reads each entry the child stores (through
// libsystemd) and takes it, by its key (sink/journal_key.h), off the entries
// held. What the child had not stored when it died is acknowledged never,
// and comes again.
//
// At Open it reads the newest `read_back` entries of DIR back into its
// repeat memory, so that what a broker delivers again after a kill (what
// was stored and not yet acknowledged, at most the subscription's window)
// is dropped: the newest `quick_read_back` before the child starts, the
// rest beside the first entries judged. What is delivered again comes in
// the order it was written, so once an entry is found among the newest,
// the entries after it are either among them too or new; only an entry
// not found before any was waits for the rest, which is taken in as soon
// as it is read whatever comes (a broker that goes back further on a later
// stream meets it). Before all that it takes an
// exclusive lock on DIR/.kelo-sink.lock,
// which its child inherits: a kelo-sink killed leaves its child writing out
// what its pipe still held, and the next one waits until that is in the
// journal before reading it back. The lock also keeps two kelo-sinks out of
// one folder.
//
// Holds and Write are for the sink's reading thread; the waits and counts
// are safe from any thread (see Store). The process ignores SIGPIPE (as
// kelo-sink does): a child gone shows as a failed write.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/recent_keys.h"
#include "pubsub/client.h"
#include "sink/sink.h"
#include "sink/subscriber.h"

namespace kelo::sink {

struct JournalOptions {
  std::string dir;
  std::string program = "/lib/systemd/systemd-journal-remote";
  // The newest entries of the folder read back at Open: at least the most
  // deliveries a broker holds unacknowledged (the largest window it grants,
  // 16 times kelo-sink's own), and so can deliver again to the next stream
  // of the durable name.
  size_t read_back = protocol::kMaxWindowMessages;
  // Of those, the newest read before the child starts; the rest are read
  // while the first entries that come are judged: the first one found
  // among the newest shows that what follows it is new or among them too,
  // and only an entry not found before any was waits for the rest.
  size_t quick_read_back = 2 * size_t{protocol::kDefaultWindowMessages};
  // The entries remembered as written, read back ones among them.
  size_t remembered = 2 * protocol::kMaxWindowMessages;
};

class JournalOutput : public Store {
 public:
  using Log = std::function<void(std::string_view line)>;

  // Locks and reads back the folder, starts the child and the follower, on
  // a thread of its own: Holds waits for it. `child_ended` is called (from
  // another thread) once the child has ended and what it stored has been
  // taken off the held entries, or when the start failed (start_error) or
  // was stopped. Errors: the lock file cannot be made.
  static platform::Result<std::unique_ptr<JournalOutput>> Open(const JournalOptions& options,
                                                               std::function<void()> child_ended, const Log& log,
                                                               std::stop_token stop);

  // Why the start failed: the folder could not be locked or read, or the
  // child could not be started.
  platform::Error start_error() const;

  // Closes the pipe, waits for the child to write out what it holds and
  // end, and stops the follower.
  ~JournalOutput() override;
  JournalOutput(const JournalOutput&) = delete;
  JournalOutput& operator=(const JournalOutput&) = delete;

  bool Holds(std::string_view text) override;
  platform::Error Write(std::string_view text, uint64_t first) override;
  uint64_t HeldFrom() const override;
  uint64_t AwaitStored(uint64_t stored, std::stop_token stop) const override;
  uint64_t Stored() const override;
  bool AwaitAllStored(std::stop_token stop) const override;

  // Whether the child has ended (and the follower has seen it).
  bool child_ended() const;
  // How the child ended, for the log: "exited with status N", "killed by SIGKILL".
  std::string child_status() const;
  // Journal entries seen that matched nothing written (none when the keys
  // agree with what the journal keeps).
  uint64_t unmatched() const;

 private:
  struct Held {
    platform::Key128 key;
    uint64_t first = 0;
    uint64_t number = 0;  // counted from 1 in the order written
  };
  class Follower;

  explicit JournalOutput(const JournalOptions& options);
  platform::Error Lock(const std::string& lock, const Log& log, std::stop_token stop);
  class ReadBackCursor;
  // The newest quick_read_back entries, then (ReadBackRest) the others.
  platform::Error ReadBack(const Log& log);
  platform::Error ReadBackRest(const Log& log);
  platform::Error Start(std::function<void()> child_ended, const Log& log);
  // The follower's: an entry of this key was stored.
  void Seen(const platform::Key128& key);
  void ChildEnded(int wait_status);
  // Takes the older entries read back into remembered_ (`wait`: once read).
  void MergeRest(bool wait);

  const JournalOptions options_;
  int lock_fd_ = -1;
  int pipe_fd_ = -1;  // the write end
  pid_t child_ = -1;
  bool pipe_broken_ = false;  // the child went away: what is written is lost until it comes again

  // The reading thread's (and the starter's, before ready_).
  bool started_ = false;  // ready_ was seen
  bool anchored_ = false;  // an entry was found among those read back
  bool rest_merged_ = false;  // older_ is in remembered_
  size_t quick_ = 0;          // entries read back before the start
  std::unique_ptr<ReadBackCursor> read_back_;  // the starter's
  platform::RecentKeys remembered_;
  platform::Key128 last_key_;  // of the text Holds judged last
  std::vector<std::string> scratch_;
  uint64_t written_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  std::deque<Held> held_;                                                      // GUARDED_BY(mu_)
  std::unordered_map<platform::Key128, uint64_t, platform::Key128Hash> held_by_key_;  // GUARDED_BY(mu_)
  uint64_t stored_ = 0;                                                        // GUARDED_BY(mu_)
  uint64_t unmatched_ = 0;                                                     // GUARDED_BY(mu_)
  bool ended_ = false;                                                         // GUARDED_BY(mu_)
  bool start_done_ = false;        // the starter has finished   GUARDED_BY(mu_)
  bool ready_ = false;             // read back, child started   GUARDED_BY(mu_)
  bool rest_done_ = false;         // older_ is read             GUARDED_BY(mu_)
  std::atomic<bool> rest_read_{false};  // rest_done_, to look at without the lock
  std::vector<platform::Key128> older_;  // newest first         GUARDED_BY(mu_)
  platform::Error start_error_;                                                // GUARDED_BY(mu_)
  int wait_status_ = 0;                                                        // GUARDED_BY(mu_)

  std::unique_ptr<Follower> follower_;
  std::jthread follower_thread_;
  std::jthread starter_;  // last: joined first
};

// Receives into a -journal output as RunReceiver does, for as long as it
// runs: each time the child ends, the stream is cut, the sink and output are
// made afresh (the folder read back again) and receiving starts again, so
// what the child lost comes again: at once after a child that stored
// something, else after a pause that doubles from options.min_backoff to
// options.max_backoff.
// `make_sink` builds a sink over the store; `done` gets each sink when its
// run ends. Errors: the output cannot be opened, or RunReceiver's.
platform::Error RunIntoJournal(pubsub::Client& client, const SubscriberOptions& options,
                               const JournalOptions& journal,
                               const std::function<std::unique_ptr<Sink>(Store& store)>& make_sink,
                               const std::function<void(const Sink& sink)>& done, const JournalOutput::Log& log,
                               std::stop_token stop);

}  // namespace kelo::sink
