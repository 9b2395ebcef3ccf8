// The pull consumer behind one Subscribe stream of the NATS gateway: the
// consumer state machine. For broker/nats_*.cc only.
#pragma once

#include <nats/nats.h>

#include <string>

#include "broker/nats_internal.h"

namespace kelo::broker {

// How long JetStream waits for a consumer's acknowledgement before it
// delivers a message again, and how many it lets wait.
struct ConsumerLimits {
  std::chrono::nanoseconds ack_wait = kAckWait;
  int64_t max_ack_pending = 2 * kBatch;
};

// The pull consumer behind one Subscribe stream, and this gateway's
// subscription to it. Used by that stream's thread only.
//
// Delivery order rests on the consumer's own sequence: a fresh consumer
// numbers its deliveries 1, 2, 3, ...; a number out of turn or a second
// delivery means messages went missing on the way (a connection lost in the
// middle of a pull), and the consumer is then made afresh from the stream
// sequence after the last message handed on. So the subscriber sees the
// stored order, without gaps, whatever happens between here and JetStream.
class NatsGateway::Consumer {
 public:
  Consumer(NatsGateway& gw, std::string subject, std::string name, bool durable,
           ConsumerLimits limits = ConsumerLimits())
      : gw_(gw), subject_(std::move(subject)), name_(std::move(name)), durable_(durable), limits_(limits) {
    jsOptions_Init(&jo_);
    jo_.Wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::nanoseconds(gw_.options_.timeout))
                   .count();
  }

  ~Consumer() {
    Unbind();
    std::shared_ptr<Link> link = gw_.CurrentLink();
    if (!durable_ && created_ && link) {
      js_DeleteConsumer(link->js, gw_.options_.stream.c_str(), name_.c_str(), &jo_, nullptr);
    }
  }

  const std::string& name() const { return name_; }
  bool bound() const { return sub_ != nullptr; }

