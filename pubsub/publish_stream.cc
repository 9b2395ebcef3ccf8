// The publish stream adapter: a PublishStream call registered with its
// client, so that Disconnect cancels it.
#include "pubsub/client.h"

namespace kelo::pubsub {
namespace {

// A stream that could not be opened: every call fails, and Finish says why.
class FailedPublishStream final : public PublishStream {
 public:
  explicit FailedPublishStream(grpc::Status status) : status_(std::move(status)) {}
  bool Write(const protocol::PublishRequest&) override { return false; }
  bool Read(protocol::PublishAck*) override { return false; }
  void Cancel() override {}
  grpc::Status Finish() override { return status_; }

 private:
  const grpc::Status status_;
};

}  // namespace

// An open PublishStream call, its context registered with the client so that
// Disconnect cancels it.
class Client::GrpcPublishStream final : public PublishStream {
 public:
  GrpcPublishStream(Client& client) : client_(client) {}
  ~GrpcPublishStream() override {
    if (tracked_) {
      ctx_.TryCancel();
      (void)client_.Untrack(&ctx_);
    }
  }

  // Registers the context and starts the call; false when the client is
  // closing.
  bool Open(kelo_link::PublishStreamService::StubInterface& stub) {
    if (!client_.Track(&ctx_)) return false;
    tracked_ = true;
    stream_ = stub.PublishStream(&ctx_);
    return true;
  }
  bool Write(const protocol::PublishRequest& request) override { return stream_->Write(request); }
  bool Read(protocol::PublishAck* ack) override { return stream_->Read(ack); }
  void Cancel() override { ctx_.TryCancel(); }
  grpc::Status Finish() override {
    grpc::Status status = stream_->Finish();
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
      std::lock_guard lock(client_.calls_m_);
      if (client_.closing_) return ClosingStatus();
    }
    return status;
  }

 private:
  Client& client_;
  grpc::ClientContext ctx_;
  bool tracked_ = false;
  std::unique_ptr<grpc::ClientReaderWriterInterface<protocol::PublishRequest, protocol::PublishAck>> stream_;
};

std::unique_ptr<PublishStream> Client::OpenPublishStream() {
  if (!streams_) return std::make_unique<FailedPublishStream>(NotConnectedStatus());
  auto stream = std::make_unique<GrpcPublishStream>(*this);
  if (!stream->Open(*streams_)) return std::make_unique<FailedPublishStream>(ClosingStatus());
  return stream;
}


}  // namespace kelo::pubsub
