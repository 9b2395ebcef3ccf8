/*
 * Recognises repeated ids per publisher: an LRU list hands out shared memories, each dropping its
 * own ids in arrival order.
 */
#include "broker/recent_ids.h"

namespace kelo::broker {

bool RecentIds::SeenBefore(std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  std::string key(id);
  // A repeat keeps its place in order_, so eviction goes by first arrival, not last use.
  if (ids_.count(key) != 0) return true;
  if (order_.size() >= capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  ids_.insert(key);
  order_.push_back(std::move(key));
  return false;
}

std::shared_ptr<RecentIds> RecentIdsByPublisher::For(const std::string& publisher) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(publisher); it != index_.end()) {
    // Splicing moves the node without invalidating the iterator held in index_.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  if (lru_.size() >= publishers_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(publisher, std::make_shared<RecentIds>(per_publisher_));
  index_[publisher] = lru_.begin();
  return lru_.front().second;
}

}  // namespace kelo::broker
