#include "broker/broker.h"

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
#include "pubsub/server_options.h"

namespace kelo::broker {

std::string Quoted(const std::string& topic) { return platform::Quote(topic); }

std::string ClientPart(const grpc::ServerContextBase& ctx) {
  const std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth) return "";
  const std::vector<grpc::string_ref> subject = auth->FindPropertyValues(GRPC_X509_SUBJECT_PROPERTY_NAME);
  if (subject.empty()) return "";
  return ", client " + platform::Quote(std::string_view(subject.front().data(), subject.front().size()));
}

namespace {

// The MESSAGE value of an agent's payload piece, decoded, at most `max`
// bytes (whole characters); `cut` tells whether there was more (or the piece
// ended inside it). nullopt when the piece holds no MESSAGE member.
std::optional<std::string> EntryMessage(std::string_view payload, size_t max, bool& cut) {
  // Inside a JSON string a quote is always escaped, so this finds the member
  // name only.
  constexpr std::string_view kKey = "\"MESSAGE\":\"";
  const size_t at = payload.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  cut = protocol::DecodeJsonString(payload, at + kKey.size(), out, max).end != protocol::JsonStringDecode::End::kClosed;
  return out;
}

}  // namespace

std::string PublishLineTail(const protocol::Message& message, bool log_payloads) {
  if (log_payloads) return ": " + protocol::TextForm(message);
  bool cut = false;
  std::optional<std::string> text = EntryMessage(message.payload(), kMessageShown, cut);
  if (!text) return "";
  if (cut) text->append("\u2026");
  return ": MESSAGE " + platform::Quote(*text);
}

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
      if (ending_ || queue_.size() >= Broker::kMaxQueued ||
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
      if (ending_) return;
      ending_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      end_status_ = std::move(status);
    }
    Continue();
  }

  void OnSendInitialMetadataDone(bool ok) override { OperationDone(ok); }
  void OnWriteDone(bool ok) override { OperationDone(ok); }
  void OnCancel() override { End(grpc::Status::CANCELLED); }

  void OnDone() override {
    // Releases the broker's reference, the last one but for a publish under
    // way: nothing may touch this object afterwards.
    broker_->Forget(topic_, this);
  }

 private:
  void OperationDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (!ok && !ending_) {
        // The subscriber has gone: nothing more can be sent.
        ending_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        end_status_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "subscriber went away");
      }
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
      if (busy_ || finished_) return;
      if (ending_) {
        finished_ = true;
        finish = std::move(end_status_);
      } else if (!queue_.empty()) {
        busy_ = write = true;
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
  std::deque<protocol::Message> queue_;               // guarded by mu_
  size_t queued_bytes_ = 0;                           // guarded by mu_; topics and payloads
  bool busy_ = true;                                  // guarded by mu_; the initial metadata first
  bool ending_ = false;                               // guarded by mu_
  bool finished_ = false;                             // guarded by mu_
  grpc::Status end_status_;                           // guarded by mu_
  protocol::Message current_;                         // owned by the write under way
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
    self_ = std::move(self);
    StartRead(&request_);
  }

  bool Deliver(const protocol::Message& msg, const std::string& publisher, const std::string& id) override {
    {
      std::lock_guard lock(mu_);
      const size_t bytes = Bytes(msg, publisher, id);
      if (ending_ || queue_.size() >= Broker::kMaxQueued ||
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
      if (ending_) return;
      ending_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      end_status_ = std::move(status);
    }
    Continue();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The subscriber closed its side, went, or sent a request that is not
      // a message: no acknowledgement can come. Ended as the gateway ends it.
      End(grpc::Status(grpc::StatusCode::CANCELLED, first_ ? "no subscription was named" : "subscriber went away"));
      return;
    }
    if (first_) {
      first_ = false;
      Open();
    } else {
      std::lock_guard lock(mu_);
      const uint64_t through = request_.acknowledged();
      if (through > sent_) {
        ending_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        end_status_ = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                   platform::Sprintf("acknowledged delivery %llu, only %llu delivered",
                                                     static_cast<unsigned long long>(through),
                                                     static_cast<unsigned long long>(sent_)));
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
    if (registered_) broker_->Forget(topic_, this);
    // The last reference but for a publish under way.
    std::shared_ptr<Receiver> self = std::move(self_);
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
    const size_t count = broker_->Register(topic, self_);
    {
      std::lock_guard lock(mu_);
      topic_ = topic;
      registered_ = count != 0;
      if (!registered_ && !ending_) {
        ending_ = true;
        end_status_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
      }
      // Cancelled before this: the finish has gone, with the metadata.
      if (finished_) return;
      busy_ = true;
    }
    StartSendInitialMetadata();
    if (count != 0) {
      platform::Logf("subscribe: topic %s, %zu stream(s), acknowledged (window %u messages)%s", Quoted(topic).c_str(),
                     count, window_.messages, client_.c_str());
    }
  }

  void OperationDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      if (!ok && !ending_) {
        ending_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        end_status_ = grpc::Status(grpc::StatusCode::UNAVAILABLE, "subscriber went away");
      }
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
      if (busy_ || finished_ || (!registered_ && !ending_)) return;
      if (ending_) {
        finished_ = true;
        finish = std::move(end_status_);
      } else {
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
        if (batch_.messages_size() > 0) busy_ = write = true;
      }
    }
    if (finish) Finish(std::move(*finish));
    if (write) StartWrite(&batch_);
  }

  Broker* const broker_;
  const std::string client_;
  const ClientIdentity identity_;
  std::shared_ptr<Receiver> self_;  // until OnDone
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
  bool busy_ = false;                                   // guarded by mu_
  bool ending_ = false;                                 // guarded by mu_
  bool finished_ = false;                               // guarded by mu_
  grpc::Status end_status_;                             // guarded by mu_
  bool first_ = true;                                   // the reading side's
};

