// The publish stream adapter, and the trial of compression on it.
#include <atomic>

#include "pubsub/tracked_stream.h"

namespace kelo::pubsub {

// A publish stream of a client asked to compress: the judge of what an
// UNIMPLEMENTED end before the first acknowledgement means (see
// "Compression" at Client). Wraps the tracked stream.
class Client::CompressingStream final : public PublishStream {
 public:
  // `compressed`: the stream compresses; otherwise it is the trial without.
  CompressingStream(Client& client, std::unique_ptr<PublishStream> inner, bool compressed)
      : client_(client), inner_(std::move(inner)), compressed_(compressed) {}

  bool Write(const protocol::PublishRequest& request) override { return inner_->Write(request); }
  bool Read(protocol::PublishAck* ack) override {
    if (!inner_->Read(ack)) return false;
    if (!acknowledged_.exchange(true) && !compressed_ &&
        client_.send_compression_.load() == SendCompression::kTrying) {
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
  void Cancel() override { inner_->Cancel(); }
  grpc::Status Finish() override {
    grpc::Status status = inner_->Finish();
    if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED || acknowledged_.load()) return status;
    SendCompression expected = compressed_ ? SendCompression::kOn : SendCompression::kTrying;
    if (compressed_) {
      {
        std::lock_guard lock(client_.calls_m_);
        client_.compression_refusal_ = status;
      }
      if (client_.send_compression_.compare_exchange_strong(expected, SendCompression::kTrying)) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                            StatusText(status) + "; trying the stream uncompressed");
      }
    } else {
      // Refused uncompressed too: it is the stream the broker lacks.
      (void)client_.send_compression_.compare_exchange_strong(expected, SendCompression::kOn);
    }
    return status;
  }

 private:
  Client& client_;
  const std::unique_ptr<PublishStream> inner_;
  const bool compressed_;
  std::atomic<bool> acknowledged_{false};
};

std::unique_ptr<PublishStream> Client::OpenPublishStream() {
  const SendCompression state = send_compression_.load();
  const bool compressed = state == SendCompression::kOn;
  auto stream = OpenTracked<PublishStream, protocol::PublishRequest, protocol::PublishAck>(
      streams_.get(), [this, compressed](auto& stub, grpc::ClientContext* ctx) {
        if (compressed) ctx->set_compression_algorithm(GrpcAlgorithm(options_.compression));
        return stub.PublishStream(ctx);
      });
  if (state == SendCompression::kOff || state == SendCompression::kRefused) return stream;
  return std::make_unique<CompressingStream>(*this, std::move(stream), compressed);
}

}  // namespace kelo::pubsub
