// A bounded memory of the idempotency ids a broker has recently handed on,
// per publisher and topic: a message sent again after a reconnect is
// recognised and not delivered twice, while the same entry published to two
// topics (two agents on one host, say) reaches both.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "platform/recent_keys.h"

namespace kelo::broker {

// Each publisher's newest kPerScope ids on each topic; kTotal ids over all
// and kScopes publisher-topic pairs at most, the pairs used least recently
// forgotten first. An id is kept as a 128-bit digest of the publisher, the
// topic and the id (protocol::RepeatKey), so memory stays within
// MaxMemoryBytes() (80 MiB with the defaults) whatever the ids and however
// many publisher names a client goes through. Safe for concurrent use.
class RecentIds {
 public:
  static constexpr size_t kPerScope = 65536;
  static constexpr size_t kTotal = size_t{1} << 20;
  static constexpr size_t kScopes = 65536;

  explicit RecentIds(size_t per_scope = kPerScope, size_t total = kTotal, size_t scopes = kScopes)
      : keys_(per_scope, total, scopes) {}

  // True when `publisher` handed on `id` on `topic` recently (a repeat);
  // otherwise remembers it, in the memory of `owner` on `topic`, and returns
  // false. The owner is the publisher itself, or the certificate identity it
  // is bound to (see PublisherOf), so that a client going through many names
  // fills only its own memory. An empty id is never a repeat and is not
  // remembered.
  bool SeenBefore(std::string_view owner, std::string_view publisher, std::string_view topic, std::string_view id);
  bool SeenBefore(std::string_view publisher, std::string_view topic, std::string_view id) {
    return SeenBefore(publisher, publisher, topic, id);
  }

  size_t MaxMemoryBytes() const { return keys_.MaxMemoryBytes(); }

 private:
  std::mutex mu_;
  platform::ScopedRecentKeys keys_;  // guarded by mu_
};

}  // namespace kelo::broker
