#include "internal/uploader/reader_settings.h"

#include "internal/uploader/payload.h"

namespace kelo::uploader {

journal::JournalReaderConfig NewJournalReaderConfig(const config::Journal& journal) {
  journal::JournalReaderConfig jrc;
  jrc.Since = journal.Since;
  jrc.NumFromTail = journal.NumFromTail;
  jrc.Cursor = journal.Cursor;
  jrc.Path = journal.Path;
  if (journal.Matches) {
    jrc.Matches.reserve(journal.Matches->size());
    for (const auto& [field, value] : *journal.Matches) jrc.Matches.push_back({field, value});
  }
  jrc.Formatter = NewEntryFormatter();
  return jrc;
}

}  // namespace kelo::uploader