  // Sets the consumer up. A new consumer delivers what is stored from now
  // on; an existing durable one resumes after the last message it was
  // acknowledged for. Errors: the durable name follows another topic
  // (FAILED_PRECONDITION), NATS cannot be reached (UNAVAILABLE).
  grpc::Status Start() {
    if (durable_) {
      std::shared_ptr<Link> link = gw_.CurrentLink();
      if (!link) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection to NATS yet");
      jsConsumerInfo* ci = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      natsStatus s = js_GetConsumerInfo(&ci, link->js, gw_.options_.stream.c_str(), name_.c_str(), &jo_, &jerr);
      if (s == NATS_OK) {
        const char* filter = ci->Config != nullptr ? ci->Config->FilterSubject : nullptr;
        const bool same = filter != nullptr && subject_ == filter;
        next_ = ci->AckFloor.Stream + 1;
        jsConsumerInfo_Destroy(ci);
        if (!same) {
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              "durable consumer " + name_ + " follows another topic");
        }
        created_ = true;
        platform::Error err = Restart();
        if (err) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
        return grpc::Status::OK;
      }
      if (s != NATS_NOT_FOUND) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "look up consumer " + name_ + ": " + NatsText(s, jerr));
      }
    }
    platform::Error err = Create(0);
    if (err) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
    return grpc::Status::OK;
  }

  // Makes the consumer afresh, delivering from the stream sequence after the
  // last message handed on.
  platform::Error Restart() {
    Unbind();
    std::shared_ptr<Link> link = gw_.CurrentLink();
    if (!link) return platform::Error("no connection to NATS yet");
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteConsumer(link->js, gw_.options_.stream.c_str(), name_.c_str(), &jo_, &jerr);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
      return platform::Error("remove consumer " + name_ + ": " + NatsText(s, jerr));
    }
    return Create(next_);
  }

  // Drops the subscription; the next turn restarts the consumer.
  void Unbind() {
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
    sub_ = nullptr;
    link_.reset();
  }

  // One pull: up to `batch` messages and `max_bytes`, waiting up to
  // kFetchWait.
  natsStatus Fetch(natsMsgList* list, int batch = kBatch, int64_t max_bytes = kBatchBytes) {
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = batch;
    req.MaxBytes = max_bytes;
    req.Expires = Nanos(kFetchWait);
    return natsSubscription_FetchRequest(list, sub_, &req);
  }

  // Whether `msg` is the delivery due next; false for one out of turn.
  bool InTurn(natsMsg* msg, uint64_t* stream_seq) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) return false;
    const bool ok = meta->Sequence.Consumer == delivered_ + 1 && meta->NumDelivered == 1;
    *stream_seq = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
    return ok;
  }

  // Notes that the message with stream sequence `seq` was handed on.
  void HandedOn(uint64_t seq) {
    ++delivered_;
    next_ = seq + 1;
  }

  // Acknowledges every message up to and including `msg`.
  void AckUpTo(natsMsg* msg) { natsMsg_Ack(msg, &jo_); }

  // Whether JetStream holds messages for the consumer that it has not
  // delivered: after a spell of empty pulls, the sign that the pulls no
  // longer reach it (seen after leadership changes in a cluster), so that
  // the caller makes it afresh. False when it cannot tell.
  bool Starved() {
    std::shared_ptr<Link> link = gw_.CurrentLink();
    if (!link || sub_ == nullptr) return false;
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_GetConsumerInfo(&ci, link->js, gw_.options_.stream.c_str(), name_.c_str(), &jo_, &jerr) != NATS_OK) {
      return false;
    }
    const bool starved = ci->NumPending > 0;
    jsConsumerInfo_Destroy(ci);
    return starved;
  }

  // The stream sequence the next (re)start delivers from.
  uint64_t next() const { return next_; }
  // Makes the next restart deliver from stream sequence `seq`.
  void ResumeAt(uint64_t seq) { next_ = seq; }
  // The connection the subscription was made on; null while unbound.
  const std::shared_ptr<Link>& link() const { return link_; }

 private:
  // Creates the consumer, delivering from stream sequence `from` (0: what
  // is stored from now on), and subscribes to it.
  platform::Error Create(uint64_t from) {
    const std::string& stream = gw_.options_.stream;
    std::shared_ptr<Link> link = gw_.CurrentLink();
    if (!link) return platform::Error("no connection to NATS yet");
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = name_.c_str();
    cc.FilterSubject = subject_.c_str();
    cc.AckPolicy = js_AckAll;
    cc.AckWait = Nanos(limits_.ack_wait);
    cc.MaxAckPending = limits_.max_ack_pending;
    if (from == 0) {
      cc.DeliverPolicy = js_DeliverNew;
    } else {
      cc.DeliverPolicy = js_DeliverByStartSequence;
      cc.OptStartSeq = from;
    }
    if (!durable_) cc.InactiveThreshold = Nanos(kIdleConsumer);
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(&ci, link->js, stream.c_str(), &cc, &jo_, &jerr);
    if (s != NATS_OK) return platform::Error("create consumer " + name_ + ": " + NatsText(s, jerr));
    // In a cluster whose leaders are changing, the answer may describe a
    // consumer of the name that was not removed first: only the one asked
    // for will do.
    const bool as_asked = ci->Config != nullptr && ci->Config->DeliverPolicy == cc.DeliverPolicy &&
                          (from == 0 || ci->Config->OptStartSeq == from);
    if (!as_asked) {
      jsConsumerInfo_Destroy(ci);
      return platform::Error("create consumer " + name_ + ": JetStream answered with another consumer of the name");
    }
    created_ = true;
    // The stream sequence the consumer stands at: the next message due
    // comes after it.
    if (from == 0) next_ = ci->Delivered.Stream + 1;
    jsConsumerInfo_Destroy(ci);
    delivered_ = 0;

    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Consumer = name_.c_str();
    s = js_PullSubscribe(&sub_, link->js, subject_.c_str(), name_.c_str(), &jo_, &so, &jerr);
    if (s != NATS_OK) {
      sub_ = nullptr;
      return platform::Error("bind consumer " + name_ + ": " + NatsText(s, jerr));
    }
    link_ = std::move(link);
    return {};
  }

  NatsGateway& gw_;
  const std::string subject_;
  const std::string name_;
  const bool durable_;
  const ConsumerLimits limits_;
  jsOptions jo_;
  natsSubscription* sub_ = nullptr;
  std::shared_ptr<Link> link_;  // the connection sub_ was made on, while it is
  bool created_ = false;
  uint64_t next_ = 0;       // stream sequence to deliver from after a restart
  uint64_t delivered_ = 0;  // deliveries handed on since the consumer was made
};

}  // namespace kelo::broker
