// The broker's wire protocol: the `kelo_link.PubSubService` schema compiled
// from pubsub.proto (messages, client stub, server table), and the single-line
// text form of a `Message` used in log lines.
#pragma once

#include <grpcpp/support/sync_stream.h>

#include <string>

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

// The compact single-line text form of a `Message`: every non-empty field,
// `topic` before `payload`, as name:"value" followed by one space, so
// topic "t" and payload "ab" give `topic:"t" payload:"ab" ` and the empty
// message gives "". Inside the quotes \t \n \r \" and \\ are escaped, every
// other byte below 0x20 or above 0x7E is a backslash and three octal digits,
// and all other bytes are written as they are.
std::string TextForm(const Message& msg);

}  // namespace kelo::protocol
