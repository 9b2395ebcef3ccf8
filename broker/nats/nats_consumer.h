// The JetStream pull consumer behind one subscription stream of the gateway,
// pulled without a thread: a pull request is a message to JetStream whose
// answers (the deliveries, then a status ending the request) come to an
// inbox subscription served by the NATS client's delivery pool.
//
// Delivery order rests on the consumer's own sequence: a fresh consumer
// numbers its deliveries 1, 2, 3, ...; a number out of turn or a second
// delivery means messages went missing on the way (a connection lost in the
// middle of a pull), and the owner then makes the consumer afresh from the
// stream sequence after what it has handed on. So the subscriber sees the
// stored order, without gaps, whatever happens between here and JetStream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "broker/nats/nats_link.h"

namespace kelo::broker {

// Messages and bytes one pull asks for at most, and how long JetStream
// keeps a pull request open when nothing comes (it then answers 408 and the
// owner pulls again; kept below kIdleConsumer, so that a consumer being
// pulled from is never idle to JetStream).
inline constexpr int kBatch = 256;
inline constexpr int64_t kBatchBytes = 8 << 20;
inline constexpr std::chrono::seconds kPullExpires{20};
// How much longer than its expiry a pull may stay unanswered before it is
// taken for lost.
inline constexpr std::chrono::seconds kPullGrace{5};
// A consumer of a plain (not durable) subscription that nobody pulls from
// for this long is removed by JetStream: the remains of a gateway that died.
inline constexpr std::chrono::seconds kIdleConsumer{30};
// How long JetStream waits for the acknowledgement of a delivered message
// before it sends it again. The gateway never relies on that: a stream that
// sees a gap or a second delivery starts its consumer afresh.
inline constexpr std::chrono::seconds kAckWait{30};

// Durable consumers a stream may hold, in all and made by one client (with
// -access, by the subject of its certificate); a new durable name past
// either is refused with RESOURCE_EXHAUSTED. Counted from JetStream's list
// when a durable consumer is made, so gateways making some at the same
// moment may pass the bound by as many.
inline constexpr size_t kMaxDurables = 1024;
inline constexpr size_t kMaxDurablesPerClient = 32;

// How long JetStream waits for a consumer's acknowledgement before it
// delivers a message again, and how many it lets wait; and, for a durable
// consumer, whose it is.
struct ConsumerLimits {
  std::chrono::nanoseconds ack_wait = kAckWait;
  int64_t max_ack_pending = 2 * kBatch;
  // With -access: the subject of the client the stream serves. A durable
  // consumer records it when made (DurableDescription), and Start refuses
  // one that records another with PERMISSION_DENIED; one that records none
  // (made without -access, or before owners were recorded) becomes this
  // client's. Empty: nothing recorded, nothing checked.
  std::string owner;
};

// Who receives a consumer's deliveries. Called on the NATS client's
// delivery threads, one binding's calls one at a time; must not wait.
class ConsumerOwner {
 public:
  virtual ~ConsumerOwner() = default;
  // The next delivery in stream order from binding `generation`; the owner
  // takes `msg` (natsMsg_Destroy is its to call).
  virtual void Take(uint64_t generation, __natsMsg* msg, uint64_t stream_sequence) = 0;
  // Binding `generation`'s pull is over (its batch or bytes complete, or it
  // expired): the owner may pull again.
  virtual void PullDone(uint64_t generation) = 0;
  // Binding `generation`'s pull is over with nothing delivered: the next
  // message is larger than the bytes it asked for. Pulled again for no more
  // bytes, JetStream answers the same at once.
  virtual void Oversized(uint64_t generation) = 0;
  // Binding `generation` delivered out of turn, or JetStream refused its
  // pull: the owner makes the consumer afresh.
  virtual void Broken(uint64_t generation, const std::string& why) = 0;
};

// One consumer and the inbox its deliveries come to. Start, Restart and
// Remove make JetStream requests and wait for them: call them on a link
// worker (NatsLink::Post); nothing else waits. Safe for concurrent use.
class Consumer {
 public:
  Consumer(NatsLink& link, std::string subject, std::string name, bool durable, ConsumerLimits limits);
  // Unbinds (without waiting for NATS).
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The name the consumer was made with (a durable one's: the subscriber's).
  const std::string& name() const { return base_; }
  bool durable() const { return durable_; }

