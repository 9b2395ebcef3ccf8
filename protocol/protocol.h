// The broker's wire protocol: the `kelo_link.PubSubService` schema compiled
// from pubsub.proto (messages, client stub, server table), and the single-line
// text form of a `Message` used in log lines.
#pragma once

#include <grpcpp/support/sync_stream.h>

#include <string>
#include <string_view>

#include "protocol/publish_stream.grpc.pb.h"
#include "protocol/publish_stream.pb.h"
#include "protocol/pubsub.grpc.pb.h"
#include "protocol/pubsub.pb.h"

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

// The idempotency id of the piece numbered `index` (from 0) of the entry at
// journal cursor `cursor`: "CURSOR/INDEX". A cursor holds no '/', so
// distinct pieces of distinct entries have distinct ids.
std::string MessageId(std::string_view cursor, size_t index);

// The compact single-line text form of a `Message`: every non-empty field,
// `topic` before `payload`, as name:"value" followed by one space, so
// topic "t" and payload "ab" give `topic:"t" payload:"ab" ` and the empty
// message gives "". Inside the quotes \t \n \r \" and \\ are escaped, every
// other byte below 0x20 or above 0x7E is a backslash and three octal digits,
// and all other bytes are written as they are.
std::string TextForm(const Message& msg);

}  // namespace kelo::protocol
