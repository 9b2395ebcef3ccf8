// The NATS gateway's acknowledged subscription: a JetStream consumer whose
// messages are acknowledged to JetStream as the subscriber acknowledges them.
#include "broker/nats_gateway.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "broker/broker.h"
#include "broker/nats_consumer.h"
#include "broker/nats_internal.h"
#include "platform/log.h"

namespace kelo::broker {

namespace {

// How long JetStream lets a delivery of the acknowledged subscription wait
// for its acknowledgement before it sends it again: long, since a
// subscriber may be slow to write (a central journal catching up), and what
// a stream that ends had not acknowledged is delivered again to the next one
// at once anyway.
constexpr std::chrono::minutes kReceiveAckWait{10};

// How long a stream waits for a flush of its last acknowledgements to NATS
// when it ends, so that the next stream of the same durable name starts
// after them.
constexpr int64_t kFinalFlushMs = 2000;


// A header's value, decoded; empty when the message has none.
std::string Header(natsMsg* msg, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return std::string();
  return FromHeaderValue(value);
}

// A delivery the subscriber has not acknowledged yet.
struct Unacked {
  uint64_t sequence;         // the delivery number
  uint64_t stream_sequence;  // JetStream's
  uint64_t generation;       // of the consumer that delivered it
  size_t bytes;              // of its payload
  std::string reply;         // its acknowledgement subject in JetStream
};

// What the stream's acknowledgement reader and its delivering thread share.
// The reader passes each acknowledgement on to JetStream at once, so that
// what the subscriber is done with is known there even if this gateway goes
// the next moment.
struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Unacked> unacked;  // oldest first
  size_t unacked_bytes = 0;
  uint64_t through = 0;         // the subscriber's cumulative acknowledgement
  uint64_t sent = 0;            // the last delivery number sent
  uint64_t acked_stream = 0;    // the stream sequence the subscriber is done with
  uint64_t generation = 0;      // of the consumer bound now
  std::shared_ptr<NatsGateway::Link> link;  // the connection it is bound on
  bool closed = false;          // the subscriber's side ended
  grpc::Status failure;         // why, when it broke the rules

  bool Full(const protocol::Window& window) const {
    return unacked.size() >= window.messages || (!unacked.empty() && unacked_bytes >= window.bytes);
  }

  // Takes in an acknowledgement through `n`; JetStream hears of the newest
  // delivery the bound consumer made (its policy acknowledges everything
  // before it too). Called with `mu` held; returns the subject to
  // acknowledge on and the connection, or an empty subject.
  std::pair<std::string, std::shared_ptr<NatsGateway::Link>> Take(uint64_t n) {
    through = std::max(through, n);
    std::string reply;
    while (!unacked.empty() && unacked.front().sequence <= through) {
      acked_stream = std::max(acked_stream, unacked.front().stream_sequence);
      unacked_bytes -= unacked.front().bytes;
      if (unacked.front().generation == generation) reply = std::move(unacked.front().reply);
      unacked.pop_front();
    }
    return {std::move(reply), link};
  }
};

void AckToJetStream(const std::pair<std::string, std::shared_ptr<NatsGateway::Link>>& ack) {
  if (!ack.first.empty() && ack.second) (void)natsConnection_PublishString(ack.second->nc, ack.first.c_str(), "+ACK");
}

}  // namespace

