/*
 * Looks up and remembers an id in one step under the lock, so two callers bringing the same new id
 * cannot both be told it is new; the digests are computed before locking.
 */
#include "broker/memory/recent_ids.h"

#include "protocol/protocol.h"

namespace kelo::broker {

bool RecentIds::SeenBefore(std::string_view owner, std::string_view publisher, std::string_view topic,
                           std::string_view id) {
  if (id.empty()) return false;
  const platform::Key128 scope = protocol::RepeatScope(owner, topic);
  const platform::Key128 key = protocol::RepeatKey(publisher, topic, id);
  std::lock_guard lock(mu_);
  return keys_.SeenBefore(scope, key);
}

}  // namespace kelo::broker
