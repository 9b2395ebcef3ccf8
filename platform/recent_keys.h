// Bounded memories of recently seen keys, for recognising repeats exactly.
//
// A key is 128 bits, made by the caller from what it stands for with a
// cryptographic digest (protocol::RepeatKey), so that a repeat is told from a
// new item by content, with a false match less likely than a hardware fault,
// and each remembered key costs the same few bytes whatever it stands for.
// Not thread-safe: callers that share one lock it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

namespace kelo::platform {

struct Key128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const Key128& other) const { return hi == other.hi && lo == other.lo; }
};

struct Key128Hash {
  // The key is a digest already: any 64 bits of it are evenly spread.
  size_t operator()(const Key128& key) const { return static_cast<size_t>(key.lo); }
};

// The newest `capacity` distinct keys inserted, oldest forgotten first.
// Memory grows with use up to capacity * kBytesPerKey.
class RecentKeys {
 public:
  // Bytes one key costs at most: the key in the ring (which grows by
  // doubling) and its slots in the index (kept between a quarter and a half
  // full).
  static constexpr size_t kBytesPerKey = 2 * sizeof(Key128) + 4 * sizeof(uint32_t);

  explicit RecentKeys(size_t capacity);

  bool Contains(const Key128& key) const;
  // Remembers `key` (a no-op when it is remembered already), forgetting the
  // oldest once `capacity` are held.
  void Insert(const Key128& key);
  // Contains, then Insert: true for a repeat.
  bool SeenBefore(const Key128& key);

  size_t size() const { return ring_.size(); }
  size_t capacity() const { return capacity_; }
  // What the memory holds now, in bytes (without the object itself).
  size_t MemoryBytes() const { return ring_.capacity() * sizeof(Key128) + index_.capacity() * sizeof(uint32_t); }

 private:
  // The index slot holding `key`, or the empty slot where it would go.
  size_t Find(const Key128& key) const;
  void Rebuild(size_t slots);
  void EraseFromIndex(const Key128& key);

  const size_t capacity_;
  std::vector<Key128> ring_;      // insertion order; once full, oldest_ is the next to go
  size_t oldest_ = 0;
  std::vector<uint32_t> index_;   // open addressing: ring position + 1, 0 when empty
};

// RecentKeys kept apart by scope (a publisher and topic, say), so that one
// busy scope cannot push a quiet one's keys out: each scope holds its newest
// `per_scope` keys. Over all scopes at most `total` keys and `max_scopes`
// scopes are held; beyond them the scopes used least recently are forgotten
// whole. Memory: at most about total * RecentKeys::kBytesPerKey +
// max_scopes * kBytesPerScope, whatever the keys and however many scopes
// are tried.
class ScopedRecentKeys {
 public:
  static constexpr size_t kBytesPerScope = 512;

  ScopedRecentKeys(size_t per_scope, size_t total, size_t max_scopes);

  bool Contains(const Key128& scope, const Key128& key);
  void Insert(const Key128& scope, const Key128& key);
  // Contains, then Insert: true for a repeat.
  bool SeenBefore(const Key128& scope, const Key128& key);

  size_t scopes() const { return scopes_.size(); }
  size_t keys() const { return keys_; }
  // The bound above for these settings, in bytes.
  size_t MaxMemoryBytes() const;

 private:
  struct Scope {
    explicit Scope(size_t capacity) : keys(capacity) {}
    RecentKeys keys;
    std::list<Key128>::iterator age;
  };
  // The scope, made (and marked most recently used) when new.
  Scope& Use(const Key128& scope);
  void Forget(const Key128& scope);

  const size_t per_scope_;
  const size_t total_;
  const size_t max_scopes_;
  size_t keys_ = 0;  // over all scopes
  std::unordered_map<Key128, Scope, Key128Hash> scopes_;
  std::list<Key128> by_age_;  // most recently used first
};

}  // namespace kelo::platform