grpc::Status NatsGatewayReceivers::Receive(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<protocol::Delivery, protocol::ReceiveRequest>* stream) {
  if (gateway_.stopping()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
  protocol::ReceiveRequest first;
  if (!stream->Read(&first)) return grpc::Status(grpc::StatusCode::CANCELLED, "no subscription was named");
  const std::string topic = first.topic();
  const std::string durable = first.durable();
  if (!durable.empty() && !protocol::ValidDurableName(durable)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "durable name: use 1 to 64 letters, digits, '-' or '_'");
  }
  if (grpc::Status st = Allowed(gateway_.options_.access, *ctx, Action::kSubscribe, topic); !st.ok()) return st;
  if (grpc::Status st = gateway_.CheckTopic(topic); !st.ok()) return st;
  if (platform::Error err = gateway_.EnsureStream()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
  const protocol::Window window = protocol::GrantedWindow(first);

  // JetStream may hold back a little more than the window: acknowledgements
  // reach it a moment after the window has opened.
  NatsGateway::Consumer consumer(gateway_, gateway_.Subject(topic), durable.empty() ? RandomName() : durable,
                                 !durable.empty(),
                                 {.ack_wait = kReceiveAckWait, .max_ack_pending = int64_t{window.messages} + kBatch});
  if (grpc::Status st = consumer.Start(); !st.ok()) {
    platform::Logf("subscribe: topic %s: %s", Quoted(topic).c_str(), st.error_message().c_str());
    return st;
  }
  const std::shared_ptr<NatsGateway::Stream> registered = gateway_.Register(topic);
  stream->SendInitialMetadata();
  platform::Logf("subscribe: topic %s, consumer %s%s, acknowledged (window %u messages)%s", Quoted(topic).c_str(),
                 consumer.name().c_str(), durable.empty() ? "" : " (durable)", window.messages,
                 ClientPart(*ctx).c_str());

  auto acks = std::make_shared<Acks>();
  acks->acked_stream = consumer.next() - 1;
  acks->link = consumer.link();
  std::jthread reader([acks, stream] {
    protocol::ReceiveRequest request;
    while (stream->Read(&request)) {
      std::unique_lock lock(acks->mu);
      if (request.acknowledged() > acks->sent) {
        acks->failure = grpc::Status(
            grpc::StatusCode::INVALID_ARGUMENT,
            platform::Sprintf("acknowledged delivery %llu, only %llu delivered",
                              static_cast<unsigned long long>(request.acknowledged()),
                              static_cast<unsigned long long>(acks->sent)));
        break;
      }
      const auto ack = acks->Take(request.acknowledged());
      acks->cv.notify_all();
      lock.unlock();
      AckToJetStream(ack);
    }
    std::lock_guard lock(acks->mu);
    acks->closed = true;
    acks->cv.notify_all();
  });

  grpc::Status result;
  bool trouble = false;  // logged once per spell of failures
  int empty_pulls = 0;   // in a row
  uint64_t sent = 0;     // this thread's copy of acks->sent
  protocol::Delivery batch;
  for (;;) {
    int room = 0;
    uint64_t free_bytes = 0;
    uint64_t resume_at = 0;
    {
      std::unique_lock lock(acks->mu);
      // With the window full, wait for an acknowledgement (or the end).
      if (acks->Full(window)) {
        const uint64_t seen = acks->through;
        acks->cv.wait_for(lock, kFetchWait, [&] {
          return acks->closed || acks->through > seen || registered->ended || gateway_.stopping();
        });
      }
      if (!acks->failure.ok()) result = acks->failure;
      if (acks->closed && result.ok()) result = grpc::Status(grpc::StatusCode::CANCELLED, "subscriber went away");
      room = static_cast<int>(std::min<size_t>(kBatch, window.messages - std::min<size_t>(window.messages, acks->unacked.size())));
      free_bytes = window.bytes - std::min<uint64_t>(window.bytes, acks->unacked_bytes);
      if (acks->unacked.empty()) free_bytes = std::max<uint64_t>(free_bytes, 1);
      resume_at = acks->acked_stream + 1;
    }
    if (!result.ok() || registered->ended) break;
    if (gateway_.stopping()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
      break;
    }
    if (ctx->IsCancelled()) {
      result = grpc::Status::CANCELLED;
      break;
    }
    if (room == 0 || free_bytes == 0) continue;

    natsStatus s = NATS_OK;
    std::string failure;
    natsMsgList list{};
    if (!consumer.bound()) {
      // Made afresh after what the subscriber is done with: what it has but
      // has not acknowledged comes again, and it drops the repeats.
      consumer.ResumeAt(resume_at);
      platform::Error err = consumer.Restart();
      if (err) {
        s = NATS_ERR;
        failure = err.text();
      }
      std::lock_guard lock(acks->mu);
      ++acks->generation;
      acks->link = consumer.link();
    }
    if (s == NATS_OK) {
      const int64_t bytes_room = std::clamp<int64_t>(static_cast<int64_t>(free_bytes), 1, kBatchBytes);
      s = consumer.Fetch(&list, room, bytes_room);
      if (s == NATS_TIMEOUT) {
        // Idle, or starved: JetStream holding messages the pulls do not
        // bring. Then the consumer is made afresh after what the
        // subscriber is done with.
        if (++empty_pulls % kStarvedAfterEmptyPulls == 0 && consumer.Starved()) {
          platform::Logf("subscribe: topic %s, consumer %s: JetStream holds messages it does not deliver; "
                         "making the consumer afresh",
                         Quoted(topic).c_str(), consumer.name().c_str());
          consumer.Unbind();
        }
        continue;
      }
      empty_pulls = 0;
      if (s != NATS_OK) {
        failure = NatsText(s);
        consumer.Unbind();
      }
    }
    if (s != NATS_OK) {
      if (!trouble) {
        platform::Logf("subscribe: topic %s, consumer %s: %s; trying again", Quoted(topic).c_str(),
                       consumer.name().c_str(), failure.c_str());
      }
      trouble = true;
      std::unique_lock lock(acks->mu);
      acks->cv.wait_for(lock, kRetryPause, [&] { return acks->closed || registered->ended || gateway_.stopping(); });
      continue;
    }
    if (trouble) {
      platform::Logf("subscribe: topic %s, consumer %s: delivering again", Quoted(topic).c_str(),
                     consumer.name().c_str());
    }
    trouble = false;
    batch.clear_messages();
    size_t batch_bytes = 0;
    bool gone = false;
    std::vector<Unacked> noted;  // this batch's, for the shared record
    const auto flush = [&] {
      if (batch.messages_size() == 0) return true;
      {
        std::lock_guard lock(acks->mu);
        acks->sent = sent;
        for (Unacked& u : noted) {
          u.generation = acks->generation;
          acks->unacked_bytes += u.bytes;
          acks->unacked.push_back(std::move(u));
        }
      }
      noted.clear();
      const bool ok = stream->Write(batch);
      batch.clear_messages();
      batch_bytes = 0;
      return ok;
    };
    for (int i = 0; i < list.Count && !gone; ++i) {
      natsMsg* msg = list.Msgs[i];
      uint64_t seq = 0;
      if (!consumer.InTurn(msg, &seq)) {
        // Something was lost on the way from JetStream, or JetStream sent a
        // message again: start again after what the subscriber is done with.
        consumer.Unbind();
        break;
      }
      consumer.HandedOn(seq);
      const size_t bytes = static_cast<size_t>(natsMsg_GetDataLength(msg));
      if (batch.messages_size() > 0 && batch_bytes + bytes > protocol::kMaxMessageBytes) gone = !flush();
      if (gone) break;
      protocol::DeliveredMessage* d = batch.add_messages();
      d->set_sequence(++sent);
      d->mutable_message()->set_topic(topic);
      d->mutable_message()->set_payload(natsMsg_GetData(msg), bytes);
      d->set_publisher(Header(msg, kPublisherHeader));
      d->set_id(Header(msg, kIdHeader));
      batch_bytes += bytes;
      const char* reply = natsMsg_GetReply(msg);
      noted.push_back({sent, seq, 0, bytes, reply != nullptr ? reply : ""});
    }
    natsMsgList_Destroy(&list);
    if (!gone) gone = !flush();
    if (gone) {
      result = grpc::Status(grpc::StatusCode::CANCELLED, "subscriber went away");
      break;
    }
  }

  // The acknowledgements that came last reach JetStream before the next
  // stream of this durable name reads where to start. The reader is
  // blocked in a read that only the call's end releases: the subscriber
  // sees the stream cancelled, whatever ended it.
  ctx->TryCancel();
  reader.join();
  if (const std::shared_ptr<NatsGateway::Link>& link = consumer.link()) {
    (void)natsConnection_FlushTimeout(link->nc, kFinalFlushMs);
  }
  return result;
}

}  // namespace kelo::broker
