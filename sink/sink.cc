#include "sink/sink.h"

#include <algorithm>

#include "sink/entry.h"

namespace kelo::sink {

Sink::Sink(SinkOptions options, Writer write, Reporter report)
    : options_(options),
      write_(std::move(write)),
      report_(std::move(report)),
      joiner_(options.max_entry_bytes),
      keyed_(options.max_entry_bytes, options.max_held_bytes) {}

void Sink::Report(std::string_view line) {
  ++counters_.broken;
  report_(line);
}

platform::Error Sink::Take(std::string&& payload, const Origin& origin) {
  ++counters_.messages;
  last_ = std::max(last_, origin.sequence);
  std::string_view cursor;
  size_t index = 0;
  if (!origin.id.empty() && protocol::ParseMessageId(origin.id, &cursor, &index)) {
    KeyedJoiner::Outcome joined = keyed_.Add(std::move(payload), origin.publisher, cursor, index, origin.sequence);
    if (!joined.dropped.empty()) Report(joined.dropped);
    if (!joined.whole) return platform::Error();
    return Emit(std::move(*joined.whole), joined.joined, origin, cursor);
  }
  const bool was_open = joiner_.open();
  Joiner::Outcome joined = joiner_.Add(std::move(payload));
  if (!joined.dropped.empty()) Report(joined.dropped);
  joiner_first_ = !joiner_.open() ? 0 : (was_open && joined.dropped.empty()) ? joiner_first_ : origin.sequence;
  if (!joined.whole) return platform::Error();
  // A whole that ended an open entry was joined from pieces; one that came
  // while none was open (or that dropped the open one) came in one message.
  const bool from_pieces = was_open && joined.dropped.empty();
  return Emit(std::move(*joined.whole), from_pieces, Origin(), std::string_view());
}

uint64_t Sink::DoneThrough() const {
  uint64_t done = last_;
  for (uint64_t held : {keyed_.OldestHeld(), joiner_first_}) {
    if (held != 0) done = std::min(done, held - 1);
  }
  return done;
}

bool Sink::GiveUpOldest() {
  const uint64_t keyed = keyed_.OldestHeld();
  constexpr std::string_view kWhy = "last piece did not come within the subscription's window";
  if (keyed != 0 && (joiner_first_ == 0 || keyed < joiner_first_)) {
    Report(keyed_.GiveUpOldest(kWhy));
    return true;
  }
  if (joiner_first_ == 0) return false;
  Joiner::Outcome out = joiner_.GiveUp(kWhy);
  if (!out.dropped.empty()) Report(out.dropped);
  joiner_first_ = 0;
  return true;
}

void Sink::NewStream(bool redelivered) {
  last_ = 0;
  joiner_first_ = 0;
  constexpr std::string_view kWhy = "pieces were cut off when the subscription was made again";
  if (redelivered) {
    keyed_.Clear();
    (void)joiner_.GiveUp(kWhy);
    return;
  }
  while (keyed_.OldestHeld() != 0) Report(keyed_.GiveUpOldest(kWhy));
  if (Joiner::Outcome out = joiner_.GiveUp(kWhy); !out.dropped.empty()) Report(out.dropped);
}

platform::Error Sink::Emit(std::string&& payload, bool joined, const Origin& origin, std::string_view cursor) {
  platform::Result<Entry> parsed = ParseEntry(payload);
  if (!parsed.ok()) {
    ++counters_.not_entries;
    report_("skipped a payload of " + std::to_string(payload.size()) + " bytes: " + parsed.error().text());
    return platform::Error();
  }
  const Entry& entry = parsed.value();
  const bool first = cursor.empty() ? deduper_.FirstTime(HostOf(entry), entry.cursor)
                                    : deduper_.FirstTimeFrom(origin.publisher, options_.topic, cursor);
  if (!first) {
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
  if (out_.empty()) return platform::Error();
  return write_(out_);
}

void Sink::Finish() {
  for (const std::string& dropped : {joiner_.Finish(), keyed_.Finish()}) {
    if (!dropped.empty()) Report(dropped);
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
