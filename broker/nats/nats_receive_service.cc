// The gateway's acknowledged subscription: a pulled JetStream consumer whose
// messages are acknowledged to JetStream as the subscriber acknowledges them.
#include <nats/nats.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "broker/access.h"
#include "broker/nats/nats_gateway.h"
#include "broker/nats/nats_subscription.h"
#include "broker/rules.h"
#include "broker/stream_life.h"
#include "platform/error.h"
#include "platform/log.h"
#include "rpc/server_options.h"

namespace kelo::broker {

namespace {

// How long JetStream lets a delivery of the acknowledged subscription wait
// for its acknowledgement before it sends it again: long, since a
// subscriber may be slow to write (a central journal catching up), and what
// a stream that ends had not acknowledged is delivered again to the next one
// at once anyway.
constexpr std::chrono::minutes kReceiveAckWait{10};

// A header's value, decoded; empty when the message has none.
std::string Header(natsMsg* msg, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return std::string();
  return FromHeaderValue(value);
}

// One Receive stream. The first request names the subscription; the
// consumer is set up on a link worker, then the initial metadata goes and
// the stream reads acknowledgements for as long as it lasts, passing each
// on to JetStream at once (so that what the subscriber is done with is
// known there even if this gateway goes the next moment). Pulls ask for no
// more than the window leaves room for, so queued and unacknowledged
// deliveries stay within it.
class ReceiveStreamReactor final : public PulledStream,
                            public grpc::ServerBidiReactor<protocol::ReceiveRequest, protocol::Delivery> {
 public:
  ReceiveStreamReactor(NatsLink& link, Subscriptions& subscriptions, Metrics& metrics, std::string client,
                ClientIdentity identity)
      : PulledStream(link, subscriptions),
        metrics_(metrics),
        client_(std::move(client)),
        identity_(std::move(identity)) {}

  void Start(std::shared_ptr<ReceiveStreamReactor> self) {
    life_.Hold(std::move(self));
    StartRead(&request_);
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
    if (first_) {
      first_ = false;
      Name(ok);
      return;
    }
    if (!ok) {
      End(SubscriberGone());
      return;
    }
    std::string reply;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      const uint64_t n = request_.acknowledged();
      if (n > sent_) {
        if (life_.EndLocked(AcknowledgedPastDelivered(n, sent_))) {
          DropQueueLocked();
        }
      } else {
        // JetStream hears of the newest delivery the bound consumer made
        // (its policy acknowledges everything before it too).
        while (!unacked_.empty() && unacked_.front().sequence <= n) {
          Unacked& u = unacked_.front();
          acked_stream_ = std::max(acked_stream_, u.stream_sequence);
          unacked_bytes_ -= u.bytes;
          if (u.generation == generation_) {
            reply = std::move(u.reply);
            generation = u.generation;
          }
          unacked_.pop_front();
        }
      }
    }
    if (!reply.empty()) Ack(generation, reply);
    Pump();
    Continue();
    StartRead(&request_);
  }

  void OnSendInitialMetadataDone(bool ok) override { OperationDone(ok); }
  void OnWriteDone(bool ok) override { OperationDone(ok); }
  void OnCancel() override { End(grpc::Status::CANCELLED); }
  void OnDone() override {
    life_.Done([this] { Forget(); });
  }

 private:
  // A delivery the subscriber has not acknowledged yet.
  struct Unacked {
    uint64_t sequence;         // the delivery number
    uint64_t stream_sequence;  // JetStream's
    uint64_t generation;       // of the binding that delivered it
    size_t bytes;              // of its payload
    std::string reply;         // its acknowledgement subject in JetStream
  };

  // The first request: checks it and sets the consumer up. A refusal ends
  // the stream through End, as everything else does: a subscriber that
  // cancels at once may have ended it already, and a call is finished once.
  void Name(bool ok) {
    {
      std::lock_guard lock(mu_);
      if (life_.ending()) return;  // cancelled meanwhile: only the finish goes
    }
    if (!ok) {
      End(NoSubscriptionNamed());
      return;
    }
    const std::string durable = request_.durable();
    if (grpc::Status st = CheckFirstReceive(request_, link_.options().access, identity_); !st.ok()) {
      End(std::move(st));
      return;
    }
    if (grpc::Status st = link_.CheckTopic(request_.topic()); !st.ok()) {
      End(std::move(st));
      return;
    }
    // Judged first, stopped second, as the in-memory Receive is.
    if (link_.stopping()) {
      End(ShuttingDownStatus());
      return;
    }
    window_ = protocol::GrantedWindow(request_);
    // JetStream may hold back a little more than the window:
    // acknowledgements reach it a moment after the window has opened.
    Begin(request_.topic(), durable.empty() ? RandomConsumerName() : durable, !durable.empty(),
          {.ack_wait = kReceiveAckWait,
           .max_ack_pending = int64_t{window_.messages} + kBatch,
           .owner = DurableOwnerOf(link_.options().access, identity_)});
  }

  void OpenedLocked(uint64_t from) override { acked_stream_ = from == 0 ? 0 : from - 1; }

  void Opened() override {
    bool added = false;
    {
      // Registered under the lock, so that a stream cancelled meanwhile is
      // never registered after it is done.
      std::lock_guard lock(mu_);
      if (life_.ending()) return;  // cancelled meanwhile: only the finish goes
      added = AddLocked(life_.self<ReceiveStreamReactor>());
      if (added) {
        life_.StartLocked();
        opened_ = true;
      }
    }
    if (!added) {
      End(ShuttingDownStatus());
      return;
    }
    StartSendInitialMetadata();
    platform::Logf("subscribe: topic %s, consumer %s%s, acknowledged (window %u messages)%s",
                   platform::Quote(topic_).c_str(), consumer_->name().c_str(), consumer_->durable() ? " (durable)" : "", window_.messages,
                   client_.c_str());
    StartRead(&request_);
  }