// A Subscribe refused before it began: finished at once, without the
// initial metadata that would tell the client it is registered.
class RefusedStream final : public grpc::ServerWriteReactor<protocol::Message> {
 public:
  explicit RefusedStream(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

grpc::Status CheckSize(const protocol::Message& msg) {
  const size_t n = msg.ByteSizeLong();
  if (n <= protocol::kMaxMessageBytes) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      platform::Sprintf("message too large: %zu bytes, at most %zu", n, protocol::kMaxMessageBytes));
}

grpc::Status CheckFirstReceive(const protocol::ReceiveRequest& first, Access* access, const ClientIdentity& client) {
  if (grpc::Status st = CheckTopicBytes(first.topic()); !st.ok()) return st;
  const std::string& durable = first.durable();
  if (!durable.empty() && !protocol::ValidDurableName(durable)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "durable name: use 1 to 64 letters, digits, '-' or '_'");
  }
  if (grpc::Status st = Allowed(access, client, Action::kSubscribe, first.topic()); !st.ok()) return st;
  if (!durable.empty()) return DurableAllowed(access, client, durable);
  return grpc::Status::OK;
}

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
    platform::Logf("publish: topic %s, %zu bytes, refused: %s", Quoted(req->topic()).c_str(), req->payload().size(),
                   st.error_message().c_str());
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

grpc::Status CheckStreamRequest(const protocol::PublishRequest& request, std::optional<uint64_t> next) {
  const uint64_t first = request.first_sequence();
  const auto count = static_cast<uint64_t>(request.messages_size());
  // After the number 2^64 - 1, `next` has wrapped to 0: nothing may follow.
  if ((next && *next == 0) || (first != 0 && count > 0 && first - 1 > UINT64_MAX - count)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "publish stream: message numbers would pass 18446744073709551615");
  }
  if (first == 0 || (next && first != *next)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        platform::Sprintf("publish stream: message number %llu where %llu was due",
                                          static_cast<unsigned long long>(first),
                                          static_cast<unsigned long long>(next.value_or(0))));
  }
  if (request.publisher().size() > protocol::kMaxPublisherBytes) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        platform::Sprintf("publish stream: publisher name of %zu bytes, at most %zu",
                                          request.publisher().size(), protocol::kMaxPublisherBytes));
  }
  return grpc::Status::OK;
}

grpc::Status CheckStreamedMessage(const protocol::StreamedMessage& m) {
  if (m.id().size() > protocol::kMaxIdBytes) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        platform::Sprintf("id of %zu bytes, at most %zu", m.id().size(), protocol::kMaxIdBytes));
  }
  return CheckSize(m.message());
}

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
    self_ = self;
    if (!broker_.Track(std::move(self))) {
      End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down"));
      return;
    }
    StartRead(&request_);
  }

  void End(grpc::Status status) override {
    {
      std::lock_guard lock(mu_);
      if (ending_) return;
      ending_ = true;
      end_status_ = std::move(status);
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
      read = !ending_ && waiting_.refused_size() <= static_cast<int>(BrokerStreams::kMaxWaitingRefusals);
      reading_ = read;
    }
    Continue();
    if (read) StartRead(&request_);
  }

  void OnWriteDone(bool ok) override {
    bool read = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok && !ending_) {
        ending_ = true;
        end_status_ = grpc::Status::OK;  // the publisher went: nobody hears the status
      }
      read = !ending_ && !reading_ && !finished_;
      reading_ = reading_ || read;
    }
    Continue();
    if (read) StartRead(&request_);
  }

  void OnCancel() override { End(grpc::Status::CANCELLED); }

  void OnDone() override {
    broker_.Untrack(this);
    std::shared_ptr<PublishStream> last = std::move(self_);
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
        platform::Logf("publish: topic %s, %zu bytes, refused: %s", Quoted(m.message().topic()).c_str(),
                       m.message().payload().size(), st.error_message().c_str());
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
      if (writing_ || finished_) return;
      if (due_ && !(ending_ && !end_status_.ok())) {
        current_.Swap(&waiting_);
        waiting_.Clear();
        due_ = false;
        writing_ = write = true;
      } else if (ending_) {
        finished_ = true;
        finish = std::move(end_status_);
      }
    }
    if (write) StartWrite(&current_);
    if (finish) Finish(std::move(*finish));
  }

  Broker& broker_;
  RecentIds& recent_;
  const std::string client_;
  const ClientIdentity identity_;
  std::shared_ptr<PublishStream> self_;  // until OnDone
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
  bool writing_ = false;          // guarded by mu_
  bool reading_ = true;           // guarded by mu_; a read is under way
  bool ending_ = false;           // guarded by mu_
  bool finished_ = false;         // guarded by mu_
  grpc::Status end_status_;       // guarded by mu_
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
  pubsub::CompressAsAsked(*ctx);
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
  pubsub::CompressAsAsked(*ctx);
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

}  // namespace kelo::broker
