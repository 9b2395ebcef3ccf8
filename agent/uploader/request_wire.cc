/*
 * Encodes a publish request by hand in two passes over borrowed chunks. Start sets the header
 * values and drops the previous chunks, Size adds up the bytes, and Write fills a buffer of that
 * size. Both passes take nested lengths from SizesOf and leave out the same empty fields; a change
 * to one has to be made in the other.
 */
#include "agent/uploader/request_wire.h"

#include <cstring>

namespace kelo::uploader {
namespace {

// Field keys: (number << 3) | wire type (0 varint, 2 length-delimited).
constexpr char kPublisherKey = (1 << 3) | 2;      // PublishRequest.publisher
// Field numbers below 16 give one-byte keys, here (2 << 3) | 0 = 16; the size sums count exactly 1
// per key.
constexpr char kFirstSequenceKey = (2 << 3) | 0;  // PublishRequest.first_sequence
constexpr char kMessagesKey = (3 << 3) | 2;       // PublishRequest.messages
constexpr char kMessageKey = (1 << 3) | 2;        // StreamedMessage.message
constexpr char kIdKey = (2 << 3) | 2;             // StreamedMessage.id
constexpr char kTopicKey = (1 << 3) | 2;          // Message.topic
constexpr char kPayloadKey = (2 << 3) | 2;        // Message.payload

// Seven bits go into each byte, and 0 still takes one: 127 needs one byte, 300 needs two.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Low seven bits first, with the high bit set on every byte but the last: 300 becomes 0xAC 0x02.
// Returns the position after the last byte.
char* PutVarint(char* out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<char>((v & 0x7F) | 0x80);
  *out++ = static_cast<char>(v);
  return out;
}

// A length-delimited field's size with its key and length; proto3 leaves an
// empty string out.
size_t StringFieldSize(size_t n) { return n == 0 ? 0 : 1 + VarintSize(n) + n; }

// Skips an empty string just as StringFieldSize counts 0 for it.
char* PutString(char* out, char key, std::string_view s) {
  if (s.empty()) return out;
  *out++ = key;
  out = PutVarint(out, s.size());
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// A chunk without an entry has an empty cursor, so index 7 gives the id "/7".
std::string_view CursorOf(const Chunk& chunk) { return chunk.Entry ? std::string_view(chunk.Entry->Cursor) : ""; }

// MessageId's form: the cursor, '/', the index in decimal.
size_t IdSize(const Chunk& chunk) { return CursorOf(chunk).size() + 1 + std::to_string(chunk.Index).size(); }

struct MessageSizes {
  size_t message;   // the Message's bytes
  size_t streamed;  // the StreamedMessage's bytes
};

// For topic "logs", payload "hello", cursor "s=1;i=2" and index 0, message is 6 + 7 = 13 and
// streamed is 2 + 13 + 11 = 26.
MessageSizes SizesOf(std::string_view topic, const Chunk& chunk) {
  const size_t message = StringFieldSize(topic.size()) + StringFieldSize(chunk.Bytes.size());
  // The message field is always there (set, if empty); the id never is empty.
  const size_t streamed = 1 + VarintSize(message) + message + StringFieldSize(IdSize(chunk));
  return {message, streamed};
}

}  // namespace

// Publisher and topic are kept as views, so their text must outlive the last Size or Write call.
void RequestWire::Start(std::string_view publisher, uint64_t first_sequence, std::string_view topic) {
  publisher_ = publisher;
  first_sequence_ = first_sequence;
  topic_ = topic;
  chunks_.clear();
}

size_t RequestWire::Size() const {
  size_t n = StringFieldSize(publisher_.size());
  if (first_sequence_ != 0) n += 1 + VarintSize(first_sequence_);
  for (const Chunk* c : chunks_) {
    const size_t streamed = SizesOf(topic_, *c).streamed;
    n += 1 + VarintSize(streamed) + streamed;
  }
  return n;
}

void RequestWire::Write(char* out) const {
  out = PutString(out, kPublisherKey, publisher_);
  if (first_sequence_ != 0) {
    *out++ = kFirstSequenceKey;
    out = PutVarint(out, first_sequence_);
  }
  for (const Chunk* c : chunks_) {
    // Each length precedes its content on the wire, so both nested sizes must be known before the
    // first byte of the message goes out.
    const MessageSizes sizes = SizesOf(topic_, *c);
    *out++ = kMessagesKey;
    out = PutVarint(out, sizes.streamed);
    *out++ = kMessageKey;
    out = PutVarint(out, sizes.message);
    out = PutString(out, kTopicKey, topic_);
    out = PutString(out, kPayloadKey, c->Bytes);
    const std::string index = std::to_string(c->Index);
    *out++ = kIdKey;
    out = PutVarint(out, CursorOf(*c).size() + 1 + index.size());
    std::memcpy(out, CursorOf(*c).data(), CursorOf(*c).size());
    out += CursorOf(*c).size();
    *out++ = '/';
    std::memcpy(out, index.data(), index.size());
    out += index.size();
  }
}

}  // namespace kelo::uploader
