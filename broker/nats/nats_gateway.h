// kelo-broker as a gateway over NATS JetStream: the three services with the
// messages kept in a JetStream stream rather than in this process. Each
// borrows the NatsLink main builds (see nats_link.h); none holds a thread
// per call: a Publish finishes from JetStream's acknowledgement, a stream or
// subscription waits between its reads, writes and JetStream's answers, and
// what must wait on a JetStream request runs on the link's workers.
//
// The gateway holds no state of its own, so any number of them may serve in
// front of one NATS cluster, and a subscriber on one sees what is published
// through another.
//
// - Publish stores the message in the stream under the subject
//   STREAM.<SubjectToken(topic)> and answers OK only once JetStream has
//   acknowledged it; a message that was not stored is answered UNAVAILABLE.
// - Subscribe creates a pull consumer on the topic's subject and streams what
//   it delivers, in stored order, from the moment of subscribing. A request
//   carrying the metadata protocol::kDurableMetadataKey names a durable
//   consumer instead: it stays in JetStream when the stream ends, and a later
//   Subscribe with the same name and topic resumes after the last message
//   this gateway handed to gRPC (what gRPC had not yet sent when the
//   subscriber went is lost to it; the acknowledged subscription is the one
//   that loses nothing). One stream per durable name at a time.
// - Messages of the publish stream are stored with their publisher and id
//   (headers kPublisherHeader and kIdHeader) and with a JetStream message id
//   made of the publisher, the topic and the id (JetStreamMsgId), so that
//   JetStream drops a resend within its duplicate window, and only that.
// - A message larger than protocol::kMaxMessageBytes, or than NATS takes, is
//   refused with INVALID_ARGUMENT: sending it again cannot help.
// - Unsubscribe ends the topic's streams on every gateway of the stream (the
//   request is passed on over NATS).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "broker/admission.h"
#include "broker/backend.h"
#include "broker/calls.h"
#include "broker/metrics.h"
#include "broker/nats/nats_link.h"
#include "protocol/protocol.h"

namespace kelo::broker {

// The gateway's subscription streams (Subscribe and Receive) by topic, for
// Unsubscribe, the stop and reconnects. Built by main, shared by the two
// services that open them and by the link's hooks (WireSubscriptions).
using Subscriptions = OpenCalls;

// Makes an Unsubscribe from another gateway end this gateway's streams of
// the topic, and a reconnect make their consumers afresh.
void WireSubscriptions(NatsLink& link, Subscriptions& subscriptions);

class NatsGateway final : public kelo_link::PubSubService::CallbackService {
 public:
  NatsGateway(NatsLink& link, Subscriptions& subscriptions, Metrics& metrics)
      : link_(link), subscriptions_(subscriptions), metrics_(metrics) {}

  grpc::ServerUnaryReactor* Publish(grpc::CallbackServerContext* ctx, const protocol::Message* req,
                                    google::protobuf::Empty* reply) override;
  grpc::ServerUnaryReactor* Unsubscribe(grpc::CallbackServerContext* ctx, const protocol::Message* req,
                                        google::protobuf::Empty* reply) override;
  grpc::ServerWriteReactor<protocol::Message>* Subscribe(grpc::CallbackServerContext* ctx,
                                                         const protocol::Message* req) override;

  // Logs the publish line of a stored message: "publish: topic T, N bytes,
  // stored as STREAM #SEQ", then `client` (as ClientPart gives it) and
  // `tail` (as PublishLineTail gives it); nothing unless the link's options
  // ask for message lines (log_messages).
  static void LogStored(const NatsLink& link, const std::string& quoted_topic, size_t bytes, uint64_t sequence,
                        const std::string& client, const std::string& tail);