  void Failed(grpc::Status status) override { End(std::move(status)); }

  std::pair<int, int64_t> RoomLocked() override {
    if (life_.ending()) return {0, 0};
    const size_t held = unacked_.size() + queue_.size();
    const int messages = held >= window_.messages ? 0 : static_cast<int>(std::min<size_t>(kBatch, window_.messages - held));
    const uint64_t used = unacked_bytes_ + queued_bytes_;
    int64_t bytes = used >= window_.bytes ? 0 : static_cast<int64_t>(std::min<uint64_t>(window_.bytes - used, kBatchBytes));
    // The window always lets one message through.
    if (held == 0) bytes = std::max<int64_t>(bytes, 1);
    return {messages, bytes};
  }

  bool EmptyLocked() override { return unacked_.empty() && queue_.empty(); }

  // Made afresh after what the subscriber is done with: what it has but has
  // not acknowledged comes again (it drops the repeats), and what was queued
  // comes again too.
  uint64_t RestartFromLocked() override {
    DropQueueLocked();
    return acked_stream_ + 1;
  }

  void TakeLocked(natsMsg* msg, uint64_t stream_sequence) override {
    if (life_.ending()) {
      natsMsg_Destroy(msg);
      return;
    }
    queue_.emplace_back(msg, stream_sequence);
    queued_bytes_ += static_cast<size_t>(natsMsg_GetDataLength(msg));
  }

  void DropQueueLocked() {
    for (auto& [m, seq] : queue_) natsMsg_Destroy(m);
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
  // ending (after the last acknowledgements reached NATS), else a batch of
  // queued messages the window lets through.
  void Continue() override {
    std::optional<grpc::Status> finish;
    bool write = false;
    {
      std::lock_guard lock(mu_);
      if (!life_.IdleLocked()) return;
      finish = life_.FinishLocked();
      if (!finish && opened_) {
        batch_.clear_messages();
        size_t batch_bytes = 0;
        while (!queue_.empty() && batch_.messages_size() < kBatch && unacked_.size() < window_.messages &&
               (unacked_.empty() || unacked_bytes_ < window_.bytes)) {
          auto [msg, stream_sequence] = queue_.front();
          const size_t bytes = static_cast<size_t>(natsMsg_GetDataLength(msg));
          if (batch_.messages_size() > 0 && batch_bytes + bytes > protocol::kMaxMessageBytes) break;
          queue_.pop_front();
          queued_bytes_ -= bytes;
          protocol::DeliveredMessage* d = batch_.add_messages();
          d->set_sequence(++sent_);
          d->mutable_message()->set_topic(topic_);
          d->mutable_message()->set_payload(natsMsg_GetData(msg), bytes);
          d->set_publisher(Header(msg, kPublisherHeader));
          d->set_id(Header(msg, kIdHeader));
          const char* reply = natsMsg_GetReply(msg);
          unacked_.push_back({sent_, stream_sequence, generation_, bytes, reply != nullptr ? reply : ""});
          unacked_bytes_ += bytes;
          batch_bytes += bytes;
          natsMsg_Destroy(msg);
        }
        if (batch_.messages_size() > 0) {
          life_.StartLocked();
          write = true;
          metrics_.delivered.fetch_add(static_cast<uint64_t>(batch_.messages_size()), std::memory_order_relaxed);
        }
      }
    }
    if (finish) {
      // The acknowledgements that came last reach JetStream before the next
      // stream of this durable name reads where to start.
      Release([self = life_.self<ReceiveStreamReactor>(), status = std::move(*finish)]() mutable {
        self->Finish(std::move(status));
      });
    }
    if (write) StartWrite(&batch_);
  }

  Metrics& metrics_;
  const std::string client_;
  const ClientIdentity identity_;
  protocol::ReceiveRequest request_;     // owned by the read under way
  bool first_ = true;                    // the reading side's
  protocol::Window window_;              // set by the first request, before Begin
  protocol::Delivery batch_;             // owned by the write under way

  std::deque<std::pair<natsMsg*, uint64_t>> queue_;  // guarded by mu_; (message, stream sequence)
  size_t queued_bytes_ = 0;                          // guarded by mu_
  std::deque<Unacked> unacked_;                      // guarded by mu_; oldest first
  size_t unacked_bytes_ = 0;                         // guarded by mu_
  uint64_t sent_ = 0;                                // guarded by mu_; the last delivery number sent
  uint64_t acked_stream_ = 0;                        // guarded by mu_; the stream sequence the subscriber is done with
  bool opened_ = false;                              // guarded by mu_; the metadata has gone
  StreamLife life_;                                  // guarded by mu_ (but Hold, self and Done)
};

}  // namespace

grpc::ServerBidiReactor<protocol::ReceiveRequest, protocol::Delivery>* NatsGatewayReceivers::Receive(
    grpc::CallbackServerContext* ctx) {
  rpc::CompressAsAsked(*ctx);
  auto stream = std::make_shared<ReceiveStreamReactor>(link_, subscriptions_, metrics_, ClientPart(*ctx), IdentityOf(*ctx));
  ReceiveStreamReactor* raw = stream.get();
  raw->Start(std::move(stream));
  return raw;
}

}  // namespace kelo::broker
