// The publish stream adapter.
#include "pubsub/tracked_stream.h"

namespace kelo::pubsub {

std::unique_ptr<PublishStream> Client::OpenPublishStream() {
  return OpenTracked<PublishStream, protocol::PublishRequest, protocol::PublishAck>(
      streams_.get(), [](auto& stub, grpc::ClientContext* ctx) { return stub.PublishStream(ctx); });
}

}  // namespace kelo::pubsub
