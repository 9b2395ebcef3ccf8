#include "agent/uploader/formatter.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/json.h"
#include "platform/utf8.h"
#include "protocol/payload.h"

namespace kelo::uploader {

namespace {

// Payloads longer than this get their room reserved before they are written.
constexpr size_t kReserveFrom = size_t{1} << 20;

}  // namespace

size_t FieldCutPoint(std::string_view value, size_t limit) {
  if (limit == 0 || value.size() <= limit) return value.size();
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  // The limit falls inside a character only if the byte there continues
  // one: find where that character starts (at most three bytes back).
  size_t lead = limit;
  while (lead > 0 && limit - lead < 3 && (p[lead] & 0xC0) == 0x80) --lead;
  if (lead == limit) return limit;
  uint32_t cp;
  const size_t n = platform::Utf8Sequence(p + lead, p + value.size(), &cp);
  return n > 0 && lead + n > limit ? lead : limit;
}

void AppendEntryPayload(const journal::JournalEntry& entry, std::vector<uint32_t>& order, std::string& out,
                        size_t max_field_bytes, const FieldCutFunc& on_cut) {
  const auto& fields = entry.Fields;
  const auto less = [&](uint32_t a, uint32_t b) { return protocol::PayloadNameLess(fields[a].Name, fields[b].Name); };
  // Entries of one journal mostly carry the same fields in the same order, so
  // the order found for the previous entry usually sorts this one too, and
  // checking that takes one comparison per field instead of a sort. (`order`
  // always holds a permutation of 0..size-1.)
  bool sorted = order.size() == fields.size();
  for (size_t i = 1; sorted && i < order.size(); ++i) sorted = less(order[i - 1], order[i]);
  if (!sorted) {
    order.resize(fields.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), less);
  }

  // The longest the payload can be: every byte escaped as \u00XX, plus the
  // quotes, separators and fixed members. Reserving that for a long payload
  // costs address space only (pages never written are never touched), while
  // growing by doubling would copy a huge entry several times over.
  const auto kept = [&](const journal::Field& f) {
    return max_field_bytes == 0 ? f.Value.size() : std::min(f.Value.size(), max_field_bytes);
  };
  size_t bound = 128 + 6 * entry.Cursor.size();
  for (const journal::Field& f : fields) bound += 6 * (f.Name.size() + kept(f)) + 6;
  if (bound > kReserveFrom) out.reserve(out.size() + bound);

  out.append(protocol::kPayloadHead);
  bool first = true;
  for (uint32_t i : order) {
    std::string_view value = fields[i].Value;
    if (max_field_bytes != 0 && value.size() > max_field_bytes) {
      const size_t n = FieldCutPoint(value, max_field_bytes);
      if (on_cut) on_cut(entry.Cursor, fields[i].Name, value.size(), n);
      value = value.substr(0, n);
    }
    protocol::AppendPayloadField(out, fields[i].Name, value, first);
    first = false;
  }
  protocol::AppendPayloadTail(out, entry.Cursor, entry.RealtimeTimestamp, entry.MonotonicTimestamp);
}

journal::EntryFormatter NewEntryFormatter(size_t max_field_bytes, FieldCutFunc on_cut) {
  return [order = std::vector<uint32_t>(), max_field_bytes, on_cut = std::move(on_cut)](
             const journal::JournalEntry& entry, std::string& out) mutable {
    AppendEntryPayload(entry, order, out, max_field_bytes, on_cut);
    return platform::Error();
  };
}

}  // namespace kelo::uploader
