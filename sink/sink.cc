/*
 * Turns the messages of a subscription into entries written out. Take passes each message through
 * one of two joiners, and a whole payload goes on to Emit, which parses it, drops repeats, formats
 * it and hands it to the store or the writer. Beside that path runs the count of what is done: the
 * highest sequence seen, lowered to just before the oldest piece a joiner holds and, in
 * DoneThrough, the oldest entry the store holds. NewStream resets that count, and so belongs
 * before the first message of a new stream.
 */
#include "sink/sink.h"

#include <algorithm>
#include <optional>

#include "protocol/payload.h"
#include "protocol/protocol.h"

namespace kelo::sink {

namespace {

// A clause of Summary, left out when its count is zero.
std::string Also(uint64_t n, const std::string& text) { return n == 0 ? std::string() : "; " + text; }

}  // namespace

Sink::Sink(SinkOptions options, Writer write, Reporter report)
    : options_(options),
      write_(std::move(write)),
      report_(std::move(report)),
      joiner_(options.max_entry_bytes),
      keyed_(options.max_entry_bytes, options.max_held_bytes) {}

// Counts one broken entry for each line. Emit calls report_ directly, since what it skips has
// counters of its own.
void Sink::Report(std::string_view line) {
  ++counters_.broken;
  report_(line);
}

// A sequence of 0 means the message has none. `first` is worked out before last_ and the joiners
// change: with pieces held from 5 and last_ at 7, message 8 gets first = 5, so a store holding the
// finished entry keeps 5 to 8 from counting as done.
platform::Error Sink::Take(std::string&& payload, const Origin& origin) {
  ++counters_.messages;
  // Every message of an entry finished by this one is past what was done
  // before it came.
  const uint64_t first = origin.sequence == 0 ? 0 : WrittenThrough() + 1;
  // A lower number coming late must not move the mark back.
  last_ = std::max(last_, origin.sequence);
  std::string_view cursor;
  size_t index = 0;
  // With a usable id, pieces are matched by publisher, cursor and index, so entries may
  // interleave. Without one, joiner_ has only the order of arrival to go by.
  if (!origin.id.empty() && protocol::ParseMessageId(origin.id, &cursor, &index)) {
    KeyedJoiner::Outcome joined = keyed_.Add(std::move(payload), origin.publisher, cursor, index, origin.sequence);
    if (!joined.dropped.empty()) Report(joined.dropped);
    if (!joined.whole) return platform::Error();
    return Emit(std::move(*joined.whole), joined.joined, origin, cursor, first);
  }
  const bool was_open = joiner_.open();
  Joiner::Outcome joined = joiner_.Add(std::move(payload));
  if (!joined.dropped.empty()) Report(joined.dropped);
  // Nothing open gives 0; an open entry that goes on keeps the sequence of its first piece; an
  // entry begun by this message takes its sequence. Pieces 5 and 6 leave 5 here, and if 7 drops
  // them and opens another entry, it becomes 7.
  joiner_first_ = !joiner_.open() ? 0 : (was_open && joined.dropped.empty()) ? joiner_first_ : origin.sequence;
  if (!joined.whole) return platform::Error();
  // A whole that ended an open entry was joined from pieces; one that came
  // while none was open (or that dropped the open one) came in one message.
  const bool from_pieces = was_open && joined.dropped.empty();
  // Pieces joined without an id may have come from several publishers: the
  // sender is known only for a whole that came in one message.
  return Emit(std::move(*joined.whole), from_pieces, from_pieces ? Origin() : origin, std::string_view(), first);
}

// With last_ at 12 and the oldest held piece at 9, the result is 8; a held value of 0 means
// nothing is held.
uint64_t Sink::WrittenThrough() const {
  uint64_t done = last_;
  for (uint64_t held : {keyed_.OldestHeld(), joiner_first_}) {
    if (held != 0) done = std::min(done, held - 1);
  }
  return done;
}

// Lowers WrittenThrough for entries handed to the store and not yet stored: written through 12 but
// held from 10 gives 9.
uint64_t Sink::DoneThrough() const {
  const uint64_t done = WrittenThrough();
  const uint64_t held = options_.store != nullptr ? options_.store->HeldFrom() : 0;
  return held != 0 ? std::min(done, held - 1) : done;
}

// Gives up one entry, the one with the lower first sequence, so that WrittenThrough can move on.
// False means neither joiner has a numbered entry to give up.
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
  // Without this, WrittenThrough would stay stuck before an entry no longer held.
  joiner_first_ = 0;
  return true;
}

