#include "broker/memory/broker.h"

#include "broker/stream_life.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/alarm.h>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "protocol/json_string.h"
#include "rpc/server_options.h"

namespace kelo::broker {

// One subscriber's Subscribe stream. gRPC allows one operation of each kind
// at a time and no write or finish racing the initial metadata, so the
// stream runs one operation at a time: the initial metadata first, then each
// queued message, then the finish. gRPC's Start* calls are made outside the
// stream's lock, since a reaction may run on the calling thread.
class Stream final : public Subscriber, public grpc::ServerWriteReactor<protocol::Message> {
 public:
  Stream(Broker* broker, std::string topic) : broker_(broker), topic_(std::move(topic)) {}

  // Sends the initial metadata: the subscriber's sign that it is registered.
  void Open() { StartSendInitialMetadata(); }

  bool Deliver(const protocol::Message& msg, const std::string&, const std::string&) override {
    {
      std::lock_guard lock(mu_);
      const size_t bytes = msg.topic().size() + msg.payload().size();
      if (life_.ending() || queue_.size() >= Broker::kMaxQueued ||
          (!queue_.empty() && queued_bytes_ + bytes > Broker::kMaxQueuedBytes)) {
        return false;
      }
      queue_.push_back(msg);
      queued_bytes_ += bytes;
    }
    Continue();
    return true;
  }

  void End(grpc::Status status) override {
    {
      std::lock_guard lock(mu_);
      if (!life_.EndLocked(std::move(status))) return;
      DropQueueLocked();
    }
    Continue();
  }

  void OnSendInitialMetadataDone(bool ok) override { OperationDone(ok); }
  void OnWriteDone(bool ok) override { OperationDone(ok); }
  void OnCancel() override { End(grpc::Status::CANCELLED); }

  void OnDone() override {
    // Releases the broker's reference, the last one but for a publish under
    // way: nothing may touch this object afterwards.
    life_.Done([this] { broker_->Forget(topic_, this); });
  }

 private:
  void DropQueueLocked() {
    queue_.clear();
    queued_bytes_ = 0;
  }

  void OperationDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      // A failed operation: the subscriber has gone, nothing more can be sent.
      if (life_.OperationDoneLocked(ok, SubscriberGone())) DropQueueLocked();
    }
    Continue();
  }

  // Starts the next operation unless one is under way: the finish once
  // ending, else the next queued message.
  void Continue() {
    std::optional<grpc::Status> finish;
    bool write = false;
    {
      std::lock_guard lock(mu_);
      if (!life_.IdleLocked()) return;
      finish = life_.FinishLocked();
      if (!finish && !queue_.empty()) {
        life_.StartLocked();
        write = true;
        current_ = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= current_.topic().size() + current_.payload().size();
      }
    }
    if (finish) Finish(std::move(*finish));
    if (write) StartWrite(&current_);
  }

  Broker* const broker_;
  const std::string topic_;
  std::mutex mu_;
  std::deque<protocol::Message> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;              // guarded by mu_; topics and payloads
  // Guarded by mu_; the initial metadata first. Held by the broker's table
  // of subscriptions, not by itself.
  StreamLife life_{/*opening=*/true};
  protocol::Message current_;  // owned by the write under way
};

// A Subscribe refused before it began: finished at once, without the
// initial metadata that would tell the client it is registered.
class RefusedStream final : public grpc::ServerWriteReactor<protocol::Message> {
 public:
  explicit RefusedStream(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

Broker::Broker(Options options, Metrics& metrics) : options_(options), metrics_(metrics) {}

size_t Broker::subscriptions() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [topic, streams] : streams_) n += streams.size();
  return n;
}

Broker::~Broker() = default;

namespace {

// A Publish that waits out the publish delay on a gRPC alarm, holding no
// thread: delivered when the alarm fires, answered UNAVAILABLE when the stop
// (or the client's cancel) cuts it short.
class DelayedPublish final : public Call, public grpc::ServerUnaryReactor {
 public:
  DelayedPublish(Broker& broker, const protocol::Message& msg, std::string client, std::string publisher)
      : broker_(broker), msg_(msg), client_(std::move(client)), publisher_(std::move(publisher)) {}

