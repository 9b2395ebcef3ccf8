// The reference broker's service: `PubSubService` kept in memory.
//
// Publish hands the message to every open Subscribe stream of its topic and
// logs one line per message; Subscribe registers a stream and then sends its
// initial metadata, so a client that has seen the metadata knows that later
// publishes reach it; Unsubscribe ends every stream of the topic. Nothing is
// stored: a message published while nobody listens is gone.
//
// Subscribe streams are served with gRPC's callback API (no thread per
// stream); Publish and Unsubscribe are ordinary synchronous handlers. Safe for
// concurrent use by gRPC's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "broker/recent_ids.h"
#include "platform/duration.h"
#include "protocol/protocol.h"

namespace kelo::broker {

struct Options {
  // Log each message's whole text form after its topic and size, in place
  // of the entry's MESSAGE (see PublishLineTail).
  bool log_payloads = false;
  // How long each Publish takes before it is delivered and answered
  // (nanoseconds); for trying a slow broker.
  platform::Duration publish_delay = 0;
};

// What a publish line says about the message after its topic and size:
// with `log_payloads`, ": " and the message's whole text form; otherwise, for
// a payload that holds a journal entry's MESSAGE (a piece of the agent's
// JSON), ": MESSAGE " and that text decoded, cut at kMessageShown bytes
// ("…" marks a cut, also where the piece ends inside it) and quoted;
// otherwise nothing.
inline constexpr size_t kMessageShown = 80;
std::string PublishLineTail(const protocol::Message& message, bool log_payloads);

// A topic as it appears in log lines: double-quoted with the escapes of the
// message text form.
std::string Quoted(const std::string& topic);

// What a publish line tells of the client: ", client \"SUBJECT\"" with the
// subject of the certificate the client presented (RFC 2253 form, escaped as
// by platform::Quote); empty when it presented none (a broker without
// -client-ca does not ask for one).
std::string ClientPart(const grpc::ServerContext& ctx);

class Stream;

class Broker final
    : public kelo_link::PubSubService::WithCallbackMethod_Subscribe<kelo_link::PubSubService::Service> {
 public:
  // Messages waiting for one slow subscriber; more are dropped (and logged).
  static constexpr size_t kMaxQueued = 4096;

  explicit Broker(Options options);
  ~Broker() override;

  grpc::Status Publish(grpc::ServerContext* ctx, const protocol::Message* req,
                       google::protobuf::Empty* reply) override;
  grpc::Status Unsubscribe(grpc::ServerContext* ctx, const protocol::Message* req,
                           google::protobuf::Empty* reply) override;
  grpc::ServerWriteReactor<protocol::Message>* Subscribe(grpc::CallbackServerContext* ctx,
                                                         const protocol::Message* req) override;

  // Ends every stream with UNAVAILABLE, cuts publish delays short and refuses
  // new subscriptions; call before shutting the server down.
  void Stop();

  // Hands `msg` to every subscriber of its topic and logs the publish line,
  // as a Publish call does; `ctx` names the client. UNAVAILABLE once
  // stopping. Waits the publish delay first when `delay`.
  grpc::Status Deliver(const grpc::ServerContext& ctx, const protocol::Message& msg, bool delay);

  // Whether Stop was called.
  bool stopping();

 private:
  friend class Stream;
  // Called by a stream when gRPC is done with it.
  void Forget(const std::string& topic, Stream* stream);

  const Options options_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;                                               // guarded by mu_
  // Open streams by topic; a stream leaves when gRPC is done with it.
  std::map<std::string, std::map<Stream*, std::shared_ptr<Stream>>> streams_;  // guarded by mu_
};

// The publish stream over the in-memory broker: each message is handed to
// subscribers exactly as a Publish call's is (same log line), in order; a
// message whose id its publisher sent recently is not delivered again (a
// resend after a reconnect) but acknowledged all the same. Every request is
// acknowledged once all of it is handed on. A request whose numbers do not
// follow the previous one's ends the stream with INVALID_ARGUMENT. Each
// stream holds a gRPC thread while it lasts.
class BrokerStreams final : public kelo_link::PublishStreamService::Service {
 public:
  explicit BrokerStreams(Broker& broker) : broker_(broker) {}

  grpc::Status PublishStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<protocol::PublishAck, protocol::PublishRequest>* stream) override;

 private:
  Broker& broker_;
  RecentIdsByPublisher recent_;
};

}  // namespace kelo::broker