void Sink::NewStream(bool redelivered) {
  // Take only ever raises last_, so a high number from the old stream would hide the lower ones of
  // the new.
  last_ = 0;
  joiner_first_ = 0;
  constexpr std::string_view kWhy = "pieces were cut off when the subscription was made again";
  if (redelivered) {
    // These pieces come again, so they are neither reported nor counted as broken.
    keyed_.Clear();
    (void)joiner_.GiveUp(kWhy);
    return;
  }
  while (keyed_.OldestHeld() != 0) Report(keyed_.GiveUpOldest(kWhy));
  if (Joiner::Outcome out = joiner_.GiveUp(kWhy); !out.dropped.empty()) Report(out.dropped);
}

// Payloads that do not parse, repeats and unstorable entries return success, so receiving goes on
// past them; only a failed write is an error.
platform::Error Sink::Emit(std::string&& payload, bool joined, const Origin& origin, std::string_view cursor,
                           uint64_t first_sequence) {
  platform::Result<protocol::PayloadEntry> parsed = protocol::ParsePayload(payload);
  if (!parsed.ok()) {
    ++counters_.not_entries;
    report_("skipped a payload of " + std::to_string(payload.size()) + " bytes: " + parsed.error().text());
    return platform::Error();
  }
  const protocol::PayloadEntry& entry = parsed.value();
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
      // The payload as the agent shipped it, unless what another publisher
      // put in it would break the line or reach a terminal as a command.
      AppendJsonLine(entry, payload, out_);
      break;
    case Form::kExport: {
      // `sender` only views this string, so it must live until AppendExport returns. A whole
      // joined without ids comes with an empty origin.
      const std::optional<std::string> subject = protocol::SubjectOfPublisher(origin.publisher);
      const Sender sender{options_.sender_field, subject ? std::string_view(*subject) : std::string_view()};
      const ExportOutcome outcome = AppendExport(entry, out_, options_.sender_field.empty() ? nullptr : &sender);
      if (!outcome.unstorable.empty()) {
        counters_.fields_skipped += outcome.fields_skipped;
        ++counters_.unstorable;
        report_("skipped entry " + Shown(entry.cursor) + ", which the journal cannot store: " +
                outcome.unstorable);
        return platform::Error();
      }
      // The store judges the finished export text, so this follows AppendExport. It comes before
      // the counts and reports below so that a repeat does not add to them again.
      if (options_.store != nullptr && options_.store->Holds(out_)) {
        ++counters_.repeats;
        return platform::Error();
      }
      counters_.fields_skipped += outcome.fields_skipped;
      if (outcome.boot_id_from_cursor) {
        ++counters_.boot_ids_from_cursor;
        report_("entry " + Shown(entry.cursor) +
                ": its _BOOT_ID is not 32 hex digits; wrote its cursor's boot id");
      }
      if (outcome.fields_over_limit != 0) {
        ++counters_.entries_cut;
        counters_.fields_over_limit += outcome.fields_over_limit;
        report_("entry " + Shown(entry.cursor) + ": left out its last " + std::to_string(outcome.fields_over_limit) +
                " fields, past the " + std::to_string(kMaxJournalFields) +
                " the journal keeps of an entry (MESSAGE and the fields journalctl shows are kept)");
      }
      break;
    }
  }
  // Counted before the write, so an entry whose write fails is included.
  ++counters_.entries;
  if (joined) ++counters_.joined;
  if (out_.empty()) return platform::Error();
  // The store gets first_sequence to report through HeldFrom while it holds the entry. Other forms
  // go to the writer even when a store is set.
  if (options_.store != nullptr && options_.form == Form::kExport) return options_.store->Write(out_, first_sequence);
  return write_(out_);
}

// Both joiners finish before either result is reported. joiner_first_ is left as it is, so a
// numbered entry cut off here still does not count as written.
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
         Also(counters_.fields_skipped,
              "left out " + std::to_string(counters_.fields_skipped) + " fields whose names the journal refuses") +
         Also(counters_.unstorable,
              "skipped " + std::to_string(counters_.unstorable) + " entries the journal cannot store") +
         Also(counters_.boot_ids_from_cursor, "wrote the cursor's boot id for " +
                                                  std::to_string(counters_.boot_ids_from_cursor) +
                                                  " entries whose _BOOT_ID is not one") +
         Also(counters_.fields_over_limit, "left out " + std::to_string(counters_.fields_over_limit) + " fields of " +
                                               std::to_string(counters_.entries_cut) + " entries past the journal's " +
                                               "limit of " + std::to_string(kMaxJournalFields) + " fields");
}

}  // namespace kelo::sink
