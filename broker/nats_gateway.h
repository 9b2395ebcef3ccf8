// kelo-broker as a gateway over NATS JetStream: `PubSubService` with the
// messages kept in a JetStream stream rather than in this process.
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
//
// Publish, Subscribe and Unsubscribe are synchronous handlers; each
// Subscribe holds a gRPC thread while its stream lasts. Safe for concurrent
// use by gRPC's threads.
//
// The connection to NATS is made and kept by a thread of the gateway's own,
// so the gateway serves at once: until NATS is first reached every call is
// answered UNAVAILABLE. A connection that drops is reconnected by the NATS
// client; one that NATS closes for good (the client gives up on it, as after
// a protocol error) is replaced by a new one. Server URLs are logged without
// their password or token.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/access.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "protocol/protocol.h"

// The NATS client's types, kept out of this header.
struct __natsConnection;
struct __natsOptions;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;
struct jsPubAck;
struct jsPubAckErr;

namespace kelo::broker {

// The headers a stored message carries its publisher and id in, escaped
// by HeaderValue.
inline constexpr char kPublisherHeader[] = "Kelo-Publisher";
inline constexpr char kIdHeader[] = "Kelo-Id";

// `value` as a NATS header value: every byte outside printable ASCII, and
// '%', written "%XX" (two upper-case hex digits). FromHeaderValue reverses it.
std::string HeaderValue(std::string_view value);
std::string FromHeaderValue(std::string_view value);

// The JetStream message id of a streamed message: "PUBLISHER/TOKEN/ID"
// (TOKEN the topic's SubjectToken) when that is at most kMaxReadableMsgId
// bytes of printable ASCII and the publisher holds no '/' and does not
// begin with '#'; otherwise '#' and the 32 hex digits of
// protocol::RepeatKey. Distinct (publisher, topic, id) triples give
// distinct message ids.
inline constexpr size_t kMaxReadableMsgId = 200;
std::string JetStreamMsgId(std::string_view publisher, std::string_view topic, std::string_view id);

struct NatsOptions {
  // NATS server URLs (nats://, tls://, with user:password@ when needed).
  std::vector<std::string> servers;
  // The JetStream stream; created when missing, with these replicas and
  // storage.
  std::string stream = "KELO";
  int replicas = 1;
  bool memory_storage = false;
  // TLS towards NATS: trusted CA file, and a client certificate and key.
  // Any of them turns TLS on.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // NATS credentials file (user JWT and NKey seed).
  std::string creds_file;
  // How long a publish waits for JetStream's acknowledgement (nanoseconds).
  platform::Duration timeout = 5'000'000'000;
  // Log each published message's text form besides its topic and size.
  bool log_payloads = false;
  // Who may do what; null: everyone everything. Borrowed: outlives the
  // gateway.
  Access* access = nullptr;
};

// The subject token standing for `topic`: the topic itself when it is made
// of letters, digits and '-' only, else "_" followed by the topic with every
// other byte written "_XX" (two upper-case hex digits). Distinct topics give
// distinct tokens; the empty topic gives "_".
std::string SubjectToken(std::string_view topic);

// Whether `name` may name a stream or a durable consumer: 1 to 64 letters,
// digits, '-' or '_'.
bool ValidNatsName(std::string_view name);

// The longest subject a message is stored under (the stream name, a dot and
// the topic's token), in bytes. NATS closes a connection whose command line
// passes its limit (4,096 bytes by default, the subject and a reply subject
// included); a longer topic is refused with INVALID_ARGUMENT instead.
inline constexpr size_t kMaxSubjectBytes = 2048;

// `url` with the password (or the token) of its user part replaced by
// "***": "nats://kelo:***@host:4222". URLs without one are returned as they
// are.
std::string RedactedUrl(std::string_view url);

class NatsGateway final : public kelo_link::PubSubService::Service {
 public:
  // Checks the options and starts the thread that connects to NATS and makes
  // sure the stream exists; returns at once. A NATS that cannot be reached
  // yet is not an error: the gateway logs "nats: no server answers yet;
  // still trying", keeps trying, publishes answer UNAVAILABLE meanwhile and
  // the stream is made once NATS answers. Errors: bad options or files the
  // NATS client refuses.
  static platform::Result<std::unique_ptr<NatsGateway>> Open(const NatsOptions& options);
  ~NatsGateway() override;

  grpc::Status Publish(grpc::ServerContext* ctx, const protocol::Message* req,
                       google::protobuf::Empty* reply) override;
  grpc::Status Unsubscribe(grpc::ServerContext* ctx, const protocol::Message* req,
                           google::protobuf::Empty* reply) override;
  grpc::Status Subscribe(grpc::ServerContext* ctx, const protocol::Message* req,
                         grpc::ServerWriter<protocol::Message>* writer) override;

  // Ends every stream with UNAVAILABLE and refuses further calls; call
  // before shutting the server down. Stops the connecting thread.
  void Stop();

  // What became of one asynchronous publish: stored (with its stream
  // sequence; `duplicate` when JetStream had it already and dropped this
  // copy), or not (with the reason). Called on a NATS thread.
  using StoredFunc =
      std::function<void(bool stored, uint64_t sequence, bool duplicate, const std::string& failure)>;

  // Who sent a message of the publish stream, stored with it.
  struct Origin {
    std::string publisher;
    std::string id;
  };

