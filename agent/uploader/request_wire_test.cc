/*
 * Compares the hand-written encoding with protobuf's own. Each case builds the same request twice,
 * once as a protobuf object and once through Start, Add, Size and Write, and requires identical
 * bytes.
 */
#include "agent/uploader/request_wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace kelo::uploader {
namespace {

// The bytes written are protobuf's own serialization of the same request,
// whatever the lengths (one- to three-byte varints), and with the fields
// proto3 leaves out when empty or 0.
TEST(RequestWireTest, WritesWhatProtobufWouldSend) {
  struct Piece {
    std::string cursor;  // empty: a chunk without an entry
    uint32_t index;
    std::string bytes;
  };
  struct Case {
    std::string name, publisher;
    uint64_t first;
    std::string topic;
    std::vector<Piece> pieces;
  };
  // The lengths cross the varint limits: 127 is the largest one-byte value and 16383 the largest
  // two-byte one, so 200 takes two bytes and 70000 three.
  const std::vector<Case> cases = {
      {"nothing", "", 0, "logs", {}},
      {"first request of a stream", "host~0123456789abcdef", 1, "logs", {{"s=1;i=2", 0, "hello"}}},
      {"no topic, empty payload, no entry", "", uint64_t{1} << 40, "", {{"", 7, ""}}},
      {"two-byte lengths", "", 300, std::string(130, 't'), {{"s=a;i=9", 12345, std::string(200, 'x')}}},
      {"three-byte lengths, several messages",
       "p",
       5,
       "logs",
       {{"s=a;i=1", 0, std::string(70000, 'a')}, {"s=a;i=1", 1, "tail"}, {"s=b;i=2", 0, std::string(1, '\0')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> chunks;
    protocol::PublishRequest want;
    if (!c.publisher.empty()) want.set_publisher(c.publisher);
    want.set_first_sequence(c.first);
    for (const Piece& p : c.pieces) {
      Chunk chunk{p.bytes, nullptr, p.index, true};
      if (!p.cursor.empty()) chunk.Entry = std::make_shared<const EntryRecord>(EntryRecord{p.cursor, 0});
      chunks.push_back(std::move(chunk));
      protocol::StreamedMessage* m = want.add_messages();
      // Calling mutable_message marks the field as set, so it is serialized even when topic and
      // payload are both empty.
      m->mutable_message()->set_topic(c.topic);
      m->mutable_message()->set_payload(p.bytes);
      m->set_id(protocol::MessageId(p.cursor, p.index));
    }
    RequestWire wire;
    wire.Start(c.publisher, c.first, c.topic);
    // Add keeps pointers, so this waits until the vector is complete; a later push_back could move
    // the chunks.
    for (const Chunk& chunk : chunks) wire.Add(chunk);
    EXPECT_EQ(wire.Messages(), c.pieces.size());
    // The filler makes a byte that Write fails to reach show up in the comparison.
    std::string got(wire.Size(), '\x7f');
    wire.Write(got.data());
    EXPECT_EQ(got, want.SerializeAsString());
  }
}

}  // namespace
}  // namespace kelo::uploader
