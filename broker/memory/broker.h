// The reference broker's service: `PubSubService` kept in memory.
//
// Publish hands the message to every open subscription of its topic (Subscribe
// streams and acknowledged Receive streams alike) and logs one line per
// message; a subscription registers and then sends its initial metadata, so a
// client that has seen the metadata knows that later publishes reach it;
// Unsubscribe ends every subscription of the topic. Nothing is stored: a
// message published while nobody listens is gone, and so is what a
// subscriber had not yet been sent when it went.
//
// A message larger than protocol::kMaxMessageBytes is refused with
// INVALID_ARGUMENT. Every call is served with gRPC's callback API: no call
// holds a thread while it waits (a delayed Publish waits on a gRPC alarm, a
// stream or subscription between its reads and writes), so the broker's
// threads are gRPC's own fixed pool whatever the number of clients. Safe for
// concurrent use by gRPC's threads.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "broker/access.h"
#include "broker/backend.h"
#include "broker/calls.h"
#include "broker/memory/recent_ids.h"
#include "broker/metrics.h"
#include "broker/rules.h"
#include "platform/duration.h"
#include "protocol/protocol.h"

namespace kelo::broker {

struct Options {
  // Log each message's whole text form after its topic and size, in place
  // of the entry's MESSAGE (see PublishLineTail).
  bool log_payloads = false;
  // Log a line per published message (the publish line); off, the
  // program's summary line (activity.h) tells of them instead.
  bool log_messages = true;
  // How long each Publish takes before it is delivered and answered
  // (nanoseconds); for trying a slow broker.
  platform::Duration publish_delay = 0;
  // Who may do what; null: everyone everything. Borrowed: outlives the
  // broker.
  Access* access = nullptr;
};

// One open subscription of a topic, as the broker hands it messages.
class Subscriber : public Call {
 public:
  // Queues a message with its publisher and id (no id for a unary Publish,
  // and no publisher either from a client without a certificate); false
  // when it was dropped (queue full or stream ending).
  virtual bool Deliver(const protocol::Message& msg, const std::string& publisher, const std::string& id) = 0;
};

class Broker final : public kelo_link::PubSubService::CallbackService {
 public:
  // Messages, and their bytes, waiting for one slow subscriber; more are
  // dropped (and logged). A subscriber is never sent more than the queue.
  static constexpr size_t kMaxQueued = 4096;
  static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

  // `metrics` is counted into for the metrics page; it outlives the broker.
  Broker(Options options, Metrics& metrics);
  ~Broker() override;

  Metrics& metrics() { return metrics_; }
  // Who may do what (null: everyone everything).
  Access* access() const { return options_.access; }
  // Subscriptions open now.
  size_t subscriptions();

  grpc::ServerUnaryReactor* Publish(grpc::CallbackServerContext* ctx, const protocol::Message* req,
                                    google::protobuf::Empty* reply) override;
  grpc::ServerUnaryReactor* Unsubscribe(grpc::CallbackServerContext* ctx, const protocol::Message* req,
                                        google::protobuf::Empty* reply) override;
  grpc::ServerWriteReactor<protocol::Message>* Subscribe(grpc::CallbackServerContext* ctx,
                                                         const protocol::Message* req) override;

  // Ends every stream with UNAVAILABLE, cuts publish delays short and refuses
  // new subscriptions; call before shutting the server down.
  void Stop();

  // Hands `msg` to every subscriber of its topic and logs the publish line,
  // as a Publish call does; `client` (as ClientPart gives it) names the
  // client, `publisher` and `id` go with the message to acknowledged
  // subscribers. Never waits. UNAVAILABLE once stopping.
  grpc::Status Deliver(const std::string& client, const protocol::Message& msg,
                       const std::string& publisher = std::string(), const std::string& id = std::string());

  // Whether Stop was called.
  bool stopping();

  // Adds `subscriber` to the topic's subscriptions; returns how many the
  // topic has now, or 0 (adding nothing) once stopping.
  size_t Register(const std::string& topic, std::shared_ptr<Subscriber> subscriber);
  // Called by a subscription when gRPC is done with it.
  void Forget(const std::string& topic, Subscriber* subscriber);

  // Keeps `call` (a publish stream, a delayed Publish) for the stop to end;
  // false, keeping nothing, once stopping. Untrack lets it go.
  bool Track(std::shared_ptr<Call> call);
  void Untrack(Call* call);

 private:
  const Options options_;
  Metrics& metrics_;
  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
  OpenCalls calls_;        // publish streams and delayed publishes
  // Open subscriptions by topic; one leaves when gRPC is done with it.
  std::map<std::string, std::map<Subscriber*, std::shared_ptr<Subscriber>>> streams_;  // guarded by mu_
};

// The acknowledged subscription over the in-memory broker: every message
// published on the topic from the moment of subscribing, each with its
// publisher and id and a delivery number, at most the granted window
// (protocol::GrantedWindow) unacknowledged at a time. The first request is
// judged as the gateway judges it (CheckFirstReceive); a durable name that
// passes means nothing here: nothing is kept for a subscriber that went. An
// acknowledgement of a number not yet delivered ends the stream with
// INVALID_ARGUMENT; a request that is not a message, or the subscriber's end
// of its side, with CANCELLED ("no subscription was named" before the first
// request, else "subscriber went away"), as through the gateway.
class BrokerReceivers final : public kelo_link::SubscriptionService::CallbackService {
 public:
  explicit BrokerReceivers(Broker& broker) : broker_(broker) {}

  grpc::ServerBidiReactor<protocol::ReceiveRequest, protocol::Delivery>* Receive(
      grpc::CallbackServerContext* ctx) override;

 private:
  Broker& broker_;
};

// The publish stream over the in-memory broker: each message is handed to
// subscribers exactly as a Publish call's is (same log line), in order; a
// message whose id its publisher sent recently on its topic is not delivered
// again (a resend after a reconnect) but acknowledged all the same. Every
// request is acknowledged once all of it is handed on; a message too large
// or with an id longer than protocol::kMaxIdBytes is refused in the
// acknowledgement (INVALID_ARGUMENT) and the stream goes on. A request whose
// numbers do not follow the previous one's, or would pass 2^64 - 1, and a
// publisher name longer than protocol::kMaxPublisherBytes end the stream
// with INVALID_ARGUMENT. A stream holds no thread: while an acknowledgement
// is being written, those of later requests are merged into one that waits,
// and the stream reads on only while that one lists at most
// kMaxWaitingRefusals refusals, so a publisher that does not read its
// acknowledgements costs at most one request and one waiting
// acknowledgement.
class BrokerStreams final : public kelo_link::PublishStreamService::CallbackService {
 public:
  static constexpr size_t kMaxWaitingRefusals = 1024;

  explicit BrokerStreams(Broker& broker) : broker_(broker) {}

  grpc::ServerBidiReactor<protocol::PublishRequest, protocol::PublishAck>* PublishStream(
      grpc::CallbackServerContext* ctx) override;

  RecentIds& recent() { return recent_; }

 private:
  Broker& broker_;
  RecentIds recent_;
};

// The in-memory backend: the broker and its publish stream and receive
// services, for kelo-broker's main.
std::unique_ptr<Backend> InMemoryBackend(Options options, Metrics& metrics);

}  // namespace kelo::broker