  // Sets the consumer up and binds it to `owner`. A new consumer delivers
  // what is stored from now on; an existing durable one resumes after the
  // last message it was acknowledged for, and one that was acknowledged
  // nothing where it was first made: never before. Returns the binding's
  // generation in `generation` and the stream sequence it delivers from in
  // `from` (the one after the newest stored, for a new consumer).
  // Errors: the durable consumer is another client's (PERMISSION_DENIED
  // "durable name N belongs to another client"), the durable name follows
  // another topic (FAILED_PRECONDITION), a new durable name would pass
  // kMaxDurables or kMaxDurablesPerClient (RESOURCE_EXHAUSTED), NATS cannot
  // be reached (UNAVAILABLE).
  grpc::Status Start(std::weak_ptr<ConsumerOwner> owner, uint64_t& generation, uint64_t& from);
  // Makes the consumer afresh, delivering from stream sequence `from`, and
  // binds it to `owner` with a new generation (returned). A durable one is
  // made under its twin name first and the old one removed after, so that
  // JetStream holds its place at every moment (a gateway dying between the
  // two steps leaves both, and Start takes the furthest place of the two).
  platform::Result<uint64_t> Restart(std::weak_ptr<ConsumerOwner> owner, uint64_t from);
  // Drops the binding: no more deliveries reach the owner.
  void Unbind();
  // Removes a plain consumer from JetStream (a durable one stays), unless
  // the link is stopping: JetStream then removes it once idle.
  void Remove();

  // Asks binding `generation` for up to `batch` messages and `max_bytes`
  // (0: messages of any size). False when that binding is gone or NATS
  // refused the request.
  bool Pull(uint64_t generation, int batch, int64_t max_bytes);
  // Acknowledges to JetStream, on binding `generation`'s connection, the
  // delivery whose acknowledgement subject is `reply` and (by the
  // consumer's policy) every one before it. Nothing when the binding is gone.
  void Ack(uint64_t generation, const std::string& reply);
  // Sends what was acknowledged to NATS, waiting up to `ms` milliseconds.
  void Flush(int64_t ms);

 private:
  struct Binding;
  // Makes JetStream consumer `name` and binds it; `start` (when given) gets
  // the stream sequence it delivers from.
  platform::Error Create(const std::string& name, uint64_t from, std::weak_ptr<ConsumerOwner> owner,
                         uint64_t* start);
  // The sequence the stream gives its next message: where a new durable
  // consumer is made to start (see ResumeAt in the .cc).
  platform::Result<uint64_t> NextStreamSequence();
  // The other of a durable consumer's two names: NAME and NAME~b.
  std::string Twin(const std::string& name) const { return name == base_ ? base_ + "~b" : base_; }
  // Removes consumer `name` from JetStream; NOT_FOUND is no failure.
  platform::Error Delete(const std::string& name);
  // OK when a durable consumer described by `description` may serve this
  // one's owner (see ConsumerLimits::owner); else PERMISSION_DENIED.
  grpc::Status Claim(const char* description) const;
  // OK when one more durable consumer keeps within kMaxDurables and
  // kMaxDurablesPerClient; else RESOURCE_EXHAUSTED (UNAVAILABLE when the
  // list cannot be had).
  grpc::Status CheckRoom(NatsConnection& conn) const;
  static void OnMessage(__natsConnection* nc, __natsSubscription* sub, __natsMsg* msg, void* closure);

  NatsLink& link_;
  const std::string subject_;
  const std::string base_;
  const bool durable_;
  const ConsumerLimits limits_;
  std::mutex mu_;
  std::string name_;                            // guarded by mu_; the JetStream consumer in use
  std::string pull_subject_;                    // guarded by mu_; $JS.API.CONSUMER.MSG.NEXT.STREAM.NAME
  bool created_ = false;                        // guarded by mu_
  uint64_t generation_ = 0;                     // guarded by mu_; of the binding now
  __natsSubscription* sub_ = nullptr;           // guarded by mu_
  std::shared_ptr<NatsConnection> connection_;  // guarded by mu_; the one sub_ is on
  std::string inbox_;                           // guarded by mu_
  std::shared_ptr<Binding> binding_;            // guarded by mu_; shared with sub_'s callbacks
};

// A plain consumer's name: "sub_" and 16 random hex digits.
std::string RandomConsumerName();

}  // namespace kelo::broker
