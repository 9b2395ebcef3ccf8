// The gateway's publish stream: messages to JetStream asynchronously,
// acknowledged to the publisher in order for what JetStream stored, as its
// answers come.
#include <deque>
#include <optional>

#include "broker/access.h"
#include "broker/nats/nats_gateway.h"
#include "broker/rules.h"
#include "broker/stream_life.h"

#include <nats/nats.h>
#include "platform/error.h"
#include "platform/log.h"

namespace kelo::broker {

namespace {

// One publish stream. The reading side handles one request at a time (on
// the gRPC thread that read it, or on a link worker while the stream must
// first be made); JetStream's answers come on NATS threads and each one
// that completes the oldest unacknowledged messages starts a write, unless
// one is under way: its completion writes whatever came meanwhile, so
// acknowledgements coalesce by themselves. While the stream waits for its
// turn, the acknowledgement of fewer than kHeldAcks messages stored is held
// back for a later write (its next turn's, or that of the answer that
// brings kHeldAcks due; a stream's first acknowledgement is never held): at
// saturation each turn is one message, and a write each doubles gRPC's
// work per message. What a stream with nothing more to send holds is
// written within two periods of the gateway's HeldAcks. A read whose turn comes with an answer is started by the next
// gRPC callback of any stream, which ends by starting every such read.
class GatewayPublishStream final : public Call,
                                   public StoreWaiter,
                                   public StreamAdmission::Waiter,
                                   public HeldAcks::Holder,
                                   public grpc::ServerBidiReactor<protocol::PublishRequest, protocol::PublishAck>,
                                   public std::enable_shared_from_this<GatewayPublishStream> {
 public:
  GatewayPublishStream(NatsLink& link, Metrics& metrics, OpenCalls& streams, StreamAdmission& admission,
                       HandedOnReads& reads, HeldAcks& held, std::string client, ClientIdentity identity)
      : link_(link),
        metrics_(metrics),
        streams_(streams),
        admission_(admission),
        reads_(reads),
        held_(held),
        client_(std::move(client)),
        identity_(std::move(identity)) {
    metrics_.publish_streams.fetch_add(1, std::memory_order_relaxed);
  }
  ~GatewayPublishStream() override { metrics_.publish_streams.fetch_sub(1, std::memory_order_relaxed); }

  void Start(std::shared_ptr<GatewayPublishStream> self) {
    life_.Hold(self);
    if (streams_.Add("", std::move(self)) == 0) {
      End(ShuttingDownStatus());
      return;
    }
    StartRead(&request_);
  }

  void End(grpc::Status status) override {
    {
      std::lock_guard lock(mu_);
      // The first end wins, but a failure overrides the publisher's own
      // close while answers are still due.
      if (!life_.EndLocked(std::move(status), /*over_ok=*/true)) return;
    }
    Continue();
  }

  // At most this many messages stored wait for their acknowledgement while
  // the stream waits for its turn.
  static constexpr size_t kHeldAcks = 4;

  void OnReadDone(bool ok) override {
    ReadDone(ok);
    reads_.Run();
  }

  void ReadDone(bool ok) {
    if (!ok) {
      // The publisher closed its side: acknowledge what is due, then end.
      End(grpc::Status::OK);
      return;
    }
    if (grpc::Status st = CheckStreamRequest(request_, next_); !st.ok()) {
      End(std::move(st));
      return;
    }
    if (link_.stopping()) {
      End(ShuttingDownStatus());
      return;
    }
    if (!named_) {
      named_ = true;
      publisher_ = PublisherOf(identity_, request_.publisher()).name;
      origin_.publisher = HeaderValue(publisher_);
    }
    if (!next_) {
      std::lock_guard lock(mu_);
      base_ = request_.first_sequence();
    }
    if (link_.stream_ready()) {
      Process();
      return;
    }
    link_.Post([self = shared_from_this()](bool stopping) {
      if (stopping) {
        self->End(ShuttingDownStatus());
      } else if (platform::Error err = self->link_.EnsureStream()) {
        self->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text()));
      } else {
        self->Process();
      }
      self->reads_.Run();
    });
  }