 private:
  NatsLink& link_;
  Subscriptions& subscriptions_;
  Metrics& metrics_;
};

// The publish stream through the gateway: every message goes to JetStream
// asynchronously with its id as the message id (JetStream's duplicate window
// drops a resend); the publisher is acknowledged, in order, only for what
// JetStream has stored, each acknowledgement written as JetStream's answers
// come (those that come while a write is under way go out together in the
// next; at saturation a stream waiting for its turn holds a few back for a
// later write, see nats_stream_service.cc). A message JetStream did not
// store ends the stream with UNAVAILABLE (the publisher sends everything unacknowledged again), and so does a
// reconnect to NATS with messages in flight. The stream reads on while it
// has fewer than kMaxInFlight messages sent and not yet acknowledged to the
// publisher, so it holds at most that many, and one request. All streams
// share a budget of kStreamBudget messages in flight to JetStream: past it
// they read in turn, one request each (StreamAdmission), so that a
// newcomer waits one turn, and a unary Publish, which takes no turn, waits
// behind about that budget (and a request of each stream whose turn came).
class NatsGatewayStreams final : public kelo_link::PublishStreamService::CallbackService {
 public:
  static constexpr size_t kMaxInFlight = 8192;
  // One stream alone may fill it (an agent catching up reads on as before).
  static constexpr size_t kStreamBudget = kMaxInFlight;

  NatsGatewayStreams(NatsLink& link, Metrics& metrics)
      : link_(link), metrics_(metrics), admission_(kStreamBudget, metrics.publish_streams_waiting) {}

  grpc::ServerBidiReactor<protocol::PublishRequest, protocol::PublishAck>* PublishStream(
      grpc::CallbackServerContext* ctx) override;

  // Ends every stream with UNAVAILABLE and refuses new ones.
  void Stop();
  // Streams open now.
  size_t open() { return streams_.size(); }

 private:
  NatsLink& link_;
  Metrics& metrics_;
  StreamAdmission admission_;  // before streams_: outlives what the streams' registry holds
  HandedOnReads reads_;  // admitted reads for gRPC's threads to start
  OpenCalls streams_;
  // Last: its thread is stopped before the rest goes.
  HeldAcks held_{std::chrono::milliseconds(250)};
};

// The acknowledged subscription through the gateway: a JetStream consumer of
// the topic's subject (durable when the first request names one) whose
// messages are acknowledged to JetStream only once the subscriber has
// acknowledged them. At most the granted window (protocol::GrantedWindow)
// is pulled, queued and unacknowledged. What is unacknowledged when a stream
// ends is delivered again: to the next stream of the same durable name, on
// any gateway, and to this stream itself when the consumer had to be made
// afresh (a message lost on the way from JetStream). Deliveries carry the
// publisher and id the publish stream stored (empty for a unary Publish).
// A stream ends with the status of what ended it: UNAVAILABLE at the stop,
// OK after an Unsubscribe, INVALID_ARGUMENT for an acknowledgement of a
// number not delivered, CANCELLED when the subscriber went.
class NatsGatewayReceivers final : public kelo_link::SubscriptionService::CallbackService {
 public:
  NatsGatewayReceivers(NatsLink& link, Subscriptions& subscriptions, Metrics& metrics)
      : link_(link), subscriptions_(subscriptions), metrics_(metrics) {}

  grpc::ServerBidiReactor<protocol::ReceiveRequest, protocol::Delivery>* Receive(
      grpc::CallbackServerContext* ctx) override;

 private:
  NatsLink& link_;
  Subscriptions& subscriptions_;
  Metrics& metrics_;
};

// The gateway backend: the link to NATS (opened here, as NatsLink::Open
// does, or the error why it cannot be) and the three services over it, with
// the link's hooks wired to its subscriptions and its latency counted into
// `metrics`. Its Stop answers the publishes awaiting JetStream, then ends
// every stream and subscription; its Flush flushes the link.
platform::Result<std::unique_ptr<Backend>> OpenGatewayBackend(const NatsOptions& options, Metrics& metrics);

}  // namespace kelo::broker
