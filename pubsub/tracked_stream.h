// The adapters behind Client::OpenPublishStream and OpenReceiveStream: a
// bidirectional call registered with its client, so that Disconnect cancels
// it, and a stream that could not be opened. For pubsub/*.cc only.
#pragma once

#include <memory>
#include <mutex>

#include "pubsub/client.h"

namespace kelo::pubsub {

// A stream that could not be opened: every call fails, and Finish says why.
template <class Interface, class Request, class Response>
class FailedStream final : public Interface {
 public:
  explicit FailedStream(grpc::Status status) : status_(std::move(status)) {}
  bool Write(const Request&) override { return false; }
  // ReceiveStream's (PublishStream has none, hence no `override`).
  bool WritesDone() { return false; }
  bool Read(Response*) override { return false; }
  void Cancel() override {}
  grpc::Status Finish() override { return status_; }

 private:
  const grpc::Status status_;
};

template <class Interface, class Request, class Response>
class Client::TrackedStream final : public Interface {
 public:
  using Call = std::unique_ptr<grpc::ClientReaderWriterInterface<Request, Response>>;

  explicit TrackedStream(Client& client) : client_(client) {}
  ~TrackedStream() override {
    if (tracked_) {
      ctx_.TryCancel();
      (void)client_.Untrack(&ctx_);
    }
    End();
  }

  // Registers the context and starts the call `start` makes on it; false
  // when the client is closing.
  template <class Start>
  bool Open(Start start) {
    if (!client_.Track(&ctx_)) return false;
    tracked_ = true;
    stream_ = start(&ctx_);
    open_ = true;
    client_.StreamOpened();
    return true;
  }
  bool Write(const Request& request) override { return stream_->Write(request); }
  // ReceiveStream's (PublishStream has none, hence no `override`).
  bool WritesDone() { return stream_->WritesDone(); }
  bool Read(Response* response) override { return stream_->Read(response); }
  void Cancel() override { ctx_.TryCancel(); }
  grpc::Status Finish() override {
    grpc::Status status = stream_->Finish();
    End();
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
      std::lock_guard lock(client_.calls_m_);
      if (client_.closing_) return rpc::ClosingStatus();
    }
    return status;
  }

 private:
  Client& client_;
  grpc::ClientContext ctx_;
  bool tracked_ = false;
  Call stream_;
  // Counted among the client's open streams, until Finish or the end.
  bool open_ = false;

  void End() {
    if (open_) client_.StreamEnded();
    open_ = false;
  }
};

// Opens a tracked stream with `start`; a failed one before Connect or once
// closing.
template <class Interface, class Request, class Response, class Stub, class Start>
std::unique_ptr<Interface> Client::OpenTracked(Stub* stub, Start start) {
  using Failed = FailedStream<Interface, Request, Response>;
  if (stub == nullptr) return std::make_unique<Failed>(rpc::NotConnectedStatus());
  auto stream = std::make_unique<TrackedStream<Interface, Request, Response>>(*this);
  if (!stream->Open([&](grpc::ClientContext* ctx) { return start(*stub, ctx); })) {
    return std::make_unique<Failed>(rpc::ClosingStatus());
  }
  return stream;
}

}  // namespace kelo::pubsub
