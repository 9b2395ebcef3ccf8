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

// One acknowledged subscription (Receive). Its first request names the topic;
// then it reads acknowledgements for as long as it lasts, while it writes
// batches of the queued messages as far as the window allows: one write at a
// time, the initial metadata first and the finish last, gRPC's Start* calls
// outside the lock as for Stream. It owns itself until gRPC is done with it.
class Receiver final : public Subscriber, public grpc::ServerBidiReactor<protocol::ReceiveRequest, protocol::Delivery> {
 public:
  // A batch stays within what any receiver takes in one gRPC message.
  static constexpr int kBatchMessages = 256;

  Receiver(Broker* broker, const std::string& client, ClientIdentity identity)
      : broker_(broker), client_(client), identity_(std::move(identity)) {}

  // Starts reading the first request; `self` keeps this alive until OnDone.
  void Start(std::shared_ptr<Receiver> self) {
    life_.Hold(std::move(self));
    StartRead(&request_);
  }

  bool Deliver(const protocol::Message& msg, const std::string& publisher, const std::string& id) override {
    {
      std::lock_guard lock(mu_);
      const size_t bytes = Bytes(msg, publisher, id);
      if (life_.ending() || queue_.size() >= Broker::kMaxQueued ||
          (!queue_.empty() && queued_bytes_ + bytes > Broker::kMaxQueuedBytes)) {
        return false;
      }
      protocol::DeliveredMessage& d = queue_.emplace_back();
      *d.mutable_message() = msg;
      d.set_publisher(publisher);
      d.set_id(id);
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

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The subscriber closed its side, went, or sent a request that is not
      // a message: no acknowledgement can come. Ended as the gateway ends it.
      End(first_ ? NoSubscriptionNamed() : SubscriberGone());
      return;
    }
    if (first_) {
      first_ = false;
      Open();
    } else {
      std::lock_guard lock(mu_);
      const uint64_t through = request_.acknowledged();
      if (through > sent_ &&
          life_.EndLocked(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                       platform::Sprintf("acknowledged delivery %llu, only %llu delivered",
                                                         static_cast<unsigned long long>(through),
                                                         static_cast<unsigned long long>(sent_))))) {
        DropQueueLocked();
      }
      while (!unacked_.empty() && unacked_.front().first <= through) {
        unacked_bytes_ -= unacked_.front().second;
        unacked_.pop_front();
      }
    }
    Continue();
    StartRead(&request_);
  }

  void OnSendInitialMetadataDone(bool ok) override { OperationDone(ok); }
  void OnWriteDone(bool ok) override { OperationDone(ok); }
  void OnCancel() override { End(grpc::Status::CANCELLED); }

  void OnDone() override {
    // Lets go of the last reference but for a publish under way.
    life_.Done([this] {
      if (registered_) broker_->Forget(topic_, this);
    });
  }

 private:
  static size_t Bytes(const protocol::Message& msg, const std::string& publisher, const std::string& id) {
    return msg.topic().size() + msg.payload().size() + publisher.size() + id.size();
  }

  // The first request: registers with the broker, then sends the initial
  // metadata.
  void Open() {
    const std::string topic = request_.topic();
    window_ = protocol::GrantedWindow(request_);
    if (grpc::Status st = CheckFirstReceive(request_, broker_->access(), identity_); !st.ok()) {
      End(std::move(st));
      return;
    }
    const size_t count = broker_->Register(topic, life_.self<Receiver>());
    {
      std::lock_guard lock(mu_);
      topic_ = topic;
      registered_ = count != 0;
      if (!registered_) life_.EndLocked(ShuttingDownStatus());
      // Cancelled before this: the finish has gone, with the metadata.
      if (life_.finished()) return;
      life_.StartLocked();
    }
    StartSendInitialMetadata();
    if (count != 0) {
      platform::Logf("subscribe: topic %s, %zu stream(s), acknowledged (window %u messages)%s", Quoted(topic).c_str(),
                     count, window_.messages, client_.c_str());
    }
  }

  void DropQueueLocked() {
    queue_.clear();
    queued_bytes_ = 0;
  }

  void OperationDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      if (life_.OperationDoneLocked(ok, SubscriberGone())) DropQueueLocked();
    }
    Continue();
  }

  // Starts the next operation unless one is under way: the finish once
  // ending, else a batch of queued messages the window lets through.
  void Continue() {
    std::optional<grpc::Status> finish;
    bool write = false;
    {
      std::lock_guard lock(mu_);
      // Before the first request only a finish can go.
      if (!life_.IdleLocked() || (!registered_ && !life_.ending())) return;
      finish = life_.FinishLocked();
      if (!finish) {
        batch_.clear_messages();
        size_t batch_bytes = 0;
        while (!queue_.empty() && batch_.messages_size() < kBatchMessages &&
               unacked_.size() < window_.messages &&
               (unacked_.empty() || unacked_bytes_ < window_.bytes)) {
          protocol::DeliveredMessage& next = queue_.front();
          const size_t bytes = Bytes(next.message(), next.publisher(), next.id());
          if (batch_.messages_size() > 0 && batch_bytes + bytes > protocol::kMaxMessageBytes) break;
          next.set_sequence(++sent_);
          // The window counts payload bytes, as the subscriber does.
          const size_t payload = next.message().payload().size();
          unacked_.emplace_back(sent_, payload);
          unacked_bytes_ += payload;
          queued_bytes_ -= bytes;
          batch_bytes += bytes;
          *batch_.add_messages() = std::move(next);
          queue_.pop_front();
        }
        if (batch_.messages_size() > 0) {
          life_.StartLocked();
          write = true;
        }
      }
    }
    if (finish) Finish(std::move(*finish));
    if (write) StartWrite(&batch_);
  }

  Broker* const broker_;
  const std::string client_;
  const ClientIdentity identity_;
  protocol::ReceiveRequest request_;  // owned by the read under way
  protocol::Delivery batch_;          // owned by the write under way
  protocol::Window window_;           // set by the first request, before registering
  std::mutex mu_;
  std::string topic_;                                   // guarded by mu_; set by the first request
  bool registered_ = false;                             // guarded by mu_
  std::deque<protocol::DeliveredMessage> queue_;        // guarded by mu_
  size_t queued_bytes_ = 0;                             // guarded by mu_
  uint64_t sent_ = 0;                                   // guarded by mu_; the last delivery number sent
  std::deque<std::pair<uint64_t, size_t>> unacked_;     // guarded by mu_; (number, bytes), oldest first
  size_t unacked_bytes_ = 0;                            // guarded by mu_
  StreamLife life_;                                     // guarded by mu_ (but Hold, self and Done)
  bool first_ = true;                                   // the reading side's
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
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down"));
      return;
    }
    alarm_.Set(std::chrono::system_clock::now() + std::chrono::nanoseconds(delay), [this](bool fired) {
      grpc::Status st = fired ? broker_.Deliver(client_, msg_, publisher_)
                              : grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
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
    LogRefused(Quoted(req->topic()), req->payload().size(), st);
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
                     Quoted(msg.topic()).c_str());
    }
  }
  metrics_.delivered.fetch_add(delivered, std::memory_order_relaxed);
  metrics_.dropped.fetch_add(targets.size() - delivered, std::memory_order_relaxed);
  if (!options_.log_messages) return grpc::Status::OK;
  std::string line = platform::Sprintf("publish: topic %s, %zu bytes, delivered to %zu of %zu",
                                       Quoted(msg.topic()).c_str(), msg.payload().size(),
                                       delivered, targets.size());
  line.append(client);
  line.append(PublishLineTail(msg, options_.log_payloads));
  platform::Log(line);
  return grpc::Status::OK;
}

