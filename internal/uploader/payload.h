// The entry payload: the exact bytes the broker receives for one journal entry.
//
// One compact JSON object, nothing before or after it:
//   {"Fields":{...},"Cursor":"...","RealtimeTimestamp":N,"MonotonicTimestamp":N}
// "Fields" holds every data field, keys in ascending byte order ({} when the
// entry has none); keys, values and the cursor are JSON strings by the agent's
// string rules (platform/json.h); the timestamps are unsigned decimal
// integers. No white space anywhere. The same entry always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace kelo::uploader {

// Appends the payload of `entry` to `out`. `order` is scratch space for the
// key order, reused from call to call so that nothing is allocated per entry
// once it has grown; values are never copied, only their indexes sorted.
void AppendEntryPayload(const journal::JournalEntry& entry, std::vector<uint32_t>& order, std::string& out);

// The entry formatter of the uploader: AppendEntryPayload with scratch space
// of its own (each copy of the returned function has its own). Never fails.
// Not for concurrent use by several threads.
journal::EntryFormatter NewEntryFormatter();

}  // namespace kelo::uploader
