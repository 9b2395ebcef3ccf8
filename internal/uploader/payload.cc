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

}  // namespace

void AppendEntryPayload(const journal::JournalEntry& entry, std::vector<uint32_t>& order, std::string& out) {
  const auto& fields = entry.Fields;
  order.resize(fields.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // string_view compares bytes as unsigned char: ascending byte order.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return fields[a].Name < fields[b].Name; });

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
