/*
 * Turns the loaded journal settings into the follower's configuration, building the entry
 * formatter on the way.
 */
#include "agent/uploader/reader_settings.h"

#include <algorithm>

#include "agent/uploader/formatter.h"

namespace kelo::uploader {

journal::JournalReaderConfig NewJournalReaderConfig(const config::Journal& journal, FieldCutFunc on_cut) {
  journal::JournalReaderConfig jrc;
  jrc.Since = journal.Since;
  jrc.NumFromTail = journal.NumFromTail;
  jrc.Cursor = journal.Cursor;
  jrc.Path = journal.Path;
  if (journal.Matches) {
    jrc.Matches.reserve(journal.Matches->size());
    for (const auto& [field, value] : *journal.Matches) jrc.Matches.push_back({field, value});
  }
  // A negative limit is raised to 0 before the cast; -1 cast straight to size_t would become the
  // largest possible limit.
  jrc.Formatter = NewEntryFormatter(static_cast<size_t>(std::max<int64_t>(journal.MaxFieldBytes, 0)), std::move(on_cut));
  return jrc;
}

}  // namespace kelo::uploader
