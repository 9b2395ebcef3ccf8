// The receiving pipeline of kelo-sink: message payloads in, whole entries out,
// each once, in one of the three forms.
//
//   message --Joiner--> whole payload --ParseEntry--> entry --Deduper--> form --> writer
//
// Whatever is skipped is reported through `report` (one line each, for
// standard error) and counted; nothing is ever written half. Not
// thread-safe: the subscriber's reading thread drives it, and reads
// counters() when it is done.
#pragma once

#include <cstdint>
#include <functional>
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
};

struct SinkOptions {
  Form form = Form::kShort;
  size_t max_entry_bytes = kDefaultMaxEntryBytes;
  // The short form's time zone: UTC instead of local time.
  bool utc = false;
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
  platform::Error Take(std::string&& payload);

  // The end of the input: reports an entry still waiting for its last piece.
  void Finish();

  const Counters& counters() const { return counters_; }

  // One line summing up the counters, for the log at the end: "received M
  // messages; wrote E entries (J joined from pieces); dropped R repeats, N
  // payloads that were not entries, B broken pieces or entries", and, when
  // the export form did so, "; left out F fields whose names the journal
  // refuses", "; skipped U entries the journal cannot store" and "; wrote
  // the cursor's boot id for C entries whose _BOOT_ID is not one".
  std::string Summary() const;

 private:
  platform::Error Emit(std::string&& payload, bool joined);

  const SinkOptions options_;
  const Writer write_;
  const Reporter report_;
  Joiner joiner_;
  Deduper deduper_;
  Counters counters_;
  std::string out_;  // the text of one entry, reused
};

}  // namespace kelo::sink
