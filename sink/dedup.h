// Recognises repeated entries by their journal cursor.
//
// At-least-once delivery repeats an entry now and then: right after itself (a
// publish whose answer was lost) or up to about a second of publishing later
// (the agent killed and restarted from its state file). Deduper remembers the
// most recent cursors of each host, a fixed number per host, so a chatty host
// cannot push a quiet one's out; hosts beyond the limit push out the one heard
// from least recently. A cursor is remembered as a 64-bit hash: a false
// repeat needs two of a host's last `per_host` cursors to collide, about one
// chance in 2^54. Memory: at most max_hosts * per_host * 8 bytes and the host
// names (32 MiB with the defaults).
//
// Not thread-safe: one reader thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelo::sink {

class Deduper {
 public:
  explicit Deduper(size_t per_host = 1024, size_t max_hosts = 4096);

  // True the first time `cursor` comes from `host` (and remembers it); false
  // for a repeat of one of the host's last `per_host` cursors.
  bool FirstTime(std::string_view host, std::string_view cursor);

  size_t hosts() const { return hosts_.size(); }

 private:
  struct Host {
    std::vector<uint64_t> ring;  // grows to per_host_, then wraps
    size_t next = 0;             // where the next hash goes once full
    std::list<std::string>::iterator age;  // its place in by_age_
  };

  const size_t per_host_;
  const size_t max_hosts_;
  std::unordered_map<std::string, Host> hosts_;
  std::list<std::string> by_age_;  // host names, most recently heard first
};

}  // namespace kelo::sink
