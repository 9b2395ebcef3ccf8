/*
 * Filters repeats by turning each entry's origin and cursor into a scope and a key, asking a
 * recent-key store whether it has seen that key, and negating the answer.
 */
#include "sink/dedup.h"

#include <algorithm>

#include "protocol/protocol.h"

namespace kelo::sink {

// With the defaults the total over hosts is 32 * 4096 = 131072 cursors.
Deduper::Deduper(size_t per_host, size_t max_hosts)
    : by_publisher_(kPerPublisher, kPublisherCursors, kPublishers),
      by_host_(per_host, std::max<size_t>(per_host, 32 * max_hosts), max_hosts) {}

bool Deduper::FirstTimeFrom(std::string_view publisher, std::string_view topic, std::string_view cursor) {
  return !by_publisher_.SeenBefore(protocol::RepeatScope(publisher, topic),
                                   protocol::RepeatKey(publisher, topic, cursor));
}

bool Deduper::FirstTime(std::string_view host, std::string_view cursor) {
  return !by_host_.SeenBefore(protocol::RepeatScope(host, std::string_view()),
                              protocol::RepeatKey(host, std::string_view(), cursor));
}

}  // namespace kelo::sink
