// The in-memory broker's acknowledged subscription (Receive): every message
// published on the topic from the moment of subscribing, at most the granted
// window unacknowledged at a time.
#include "broker/memory/broker.h"

#include <deque>
#include <optional>
#include <utility>

#include "broker/stream_life.h"
#include "platform/error.h"
#include "platform/log.h"
#include "rpc/server_options.h"

namespace kelo::broker {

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
          life_.EndLocked(AcknowledgedPastDelivered(through, sent_))) {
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
      platform::Logf("subscribe: topic %s, %zu stream(s), acknowledged (window %u messages)%s",
                     platform::Quote(topic).c_str(), count, window_.messages, client_.c_str());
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

grpc::ServerBidiReactor<protocol::ReceiveRequest, protocol::Delivery>* BrokerReceivers::Receive(
    grpc::CallbackServerContext* ctx) {
  rpc::CompressAsAsked(*ctx);
  auto receiver = std::make_shared<Receiver>(&broker_, ClientPart(*ctx), IdentityOf(*ctx));
  Receiver* raw = receiver.get();
  raw->Start(std::move(receiver));
  return raw;
}

}  // namespace kelo::broker
