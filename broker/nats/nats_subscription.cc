/*
 * Runs the pull loop behind a subscription stream: Begin makes the consumer on a link worker, Pump
 * asks it for as many messages and bytes as the stream has room for, and Take hands deliveries to
 * the stream. PullDone and Oversized close the pull under way and pump again, while Restart swaps
 * in a fresh consumer and Release ends it all. The flags under mu_ decide who may act, and
 * generation_ separates callbacks of the present binding from those of one already replaced.
 */
#include "broker/nats/nats_subscription.h"

#include <nats/nats.h>

#include "broker/rules.h"
#include "platform/error.h"
#include "platform/log.h"

namespace kelo::broker {

namespace {

// How long a stream waits, when it ends, for its last acknowledgements to
// reach NATS, so that the next stream of the same durable name starts after
// them.
constexpr int64_t kFinalFlushMs = 2000;

}  // namespace

void PulledStream::Begin(std::string topic, std::string name, bool durable, ConsumerLimits limits) {
  topic_ = std::move(topic);
  consumer_ = std::make_shared<Consumer>(link_, link_.Subject(topic_), std::move(name), durable, limits);
  std::shared_ptr<PulledStream> self = shared_from_this();
  link_.Post([self](bool stopping) {
    if (stopping) {
      self->Failed(ShuttingDownStatus());
      return;
    }
    if (platform::Error err = self->link_.EnsureStream()) {
      self->Failed(grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text()));
      return;
    }
    uint64_t generation = 0, from = 0;
    grpc::Status st = self->consumer_->Start(self, generation, from);
    if (!st.ok()) {
      platform::Logf("subscribe: topic %s: %s", platform::Quote(self->topic_).c_str(), st.error_message().c_str());
      self->Failed(std::move(st));
      return;
    }
    {
      // OpenedLocked shares the lock that sets bound_, so another thread's Take cannot reach
      // TakeLocked before the stream knows where delivery starts.
      std::lock_guard lock(self->mu_);
      self->generation_ = generation;
      self->bound_ = true;
      self->OpenedLocked(from);
    }
    self->Opened();
    self->Pump();
  });
}

void PulledStream::Take(uint64_t generation, natsMsg* msg, uint64_t stream_sequence) {
  {
    std::lock_guard lock(mu_);
    // The message is owned here: one from a replaced binding is destroyed, any other passes to
    // TakeLocked.
    if (!bound_ || released_ || generation != generation_) {
      natsMsg_Destroy(msg);
      return;
    }
    oversized_ = -1;
    TakeLocked(msg, stream_sequence);
  }
  Continue();
}

void PulledStream::Oversized(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    pulling_ = false;
    // After a pull limited to 4096 bytes this holds 4096, and Pump then waits for more room than
    // that or for the stream to be empty.
    oversized_ = pull_bytes_;
  }
  Pump();
}

void PulledStream::PullDone(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    pulling_ = false;
  }
  Pump();
}

void PulledStream::Reconnected() {
  {
    std::lock_guard lock(mu_);
    if (!bound_) return;
    pulling_ = false;
  }
  Pump();
}

void PulledStream::Broken(uint64_t generation, const std::string&) {
  {
    std::lock_guard lock(mu_);
    // A late complaint about a replaced consumer must not throw away its successor.
    if (!bound_ || generation != generation_) return;
  }
  Restart();
}

void PulledStream::Pump() {
  uint64_t generation = 0;
  std::pair<int, int64_t> room;
  std::unique_ptr<grpc::Alarm> old_watch;
  {
    std::lock_guard lock(mu_);
    if (!bound_ || pulling_ || released_ || restarting_) return;
    room = RoomLocked();
    if (room.first <= 0 || room.second <= 0) return;
    if (oversized_ >= 0 && room.second <= oversized_) {
      if (!EmptyLocked()) return;  // pulled again once room is made
      // One message, with 0 standing for no byte limit.
      room = {1, 0};
    }
    // Set before unlocking, so a second thread entering Pump returns instead of pulling twice.
    pulling_ = true;
    pull_bytes_ = room.second;
    generation = generation_;
    old_watch = std::move(pull_watch_);
    WatchLocked(++pulls_);
  }
  // Outside the lock: a cancelled alarm may run its callback on this thread.
  if (old_watch) old_watch->Cancel();
  if (!consumer_->Pull(generation, room.first, room.second)) Restart();
}