  // Sends `msg` to JetStream without waiting for its acknowledgement; `done`
  // is called once with the outcome (also when JetStream does not answer
  // within the timeout, or when the connection it went out on is closed for
  // good). With an `origin`, the message carries its publisher and id and
  // JetStream's duplicate window drops a resend by JetStreamMsgId. Returns
  // why it could not even be sent (then `done` is not called):
  // INVALID_ARGUMENT when it is larger than NATS takes, UNAVAILABLE
  // otherwise; OK once it is on its way.
  grpc::Status PublishAsync(const protocol::Message& msg, const Origin* origin, StoredFunc done);

  // INVALID_ARGUMENT for a topic whose subject passes kMaxSubjectBytes or a
  // message larger than protocol::kMaxMessageBytes, else OK.
  grpc::Status CheckTopic(const std::string& topic) const;
  grpc::Status CheckMessage(const protocol::Message& msg) const;

  // Logs the publish line of a stored message; `client` as ClientPart gives it.
  void LogStored(const std::string& client, const protocol::Message& msg, uint64_t sequence) const;

  bool stopping() const { return stopping_; }

  // Names the connection to NATS now in use: the server's id and the count
  // of reconnects. A message published before a reconnect and one published
  // after it may reach JetStream out of order (the first lost with the old
  // connection), so the publish stream never lets one stream's messages in
  // flight span two connections.
  std::string ConnectionId() const;

 // The gateway's own records, defined in nats_internal.h and
  // nats_consumer.h for the gateway's files.
  struct Stream;
  struct Link;
  class Consumer;

 private:

  NatsGateway(const NatsOptions& options, __natsOptions* nats_options);
  friend class NatsGatewayStreams;
  friend class NatsGatewayReceivers;
  // The connecting thread: makes a connection, and a new one each time the
  // one in use is closed for good, until the stop.
  void Connect(std::stop_token stop);
  // A new connection with its JetStream context and its subscription to the
  // Unsubscribe requests of other gateways; nullptr (after logging) when the
  // NATS client refuses.
  std::shared_ptr<Link> NewLink();
  // The connection in use; nullptr before the first was made.
  std::shared_ptr<Link> CurrentLink() const;
  // Answers every publish still waiting on `link` (closed for good) as not
  // stored.
  void FailPending(const Link* link);
  // Makes sure the stream exists; a no-op once it was seen.
  platform::Error EnsureStream();
  // Ends this gateway's streams of `topic` with OK.
  size_t EndLocal(const std::string& topic);
  // Registers an open stream of `topic` for EndLocal; the stream leaves the
  // table when the returned handle is destroyed.
  std::shared_ptr<Stream> Register(const std::string& topic);
  std::string Subject(const std::string& topic) const;

  const NatsOptions options_;
  const std::string control_subject_;  // where Unsubscribe requests travel between gateways
  // The NATS client's options, kept for every new connection.
  std::unique_ptr<__natsOptions, void (*)(__natsOptions*)> nats_options_;
  mutable std::mutex link_mu_;
  std::shared_ptr<Link> link_;  // guarded by link_mu_
  // Closed connections, kept (by the connecting thread only) until the
  // answers of publishes sent on them are in or given up: (connection, when
  // it was replaced).
  std::vector<std::pair<std::shared_ptr<Link>, std::chrono::steady_clock::time_point>> retired_;
  std::mutex stream_mu_;               // serialises EnsureStream
  std::atomic<bool> stream_ready_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  // Open streams by topic.
  std::multimap<std::string, std::shared_ptr<Stream>> streams_;  // guarded by mu_
  // Asynchronous publishes awaiting JetStream's acknowledgement, by message,
  // with the connection each went out on.
  std::mutex pending_mu_;
  std::unordered_map<__natsMsg*, std::pair<const Link*, StoredFunc>> pending_;  // guarded by pending_mu_
  std::jthread connector_;  // last: stopped and joined before the rest goes

  // JetStream's answer to an asynchronous publish.
  static void OnPubAck(__jsCtx* js, __natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
};

// The publish stream through the gateway: every message goes to JetStream
// asynchronously with its id as the message id (JetStream's duplicate window
// drops a resend); the publisher is acknowledged, in order, only for what
// JetStream has stored. A message JetStream did not store ends the stream
// (the publisher sends everything unacknowledged again). At most the
// publisher's window is in flight per stream. Each stream holds a gRPC thread
// and a thread that writes its acknowledgements while it lasts.
class NatsGatewayStreams final : public kelo_link::PublishStreamService::Service {
 public:
  explicit NatsGatewayStreams(NatsGateway& gateway) : gateway_(gateway) {}

  grpc::Status PublishStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<protocol::PublishAck, protocol::PublishRequest>* stream) override;

 private:
  NatsGateway& gateway_;
};

// The acknowledged subscription through the gateway: a JetStream consumer of
// the topic's subject (durable when the first request names one) whose
// messages are acknowledged to JetStream only once the subscriber has
// acknowledged them. At most the granted window (protocol::GrantedWindow)
// is delivered and unacknowledged. What is unacknowledged when a stream
// ends is delivered again: to the next stream of the same durable name, on
// any gateway, and to this stream itself when the consumer had to be made
// afresh (a message lost on the way from JetStream). Deliveries carry the
// publisher and id the publish stream stored (empty for a unary Publish).
// Each stream holds a gRPC thread and a thread that reads its
// acknowledgements while it lasts.
class NatsGatewayReceivers final : public kelo_link::SubscriptionService::Service {
 public:
  explicit NatsGatewayReceivers(NatsGateway& gateway) : gateway_(gateway) {}

  grpc::Status Receive(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<protocol::Delivery, protocol::ReceiveRequest>* stream) override;

 private:
  NatsGateway& gateway_;
};

}  // namespace kelo::broker
