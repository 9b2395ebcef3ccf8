/*
 * Remembers a bounded number of 128-bit keys, dropping the oldest inserted first, and does so per
 * scope under a shared total. RecentKeys keeps keys in a ring and finds them through an
 * open-addressed index of ring positions plus one, where 0 marks a free slot. ScopedRecentKeys
 * gives each scope such a set and forgets whole scopes, least recently used first, when scopes or
 * keys exceed their limits.
 */
#include "platform/recent_keys.h"

#include <algorithm>

namespace kelo::platform {

RecentKeys::RecentKeys(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

// Returns the key's slot, or the free slot where it would go. The mask needs a power-of-two slot
// count, and the loop ends only because the index is never full.
size_t RecentKeys::Find(const Key128& key) const {
  const size_t mask = index_.size() - 1;
  for (size_t i = Key128Hash{}(key) & mask;; i = (i + 1) & mask) {
    const uint32_t v = index_[i];
    if (v == 0 || ring_[v - 1] == key) return i;
  }
}

bool RecentKeys::Contains(const Key128& key) const {
  // Before the first insert the index has no slots, and Find must not run.
  return !index_.empty() && index_[Find(key)] != 0;
}

void RecentKeys::Rebuild(size_t slots) {
  index_.assign(slots, 0);
  for (size_t pos = 0; pos < ring_.size(); ++pos) index_[Find(ring_[pos])] = static_cast<uint32_t>(pos + 1);
}

void RecentKeys::EraseFromIndex(const Key128& key) {
  // Linear probing's deletion: later entries of the same run move back into
  // the hole unless their home slot lies after it.
  const size_t mask = index_.size() - 1;
  size_t hole = Find(key);
  for (size_t j = (hole + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const size_t home = Key128Hash{}(ring_[index_[j] - 1]) & mask;
    // Both cases handle a run that wraps. With 8 slots, hole 6 and j 1, an entry with home 7 or 0
    // stays, while one with home 6 moves.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    index_[hole] = index_[j];
    hole = j;
  }
  index_[hole] = 0;
}

void RecentKeys::Insert(const Key128& key) {
  if (Contains(key)) return;
  size_t pos;
  if (ring_.size() < capacity_) {
    // Doubles from 4 but stops at the limit: for capacity 10 it reserves 4, 8, then 10.
    if (ring_.size() == ring_.capacity()) ring_.reserve(std::min(capacity_, std::max<size_t>(4, 2 * ring_.size())));
    ring_.push_back(key);
    pos = ring_.size() - 1;
    // At most half full, so that a probe ends soon.
    if (2 * ring_.size() > index_.size()) {
      Rebuild(std::max<size_t>(8, 2 * index_.size()));
      return;
    }
  } else {
    // Must precede the overwrite, since Find compares against the key still in the ring.
    EraseFromIndex(ring_[oldest_]);
    ring_[oldest_] = key;
    pos = oldest_;
    oldest_ = (oldest_ + 1) % capacity_;
  }
  index_[Find(key)] = static_cast<uint32_t>(pos + 1);
}

bool RecentKeys::SeenBefore(const Key128& key) {
  if (Contains(key)) return true;
  Insert(key);
  return false;
}

ScopedRecentKeys::ScopedRecentKeys(size_t per_scope, size_t total, size_t max_scopes)
    : per_scope_(std::clamp<size_t>(per_scope, 1, std::max<size_t>(total, 1))),
      total_(std::max<size_t>(total, 1)),
      max_scopes_(std::max<size_t>(max_scopes, 1)) {}

size_t ScopedRecentKeys::MaxMemoryBytes() const {
  return total_ * RecentKeys::kBytesPerKey + max_scopes_ * kBytesPerScope;
}

ScopedRecentKeys::Scope& ScopedRecentKeys::Use(const Key128& scope) {
  if (auto it = scopes_.find(scope); it != scopes_.end()) {
    // Splicing keeps list iterators valid, so the stored age needs no update.
    if (it->second.age != by_age_.begin()) by_age_.splice(by_age_.begin(), by_age_, it->second.age);
    return it->second;
  }
  while (scopes_.size() >= max_scopes_) Forget(by_age_.back());
  by_age_.push_front(scope);
  Scope& made = scopes_.emplace(scope, Scope(per_scope_)).first->second;
  made.age = by_age_.begin();
  return made;
}

void ScopedRecentKeys::Forget(const Key128& scope) {
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return;
  keys_ -= it->second.keys.size();
  // `scope` may refer to this very list node, so it must not be read after this.
  by_age_.erase(it->second.age);
  scopes_.erase(it);
}

bool ScopedRecentKeys::Contains(const Key128& scope, const Key128& key) {
  auto it = scopes_.find(scope);
  return it != scopes_.end() && it->second.keys.Contains(key);
}

void ScopedRecentKeys::Insert(const Key128& scope, const Key128& key) {
  Scope& s = Use(scope);
  const size_t before = s.keys.size();
  s.keys.Insert(key);
  keys_ += s.keys.size() - before;
  // `scope` is the most recently used, so it goes last, and it alone holds
  // at most per_scope_ <= total_ keys.
  while (keys_ > total_ && by_age_.back() != scope) Forget(by_age_.back());
}

bool ScopedRecentKeys::SeenBefore(const Key128& scope, const Key128& key) {
  if (Contains(scope, key)) {
    (void)Use(scope);
    return true;
  }
  Insert(scope, key);
  return false;
}

}  // namespace kelo::platform
