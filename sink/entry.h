// One journal entry as kelo-sink receives it: the agent's payload, parsed.
//
// The payload form is the agent's (internal/uploader/payload.h):
//   {"Fields":{...},"Cursor":"...","RealtimeTimestamp":N,"MonotonicTimestamp":N}
// ParseEntry reads that form, and any JSON text of the same shape (members in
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

namespace kelo::sink {

struct Entry {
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
platform::Result<Entry> ParseEntry(std::string_view payload);

// Appends `entry` in the agent's compact payload form (no white space,
// members in the order above, strings by the agent's rules).
void AppendPayload(const Entry& entry, std::string& out);

}  // namespace kelo::sink