namespace {

// Refuses one message of a publish stream in `ack`.
void Refuse(protocol::PublishAck& ack, uint64_t sequence, const grpc::Status& why) {
  kelo_link::Refusal* refusal = ack.add_refused();
  refusal->set_sequence(sequence);
  refusal->set_code(static_cast<int>(why.error_code()));
  refusal->set_description(why.error_message());
}

}  // namespace

namespace {

// One publish stream of the in-memory broker. Reads one request at a time
// and hands its messages on at once (handing on never waits); its
// acknowledgement is written when no write is under way, else merged into
// the one that waits (the newest `through`, every refusal). The read goes on
// while that one lists at most kMaxWaitingRefusals refusals and resumes
// when a write is done, so the stream holds at most one request and one
// waiting acknowledgement, however slowly the publisher reads.
class PublishStream final : public Call,
                            public grpc::ServerBidiReactor<protocol::PublishRequest, protocol::PublishAck> {
 public:
  PublishStream(Broker& broker, RecentIds& recent, std::string client, ClientIdentity identity)
      : broker_(broker), recent_(recent), client_(std::move(client)), identity_(std::move(identity)) {
    broker_.metrics().publish_streams.fetch_add(1, std::memory_order_relaxed);
  }
  ~PublishStream() override { broker_.metrics().publish_streams.fetch_sub(1, std::memory_order_relaxed); }

  void Start(std::shared_ptr<PublishStream> self) {
    life_.Hold(self);
    if (!broker_.Track(std::move(self))) {
      End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down"));
      return;
    }
    StartRead(&request_);
  }

  void End(grpc::Status status) override {
    {
      std::lock_guard lock(mu_);
      if (!life_.EndLocked(std::move(status))) return;
    }
    Continue();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The publisher closed its side (or went): answer what is due, then end.
      End(grpc::Status::OK);
      return;
    }
    if (grpc::Status st = Take(); !st.ok()) {
      End(std::move(st));
      return;
    }
    bool read = false;
    {
      std::lock_guard lock(mu_);
      read = !life_.ending() && waiting_.refused_size() <= static_cast<int>(BrokerStreams::kMaxWaitingRefusals);
      reading_ = read;
    }
    Continue();
    if (read) StartRead(&request_);
  }