void PulledStream::WatchLocked(uint64_t number) {
  std::shared_ptr<PulledStream> self = shared_from_this();
  pull_watch_ = std::make_unique<grpc::Alarm>();
  pull_watch_->Set(std::chrono::system_clock::now() + kPullExpires + kPullGrace, [self, number](bool fired) {
    if (!fired) return;
    {
      std::lock_guard lock(self->mu_);
      // The number tells pulls apart: if the alarm of pull 7 fires once pull 8 is out, pulls_ is 8
      // and nothing happens.
      if (self->released_ || self->restarting_ || !self->pulling_ || self->pulls_ != number) return;
    }
    platform::Logf("subscribe: topic %s, consumer %s: a pull went unanswered; making the consumer afresh",
                   platform::Quote(self->topic_).c_str(), self->consumer_->name().c_str());
    self->Restart();
  });
}

void PulledStream::Restart() {
  uint64_t from = 0;
  {
    std::lock_guard lock(mu_);
    if (released_ || restarting_ || !consumer_) return;
    restarting_ = true;
    bound_ = false;
    pulling_ = false;
    oversized_ = -1;
    // Chosen under the lock that clears bound_: no delivery can be queued after the restart point
    // is fixed.
    from = RestartFromLocked();
  }
  std::shared_ptr<PulledStream> self = shared_from_this();
  link_.Post([self, from](bool stopping) {
    if (stopping) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->released_) return;  // ended meanwhile: nothing to make
    }
    platform::Result<uint64_t> made = self->consumer_->Restart(self, from);
    {
      std::lock_guard lock(self->mu_);
      if (self->released_) return;
      if (!made.ok()) {
        if (!self->trouble_) {
          platform::Logf("subscribe: topic %s, consumer %s: %s; trying again", platform::Quote(self->topic_).c_str(),
                         self->consumer_->name().c_str(), made.error().text().c_str());
        }
        self->trouble_ = true;
        // Tried again after the pause; `restarting_` stays set meanwhile.
        self->retry_ = std::make_unique<grpc::Alarm>();
        self->retry_->Set(std::chrono::system_clock::now() + kRetryPause, [self](bool fired) {
          {
            std::lock_guard lock(self->mu_);
            // Cleared first, because Restart returns at once while it is set. A cancelled alarm
            // also comes through here, but does not restart.
            self->restarting_ = false;
          }
          if (fired) self->Restart();
        });
        return;
      }
      if (self->trouble_) {
        platform::Logf("subscribe: topic %s, consumer %s: delivering again", platform::Quote(self->topic_).c_str(),
                       self->consumer_->name().c_str());
      }
      self->trouble_ = false;
      self->restarting_ = false;
      self->generation_ = made.value();
      self->bound_ = true;
    }
    self->Pump();
  });
}

void PulledStream::Ack(uint64_t generation, const std::string& reply) {
  if (consumer_) consumer_->Ack(generation, reply);
}

bool PulledStream::AddLocked(std::shared_ptr<Call> self) {
  // Remembered so that Forget asks the registry to drop the stream just when it was accepted.
  added_ = calls_.Add(topic_, std::move(self)) != 0;
  return added_;
}

void PulledStream::Forget() {
  bool added = false;
  {
    std::lock_guard lock(mu_);
    added = added_;
  }
  if (added) calls_.Forget(topic_, this);
  Release();
}

void PulledStream::Release(std::function<void()> then) {
  std::unique_ptr<grpc::Alarm> retry, watch;
  std::shared_ptr<Consumer> consumer;
  {
    std::lock_guard lock(mu_);
    // A second call stops here, and its `then` is not run.
    if (released_) return;
    released_ = true;
    bound_ = false;
    retry = std::move(retry_);
    watch = std::move(pull_watch_);
    consumer = consumer_;
  }
  // Outside the lock: a cancelled alarm may run its callback on this thread.
  if (retry) retry->Cancel();
  if (watch) watch->Cancel();
  // Without a consumer there is nothing to flush or remove, so `then` runs on the calling thread
  // rather than on a worker.
  if (!consumer) {
    if (then) then();
    return;
  }
  link_.Post([consumer = std::move(consumer), then = std::move(then)](bool stopping) mutable {
    // The flush comes before Remove so that the last acknowledgements still go out; it is skipped
    // when the link is stopping, which must not wait up to 2000 ms per stream.
    if (!stopping) consumer->Flush(kFinalFlushMs);
    consumer->Remove();
    consumer.reset();
    if (then) then();
  });
}

}  // namespace kelo::broker
