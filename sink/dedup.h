// Recognises repeated entries.
//
// At-least-once delivery repeats an entry now and then: a publish whose
// answer was lost, an agent killed and restarted from its state file, a
// subscription that delivers again what kelo-sink had not acknowledged when
// it stopped. An entry that came over the publish stream names its publisher,
// and its id names its cursor: such an entry is the same entry exactly when
// publisher, topic and cursor are the same (FirstTimeFrom). An entry that came
// without them (a unary Publish, a broker without the acknowledged
// subscription) can only be judged by the host it names and its cursor
// (FirstTime), a guess that two hosts of one name defeat.
//
// Each publisher (or host) keeps its own newest cursors, so a chatty one
// cannot push a quiet one's out; beyond the limits the one heard from least
// recently is forgotten whole. Cursors, publishers and hosts are remembered
// as 128-bit digests, so memory stays within MaxMemoryBytes() (40 MiB with
// the defaults) whatever their length.
//
// Not thread-safe: one reader thread uses it.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/recent_keys.h"

namespace kelo::sink {

class Deduper {
 public:
  // Per publisher and topic: the newest kPerPublisher cursors; over all,
  // kPublisherCursors cursors and kPublishers publishers.
  static constexpr size_t kPerPublisher = 16384;
  static constexpr size_t kPublisherCursors = 524288;
  static constexpr size_t kPublishers = 16384;

  // By host: the newest `per_host` cursors of each of `max_hosts` hosts
  // (and 32 per host over all).
  explicit Deduper(size_t per_host = 1024, size_t max_hosts = 4096);

  // True the first time `cursor` comes from `publisher` on `topic` (and
  // remembers it); false for a repeat of one of its newest cursors.
  bool FirstTimeFrom(std::string_view publisher, std::string_view topic, std::string_view cursor);
  // True the first time `cursor` comes from `host` (and remembers it); false
  // for a repeat of one of the host's last `per_host` cursors.
  bool FirstTime(std::string_view host, std::string_view cursor);

  size_t hosts() const { return by_host_.scopes(); }
  size_t MaxMemoryBytes() const { return by_publisher_.MaxMemoryBytes() + by_host_.MaxMemoryBytes(); }

 private:
  platform::ScopedRecentKeys by_publisher_;
  platform::ScopedRecentKeys by_host_;
};

}  // namespace kelo::sink
