// What a publisher needs of a broker connection: one unary publish, and the
// publish stream. pubsub::Client is the real one; tests fake this interface.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace kelo::pubsub {

// One open publish stream (PublishStreamService.PublishStream). One thread
// writes while one other thread reads; Cancel may come from any thread.
class PublishStream {
 public:
  virtual ~PublishStream() = default;
  // Sends one request; false once the stream is broken (Read then ends too).
  virtual bool Write(const protocol::PublishRequest& request) = 0;
  // The same for a request already in its wire form (a serialized
  // PublishRequest), sent as it is where the stream can. Here: parsed and
  // handed to Write (false for bytes that do not parse), for streams that
  // only take the object.
  virtual bool WriteEncoded(const grpc::ByteBuffer& request) {
    std::vector<grpc::Slice> slices;
    if (!request.Dump(&slices).ok()) return false;
    std::string bytes;
    for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    protocol::PublishRequest parsed;
    return parsed.ParseFromString(bytes) && Write(parsed);
  }
  // Waits for the next acknowledgement; false at the end of the stream.
  virtual bool Read(protocol::PublishAck* ack) = 0;
  // Ends the stream from this side: blocked Write and Read calls return.
  virtual void Cancel() = 0;
  // The stream's final status; call once, after Read returned false.
  virtual grpc::Status Finish() = 0;
};

// The broker as a publisher sees it. Safe for concurrent use.
class BrokerLink {
 public:
  virtual ~BrokerLink() = default;
  // Publishes one message: one unary call, no deadline. Returns its status.
  virtual grpc::Status Publish(const protocol::Message& msg) = 0;
  // Opens a publish stream; never null (a stream that cannot be opened fails
  // at its first call, and its Finish says why). Must not outlive the link.
  virtual std::unique_ptr<PublishStream> OpenPublishStream() = 0;
};

}  // namespace kelo::pubsub
