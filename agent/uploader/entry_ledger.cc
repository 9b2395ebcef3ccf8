#include "agent/uploader/entry_ledger.h"

#include <algorithm>

namespace kelo::uploader {

void EntryLedger::Add(std::shared_ptr<const EntryRecord> entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

void EntryLedger::CompleteAll(const std::vector<const EntryRecord*>& entries) {
  if (entries.empty()) return;
  std::lock_guard lock(mu_);
  for (const EntryRecord* entry : entries) CompleteLocked(entry);
}

void EntryLedger::CompleteLocked(const EntryRecord* entry) {
  if (!entries_.empty() && entries_.front().get() == entry) {
    entries_.pop_front();
    return;
  }
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [entry](const auto& e) { return e.get() == entry; });
  if (it == entries_.end()) return;
  entries_.erase(it);
}

uint64_t EntryLedger::OldestRealtimeUsec() const {
  std::lock_guard lock(mu_);
  return entries_.empty() ? 0 : entries_.front()->RealtimeUsec;
}

}  // namespace kelo::uploader
