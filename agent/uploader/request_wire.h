// The wire form of one publish stream request, written straight from the
// chunks it carries: the bytes protobuf makes of a PublishRequest with the
// publisher (when not empty), first_sequence (when not 0) and, per chunk, a
// StreamedMessage with the topic, the chunk's bytes as the payload and
// MessageId(cursor, index) as the id. Each chunk's bytes are copied once, into
// the buffer that is sent; no request object holds a second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/uploader/entry_ledger.h"

namespace kelo::uploader {

// A request being put together: what it names, and the chunks it carries
// (borrowed: they must stay where they are until Write).
class RequestWire {
 public:
  void Start(std::string_view publisher, uint64_t first_sequence, std::string_view topic);
  void Add(const Chunk& chunk) { chunks_.push_back(&chunk); }
  size_t Messages() const { return chunks_.size(); }
  uint64_t FirstSequence() const { return first_sequence_; }
  // The encoded size in bytes.
  size_t Size() const;
  // Writes exactly Size() bytes at `out`.
  void Write(char* out) const;

 private:
  std::string_view publisher_, topic_;
  uint64_t first_sequence_ = 0;
  std::vector<const Chunk*> chunks_;
};

}  // namespace kelo::uploader
