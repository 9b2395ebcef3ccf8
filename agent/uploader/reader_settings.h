// Reader settings: the uploader's `uploader.log.journal` settings turned into
// the journal follower's settings, with the entry payload as formatter.
#pragma once

#include "agent/config/config.h"
#include "agent/uploader/formatter.h"
#include "journal/journal.h"

namespace kelo::uploader {

// Builds the follower's settings: Since, NumFromTail, Cursor and Path copied
// as they are; one Match per `matches` entry (key as Field, value as Value;
// none when the map is absent), in the map's order; the formatter from
// NewEntryFormatter, cutting field values to `max_field_bytes` and telling
// `on_cut` of each cut. The keys stay as the loader folded them (lower case):
// the follower upper-cases field names when it adds the matches. Since all
// keys differ, the matches form a conjunction.
journal::JournalReaderConfig NewJournalReaderConfig(const config::Journal& journal, FieldCutFunc on_cut = {});

}  // namespace kelo::uploader
