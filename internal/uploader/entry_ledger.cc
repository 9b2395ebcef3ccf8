#include "internal/uploader/entry_ledger.h"

#include <algorithm>

namespace kelo::uploader {

void EntryLedger::Add(std::shared_ptr<const EntryRecord> entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  ++added_;
}

EntryLedger::Taken EntryLedger::Take(size_t n) {
  std::lock_guard lock(mu_);
  if (reading_ >= entries_.size()) return {};
  Taken taken{entries_[reading_], false};
  read_bytes_ += n;
  if (read_bytes_ >= taken.Entry->Bytes) {
    taken.Last = true;
    ++reading_;
    read_bytes_ = 0;
  }
  return taken;
}

void EntryLedger::Remove(const EntryRecord* entry) {
  std::lock_guard lock(mu_);
  // The publisher is done with entries in the order they came; searching
  // keeps the ledger right should one ever be skipped.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [entry](const auto& e) { return e.get() == entry; });
  if (it == entries_.end()) return;
  const auto index = static_cast<size_t>(it - entries_.begin());
  entries_.erase(it);
  ++removed_;
  if (index < reading_) {
    --reading_;
  } else if (index == reading_) {
    read_bytes_ = 0;  // the rest of it will not be read as its own
  }
}

EntryLedger::Snapshot EntryLedger::Read() const {
  std::lock_guard lock(mu_);
  return {added_, removed_, entries_.empty() ? 0 : entries_.front()->RealtimeUsec};
}

}  // namespace kelo::uploader