  void Start(std::shared_ptr<DelayedPublish> self, platform::Duration delay) {
    self_ = self;
    if (!broker_.Track(std::move(self))) {
      Finish(ShuttingDownStatus());
      return;
    }
    alarm_.Set(std::chrono::system_clock::now() + std::chrono::nanoseconds(delay), [this](bool fired) {
      grpc::Status st = fired ? broker_.Deliver(client_, msg_, publisher_)
                              : ShuttingDownStatus();
      if (st.ok()) {
        broker_.metrics().Acknowledged(Entry::kPublish);
      } else {
        broker_.metrics().Refused(Entry::kPublish, st.error_code());
      }
      Finish(std::move(st));
    });
  }

  void End(grpc::Status) override { alarm_.Cancel(); }
  void OnCancel() override { alarm_.Cancel(); }
  void OnDone() override {
    broker_.Untrack(this);
    std::shared_ptr<DelayedPublish> last = std::move(self_);
  }

 private:
  Broker& broker_;
  const protocol::Message msg_;
  const std::string client_;
  const std::string publisher_;
  grpc::Alarm alarm_;
  std::shared_ptr<DelayedPublish> self_;  // until OnDone
};

}  // namespace

grpc::ServerUnaryReactor* Broker::Publish(grpc::CallbackServerContext* ctx, const protocol::Message* req,
                                          google::protobuf::Empty*) {
  metrics_.Received(Entry::kPublish, req->payload().size());
  grpc::Status allowed = CheckTopicBytes(req->topic());
  if (allowed.ok()) allowed = Allowed(options_.access, *ctx, Action::kPublish, req->topic());
  if (!allowed.ok()) {
    metrics_.Refused(Entry::kPublish, allowed.error_code());
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(std::move(allowed));
    return reactor;
  }
  if (grpc::Status st = CheckSize(*req); !st.ok()) {
    LogRefused(platform::Quote(req->topic()), req->payload().size(), st);
    metrics_.Refused(Entry::kPublish, st.error_code());
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(st);
    return reactor;
  }
  if (options_.publish_delay > 0) {
    auto delayed = std::make_shared<DelayedPublish>(*this, *req, ClientPart(*ctx), PublisherOf(*ctx, "").name);
    DelayedPublish* raw = delayed.get();
    raw->Start(std::move(delayed), options_.publish_delay);
    return raw;
  }
  // A client with a certificate is named even without a claimed name: the
  // acknowledged subscription tells whose message it is.
  grpc::Status st = Deliver(ClientPart(*ctx), *req, PublisherOf(*ctx, "").name);
  if (st.ok()) {
    metrics_.Acknowledged(Entry::kPublish);
  } else {
    metrics_.Refused(Entry::kPublish, st.error_code());
  }
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(std::move(st));
  return reactor;
}

bool Broker::Track(std::shared_ptr<Call> call) { return calls_.Add("", std::move(call)) != 0; }

void Broker::Untrack(Call* call) { calls_.Forget("", call); }

bool Broker::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

grpc::Status Broker::Deliver(const std::string& client, const protocol::Message& msg, const std::string& publisher,
                             const std::string& id) {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return ShuttingDownStatus();
    if (auto it = streams_.find(msg.topic()); it != streams_.end()) {
      for (auto& [raw, stream] : it->second) targets.push_back(stream);
    }
  }
  size_t delivered = 0;
  for (auto& stream : targets) {
    if (stream->Deliver(msg, publisher, id)) {
      ++delivered;
    } else {
      platform::Logf("dropped a message for a subscriber of topic %s that is ending or too slow",
                     platform::Quote(msg.topic()).c_str());
    }
  }
  metrics_.delivered.fetch_add(delivered, std::memory_order_relaxed);
  metrics_.dropped.fetch_add(targets.size() - delivered, std::memory_order_relaxed);
  if (!options_.log_messages) return grpc::Status::OK;
  std::string line = platform::Sprintf("publish: topic %s, %zu bytes, delivered to %zu of %zu",
                                       platform::Quote(msg.topic()).c_str(), msg.payload().size(),
                                       delivered, targets.size());
  line.append(client);
  line.append(PublishLineTail(msg, options_.log_payloads));
  platform::Log(line);
  return grpc::Status::OK;
}

