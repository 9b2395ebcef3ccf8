// The client's calls: the unary ones, subscriptions, and the closing that
// cancels them all.
#include "pubsub/client.h"

namespace kelo::pubsub {

Client::Client(std::string target, ClientOptions options)
    : target_(std::move(target)), options_(std::move(options)), watch_(std::make_shared<WatchState>()) {}

std::vector<std::string> Client::Topics() const {
  std::shared_lock lock(m_);
  std::vector<std::string> topics;
  for (const auto& [topic, sub] : subs_) topics.push_back(topic);
  return topics;
}

Client::~Client() {
  (void)Disconnect();
  // The watcher's last watch ends when the channel goes; the stubs are the
  // last to hold it but for the watcher itself.
  pssc_.reset();
  streams_.reset();
  receivers_.reset();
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
  grpc::ClientContext ctx;
  if (!Track(&ctx)) return ClosingStatus();
  google::protobuf::Empty reply;
  grpc::Status status = pssc_->Publish(&ctx, msg, &reply);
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
