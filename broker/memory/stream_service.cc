// The in-memory broker's publish stream: each message handed to subscribers
// as a Publish call's is, in order, acknowledged to the publisher once all of
// its request is handed on.
#include "broker/memory/broker.h"

#include <mutex>
#include <optional>

#include "broker/stream_life.h"
#include "platform/error.h"
#include "platform/log.h"

namespace kelo::broker {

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
class PublishStreamReactor final : public Call,
                            public grpc::ServerBidiReactor<protocol::PublishRequest, protocol::PublishAck> {
 public:
  PublishStreamReactor(Broker& broker, RecentIds& recent, std::string client, ClientIdentity identity)
      : broker_(broker), recent_(recent), client_(std::move(client)), identity_(std::move(identity)) {
    broker_.metrics().publish_streams.fetch_add(1, std::memory_order_relaxed);
  }
  ~PublishStreamReactor() override { broker_.metrics().publish_streams.fetch_sub(1, std::memory_order_relaxed); }

  void Start(std::shared_ptr<PublishStreamReactor> self) {
    life_.Hold(self);
    if (!broker_.Track(std::move(self))) {
      End(ShuttingDownStatus());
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
    if (broker_.stopping()) return ShuttingDownStatus();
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
        LogRefused(platform::Quote(m.message().topic()), m.message().payload().size(), st);
        metrics.Refused(Entry::kPublishStream, st.error_code());
        Refuse(refused_, first + static_cast<uint64_t>(i), st);
        continue;
      }
      if (recent_.SeenBefore(publisher_.owner, publisher_.name, m.message().topic(), m.id())) {
        metrics.repeats.fetch_add(1, std::memory_order_relaxed);
        metrics.Acknowledged(Entry::kPublishStream);
        platform::Logf("publish stream: topic %s, %zu bytes, sent again and already delivered (id %s): not "
                       "delivered twice",
                       platform::Quote(m.message().topic()).c_str(), m.message().payload().size(),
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
  auto stream = std::make_shared<PublishStreamReactor>(broker_, recent_, ClientPart(*ctx), IdentityOf(*ctx));
  PublishStreamReactor* raw = stream.get();
  raw->Start(std::move(stream));
  return raw;
}

}  // namespace kelo::broker
