// The broker's wire protocol: the `kelo_link.PubSubService` schema compiled
// from pubsub.proto (messages, client stub, server table), and the single-line
// text form of a `Message` used in log lines.
#pragma once

#include <grpcpp/support/sync_stream.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/publish_stream.grpc.pb.h"
#include "protocol/publish_stream.pb.h"
#include "protocol/pubsub.grpc.pb.h"
#include "protocol/pubsub.pb.h"
#include "platform/recent_keys.h"

namespace kelo::protocol {

// `kelo_link.Message`: `topic` (field 1, text) and `payload` (field 2, bytes).
using Message = kelo_link::Message;

// The client stub's interface; the one stub in use comes from
// kelo_link::PubSubService::NewStub(channel). Tests reach the service through
// a real broker, never through a stand-in stub.
using PubSubServiceClient = kelo_link::PubSubService::StubInterface;

// The client's end of an open Subscribe stream: Read() gives the next
// `Message`, Finish() the stream's final status.
using PubSubService_SubscribeClient = grpc::ClientReaderInterface<Message>;

// The publish stream (publish_stream.proto): `kelo_link.PublishStreamService`
// with one bidirectional method, PublishStream. Requests carry numbered
// messages with idempotency ids; answers acknowledge every message through
// a number.
using PublishRequest = kelo_link::PublishRequest;
using PublishAck = kelo_link::PublishAck;
using StreamedMessage = kelo_link::StreamedMessage;
// The client's end of an open publish stream.
using PublishStreamClient = grpc::ClientReaderWriterInterface<PublishRequest, PublishAck>;

// The acknowledged subscription (publish_stream.proto):
// `kelo_link.SubscriptionService` with one bidirectional method, Receive. The
// subscriber names a topic and then acknowledges cumulatively; the broker
// sends numbered deliveries that carry each message's publisher and id.
using ReceiveRequest = kelo_link::ReceiveRequest;
using Delivery = kelo_link::Delivery;
using DeliveredMessage = kelo_link::DeliveredMessage;
using ReceiveStreamClient = grpc::ClientReaderWriterInterface<ReceiveRequest, Delivery>;

// Sizes every program of the system agrees on.
//
// The largest message a broker takes: its topic and payload as a `Message`
// encodes them, in bytes. A broker refuses a larger one with
// INVALID_ARGUMENT; every receiver takes one of this size.
inline constexpr size_t kMaxMessageBytes = size_t{1} << 20;
// The most a broker's gRPC server reads in one request (gRPC's own default):
// a message up to this size reaches the handler, which refuses what passes
// kMaxMessageBytes in its own words.
inline constexpr int kMaxRequestBytes = 4 << 20;
// The most a receiver takes in one gRPC message: one delivery of a message
// of kMaxMessageBytes with its sequence, publisher and id.
inline constexpr int kMaxReceiveBytes = static_cast<int>(kMaxMessageBytes) + (64 << 10);
// The longest publisher name and idempotency id a broker takes; a publish
// stream naming a longer publisher is refused, a longer id is refused in
// the acknowledgement.
inline constexpr size_t kMaxPublisherBytes = 256;
inline constexpr size_t kMaxIdBytes = 512;
// The agent cuts an entry's payload longer than this into consecutive
// pieces of exactly this size but the last.
inline constexpr size_t kPieceBytes = 65536;

// The window of an acknowledged subscription: deliveries and payload bytes
// sent and not yet acknowledged. A request of 0 takes the default, more
// than the maximum takes the maximum.
inline constexpr uint32_t kDefaultWindowMessages = 4096;
inline constexpr uint32_t kMaxWindowMessages = 65536;
inline constexpr uint64_t kDefaultWindowBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxWindowBytes = uint64_t{256} << 20;
struct Window {
  uint32_t messages = kDefaultWindowMessages;
  uint64_t bytes = kDefaultWindowBytes;
};
// The window a broker grants for the subscription's first request.
Window GrantedWindow(const ReceiveRequest& first);

// The metadata key of a Subscribe request naming a durable subscription.
inline constexpr char kDurableMetadataKey[] = "kelo-durable";
// The metadata key of a Subscribe or Receive call that asks the broker to
// compress what it sends on the call; the value names gRPC's algorithm
// ("gzip"). A broker that does not know the key or the value sends the
// messages as they are.
inline constexpr char kCompressionMetadataKey[] = "kelo-compression";
// Whether `name` may name a durable subscription: 1 to 64 letters, digits,
// '-' or '_'.
bool ValidDurableName(std::string_view name);

// Whether `topic` may name a topic: it holds no control byte (below 0x20,
// nor DEL), NUL included. A broker refuses any other with INVALID_ARGUMENT
// wherever a topic comes in, so that no rule or log line reads a topic
// other than the one that is used.
bool ValidTopic(std::string_view topic);

// The publisher name a broker gives a message whose client presented a
// certificate with subject `subject` (RFC 2253) and claimed the name
// `claimed` (empty for a unary Publish): the subject in double quotes, each
// '"' and '\' in it after a backslash, then a space and the claimed name:
// `"CN=build" farm m1`. No two (subject, claimed) pairs give the same name,
// whatever bytes they hold.
std::string BoundPublisher(std::string_view subject, std::string_view claimed);
// The subject in a name BoundPublisher made (its unescaped quoted part);
// nullopt for a name not of that form.
std::optional<std::string> SubjectOfPublisher(std::string_view publisher);

// What makes a message the same message for dropping repeats: who published
// it, on which topic, with which idempotency id. RepeatScope names the
// publisher's memory on a topic, RepeatKey one message in it; both are the
// first 128 bits of a SHA-256 digest over the parts with their lengths, so
// distinct triples give distinct keys (but for a chance of about 2^-128).
platform::Key128 RepeatScope(std::string_view publisher, std::string_view topic);
platform::Key128 RepeatKey(std::string_view publisher, std::string_view topic, std::string_view id);

// The idempotency id of the piece numbered `index` (from 0) of the entry at
// journal cursor `cursor`: "CURSOR/INDEX". A cursor holds no '/', so
// distinct pieces of distinct entries have distinct ids.
std::string MessageId(std::string_view cursor, size_t index);
// Reads an id that MessageId wrote: false when `id` is not of that form.
bool ParseMessageId(std::string_view id, std::string_view* cursor, size_t* index);

// The compact single-line text form of a `Message`: every non-empty field,
// `topic` before `payload`, as name:"value" followed by one space, so
// topic "t" and payload "ab" give `topic:"t" payload:"ab" ` and the empty
// message gives "". Inside the quotes \t \n \r \" and \\ are escaped, every
// other byte below 0x20 or above 0x7E is a backslash and three octal digits,
// and all other bytes are written as they are.
std::string TextForm(const Message& msg);
// The same of a message with this topic and payload, for a caller that has
// them apart.
std::string TextForm(std::string_view topic, std::string_view payload);

}  // namespace kelo::protocol