size_t Broker::Register(const std::string& topic, std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  auto& streams = streams_[topic];
  streams.emplace(subscriber.get(), std::move(subscriber));
  return streams.size();
}

grpc::ServerUnaryReactor* Broker::Unsubscribe(grpc::CallbackServerContext* ctx, const protocol::Message* req,
                                              google::protobuf::Empty*) {
  grpc::Status st = CheckTopicBytes(req->topic());
  if (st.ok()) st = Allowed(options_.access, *ctx, Action::kUnsubscribe, req->topic());
  if (!st.ok()) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(std::move(st));
    return reactor;
  }
  std::vector<std::shared_ptr<Subscriber>> ending;
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(req->topic()); it != streams_.end()) {
      for (auto& [raw, stream] : it->second) ending.push_back(stream);
    }
  }
  for (auto& stream : ending) stream->End(grpc::Status::OK);
  platform::Logf("unsubscribe: topic %s, ended %zu stream(s)", platform::Quote(req->topic()).c_str(),
                 ending.size());
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<protocol::Message>* Broker::Subscribe(grpc::CallbackServerContext* ctx,
                                                               const protocol::Message* req) {
  grpc::Status st = CheckTopicBytes(req->topic());
  if (st.ok()) st = Allowed(options_.access, *ctx, Action::kSubscribe, req->topic());
  if (!st.ok()) return new RefusedStream(std::move(st));
  rpc::CompressAsAsked(*ctx);
  auto stream = std::make_shared<Stream>(this, req->topic());
  size_t count = 0;
  bool stopping = false;
  {
    // Registered first, acknowledged second: once the client has the initial
    // metadata, every later publish on the topic reaches this stream. The
    // table keeps the stream alive until gRPC is done with it.
    std::lock_guard lock(mu_);
    stopping = stopping_;
    auto& topic = streams_[req->topic()];
    topic.emplace(stream.get(), stream);
    count = topic.size();
  }
  Stream* raw = stream.get();
  raw->Open();
  if (stopping) {
    raw->End(ShuttingDownStatus());
    return raw;
  }
  platform::Logf("subscribe: topic %s, %zu stream(s)", platform::Quote(req->topic()).c_str(), count);
  return raw;
}

void Broker::Stop() {
  std::vector<std::shared_ptr<Subscriber>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [topic, streams] : streams_) {
      for (auto& [raw, stream] : streams) all.push_back(stream);
    }
  }
  calls_.EndAll(ShuttingDownStatus());
  // Outside the lock: ending a call may run its reaction on this thread.
  for (auto& stream : all) {
    stream->End(ShuttingDownStatus());
  }
}

void Broker::Forget(const std::string& topic, Subscriber* subscriber) {
  std::shared_ptr<Subscriber> last;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = streams_.find(topic);
  if (it == streams_.end()) return;
  auto at = it->second.find(subscriber);
  if (at != it->second.end()) {
    last = std::move(at->second);
    it->second.erase(at);
  }
  if (it->second.empty()) streams_.erase(it);
}

namespace {

class MemoryBackend final : public Backend {
 public:
  MemoryBackend(Options options, Metrics& metrics)
      : log_messages_(options.log_messages), broker_(options, metrics), streams_(broker_), receivers_(broker_) {}

  std::vector<grpc::Service*> Services() override { return {&broker_, &streams_, &receivers_}; }
  size_t subscriptions() override { return broker_.subscriptions(); }
  bool log_messages() const override { return log_messages_; }
  void Stop() override { broker_.Stop(); }

 private:
  const bool log_messages_;
  Broker broker_;
  BrokerStreams streams_;
  BrokerReceivers receivers_;
};

}  // namespace

std::unique_ptr<Backend> InMemoryBackend(Options options, Metrics& metrics) {
  return std::make_unique<MemoryBackend>(options, metrics);
}

}  // namespace kelo::broker
