// The gateway's PubSubService: a unary Publish that finishes from
// JetStream's acknowledgement, Unsubscribe passed on to the other gateways,
// and Subscribe over a pulled consumer.
#include "broker/nats/nats_gateway.h"

#include "broker/access.h"

#include <nats/nats.h>

#include <deque>

#include "broker/nats/nats_subscription.h"
#include "broker/rules.h"
#include "broker/stream_life.h"
#include "platform/error.h"
#include "platform/log.h"
#include "rpc/server_options.h"

namespace kelo::broker {

void NatsGateway::LogStored(const NatsLink& link, const std::string& quoted_topic, size_t bytes, uint64_t sequence,
                            const std::string& client, const std::string& tail) {
  if (!link.options().log_messages) return;
  std::string line =
      platform::Sprintf("publish: topic %s, %zu bytes, stored as %s #%llu", quoted_topic.c_str(), bytes,
                        link.options().stream.c_str(), static_cast<unsigned long long>(sequence));
  line.append(client);
  line.append(tail);
  platform::Log(line);
}

void WireSubscriptions(NatsLink& link, Subscriptions& subscriptions) {
  link.SetOnUnsubscribe([&subscriptions](const std::string& topic) {
    const size_t n = subscriptions.EndTopic(topic, grpc::Status::OK);
    platform::Logf("unsubscribe (from another gateway): topic %s, ended %zu stream(s)", platform::Quote(topic).c_str(),
                   n);
  });
  link.SetOnReconnect([&subscriptions] { subscriptions.Reconnected(); });
}

namespace {

// One unary Publish: sent to JetStream at once (or, while the stream is not
// known to exist, once a worker has made sure of it), answered from
// JetStream's acknowledgement. A publish that failed because the stream was
// gone is sent once more after the stream is made again.
class UnaryPublish final : public grpc::ServerUnaryReactor,
                           public StoreWaiter,
                           public std::enable_shared_from_this<UnaryPublish> {
 public:
  // `publisher`: the bound publisher of a client with a certificate
  // (stored in its header), else empty.
  // `slot`: the link's connection it goes out on.
  UnaryPublish(NatsLink& link, Metrics& metrics, const protocol::Message& msg, std::string client,
               std::string subject, const std::string& publisher, size_t slot)
      : link_(link),
        metrics_(metrics),
        msg_(msg),
        client_(std::move(client)),
        subject_(std::move(subject)),
        slot_(slot) {
    origin_.publisher = HeaderValue(publisher);
  }

  void Start(std::shared_ptr<UnaryPublish> self) {
    self_ = std::move(self);
    Send();
  }

  void Stored(uint64_t, const StoreOutcome& outcome) override {
    if (outcome.stored) {
      if (link_.options().log_messages) {
        NatsGateway::LogStored(link_, platform::Quote(msg_.topic()), msg_.payload().size(), outcome.sequence, client_,
                               PublishLineTail(msg_, link_.options().log_payloads));
      }
      metrics_.Acknowledged(Entry::kPublish);
      Finish(grpc::Status::OK);
      return;
    }
    // The stream was gone and is made again: try once more.
    if (attempt_ == 0 && !link_.stream_ready() && !link_.stopping()) {
      ++attempt_;
      Send();
      return;
    }
    NotStored(outcome.failure);
  }

  void OnDone() override { std::shared_ptr<UnaryPublish> last = std::move(self_); }

 private:
  void Send() {
    if (link_.stream_ready()) {
      SendNow();
      return;
    }
    link_.Post([self = shared_from_this()](bool stopping) {
      if (stopping) {
        self->NotStored(kShuttingDown);
      } else if (platform::Error err = self->link_.EnsureStream()) {
        self->NotStored(err.text());
      } else {
        self->SendNow();
      }
    });
  }

  void SendNow() {
    grpc::Status sent = link_.PublishAsync(subject_, msg_.payload(), origin_.publisher.empty() ? nullptr : &origin_,
                                           shared_from_this(), 0, slot_);
    if (sent.ok()) return;
    if (sent.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
      LogRefused(platform::Quote(msg_.topic()), msg_.payload().size(), sent);
      metrics_.Refused(Entry::kPublish, sent.error_code());
      Finish(sent);
      return;
    }
    NotStored(sent.error_message());
  }

  void NotStored(const std::string& why) {
    platform::Logf("publish: topic %s, %zu bytes, not stored: %s", platform::Quote(msg_.topic()).c_str(),
                   msg_.payload().size(), why.c_str());
    metrics_.Refused(Entry::kPublish, grpc::StatusCode::UNAVAILABLE);
    Finish(NotStoredStatus(why));
  }

  NatsLink& link_;
  Metrics& metrics_;
  const protocol::Message& msg_;  // gRPC's request, valid until the finish
  const std::string client_;
  const std::string subject_;
  const size_t slot_;
  OriginHeaders origin_;  // its publisher only: a unary message has no id
  int attempt_ = 0;  // one answer at a time: touched by the one waiting for it
  std::shared_ptr<UnaryPublish> self_;  // until OnDone
};

// One Subscribe stream: what the consumer delivers, written one message at a
// time and acknowledged to JetStream once written (every kAckEvery messages,
// or when nothing more is queued). JetStream lets at most the consumer's
// max_ack_pending go unacknowledged, and the stream pulls no more than
// kBatchBytes of payload ahead, so a subscriber that does not read costs at
// most that.
class SubscribeStream final : public PulledStream, public grpc::ServerWriteReactor<protocol::Message> {
 public:
  static constexpr size_t kAckEvery = 64;

