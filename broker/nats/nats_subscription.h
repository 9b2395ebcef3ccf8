// What the gateway's two subscription streams (Subscribe and Receive) share:
// one JetStream consumer pulled without a thread, set up and made afresh on
// the link's workers, with a retry after a pause while NATS cannot be
// reached. The streams add their gRPC side.
#pragma once

#include <grpcpp/alarm.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "broker/calls.h"
#include "broker/nats/nats_consumer.h"
#include "broker/nats/nats_link.h"

namespace kelo::broker {

// The pause between attempts while NATS or the consumer cannot be reached.
inline constexpr std::chrono::milliseconds kRetryPause{200};

class PulledStream : public Call, public ConsumerOwner, public std::enable_shared_from_this<PulledStream> {
 public:
  // `calls`: where the stream registers itself once its consumer is open
  // (AddLocked), so that the gateway can end it.
  PulledStream(NatsLink& link, OpenCalls& calls) : link_(link), calls_(calls) {}

  // The consumer's connection was made again: the pull under way is lost,
  // so a new one is made. The consumer stays: a durable one is never
  // removed for a reconnect (a gateway that died between removing and making
  // it again would lose its place); a delivery lost with the connection shows
  // as one out of turn, which makes it afresh.
  void Reconnected() override;

  void Take(uint64_t generation, __natsMsg* msg, uint64_t stream_sequence) override;
  void PullDone(uint64_t generation) override;
  void Oversized(uint64_t generation) override;
  void Broken(uint64_t generation, const std::string& why) override;

 protected:
  // Sets the consumer of `topic` up on a worker, then calls OpenedLocked
  // (with mu_ held) with the stream sequence it delivers from and Opened, or
  // Failed. Call once, first.
  void Begin(std::string topic, std::string name, bool durable, ConsumerLimits limits);
  virtual void OpenedLocked(uint64_t from) = 0;
  virtual void Opened() = 0;
  virtual void Failed(grpc::Status status) = 0;

  // With mu_ held: room for the next pull (messages, bytes; no pull for 0
  // messages), where a fresh consumer must deliver from (dropping what it
  // will deliver again), and a delivery in stream order to queue.
  virtual std::pair<int, int64_t> RoomLocked() = 0;
  virtual uint64_t RestartFromLocked() = 0;
  // With mu_ held: whether nothing is queued or waiting for the subscriber,
  // so that the next message goes through whatever its size.
  virtual bool EmptyLocked() = 0;
  virtual void TakeLocked(__natsMsg* msg, uint64_t stream_sequence) = 0;
  // Starts the next gRPC operation if one is due; called without mu_.
  virtual void Continue() = 0;

  // Pulls if there is room and no pull is under way. After a pull that
  // brought nothing because the next message did not fit, the next is made
  // once the room has grown (an acknowledgement, a write), or, when the
  // stream holds nothing, for that one message whatever its size: never the
  // same pull again at once.
  void Pump();
  // Arms the watch over pull `number`: JetStream ends every pull within its
  // expiry (kPullExpires), so one still open well after it was lost on the
  // way (seen after leadership changes in a cluster, the consumer starved
  // while JetStream held its messages), and the consumer is made afresh.
  void WatchLocked(uint64_t number);
  // Makes the consumer afresh (on a worker), retrying after kRetryPause
  // while it fails (logged once per spell of failures).
  void Restart();
  // No more pulls or restarts; the consumer is let go on a worker (a plain
  // one removed from JetStream), after flushing its acknowledgements, then
  // `then` runs there. Call once, when the stream is over.
  void Release(std::function<void()> then = nullptr);
  // Acknowledges to JetStream a delivery of binding `generation`.
  void Ack(uint64_t generation, const std::string& reply);
  // With mu_ held: registers the stream under its topic, `self` (the stream
  // itself) held by the registry; false, keeping nothing, once the registry
  // refuses new calls (the gateway stops).
  bool AddLocked(std::shared_ptr<Call> self);
  // The stream's last step, at OnDone (inside StreamLife::Done): lets the
  // registry go of it if AddLocked registered it, then releases the
  // consumer (Release).
  void Forget();

  NatsLink& link_;
  std::string topic_;  // set by Begin, before any other thread sees the stream
  std::mutex mu_;
  std::shared_ptr<Consumer> consumer_;  // set by Begin, before any delivery
  uint64_t generation_ = 0;             // guarded by mu_; of the binding delivering now
  bool bound_ = false;                  // guarded by mu_
  bool pulling_ = false;                // guarded by mu_
  bool restarting_ = false;             // guarded by mu_
  bool released_ = false;               // guarded by mu_
  bool trouble_ = false;                // guarded by mu_; logged once per spell
  std::unique_ptr<grpc::Alarm> retry_;  // guarded by mu_
  uint64_t pulls_ = 0;                        // guarded by mu_; pulls made, the newest's number
  int64_t pull_bytes_ = 0;                    // guarded by mu_; the newest pull's byte limit (0: none)
  int64_t oversized_ = -1;                    // guarded by mu_; the bytes too few for the next message, or -1
  std::unique_ptr<grpc::Alarm> pull_watch_;  // guarded by mu_; over the newest pull

 private:
  OpenCalls& calls_;
  bool added_ = false;  // guarded by mu_; AddLocked registered the stream
};

}  // namespace kelo::broker
