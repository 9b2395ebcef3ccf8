// A bounded memory of the idempotency ids a broker has recently handed on,
// per publisher: a message sent again after a reconnect is recognised and
// not delivered twice.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kelo::broker {

// The ids of one publisher, the newest kPerPublisher of them. Thread-safe.
class RecentIds {
 public:
  static constexpr size_t kPerPublisher = 65536;

  explicit RecentIds(size_t capacity = kPerPublisher) : capacity_(capacity) {}

  // True when `id` was seen before (a repeat); otherwise remembers it,
  // forgetting the oldest id once full, and returns false. An empty id is
  // never a repeat and is not remembered.
  bool SeenBefore(std::string_view id);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_set<std::string> ids_;  // guarded by mu_
  std::deque<std::string> order_;        // guarded by mu_, oldest first
};

// The memories of the publishers, the kPublishers most recently active
// ones. Thread-safe.
class RecentIdsByPublisher {
 public:
  static constexpr size_t kPublishers = 1024;

  explicit RecentIdsByPublisher(size_t publishers = kPublishers, size_t per_publisher = RecentIds::kPerPublisher)
      : publishers_(publishers), per_publisher_(per_publisher) {}

  // The memory of `publisher`, made when new (the least recently used one
  // is forgotten once there are too many).
  std::shared_ptr<RecentIds> For(const std::string& publisher);

 private:
  const size_t publishers_;
  const size_t per_publisher_;
  std::mutex mu_;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<RecentIds>>> lru_;  // guarded by mu_
  std::unordered_map<std::string, decltype(lru_)::iterator> index_;   // guarded by mu_
};

}  // namespace kelo::broker
