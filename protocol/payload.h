// The payload form: one journal entry as the agent ships it and every
// receiver reads it, the one home of its rules.
//
//   {"Fields":{...},"Cursor":"...","RealtimeTimestamp":N,"MonotonicTimestamp":N}
//
// "Fields" holds every data field, names in ascending byte order
// (PayloadNameLess); names, values and the cursor are JSON strings by the
// agent's string rules (platform/json.h); the timestamps are unsigned
// decimal integers; no white space anywhere. The writers are the pieces
// below (the agent's formatter, agent/uploader/formatter.h, writes through
// them). ParsePayload reads that form, and any JSON text of the same shape (members in
// any order, white space between tokens), so that what a repeat or a foreign
// publisher sends is judged by its content rather than its spelling. Field
// values are JSON strings; they decode to UTF-8 text (a raw byte that is not
// valid UTF-8 inside a string, which the agent never writes, decodes to
// U+FFFD, as the agent would have written it). A field value that was
// not valid UTF-8 in the journal reached the payload with each offending byte
// as U+FFFD, so binary values come back as the payload gives them, not as the
// journal held them; control bytes (line feeds, NUL, ...) come back exactly.
// Pure functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace kelo::protocol {

// What every payload begins with, and what appears nowhere else in one (a
// quote inside a string is always escaped, and the object "Fields" opens
// only at the start): how a receiver tells the first piece of an entry.
inline constexpr std::string_view kPayloadHead = R"({"Fields":{)";

// The order of field names: ascending bytes, compared as unsigned.
inline bool PayloadNameLess(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The writer's pieces, in this order: kPayloadHead; AppendPayloadField for
// each field in PayloadNameLess order (`first` for the first one); then
// AppendPayloadTail.
inline void AppendPayloadField(std::string& out, std::string_view name, std::string_view value, bool first) {
  if (!first) out.push_back(',');
  platform::AppendJsonString(out, name);
  out.push_back(':');
  platform::AppendJsonString(out, value);
}
void AppendPayloadTail(std::string& out, std::string_view cursor, uint64_t realtime_usec, uint64_t monotonic_usec);

struct PayloadEntry {
  // The data fields in payload order (the agent writes names in ascending
  // byte order), values decoded.
  std::vector<std::pair<std::string, std::string>> fields;
  // The journal cursor of the entry: unique to it, the key of de-duplication.
  std::string cursor;
  uint64_t realtime_usec = 0;   // microseconds since the epoch
  uint64_t monotonic_usec = 0;  // microseconds since the boot of _BOOT_ID

  // The value of the first field named `name`, or nullptr.
  const std::string* Field(std::string_view name) const;
};

// Parses one whole payload. Errors, for payloads that are not an entry:
// "not JSON: <what> at byte N", "not an entry: no \"Fields\" object" (and
// likewise for "Cursor", "RealtimeTimestamp" and "MonotonicTimestamp"),
// "not an entry: the value of field \"NAME\" is not a string", "not an entry:
// an empty cursor", and "not an entry: bytes after the object at byte N".
platform::Result<PayloadEntry> ParsePayload(std::string_view payload);

// Appends `entry` in the agent's compact payload form (no white space,
// members in the order above, strings by the agent's rules).
void AppendPayload(const PayloadEntry& entry, std::string& out);

}  // namespace kelo::protocol
