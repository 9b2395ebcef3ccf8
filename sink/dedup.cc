/*
 * Tells a first sighting from a repeat with a ring of cursor hashes per host. The host map and the
 * recency list always change together, since each map entry holds an iterator into the list.
 */
#include "sink/dedup.h"

#include <algorithm>
#include <functional>

namespace kelo::sink {

Deduper::Deduper(size_t per_host, size_t max_hosts)
    : per_host_(std::max<size_t>(per_host, 1)), max_hosts_(std::max<size_t>(max_hosts, 1)) {}

bool Deduper::FirstTime(std::string_view host, std::string_view cursor) {
  const uint64_t hash = std::hash<std::string_view>{}(cursor);
  auto it = hosts_.find(std::string(host));
  if (it == hosts_.end()) {
    if (hosts_.size() == max_hosts_) {
      // Erase from the map first: the key is read from the list node that pop_back destroys.
      hosts_.erase(by_age_.back());
      by_age_.pop_back();
    }
    by_age_.emplace_front(host);
    it = hosts_.emplace(std::string(host), Host{}).first;
    it->second.age = by_age_.begin();
  } else if (it->second.age != by_age_.begin()) {
    by_age_.splice(by_age_.begin(), by_age_, it->second.age);
  }
  Host& h = it->second;
  // Newest first: a repeat is most often the entry just seen.
  for (size_t i = 0; i < h.ring.size(); ++i) {
    // With four slots and next at 1, i = 0 gives (1 + 4 - 1 - 0) % 4 = 0, the slot written last.
    const size_t at = (h.next + h.ring.size() - 1 - i) % h.ring.size();
    if (h.ring[at] == hash) return false;
  }
  if (h.ring.size() < per_host_) {
    h.ring.push_back(hash);
    h.next = h.ring.size() % per_host_;
  } else {
    h.ring[h.next] = hash;
    h.next = (h.next + 1) % per_host_;
  }
  return true;
}

}  // namespace kelo::sink
