// The receiving pipeline of kelo-sink: message payloads in, whole entries out,
// each once, in one of the three forms.
//
//   message --Joiner or KeyedJoiner--> whole payload --ParseEntry--> entry --Deduper--> form --> writer
//
// A message that comes with its publisher and an id of the agent's form
// (what the acknowledged subscription delivers from the publish stream) is
// joined by publisher and cursor, and judged a repeat by publisher, topic
// and cursor; any other message goes through the Joiner and the by-host
// guess. Messages are numbered by the subscription: DoneThrough() tells how
// far every message is done with (written, or dropped), which is as far as
// the subscription may be acknowledged.
//
// Whatever is skipped is reported through `report` (one line each, for
// standard error) and counted; nothing is ever written half. Not
// thread-safe: the subscriber's reading thread drives it, and reads
// counters() when it is done.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "sink/dedup.h"
#include "sink/format.h"
#include "sink/joiner.h"

namespace kelo::sink {

struct Counters {
  uint64_t messages = 0;        // payloads taken
  uint64_t entries = 0;         // entries written
  uint64_t repeats = 0;         // entries dropped as repeats of one written before
  uint64_t joined = 0;          // entries written that came in several pieces
  uint64_t not_entries = 0;     // whole payloads that were not an entry
  uint64_t broken = 0;          // pieces and partial entries dropped by the joiner
  uint64_t fields_skipped = 0;  // fields left out of the export form (names the journal refuses)
  uint64_t unstorable = 0;      // entries the export form skipped: the journal cannot store them
  uint64_t boot_ids_from_cursor = 0;  // entries exported with their cursor's boot id for a bad _BOOT_ID
  uint64_t fields_over_limit = 0;  // fields left out of entries past the journal's field limit
  uint64_t entries_cut = 0;        // entries written without some of their fields, for that limit
};

// An output that holds what it wrote back from acknowledgement until the
// journal has stored it, and that knows what the journal holds already
// (kelo-sink -journal, sink/journal_output.h). Holds and Write are called by
// the sink's reading thread; the rest are safe from any thread.
class Store {
 public:
  virtual ~Store() = default;
  // Whether the entry of this export text is in the journal, or on its way
  // there: a repeat.
  virtual bool Holds(std::string_view text) = 0;
  // Writes the entry of this export text (which Holds has just judged new);
  // `first` is at most the lowest delivery number of its messages (0: not
  // numbered). Error: one that ends the run.
  virtual platform::Error Write(std::string_view text, uint64_t first) = 0;
  // The lowest `first` of an entry written and not yet stored; 0: none.
  virtual uint64_t HeldFrom() const = 0;
  // Waits until the journal has stored more entries than `stored` (the
  // count Stored() returned), or until `stop`; returns Stored().
  virtual uint64_t AwaitStored(uint64_t stored, std::stop_token stop) const = 0;
  // The number of entries written and seen stored so far.
  virtual uint64_t Stored() const = 0;
  // Waits until nothing written is held (true), or until `stop` (false).
  virtual bool AwaitAllStored(std::stop_token stop) const = 0;
};

struct SinkOptions {
  Form form = Form::kShort;
  size_t max_entry_bytes = kDefaultMaxEntryBytes;
  // The topic received: part of what makes an entry the same entry.
  std::string topic;
  // The most bytes of pieces held for entries whose last piece has not come,
  // over all publishers (at least max_entry_bytes).
  size_t max_held_bytes = kDefaultMaxEntryBytes;
  // The short form's time zone: UTC instead of local time.
  bool utc = false;
  // The export form: entries are written through it rather than the writer,
  // and those it holds already are dropped as repeats. Not owned.
  Store* store = nullptr;
  // The export form's sender field (Sender), named so; empty: none, the
  // entries' own fields only. An entry whose message named no certificate
  // (a broker without client certificates, or one joined from pieces that
  // came without an id) gets none.
  std::string sender_field;
};

// Where a message came from, as the acknowledged subscription tells.
struct Origin {
  std::string_view publisher;
  std::string_view id;    // empty: none
  uint64_t sequence = 0;  // the delivery number; 0: not numbered
};

class Sink {
 public:
  // Writes every entry's text through `write` (which returns the error that
  // ends the run, such as a closed standard output) and every complaint
  // through `report`.
  using Writer = std::function<platform::Error(std::string_view text)>;
  using Reporter = std::function<void(std::string_view line)>;

  Sink(SinkOptions options, Writer write, Reporter report);

  // Takes one message's payload. Error: the writer's.
  platform::Error Take(std::string&& payload, const Origin& origin = Origin());

  // The highest delivery number that it and every one before it are done
  // with: written (the writer returned), or dropped; a piece of an entry
  // still open is not; with a store, nor is an entry it holds. 0 before
  // anything numbered was taken.
  uint64_t DoneThrough() const;
  // DoneThrough as if the store stored every entry at once.
  uint64_t WrittenThrough() const;
  Store* store() const { return options_.store; }

  // Gives up the open entry holding the oldest piece not done with (the rest
  // of its pieces are dropped as they come), reported and counted as broken,
  // so that DoneThrough() moves on; for a subscription whose window is full
  // of what cannot be finished without more. False when nothing is open.
  bool GiveUpOldest();

  // A new subscription stream begins: numbers start again at 1, and what
  // open entries hold is let go. With `redelivered` (a durable
  // subscription, which delivers again what was not acknowledged) that goes
  // unreported; otherwise each entry is reported and counted as broken.
  void NewStream(bool redelivered);

  // The end of the input: reports an entry still waiting for its last piece.
  void Finish();

  const Counters& counters() const { return counters_; }

  // One line summing up the counters, for the log at the end: "received M
  // messages; wrote E entries (J joined from pieces); dropped R repeats, N
  // payloads that were not entries, B broken pieces or entries", and, when
  // the export form did so, "; left out F fields whose names the journal
  // refuses", "; skipped U entries the journal cannot store" and "; wrote
  // the cursor's boot id for C entries whose _BOOT_ID is not one" and
  // "; left out F fields of E entries past the journal's limit of 1024
  // fields".
  std::string Summary() const;

 private:
  // `first_sequence`: at most the lowest delivery number of the entry's
  // messages.
  platform::Error Emit(std::string&& payload, bool joined, const Origin& origin, std::string_view cursor,
                       uint64_t first_sequence);
  void Report(std::string_view line);

  const SinkOptions options_;
  const Writer write_;
  const Reporter report_;
  Joiner joiner_;
  KeyedJoiner keyed_;
  uint64_t joiner_first_ = 0;  // the number of the open Joiner entry's head; 0: none
  uint64_t last_ = 0;          // the highest number taken
  Deduper deduper_;
  Counters counters_;
  std::string out_;  // the text of one entry, reused
};

}  // namespace kelo::sink