  void OnWriteDone(bool ok) override {
    bool read = false;
    {
      std::lock_guard lock(mu_);
      // A failed write: the publisher went, nobody hears the status.
      life_.OperationDoneLocked(ok, PublisherGone());
      read = !life_.ending() && !reading_ && !life_.finished();
      reading_ = reading_ || read;
    }
    Continue();
    if (read) StartRead(&request_);
  }

  void OnCancel() override { End(grpc::Status::CANCELLED); }

  void OnDone() override {
    life_.Done([this] { broker_.Untrack(this); });
  }

 private:
  // Hands on the request just read and adds its acknowledgement to the
  // waiting one; the status that ends the stream otherwise.
  grpc::Status Take() {
    if (!named_) {
      publisher_ = PublisherOf(identity_, request_.publisher());
      named_ = true;
    }
    if (grpc::Status st = CheckStreamRequest(request_, next_); !st.ok()) return st;
    if (broker_.stopping()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
    const uint64_t first = request_.first_sequence();
    refused_.clear_refused();
    for (int i = 0; i < request_.messages_size(); ++i) {
      const protocol::StreamedMessage& m = request_.messages(i);
      Metrics& metrics = broker_.metrics();
      metrics.Received(Entry::kPublishStream, m.message().payload().size());
      grpc::Status st = CheckTopicBytes(m.message().topic());
      if (st.ok()) st = Allowed(broker_.access(), identity_, Action::kPublish, m.message().topic());
      if (st.ok()) st = CheckStreamedMessage(m);
      if (!st.ok()) {
        LogRefused(Quoted(m.message().topic()), m.message().payload().size(), st);
        metrics.Refused(Entry::kPublishStream, st.error_code());
        Refuse(refused_, first + static_cast<uint64_t>(i), st);
        continue;
      }
      if (recent_.SeenBefore(publisher_.owner, publisher_.name, m.message().topic(), m.id())) {
        metrics.repeats.fetch_add(1, std::memory_order_relaxed);
        metrics.Acknowledged(Entry::kPublishStream);
        platform::Logf("publish stream: topic %s, %zu bytes, sent again and already delivered (id %s): not "
                       "delivered twice",
                       Quoted(m.message().topic()).c_str(), m.message().payload().size(),
                       platform::Quote(m.id()).c_str());
        continue;
      }
      if (grpc::Status delivered = broker_.Deliver(client_, m.message(), publisher_.name, m.id()); !delivered.ok()) {
        metrics.Refused(Entry::kPublishStream, delivered.error_code());
        return delivered;
      }
      metrics.Acknowledged(Entry::kPublishStream);
    }
    if (request_.messages_size() == 0) return grpc::Status::OK;
    next_ = first + static_cast<uint64_t>(request_.messages_size());
    std::lock_guard lock(mu_);
    waiting_.set_through(first + static_cast<uint64_t>(request_.messages_size() - 1));
    for (kelo_link::Refusal& r : *refused_.mutable_refused()) *waiting_.add_refused() = std::move(r);
    due_ = true;
    return grpc::Status::OK;
  }

  // Starts the next write unless one is under way: the waiting
  // acknowledgement, or the finish once ending with nothing due.
  void Continue() {
    std::optional<grpc::Status> finish;
    bool write = false;
    {
      std::lock_guard lock(mu_);
      if (!life_.IdleLocked()) return;
      if (due_ && !(life_.ending() && !life_.end_status().ok())) {
        current_.Swap(&waiting_);
        waiting_.Clear();
        due_ = false;
        life_.StartLocked();
        write = true;
      } else {
        finish = life_.FinishLocked();
      }
    }
    if (write) StartWrite(&current_);
    if (finish) Finish(std::move(*finish));
  }

  Broker& broker_;
  RecentIds& recent_;
  const std::string client_;
  const ClientIdentity identity_;
  // The reading side's: one read at a time.
  protocol::PublishRequest request_;
  protocol::PublishAck refused_;  // the refusals of the request just read
  StreamPublisher publisher_;
  bool named_ = false;
  std::optional<uint64_t> next_;  // the number the next message must have; none: any
  protocol::PublishAck current_;  // owned by the write under way
  std::mutex mu_;
  protocol::PublishAck waiting_;  // guarded by mu_; due once a request was acknowledged
  bool due_ = false;              // guarded by mu_
  bool reading_ = true;           // guarded by mu_; a read is under way
  StreamLife life_;               // guarded by mu_ (but Hold and Done); busy: a write is under way
};

}  // namespace

grpc::ServerBidiReactor<protocol::PublishRequest, protocol::PublishAck>* BrokerStreams::PublishStream(
    grpc::CallbackServerContext* ctx) {
  auto stream = std::make_shared<broker::PublishStream>(broker_, recent_, ClientPart(*ctx), IdentityOf(*ctx));
  broker::PublishStream* raw = stream.get();
  raw->Start(std::move(stream));
  return raw;
}

grpc::ServerBidiReactor<protocol::ReceiveRequest, protocol::Delivery>* BrokerReceivers::Receive(
    grpc::CallbackServerContext* ctx) {
  rpc::CompressAsAsked(*ctx);
  auto receiver = std::make_shared<Receiver>(&broker_, ClientPart(*ctx), IdentityOf(*ctx));
  Receiver* raw = receiver.get();
  raw->Start(std::move(receiver));
  return raw;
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
  platform::Logf("unsubscribe: topic %s, ended %zu stream(s)", Quoted(req->topic()).c_str(),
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
  platform::Logf("subscribe: topic %s, %zu stream(s)", Quoted(req->topic()).c_str(), count);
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
