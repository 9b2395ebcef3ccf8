// The publish stream adapter, the stream the client compresses itself, and
// the trial of compression on it.
#include <atomic>
#include <string>

#include "pubsub/gzip.h"
#include "pubsub/tracked_stream.h"

namespace kelo::pubsub {

using rpc::GrpcAlgorithm;
using rpc::StatusText;

// The publish stream's call as gRPC carries it when the client compresses
// the requests itself: each request a buffer already compressed.
class Client::RawPublishStream {
 public:
  virtual ~RawPublishStream() = default;
  virtual bool Write(const grpc::ByteBuffer& request) = 0;
  virtual bool Read(protocol::PublishAck* ack) = 0;
  virtual void Cancel() = 0;
  virtual grpc::Status Finish() = 0;
};

// A publish stream of a client asked to compress: the requests deflated
// here (gzip.h) on a raw stream, or, for the trial without compression, the
// plain stream; and the judge of what an UNIMPLEMENTED end before the first
// acknowledgement means (see "Compression" at Client).
class Client::CompressingStream final : public PublishStream {
 public:
  CompressingStream(Client& client, std::unique_ptr<RawPublishStream> raw)
      : client_(client), raw_(std::move(raw)) {}
  CompressingStream(Client& client, std::unique_ptr<PublishStream> plain)
      : client_(client), plain_(std::move(plain)) {}

  bool Write(const protocol::PublishRequest& request) override {
    if (!raw_) return plain_->Write(request);
    // One writing thread: the buffers are the stream's own.
    serialized_.resize(request.ByteSizeLong());
    if (!request.SerializeToArray(serialized_.data(), static_cast<int>(serialized_.size()))) return false;
    auto compressed = gzip_.Compress(serialized_);
    if (!compressed.ok()) {
      raw_->Cancel();  // the stream ends, and is opened again
      return false;
    }
    return raw_->Write(compressed.value());
  }
  bool Read(protocol::PublishAck* ack) override {
    if (!(raw_ ? raw_->Read(ack) : plain_->Read(ack))) return false;
    if (!acknowledged_.exchange(true) && !raw_ && client_.send_compression_.load() == SendCompression::kTrying) {
      // Uncompressed, the broker takes the stream it refused compressed.
      grpc::Status refusal;
      {
        std::lock_guard lock(client_.calls_m_);
        refusal = client_.compression_refusal_;
      }
      client_.CompressionRefused(refusal);
    }
    return true;
  }
  void Cancel() override { raw_ ? raw_->Cancel() : plain_->Cancel(); }
  grpc::Status Finish() override {
    grpc::Status status = raw_ ? raw_->Finish() : plain_->Finish();
    if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED || acknowledged_.load()) return status;
    const bool compressed = raw_ != nullptr;
    SendCompression expected = compressed ? SendCompression::kOn : SendCompression::kTrying;
    if (compressed) {
      {
        std::lock_guard lock(client_.calls_m_);
        client_.compression_refusal_ = status;
      }
      if (client_.send_compression_.compare_exchange_strong(expected, SendCompression::kTrying)) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, StatusText(status) + "; trying the stream uncompressed");
      }
    } else {
      // Refused uncompressed too: it is the stream the broker lacks.
      (void)client_.send_compression_.compare_exchange_strong(expected, SendCompression::kOn);
    }
    return status;
  }

 private:
  Client& client_;
  const std::unique_ptr<RawPublishStream> raw_;
  const std::unique_ptr<PublishStream> plain_;
  std::string serialized_;
  GzipWriter gzip_;
  std::atomic<bool> acknowledged_{false};
};

std::unique_ptr<PublishStream> Client::OpenPublishStream() {
  const SendCompression state = send_compression_.load();
  auto plain = [&] {
    return OpenTracked<PublishStream, protocol::PublishRequest, protocol::PublishAck>(
        streams_.get(), [](auto& stub, grpc::ClientContext* ctx) { return stub.PublishStream(ctx); });
  };
  switch (state) {
    case SendCompression::kOff:
    case SendCompression::kRefused:
      return plain();
    case SendCompression::kTrying:
      return std::make_unique<CompressingStream>(*this, plain());
    case SendCompression::kOn:
      break;
  }
  using Call = grpc::ClientReaderWriterInterface<grpc::ByteBuffer, protocol::PublishAck>;
  auto raw = OpenTracked<RawPublishStream, grpc::ByteBuffer, protocol::PublishAck>(
      streams_.get(), [this](auto&, grpc::ClientContext* ctx) {
        // The call's grpc-encoding; its messages come compressed already.
        ctx->set_compression_algorithm(GrpcAlgorithm(options_.compression));
        return std::unique_ptr<Call>(
            grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, protocol::PublishAck>::Create(
                raw_channel_.get(), *raw_publish_stream_, ctx));
      });
  return std::make_unique<CompressingStream>(*this, std::move(raw));
}

}  // namespace kelo::pubsub