  SubscribeStream(NatsLink& link, Subscriptions& subscriptions, Metrics& metrics)
      : PulledStream(link, subscriptions), metrics_(metrics) {}

  // `owner`: whose a durable consumer is (ConsumerLimits::owner).
  void Start(std::shared_ptr<SubscribeStream> self, const std::string& topic, const std::string& durable,
             std::string owner = std::string()) {
    life_.Hold(std::move(self));
    current_.set_topic(topic);
    Begin(topic, durable.empty() ? RandomConsumerName() : durable, !durable.empty(),
          ConsumerLimits{.owner = std::move(owner)});
  }

  void End(grpc::Status status) override {
    {
      std::lock_guard lock(mu_);
      if (!life_.EndLocked(std::move(status))) return;
      DropQueueLocked();
    }
    Continue();
  }

  void OnSendInitialMetadataDone(bool ok) override { OperationDone(ok, false); }
  void OnWriteDone(bool ok) override { OperationDone(ok, true); }
  void OnCancel() override { End(grpc::Status::CANCELLED); }
  void OnDone() override {
    life_.Done([this] { Forget(); });
  }

 private:
  void OpenedLocked(uint64_t from) override { next_ = from; }

  void Opened() override {
    // Registered and reading from JetStream: the subscriber may rely on
    // everything published from now on reaching it. Registered under the
    // lock, so that a stream cancelled meanwhile is never registered after
    // it is done.
    bool added = false;
    {
      std::lock_guard lock(mu_);
      if (life_.ending()) return;  // cancelled meanwhile: only the finish goes
      added = AddLocked(life_.self<SubscribeStream>());
      if (added) life_.StartLocked();
    }
    if (!added) {
      End(ShuttingDownStatus());
      return;
    }
    StartSendInitialMetadata();
    platform::Logf("subscribe: topic %s, consumer %s%s", platform::Quote(topic_).c_str(), consumer_->name().c_str(),
                   consumer_->durable() ? " (durable)" : "");
  }

  void Failed(grpc::Status status) override { End(std::move(status)); }

  std::pair<int, int64_t> RoomLocked() override {
    if (life_.ending()) return {0, 0};
    const size_t held = queue_.size() + (life_.busy() ? 1 : 0);
    const size_t limit = static_cast<size_t>(ConsumerLimits().max_ack_pending);
    const int messages = held >= limit ? 0 : static_cast<int>(std::min<size_t>(kBatch, limit - held));
    // Small pulls cost a request each: wait until a quarter of a batch fits,
    // unless nothing is queued.
    if (!queue_.empty() && messages < kBatch / 4) return {0, 0};
    return {messages, kBatchBytes - static_cast<int64_t>(std::min<size_t>(queued_bytes_, kBatchBytes))};
  }

  uint64_t RestartFromLocked() override { return next_; }

  bool EmptyLocked() override { return queue_.empty() && !life_.busy(); }

  void TakeLocked(natsMsg* msg, uint64_t stream_sequence) override {
    if (life_.ending()) {
      natsMsg_Destroy(msg);
      return;
    }
    queue_.push_back(msg);
    queued_bytes_ += static_cast<size_t>(natsMsg_GetDataLength(msg));
    next_ = stream_sequence + 1;
  }

  void DropQueueLocked() {
    for (natsMsg* m : queue_) natsMsg_Destroy(m);
    queue_.clear();
    queued_bytes_ = 0;
  }

