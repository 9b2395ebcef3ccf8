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

// A publish stream whose requests gRPC carries as the bytes given: a request
// object is serialized here, and one already in its wire form goes as it is
// (no copy into a request object and out again).
class Client::EncodedStream final : public PublishStream {
 public:
  explicit EncodedStream(std::unique_ptr<RawPublishStream> raw) : raw_(std::move(raw)) {}

  bool Write(const protocol::PublishRequest& request) override {
    grpc::ByteBuffer buffer;
    bool own = false;
    if (!grpc::SerializationTraits<protocol::PublishRequest>::Serialize(request, &buffer, &own).ok()) return false;
    return raw_->Write(buffer);
  }
  bool WriteEncoded(const grpc::ByteBuffer& request) override { return raw_->Write(request); }
  bool Read(protocol::PublishAck* ack) override { return raw_->Read(ack); }
  void Cancel() override { raw_->Cancel(); }
  grpc::Status Finish() override { return raw_->Finish(); }

 private:
  const std::unique_ptr<RawPublishStream> raw_;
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
  bool WriteEncoded(const grpc::ByteBuffer& request) override {
    if (!raw_) return plain_->WriteEncoded(request);
    std::vector<grpc::Slice> slices;
    if (!request.Dump(&slices).ok()) return false;
    std::string_view bytes;
    if (slices.size() == 1) {
      bytes = std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size());
    } else {
      serialized_.clear();
      for (const grpc::Slice& s : slices) serialized_.append(reinterpret_cast<const char*>(s.begin()), s.size());
      bytes = serialized_;
    }
    auto compressed = gzip_.Compress(bytes);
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
  using Call = grpc::ClientReaderWriterInterface<grpc::ByteBuffer, protocol::PublishAck>;
  // The stream's requests as bytes; `compressed`: gRPC is told they come
  // compressed already.
  auto open_raw = [this](bool compressed) {
    return OpenTracked<RawPublishStream, grpc::ByteBuffer, protocol::PublishAck>(
        streams_.get(), [this, compressed](auto&, grpc::ClientContext* ctx) {
          // The call's grpc-encoding; its messages come compressed already.
          if (compressed) ctx->set_compression_algorithm(GrpcAlgorithm(options_.compression));
          return std::unique_ptr<Call>(
              grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, protocol::PublishAck>::Create(
                  raw_channel_.get(), *raw_publish_stream_, ctx));
        });
  };
  auto plain = [&]() -> std::unique_ptr<PublishStream> { return std::make_unique<EncodedStream>(open_raw(false)); };
  switch (state) {
    case SendCompression::kOff:
    case SendCompression::kRefused:
      return plain();
    case SendCompression::kTrying:
      return std::make_unique<CompressingStream>(*this, plain());
    case SendCompression::kOn:
      break;
  }
  return std::make_unique<CompressingStream>(*this, open_raw(true));
}

}  // namespace kelo::pubsub
