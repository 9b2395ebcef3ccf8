// The acknowledged subscription adapter.
#include "pubsub/tracked_stream.h"

namespace kelo::pubsub {

std::unique_ptr<ReceiveStream> Client::OpenReceiveStream() {
  return OpenTracked<ReceiveStream, protocol::ReceiveRequest, protocol::Delivery>(
      receivers_.get(), [this](auto& stub, grpc::ClientContext* ctx) {
        // Must come before Receive, which starts the call with this context: settings made on it
        // later would not reach the broker.
        AskForCompressedDeliveries(*ctx);
        return stub.Receive(ctx);
      });
}

}  // namespace kelo::pubsub
