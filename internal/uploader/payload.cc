#include "internal/uploader/payload.h"

#include <algorithm>
#include <charconv>

#include "platform/json.h"

namespace kelo::uploader {

namespace {

void AppendUint(std::string& out, uint64_t v) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 20 digits always suffice for 64 bits
  out.append(buf, end);
}

// Ascending byte order of field names, bytes compared as unsigned, without a
// library call: names are short and most differ within their first bytes.
inline bool NameLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

void AppendEntryPayload(const journal::JournalEntry& entry, std::vector<uint32_t>& order, std::string& out) {
  const auto& fields = entry.Fields;
  const auto less = [&](uint32_t a, uint32_t b) { return NameLess(fields[a].Name, fields[b].Name); };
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

  out.append(R"({"Fields":{)");
  bool first = true;
  for (uint32_t i : order) {
    if (!first) out.push_back(',');
    first = false;
    platform::AppendJsonString(out, fields[i].Name);
    out.push_back(':');
    platform::AppendJsonString(out, fields[i].Value);
  }
  out.append(R"(},"Cursor":)");
  platform::AppendJsonString(out, entry.Cursor);
  out.append(R"(,"RealtimeTimestamp":)");
  AppendUint(out, entry.RealtimeTimestamp);
  out.append(R"(,"MonotonicTimestamp":)");
  AppendUint(out, entry.MonotonicTimestamp);
  out.push_back('}');
}

journal::EntryFormatter NewEntryFormatter() {
  return [order = std::vector<uint32_t>()](const journal::JournalEntry& entry, std::string& out) mutable {
    AppendEntryPayload(entry, order, out);
    return platform::Error();
  };
}

}  // namespace kelo::uploader
