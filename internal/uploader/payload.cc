#include "internal/uploader/payload.h"

#include <algorithm>
#include <charconv>
#include <cstring>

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

std::optional<uint64_t> EntryEndTracker::Next(std::string_view chunk) {
  // The i-th byte from the end of the stream so far (previous tail, then
  // chunk); -1 past what is kept.
  auto back = [&](size_t i) -> int {
    if (i < chunk.size()) return static_cast<unsigned char>(chunk[chunk.size() - 1 - i]);
    i -= chunk.size();
    if (i < tail_size_) return static_cast<unsigned char>(tail_[tail_size_ - 1 - i]);
    return -1;
  };
  size_t i = 0;
  // Matches `text` ending at position i from the end, moving i before it.
  auto literal = [&](std::string_view text) {
    for (size_t k = 0; k < text.size(); ++k) {
      if (back(i + k) != static_cast<unsigned char>(text[text.size() - 1 - k])) return false;
    }
    i += text.size();
    return true;
  };
  // Reads 1 to 20 decimal digits ending at position i.
  auto digits = [&](uint64_t* value) {
    size_t n = 0;
    while (n < 20 && back(i + n) >= '0' && back(i + n) <= '9') ++n;
    if (n == 0) return false;
    uint64_t v = 0;
    for (size_t k = n; k-- > 0;) v = v * 10 + static_cast<uint64_t>(back(i + k) - '0');
    i += n;
    *value = v;
    return true;
  };
  uint64_t realtime = 0, monotonic = 0;
  const bool ends = literal("}") && digits(&monotonic) && literal(R"(,"MonotonicTimestamp":)") &&
                    digits(&realtime) && literal(R"(,"RealtimeTimestamp":)");

  // Keep the last kTail bytes of the stream for the next chunk.
  if (chunk.size() >= kTail) {
    std::memcpy(tail_, chunk.data() + chunk.size() - kTail, kTail);
    tail_size_ = kTail;
  } else {
    const size_t keep = std::min(tail_size_, kTail - chunk.size());
    std::memmove(tail_, tail_ + tail_size_ - keep, keep);
    std::memcpy(tail_ + keep, chunk.data(), chunk.size());
    tail_size_ = keep + chunk.size();
  }
  if (!ends) return std::nullopt;
  return realtime;
}

}  // namespace kelo::uploader
