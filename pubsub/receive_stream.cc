// The acknowledged subscription adapter: a Receive call registered with its
// client, so that Disconnect cancels it.
#include "pubsub/client.h"

namespace kelo::pubsub {
namespace {

// A stream that could not be opened: every call fails, and Finish says why.
class FailedReceiveStream final : public ReceiveStream {
 public:
  explicit FailedReceiveStream(grpc::Status status) : status_(std::move(status)) {}
  bool Write(const protocol::ReceiveRequest&) override { return false; }
  bool Read(protocol::Delivery*) override { return false; }
  void Cancel() override {}
  grpc::Status Finish() override { return status_; }

 private:
  const grpc::Status status_;
};

}  // namespace

class Client::GrpcReceiveStream final : public ReceiveStream {
 public:
  explicit GrpcReceiveStream(Client& client) : client_(client) {}
  ~GrpcReceiveStream() override {
    if (tracked_) {
      ctx_.TryCancel();
      (void)client_.Untrack(&ctx_);
    }
  }

  // Registers the context and starts the call; false when the client is
  // closing.
  bool Open(kelo_link::SubscriptionService::StubInterface& stub) {
    if (!client_.Track(&ctx_)) return false;
    tracked_ = true;
    stream_ = stub.Receive(&ctx_);
    return true;
  }
  bool Write(const protocol::ReceiveRequest& request) override { return stream_->Write(request); }
  bool Read(protocol::Delivery* delivery) override { return stream_->Read(delivery); }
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
  std::unique_ptr<protocol::ReceiveStreamClient> stream_;
};

std::unique_ptr<ReceiveStream> Client::OpenReceiveStream() {
  if (!receivers_) return std::make_unique<FailedReceiveStream>(NotConnectedStatus());
  auto stream = std::make_unique<GrpcReceiveStream>(*this);
  if (!stream->Open(*receivers_)) return std::make_unique<FailedReceiveStream>(ClosingStatus());
  return stream;
}

}  // namespace kelo::pubsub