  void OperationDone(bool ok, bool wrote) {
    bool ack = false;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      if (life_.OperationDoneLocked(ok, SubscriberGone())) DropQueueLocked();
      if (ok && wrote) {
        metrics_.delivered.fetch_add(1, std::memory_order_relaxed);
        ++unacked_written_;
        ack = queue_.empty() || unacked_written_ >= kAckEvery;
        if (ack) unacked_written_ = 0;
        generation = written_generation_;
      }
    }
    if (ack) Ack(generation, written_reply_);
    Pump();
    Continue();
  }

  void Continue() override {
    std::optional<grpc::Status> finish;
    bool write = false;
    {
      std::lock_guard lock(mu_);
      if (!life_.IdleLocked()) return;
      finish = life_.FinishLocked();
      if (!finish && !queue_.empty()) {
        natsMsg* msg = queue_.front();
        queue_.pop_front();
        const int n = natsMsg_GetDataLength(msg);
        queued_bytes_ -= static_cast<size_t>(n);
        current_.set_payload(natsMsg_GetData(msg), static_cast<size_t>(n));
        const char* reply = natsMsg_GetReply(msg);
        written_reply_ = reply != nullptr ? reply : "";
        written_generation_ = generation_;
        natsMsg_Destroy(msg);
        life_.StartLocked();
        write = true;
      }
    }
    if (finish) {
      Release();
      Finish(std::move(*finish));
    }
    if (write) StartWrite(&current_);
  }

  Metrics& metrics_;
  protocol::Message current_;              // owned by the write under way
  std::string written_reply_;              // the acknowledgement subject of the message last written
  uint64_t written_generation_ = 0;
  std::deque<natsMsg*> queue_;  // guarded by mu_; in stream order
  size_t queued_bytes_ = 0;     // guarded by mu_
  uint64_t next_ = 0;           // guarded by mu_; the stream sequence after the last one queued
  size_t unacked_written_ = 0;  // guarded by mu_
  StreamLife life_;             // guarded by mu_ (but Hold, self and Done)
};

}  // namespace

grpc::ServerUnaryReactor* NatsGateway::Publish(grpc::CallbackServerContext* ctx, const protocol::Message* req,
                                               google::protobuf::Empty*) {
  metrics_.Received(Entry::kPublish, req->payload().size());
  const auto refuse = [this, ctx](grpc::Status st) {
    metrics_.Refused(Entry::kPublish, st.error_code());
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(std::move(st));
    return reactor;
  };
  // The request is judged before the stop, as in every service of both
  // backends: what is wrong with it stays wrong after a restart.
  if (grpc::Status st = CheckTopicBytes(req->topic()); !st.ok()) return refuse(std::move(st));
  if (grpc::Status st = Allowed(link_.options().access, *ctx, Action::kPublish, req->topic()); !st.ok()) {
    return refuse(std::move(st));
  }
  // The subject, built once: checked here, sent under by the publish.
  std::string subject = link_.Subject(req->topic());
  if (subject.size() > kMaxSubjectBytes) {
    grpc::Status st = link_.CheckTopic(req->topic());
    platform::Logf("publish: a topic of %zu bytes, %zu bytes, refused: %s", req->topic().size(),
                   req->payload().size(), st.error_message().c_str());
    return refuse(std::move(st));
  }
  if (grpc::Status st = CheckSize(*req); !st.ok()) {
    LogRefused(platform::Quote(req->topic()), req->payload().size(), st);
    return refuse(std::move(st));
  }
  if (link_.stopping()) return refuse(ShuttingDownStatus());
  // Unary publishes stay on the link's first connection, as before there
  // were more: a unary message carries no id for JetStream to drop a second
  // copy by, and spread over the others, one answered UNAVAILABLE while
  // NATS was down was seen stored once it came back (after its client had
  // sent it again and gone on). The publish streams, whose copies JetStream
  // drops by their ids, are what the other connections carry.
  auto publish = std::make_shared<UnaryPublish>(link_, metrics_, *req, ClientPart(*ctx), std::move(subject),
                                                PublisherOf(*ctx, std::string()).name, 0);
  UnaryPublish* raw = publish.get();
  raw->Start(std::move(publish));
  return raw;
}

