// The client's calls: the unary ones, subscriptions, and the closing that
// cancels them all.
#include "pubsub/client.h"

#include <grpcpp/impl/client_unary_call.h>

#include "platform/log.h"

namespace kelo::pubsub {

using rpc::ClosingStatus;
using rpc::Compression;
using rpc::CompressionName;
using rpc::GrpcAlgorithm;
using rpc::NotConnectedStatus;
using rpc::StatusText;
using rpc::kClosing;

Client::Client(std::string target, ClientOptions options)
    : target_(std::move(target)),
      options_(std::move(options)),
      send_compression_(options_.compression == Compression::kNone ? SendCompression::kOff : SendCompression::kOn),
      watch_(std::make_shared<WatchState>()) {}

std::vector<std::string> Client::Topics() const {
  std::shared_lock lock(m_);
  std::vector<std::string> topics;
  for (const auto& [topic, sub] : subs_) topics.push_back(topic);
  return topics;
}

Client::~Client() {
  (void)Disconnect();
  // The watcher's last watch ends when the channel goes; the stubs and the
  // channel of the calls compressed by hand are the last to hold it but for
  // the watcher itself.
  pssc_.reset();
  streams_.reset();
  receivers_.reset();
  raw_channel_.reset();
  if (watcher_.joinable()) watcher_.join();
}

platform::Error Client::Disconnect() {
  {
    std::lock_guard lock(calls_m_);
    closing_ = true;
    for (grpc::ClientContext* ctx : in_flight_) ctx->TryCancel();
  }
  std::map<std::string, std::shared_ptr<Subscription>> open;
  {
    std::unique_lock lock(m_);
    open.swap(subs_);
  }
  for (auto& [topic, sub] : open) sub->Cancel();
  StopWatcher();
  conn_.reset();
  identity_.reset();
  return platform::Error();
}

bool Client::Track(grpc::ClientContext* ctx) {
  std::lock_guard lock(calls_m_);
  if (closing_) return false;
  in_flight_.insert(ctx);
  return true;
}

bool Client::Untrack(grpc::ClientContext* ctx) {
  std::lock_guard lock(calls_m_);
  in_flight_.erase(ctx);
  return closing_;
}

grpc::Status Client::Publish(const protocol::Message& msg) {
  if (!pssc_) return NotConnectedStatus();
  const bool compressed = Compressing();
  grpc::Status status = PublishOnce(msg, compressed);
  if (!compressed || status.error_code() != grpc::StatusCode::UNIMPLEMENTED) return status;
  // Refused before the message was read: perhaps its compression.
  grpc::Status plain = PublishOnce(msg, false);
  switch (plain.error_code()) {
    case grpc::StatusCode::UNIMPLEMENTED:  // the call itself is what the broker lacks
    case grpc::StatusCode::UNAVAILABLE:    // no answer from the broker to judge by
    case grpc::StatusCode::CANCELLED:
      break;
    default:
      CompressionRefused(status);
  }
  return plain;
}

void Client::CompressionRefused(const grpc::Status& refusal) {
  if (send_compression_.exchange(SendCompression::kRefused) == SendCompression::kRefused) return;
  platform::Logf("the broker at %s does not take %s-compressed messages (%s): sending them uncompressed",
                 target_.c_str(), std::string(CompressionName(options_.compression)).c_str(),
                 StatusText(refusal).c_str());
}

void Client::AskForCompressedDeliveries(grpc::ClientContext& ctx) const {
  if (options_.deliveries != Compression::kNone) {
    ctx.AddMetadata(protocol::kCompressionMetadataKey, std::string(CompressionName(options_.deliveries)));
  }
}

grpc::Status Client::PublishOnce(const protocol::Message& msg, bool compressed) {
  grpc::ByteBuffer deflated;
  if (compressed) {
    std::lock_guard lock(gzip_m_);
    auto done = gzip_->Compress(msg.SerializeAsString());
    if (!done.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, done.error().text());
    deflated = std::move(done).value();
  }
  grpc::ClientContext ctx;
  // The call's grpc-encoding; its message comes compressed already.
  if (compressed) ctx.set_compression_algorithm(GrpcAlgorithm(options_.compression));
  if (!Track(&ctx)) return ClosingStatus();
  google::protobuf::Empty reply;
  grpc::Status status = compressed ? grpc::internal::BlockingUnaryCall(raw_channel_.get(), *raw_publish_, &ctx,
                                                                       deflated, &reply)
                                   : pssc_->Publish(&ctx, msg, &reply);
  if (Untrack(&ctx) && status.error_code() == grpc::StatusCode::CANCELLED) return ClosingStatus();
  return status;
}

platform::Result<std::shared_ptr<Subscription>> Client::Subscribe(
    const std::string& topic, const std::vector<std::pair<std::string, std::string>>& metadata) {
  if (!pssc_) return platform::Error(NotConnectedStatus().error_message());
  {
    std::shared_lock lock(m_);
    if (subs_.count(topic) != 0) return platform::Error("already subscribed to topic " + topic);
  }
  auto sub = std::make_shared<Subscription>();
  sub->topic = topic;
  for (const auto& [key, value] : metadata) sub->ctx.AddMetadata(key, value);
  AskForCompressedDeliveries(sub->ctx);
  // Tracked while the stream is being opened, so a Disconnect meanwhile
  // cannot leave it behind.
  if (!Track(&sub->ctx)) return platform::Error(kClosing);
  protocol::Message request;
  request.set_topic(topic);
  sub->stream = pssc_->Subscribe(&sub->ctx, request);
  sub->stream->WaitForInitialMetadata();
  {
    std::unique_lock lock(m_);
    if (Untrack(&sub->ctx)) return platform::Error(kClosing);
    if (!subs_.emplace(topic, sub).second) {
      sub->Cancel();
      return platform::Error("already subscribed to topic " + topic);
    }
  }
  return sub;
}

void Client::Forget(const std::shared_ptr<Subscription>& sub) {
  if (!sub) return;
  {
    std::unique_lock lock(m_);
    auto it = subs_.find(sub->topic);
    if (it != subs_.end() && it->second == sub) subs_.erase(it);
  }
  sub->Cancel();
}

platform::Error Client::Unsubscribe(const std::string& topic) {
  if (!pssc_) return platform::Error(NotConnectedStatus().error_message());
  grpc::Status status;
  grpc::ClientContext ctx;
  if (Track(&ctx)) {
    protocol::Message request;
    request.set_topic(topic);
    google::protobuf::Empty reply;
    status = pssc_->Unsubscribe(&ctx, request, &reply);
    if (Untrack(&ctx) && status.error_code() == grpc::StatusCode::CANCELLED) status = ClosingStatus();
  } else {
    status = ClosingStatus();
  }
  std::shared_ptr<Subscription> sub;
  {
    std::unique_lock lock(m_);
    auto it = subs_.find(topic);
    if (it != subs_.end()) {
      sub = std::move(it->second);
      subs_.erase(it);
    }
  }
  // The broker ends its streams of the topic itself; when it could not be
  // told, end ours here so the reader does not wait for ever.
  if (sub && !status.ok()) sub->Cancel();
  if (!status.ok()) return platform::Error(StatusText(status));
  return platform::Error();
}

}  // namespace kelo::pubsub