  void Stored(uint64_t seq, const StoreOutcome& outcome) override {
    std::shared_ptr<const std::string> quoted;
    size_t bytes = 0;
    std::string tail;
    bool failed = false;
    {
      std::lock_guard lock(mu_);
      --in_flight_;
      if (seq >= base_ && seq - base_ < slots_.size()) {
        Slot& slot = slots_[seq - base_];
        quoted = std::move(slot.quoted_topic);
        bytes = slot.bytes;
        tail = std::move(slot.tail);
        slot.done = outcome.stored;
      }
      if (!outcome.stored && failure_.empty()) {
        failure_ = outcome.failure;
        failed = true;
      }
    }
    const std::string& topic = quoted ? *quoted : std::string();
    if (outcome.stored) {
      metrics_.Acknowledged(Entry::kPublishStream);
    } else {
      metrics_.Refused(Entry::kPublishStream, grpc::StatusCode::UNAVAILABLE);
    }
    if (outcome.stored && outcome.duplicate) {
      metrics_.repeats.fetch_add(1, std::memory_order_relaxed);
      platform::Logf("publish stream: topic %s, %zu bytes, sent again and already stored: not stored twice",
                     topic.c_str(), bytes);
    } else if (outcome.stored) {
      NatsGateway::LogStored(link_, topic, bytes, outcome.sequence, client_, tail);
    } else {
      platform::Logf("publish: topic %s, %zu bytes, not stored: %s", topic.c_str(), bytes, outcome.failure.c_str());
    }
    if (failed) End(NotStoredStatus(outcome.failure));
    bool hold = false, sweep = false;
    {
      std::lock_guard lock(mu_);
      hold = queued_ && acknowledged_ && !life_.ending() && slots_.size() < kHeldAcks;
      sweep = hold && !swept_;
      swept_ = swept_ || sweep;
    }
    if (sweep) held_.Add(std::static_pointer_cast<HeldAcks::Holder>(shared_from_this()));
    // The turns this answer gives are handed on: a write under way (this
    // stream's or another's) starts them at its completion, any other
    // callback may, and else the thread of the last answer due.
    admission_.Answered(1);
    if (!hold) Continue();
    MaybeRead();
    reads_.RunUnlessFollowed(admission_.in_flight() > 0);
  }

  void WriteHeld() override {
    {
      std::lock_guard lock(mu_);
      swept_ = false;
    }
    Continue();
  }