grpc::ServerUnaryReactor* NatsGateway::Unsubscribe(grpc::CallbackServerContext* ctx, const protocol::Message* req,
                                                   google::protobuf::Empty*) {
  grpc::Status st = CheckTopicBytes(req->topic());
  if (st.ok()) st = Allowed(link_.options().access, *ctx, Action::kUnsubscribe, req->topic());
  if (!st.ok()) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(std::move(st));
    return reactor;
  }
  const size_t n = subscriptions_.EndTopic(req->topic(), grpc::Status::OK);
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  link_.PublishUnsubscribe(req->topic(), [reactor, topic = req->topic(), n](grpc::Status st) {
    if (!st.ok()) {
      platform::Logf("unsubscribe: topic %s, ended %zu stream(s) here; other gateways not told: %s",
                     platform::Quote(topic).c_str(), n, st.error_message().c_str());
      reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "other gateways not told: " + st.error_message()));
      return;
    }
    platform::Logf("unsubscribe: topic %s, ended %zu stream(s)", platform::Quote(topic).c_str(), n);
    reactor->Finish(grpc::Status::OK);
  });
  return reactor;
}

grpc::ServerWriteReactor<protocol::Message>* NatsGateway::Subscribe(grpc::CallbackServerContext* ctx,
                                                                    const protocol::Message* req) {
  const auto refuse = [](grpc::Status st) {
    // A stream that ends before it begins: gRPC's own reactor would do, but
    // the write reactor has no default, so a small one finishes at once.
    class Refused final : public grpc::ServerWriteReactor<protocol::Message> {
     public:
      explicit Refused(grpc::Status st) { Finish(std::move(st)); }
      void OnDone() override { delete this; }
    };
    return new Refused(std::move(st));
  };
  if (grpc::Status st = CheckTopicBytes(req->topic()); !st.ok()) return refuse(std::move(st));
  if (grpc::Status st = Allowed(link_.options().access, *ctx, Action::kSubscribe, req->topic()); !st.ok()) {
    return refuse(std::move(st));
  }
  std::string durable;
  const auto& md = ctx->client_metadata();
  if (auto it = md.find(protocol::kDurableMetadataKey); it != md.end()) {
    durable.assign(it->second.data(), it->second.size());
    if (!protocol::ValidDurableName(durable)) return refuse(BadDurableName(protocol::kDurableMetadataKey));
    if (grpc::Status st = DurableAllowed(link_.options().access, IdentityOf(*ctx), durable); !st.ok()) {
      return refuse(std::move(st));
    }
  }
  if (grpc::Status st = link_.CheckTopic(req->topic()); !st.ok()) return refuse(std::move(st));
  // Judged first, stopped second, as every service of both backends.
  if (link_.stopping()) return refuse(ShuttingDownStatus());
  rpc::CompressAsAsked(*ctx);
  auto stream = std::make_shared<SubscribeStream>(link_, subscriptions_, metrics_);
  SubscribeStream* raw = stream.get();
  raw->Start(std::move(stream), req->topic(), durable, DurableOwnerOf(link_.options().access, IdentityOf(*ctx)));
  return raw;
}

namespace {

class GatewayBackend final : public Backend {
 public:
  GatewayBackend(std::unique_ptr<NatsLink> link, Metrics& metrics)
      : link_(std::move(link)),
        gateway_(*link_, subscriptions_, metrics),
        streams_(*link_, metrics),
        receivers_(*link_, subscriptions_, metrics) {
    WireSubscriptions(*link_, subscriptions_);
    link_->SetOnLatency([&metrics](int64_t nanos) { metrics.jetstream_latency.Observe(nanos); });
  }

  std::vector<grpc::Service*> Services() override { return {&gateway_, &streams_, &receivers_}; }
  size_t subscriptions() override { return subscriptions_.size(); }
  std::optional<LinkFigures> link() const override { return link_->Figures(); }
  bool log_messages() const override { return link_->options().log_messages; }

  void Stop() override {
    // Publishes awaiting JetStream are answered, then every stream and
    // subscription is ended.
    link_->Stop();
    streams_.Stop();
    subscriptions_.EndAll(ShuttingDownStatus());
  }

  void Flush(int64_t ms) override { link_->Flush(ms); }

 private:
  const std::unique_ptr<NatsLink> link_;
  Subscriptions subscriptions_;
  NatsGateway gateway_;
  NatsGatewayStreams streams_;
  NatsGatewayReceivers receivers_;
};

}  // namespace

platform::Result<std::unique_ptr<Backend>> OpenGatewayBackend(const NatsOptions& options, Metrics& metrics) {
  auto opened = NatsLink::Open(options);
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<Backend>(std::make_unique<GatewayBackend>(std::move(opened).value(), metrics));
}

}  // namespace kelo::broker
