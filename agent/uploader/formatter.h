// The agent's entry formatter: one journal entry written as its payload, the
// exact bytes the broker receives. The form and its rules have one home,
// protocol/payload.h; the formatter writes through its pieces (kPayloadHead,
// AppendPayloadField in PayloadNameLess order, AppendPayloadTail) and adds
// only what is the agent's own: the field-value limit and the scratch space
// that keeps the field order from one entry to the next. The same entry
// always gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"

namespace kelo::uploader {

// Told of every field value the limit cut: the entry's cursor, the field's
// name, the value's size and the bytes kept.
using FieldCutFunc =
    std::function<void(std::string_view cursor, std::string_view name, size_t size, size_t kept)>;

// How many bytes of `value` a limit of `limit` bytes keeps (0: no limit): all
// of a value that fits; otherwise at most `limit`, and never part of a valid
// multi-byte UTF-8 character, so that text stays text and the payload holds
// exactly the JSON of the kept bytes. Bytes that are not valid UTF-8 are cut
// where the limit falls.
size_t FieldCutPoint(std::string_view value, size_t limit);

// Appends the payload of `entry` to `out`, each field value cut to
// `max_field_bytes` (0: no limit) by FieldCutPoint and every cut reported to
// `on_cut` (may be empty). `order` is scratch space for the key order, reused
// from call to call so that nothing is allocated per entry once it has grown;
// values are never copied, only their indexes sorted. A long payload has its
// room reserved at once, so a huge entry is never copied while it grows.
void AppendEntryPayload(const journal::JournalEntry& entry, std::vector<uint32_t>& order, std::string& out,
                        size_t max_field_bytes = 0, const FieldCutFunc& on_cut = {});

// The entry formatter of the uploader: AppendEntryPayload with scratch space
// of its own (each copy of the returned function has its own). Never fails.
// Not for concurrent use by several threads.
journal::EntryFormatter NewEntryFormatter(size_t max_field_bytes = 0, FieldCutFunc on_cut = {});

}  // namespace kelo::uploader