  // Its turn, on the thread whose answer made room: the read is handed on to
  // gRPC's threads (HandedOnReads).
  bool Admitted() override {
    {
      std::lock_guard lock(mu_);
      queued_ = false;
      if (life_.ending() || life_.finished()) {
        reading_ = false;
        return false;
      }
    }
    reads_.Add([self = shared_from_this()] { self->StartAdmittedRead(); });
    return true;
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      life_.OperationDoneLocked(ok, PublisherGone());
    }
    Continue();
    MaybeRead();
    reads_.WriteDone();
  }

  void OnCancel() override {
    End(grpc::Status::CANCELLED);
    reads_.Run();
  }

  void OnDone() override {
    HandedOnReads& reads = reads_;
    life_.Done([this] { streams_.Forget("", this); });
    reads.Run();
  }

 private:
  // One message sent and not yet acknowledged to the publisher.
  struct Slot {
    bool done = false;  // stored, or refused
    std::optional<grpc::Status> refusal;
    // For the log line once JetStream answers.
    std::shared_ptr<const std::string> quoted_topic;
    size_t bytes = 0;
    std::string tail;
  };

  // Sends the request just read to JetStream, then reads on if there is room.
  void Process() {
    const uint64_t first = request_.first_sequence();
    std::string failure;
    for (int i = 0; i < request_.messages_size() && failure.empty(); ++i) {
      const uint64_t seq = first + static_cast<uint64_t>(i);
      const protocol::StreamedMessage& m = request_.messages(i);
      const protocol::Message& msg = m.message();
      if (msg.topic() != topic_ || !quoted_topic_) {
        // Each topic's subject and quoted form are built once, when it
        // changes (a stream rarely carries more than one).
        topic_ = msg.topic();
        subject_ = link_.Subject(topic_);
        quoted_topic_ = std::make_shared<const std::string>(platform::Quote(topic_));
      }
      metrics_.Received(Entry::kPublishStream, msg.payload().size());
      Slot slot;
      slot.quoted_topic = quoted_topic_;
      slot.bytes = msg.payload().size();
      grpc::Status st = CheckTopicBytes(topic_);
      if (st.ok()) st = Allowed(link_.options().access, identity_, Action::kPublish, topic_);
      if (st.ok()) st = subject_.size() <= kMaxSubjectBytes ? CheckStreamedMessage(m) : link_.CheckTopic(topic_);
      if (!st.ok()) {
        Refuse(seq, std::move(slot), st);
        continue;
      }
      if (link_.options().log_messages) slot.tail = PublishLineTail(msg, link_.options().log_payloads);
      {
        std::lock_guard lock(mu_);
        const uint64_t epoch = link_.Epoch(stats_.get(), slot_);
        if (failure_.empty() && in_flight_ > 0 && epoch != epoch_) {
          failure_ = "the connection to NATS was made again with messages in flight";
        }
        if (!failure_.empty()) {
          failure = failure_;
          break;
        }
        epoch_ = epoch;
        ++in_flight_;
        slots_.push_back(std::move(slot));
      }
      origin_.id = HeaderValue(m.id());
      origin_.msg_id = m.id().empty() ? std::string() : JetStreamMsgId(publisher_, topic_, m.id());
      admission_.Sent(1);  // before: the answer may come first
      grpc::Status sent = link_.PublishAsync(subject_, msg.payload(), &origin_, shared_from_this(), seq, slot_);
      if (sent.ok()) continue;
      // Not sent: no answer will come for it.
      admission_.Answered(1);
      {
        std::lock_guard lock(mu_);
        --in_flight_;
        if (sent.error_code() != grpc::StatusCode::INVALID_ARGUMENT) {
          if (failure_.empty()) failure_ = sent.error_message();
          failure = failure_;
          break;
        }
      }
      LogRefused(*quoted_topic_, msg.payload().size(), sent);
      metrics_.Refused(Entry::kPublishStream, sent.error_code());
      std::lock_guard lock(mu_);
      Slot& last = slots_.back();
      last.done = true;
      last.refusal = std::move(sent);
    }
    if (!failure.empty()) {
      End(NotStoredStatus(failure));
      return;
    }
    next_ = first + static_cast<uint64_t>(request_.messages_size());
    {
      std::lock_guard lock(mu_);
      reading_ = false;
    }
    Continue();
    MaybeRead();
  }

  // A message NATS cannot take is refused, as Publish refuses it: it is
  // acknowledged as refused and the stream goes on.
  void Refuse(uint64_t, Slot slot, const grpc::Status& st) {
    LogRefused(*slot.quoted_topic, slot.bytes, st);
    metrics_.Refused(Entry::kPublishStream, st.error_code());
    slot.done = true;
    slot.refusal = st;
    std::lock_guard lock(mu_);
    slots_.push_back(std::move(slot));
  }

  // An admitted read, on a gRPC thread; a stream that ended meanwhile does
  // not read.
  void StartAdmittedRead() {
    {
      std::lock_guard lock(mu_);
      if (life_.ending() || life_.finished()) {
        reading_ = false;
        return;
      }
    }
    StartRead(&request_);
  }

  // Reads the next request unless one is being read, handled or waiting
  // for its turn, the stream is ending, or kMaxInFlight messages wait for
  // their acknowledgement; when the gateway's streams have their budget in
  // flight, in its turn (StreamAdmission). True when it joined the queue
  // (and may have given turns, handed on).
  bool MaybeRead() {
    {
      std::lock_guard lock(mu_);
      if (reading_ || life_.ending() || life_.finished() || slots_.size() >= NatsGatewayStreams::kMaxInFlight) {
        return false;
      }
      reading_ = true;
      queued_ = true;
    }
    if (!admission_.Enter(shared_from_this())) return true;
    {
      std::lock_guard lock(mu_);
      queued_ = false;
    }
    StartRead(&request_);
    return false;
  }

  // Writes the acknowledgement of the oldest messages now complete, unless
  // a write is under way; finishes once ending with nothing more due.
  void Continue() {
    std::optional<grpc::Status> finish;
    bool write = false;
    {
      std::lock_guard lock(mu_);
      if (!life_.IdleLocked()) return;
      if (life_.ending() && !life_.end_status().ok()) {
        finish = life_.FinishLocked();
      } else {
        const uint64_t from = base_;
        ack_.Clear();
        while (!slots_.empty() && slots_.front().done) {
          if (slots_.front().refusal) {
            kelo_link::Refusal* refusal = ack_.add_refused();
            refusal->set_sequence(base_);
            refusal->set_code(static_cast<int>(slots_.front().refusal->error_code()));
            refusal->set_description(slots_.front().refusal->error_message());
          }
          slots_.pop_front();
          ++base_;
        }
        if (base_ != from) {
          ack_.set_through(base_ - 1);
          acknowledged_ = true;
          life_.StartLocked();
          write = true;
        } else if (in_flight_ == 0) {
          finish = life_.FinishLocked();  // once ending
        }
      }
    }
    if (write) {
      reads_.WriteStarted();  // before: its completion may come first
      StartWrite(&ack_);
    }
    if (finish) Finish(std::move(*finish));
  }

  NatsLink& link_;
  Metrics& metrics_;
  OpenCalls& streams_;
  StreamAdmission& admission_;
  HandedOnReads& reads_;
  HeldAcks& held_;
  const std::string client_;
  const ClientIdentity identity_;
  // The link's connection every message of the stream goes out on: two
  // would race each other to the server and could store a later message
  // before an earlier one.
  const size_t slot_ = link_.NextSlot();
  // The reading side's: one request at a time.
  protocol::PublishRequest request_;
  std::optional<uint64_t> next_;  // the number the next message must have; none: any
  bool named_ = false;
  std::string publisher_;
  OriginHeaders origin_;  // the publisher's header value fixed, the id's per message
  std::string topic_, subject_;
  std::shared_ptr<const std::string> quoted_topic_;
  // Scratch for reading the connection's count of reconnects.
  std::unique_ptr<__natsStatistics, void (*)(__natsStatistics*)> stats_ = NatsLink::NewStatistics();
  protocol::PublishAck ack_;  // owned by the write under way

  std::mutex mu_;
  uint64_t base_ = 0;         // guarded by mu_; the number of slots_.front()
  std::deque<Slot> slots_;    // guarded by mu_; oldest first
  size_t in_flight_ = 0;      // guarded by mu_; sent, JetStream's answer not yet here
  uint64_t epoch_ = 0;        // guarded by mu_; the link's epoch when those went out
  std::string failure_;       // guarded by mu_; the first message JetStream did not store
  bool reading_ = true;       // guarded by mu_; a read, or its request's handling, is under way
  bool queued_ = false;       // guarded by mu_; waiting for its turn to read
  bool acknowledged_ = false; // guarded by mu_; its first acknowledgement is written
  bool swept_ = false;        // guarded by mu_; added to held_ and not yet swept
  StreamLife life_;           // guarded by mu_ (but Hold and Done); busy: a write is under way
};

}  // namespace

grpc::ServerBidiReactor<protocol::PublishRequest, protocol::PublishAck>* NatsGatewayStreams::PublishStream(
    grpc::CallbackServerContext* ctx) {
  auto stream = std::make_shared<GatewayPublishStream>(link_, metrics_, streams_, admission_, reads_, held_,
                                                       ClientPart(*ctx), IdentityOf(*ctx));
  GatewayPublishStream* raw = stream.get();
  raw->Start(std::move(stream));
  return raw;
}

void NatsGatewayStreams::Stop() {
  streams_.EndAll(ShuttingDownStatus());
}

}  // namespace kelo::broker
