/*
 * Turns message payloads into written entries and counts what becomes of them. Take passes a
 * message to the joiner, reports what was dropped and gives a completed payload to Emit, which
 * parses it, filters out repeats, formats it and calls the writer. Skipped input returns an empty
 * error so that reading goes on; a real error comes only from the writer.
 */
#include "sink/sink.h"

#include "sink/entry.h"

namespace kelo::sink {

Sink::Sink(SinkOptions options, Writer write, Reporter report)
    : options_(options),
      write_(std::move(write)),
      report_(std::move(report)),
      joiner_(options.max_entry_bytes) {}

platform::Error Sink::Take(std::string&& payload) {
  ++counters_.messages;
  // Read before Add, which may close the open entry.
  const bool was_open = joiner_.open();
  Joiner::Outcome joined = joiner_.Add(std::move(payload));
  if (!joined.dropped.empty()) {
    ++counters_.broken;
    report_(joined.dropped);
  }
  // A complaint does not rule out a whole payload: a short entry that arrives while another is
  // open brings both.
  if (!joined.whole) return platform::Error();
  // A whole that ended an open entry was joined from pieces; one that came
  // while none was open (or that dropped the open one) came in one message.
  const bool from_pieces = was_open && joined.dropped.empty();
  return Emit(std::move(*joined.whole), from_pieces);
}

platform::Error Sink::Emit(std::string&& payload, bool joined) {
  platform::Result<Entry> parsed = ParseEntry(payload);
  if (!parsed.ok()) {
    ++counters_.not_entries;
    report_("skipped a payload of " + std::to_string(payload.size()) + " bytes: " + parsed.error().text());
    return platform::Error();
  }
  const Entry& entry = parsed.value();
  // The host is part of the key because two hosts may use the same cursor for different entries.
  if (!deduper_.FirstTime(HostOf(entry), entry.cursor)) {
    ++counters_.repeats;
    return platform::Error();
  }
  out_.clear();
  switch (options_.form) {
    case Form::kShort:
      AppendShort(entry, out_, options_.utc);
      break;
    case Form::kJson:
      // The payload as the agent shipped it, unless white space in it (from
      // another publisher) would break the one-line-per-entry promise.
      if (payload.find_first_of("\n\r") == std::string::npos) {
        // Swapping spares a copy of a long payload, which is not read again afterwards.
        out_.swap(payload);
      } else {
        AppendPayload(entry, out_);
      }
      out_.push_back('\n');
      break;
    case Form::kExport:
      counters_.fields_skipped += AppendExport(entry, out_);
      break;
  }
  ++counters_.entries;
  if (joined) ++counters_.joined;
  // An entry can be counted and yet have no text, such as one without MESSAGE in the short form.
  if (out_.empty()) return platform::Error();
  return write_(out_);
}

void Sink::Finish() {
  const std::string dropped = joiner_.Finish();
  if (!dropped.empty()) {
    ++counters_.broken;
    report_(dropped);
  }
}

std::string Sink::Summary() const {
  return "received " + std::to_string(counters_.messages) + " messages; wrote " + std::to_string(counters_.entries) +
         " entries (" + std::to_string(counters_.joined) + " joined from pieces); dropped " +
         std::to_string(counters_.repeats) + " repeats, " + std::to_string(counters_.not_entries) +
         " payloads that were not entries, " + std::to_string(counters_.broken) + " broken pieces or entries" +
         (counters_.fields_skipped == 0
              ? std::string()
              : "; left out " + std::to_string(counters_.fields_skipped) + " fields whose names the journal refuses");
}

}  // namespace kelo::sink
