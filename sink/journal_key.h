// What makes an entry in the central journal the same entry: the key by
// which kelo-sink -journal recognises, among what the journal holds, an
// entry it is about to write again.
//
// The journal keeps neither the sender's cursor nor its publisher, so the
// key is made from what it does keep of an entry: its realtime and
// monotonic timestamps, its boot id and its data fields (_MACHINE_ID and
// _HOSTNAME among them), in any order, each distinct NAME=value once (the
// journal stores a repeated one once). Two entries alike in all of these are
// one entry to the journal's reader as well. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/recent_keys.h"

namespace kelo::sink {

// The key of an entry of these timestamps (microseconds), boot id (32 hex
// digits, either case) and data fields (`items`, each "NAME=value" as the
// journal stores it; any _BOOT_ID item is left out, the boot id stands for
// it). Reorders `items`.
platform::Key128 EntryKey(uint64_t realtime_usec, uint64_t monotonic_usec, std::string_view boot_id,
                          std::vector<std::string_view>& items);

// The key of the entry kelo-sink's export form wrote as `text` (one entry,
// AppendExport's output); `scratch` is reused between calls.
platform::Key128 ExportKey(std::string_view text, std::vector<std::string>& scratch);

}  // namespace kelo::sink
