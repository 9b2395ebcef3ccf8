// The broker client: one TLS gRPC connection to the message broker and the
// `PubSubService` stub on it.
//
// The connection is opened in the background and never waited for: calls are
// fail-fast, so a call made while the transport is in its failed state ends
// at once with UNAVAILABLE, and a call made while a connection attempt is
// under way waits for that attempt only. No call carries a deadline and none
// is retried here.
//
// Closing. gRPC C++ has no explicit "close" of a channel: the transport lives
// as long as any stub holds the channel. `Disconnect()` therefore does what a
// close promises to the callers of `Publish()`: every call in flight is
// cancelled, every later call fails at once with CANCELLED "grpc: the client
// connection is closing" without touching the channel, and every open
// subscription stream is cancelled. The stub stays in place, so later calls
// fail at once rather than finding nothing to call.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "protocol/protocol.h"
#include "pubsub/broker_link.h"
#include "pubsub/gzip.h"
#include "pubsub/identity.h"
#include "rpc/compression.h"
#include "rpc/grpc_log.h"
#include "rpc/pem.h"
#include "rpc/server_options.h"
#include "rpc/status.h"

namespace kelo::pubsub {

// The system's trust anchors.
inline constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// The full names of Publish and of the publish stream's method, as gRPC
// calls them.
inline constexpr char kPublishMethod[] = "/kelo_link.PubSubService/Publish";
inline constexpr char kPublishStreamMethod[] = "/kelo_link.PublishStreamService/PublishStream";

// Largest message sent on the connection, in bytes; a message received may
// be as large as protocol::kMaxReceiveBytes (a delivery of the largest
// message a broker takes).
inline constexpr int kMaxMessageSize = static_cast<int>(protocol::kMaxMessageBytes);

// One open acknowledged subscription (SubscriptionService.Receive). One
// thread reads while one other writes; Cancel may come from any thread.
// Also the seam kelo-sink's subscriber is tested through.
class ReceiveStream {
 public:
  virtual ~ReceiveStream() = default;
  // Sends one request (the first names the subscription, every one may
  // acknowledge); false once the stream is broken.
  virtual bool Write(const protocol::ReceiveRequest& request) = 0;
  // Half-closes the stream: tells the broker no more requests come, after
  // those written. Not while a Write is under way, and no Write after it;
  // false once the stream is broken.
  virtual bool WritesDone() = 0;
  // Waits for the next batch of deliveries; false at the end of the stream.
  virtual bool Read(protocol::Delivery* delivery) = 0;
  // Ends the stream from this side: blocked Write and Read calls return.
  virtual void Cancel() = 0;
  // The stream's final status; call once, after Read returned false.
  virtual grpc::Status Finish() = 0;
};

// Keepalive. Calls carry no deadline, so a broker or a path that goes silent
// would hold a call for ever. While a call is in flight the client sends an
// HTTP/2 ping every kKeepaliveTime, and when one is not answered within
// kKeepaliveTimeout it drops the connection: the call then fails with
// UNAVAILABLE. A call on a silent connection therefore ends within
// kKeepaliveTime + kKeepaliveTimeout of its start (20 s). An idle
// connection is not pinged.
inline constexpr std::chrono::milliseconds kKeepaliveTime{10000};
inline constexpr std::chrono::milliseconds kKeepaliveTimeout{10000};

// The bundle file Connect reads by default: $SSL_CERT_FILE when it is set and
// not empty (the usual convention of TLS libraries), else kSystemBundle.
std::string DefaultBundlePath();

// Reads the PEM bundle at `path` and returns the PEM text of every X.509
// certificate in it, re-encoded, in file order (ReadCertificates). Only a
// regular file of at most kMaxPemFileBytes is read, and never waited on. Errors: "open PATH: <system
// text>" or "read PATH: <system text>" when the file cannot be read, "read
// PATH: not a regular file" (a FIFO, a device), "read PATH: larger than
// 4194304 bytes", and "credentials: failed to append certificates" when it
// holds no certificate.
platform::Result<std::string> LoadRootCertificates(const std::string& path);

// One open Subscribe stream: its call context and the client's end of the
// stream. Read() blocks; Cancel() may be called from any thread and makes a
// blocked Read() return false.
struct Subscription {
  std::string topic;
  grpc::ClientContext ctx;
  std::unique_ptr<protocol::PubSubService_SubscribeClient> stream;

  // Cancels the stream; its Finish() then reports CANCELLED.
  void Cancel() { ctx.TryCancel(); }
};

// Settings of a Client beyond its target; the defaults are the agent's.
struct ClientOptions {
  // Trust anchors file read by Connect; empty means DefaultBundlePath().
  std::string bundle_file;
  // The client certificate chain and its private key (PEM files), both or
  // neither; when set, Connect presents them and keeps them current as they
  // are renewed (identity.h).
  std::string cert_file;
  std::string key_file;
  // Ping interval and ping answer time-out while calls are in flight.
  std::chrono::milliseconds keepalive_time = kKeepaliveTime;
  std::chrono::milliseconds keepalive_timeout = kKeepaliveTimeout;
  // How Publish and the publish stream send their messages (see "Compression"
  // at Client).
  rpc::Compression compression = rpc::Compression::kNone;
  // What Subscribe and the acknowledged subscription ask the broker to
  // compress their deliveries with (protocol::kCompressionMetadataKey).
  rpc::Compression deliveries = rpc::Compression::kNone;
};

// The broker client. Built with its target, connected once by the main
// routine, used by other threads through Publish(), OpenPublishStream(),
// Subscribe() and Unsubscribe() (safe for concurrent use), closed by
// Disconnect().
//
// Compression. With ClientOptions::compression set, Publish and the publish
// stream compress their messages (gzip at the level of gzip.h). A server
// that does not take the algorithm (gRPC's own with it disabled answers
// UNIMPLEMENTED "Compression algorithm 'gzip' is disabled.", other gRPC
// servers UNIMPLEMENTED in words of their own) refuses the call before it
// reads a message, so nothing is lost by sending again uncompressed:
//   - a compressed Publish answered UNIMPLEMENTED is sent again at once
//     uncompressed, and its answer returned; when that one is answered
//     otherwise (not UNIMPLEMENTED, UNAVAILABLE or CANCELLED), the broker
//     refuses the compression;
//   - a compressed publish stream that ends UNIMPLEMENTED before its first
//     acknowledgement reports UNAVAILABLE (the first failure's text, then
//     "; trying the stream uncompressed"), which a publisher retries, and the
//     next stream opens uncompressed: when that one is acknowledged, the
//     broker refuses the compression; when it ends UNIMPLEMENTED before, it is
//     the stream the broker lacks, and compression goes on (unary calls
//     compressed again).
// Once refused, every call of the client goes uncompressed, and one line is
// logged: `the broker at TARGET does not take gzip-compressed messages (rpc
// error: ...): sending them uncompressed`.
class Client final : public BrokerLink {
 public:
  explicit Client(std::string target, ClientOptions options = {});
  // Cancels whatever is still in flight.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Broker address, host:port, used as the channel target as it is.
  const std::string& target() const { return target_; }

  // True between a successful Connect and Disconnect. Main routine only (the
  // thread that calls Connect and Disconnect).
  bool connected() const { return conn_ != nullptr; }

  // The topics of the open subscription streams, in order.
  std::vector<std::string> Topics() const;

  // Opens the TLS channel to `target` without waiting for it: the roots from
  // the bundle file are the only trust anchors, the server certificate must
  // name the host part of `target` in its subjectAltName (tls_names.h), the
  // client certificate of the options is presented (none without one), HTTP/2
  // is offered through ALPN, messages of more than kMaxMessageSize bytes are
  // not sent and of more than protocol::kMaxReceiveBytes not received, and calls in flight keep the connection
  // checked with pings (see kKeepaliveTime). Errors: the bundle errors of
  // LoadRootCertificates, the errors of LoadClientIdentity, "a client
  // certificate needs both a certificate file and a key file", or "already
  // connected" on a second call.
  platform::Error Connect();

  // Closes the client (see the top of this file): cancels every call in
  // flight and every subscription, makes later calls fail with CANCELLED,
  // and lets go of the channel. Safe to call more than once, and before
  // Connect.
  // Always succeeds.
  platform::Error Disconnect();

  // Publishes one message: one unary call with its own context, no deadline,
  // fail-fast. Returns the call's status; FAILED_PRECONDITION before Connect;
  // CANCELLED "grpc: the client connection is closing" when Disconnect came
  // first or cancelled the call.
  grpc::Status Publish(const protocol::Message& msg) override;

  // Opens a publish stream: no deadline, fail-fast like Publish (a broker
  // that cannot be reached fails it at once with UNAVAILABLE, one that does
  // not offer the stream with UNIMPLEMENTED). Never null: before Connect,
  // and after Disconnect, the stream fails at once (FAILED_PRECONDITION,
  // CANCELLED "grpc: the client connection is closing"); Disconnect cancels
  // an open stream, whose Finish then reports that CANCELLED too. Must not
  // outlive the client.
  std::unique_ptr<PublishStream> OpenPublishStream() override;

  // Opens an acknowledged subscription stream, like OpenPublishStream: never
  // null, fail-fast, UNIMPLEMENTED from a broker that does not offer it,
  // cancelled by Disconnect. Must not outlive the client.
  std::unique_ptr<ReceiveStream> OpenReceiveStream();

  // Opens a Subscribe stream for `topic`, waits until the broker has sent the
  // stream's initial metadata (so the subscription is live on the broker
  // when this returns, or the call has failed), and records it. `metadata`
  // goes with the request as (key, value) pairs, such as a durable
  // consumer's name (keys in lower case, as gRPC requires). Read
  // messages from the returned stream; a failed call shows as a Read() that
  // returns false and a Finish() with the failure. Errors: before Connect,
  // after Disconnect, or when `topic` already has a stream here.
  platform::Result<std::shared_ptr<Subscription>> Subscribe(
      const std::string& topic, const std::vector<std::pair<std::string, std::string>>& metadata = {});

  // Forgets `sub` (cancelling it, which does nothing to a stream that has
  // ended) without telling the broker, so that its topic can be subscribed
  // to again: for a reader whose stream failed or ended. A stream of the
  // topic opened since is left alone.
  void Forget(const std::shared_ptr<Subscription>& sub);

  // Asks the broker to end every stream of `topic` and forgets this client's
  // stream of that topic (cancelling it when the broker could not be told).
  // Error: the call's failure as StatusText, or the Publish preconditions.
  platform::Error Unsubscribe(const std::string& topic);

  // Sets a function called (on the connection watcher's thread) with every
  // new connectivity state of the channel; never called once Disconnect has
  // returned. It must not call back into the client.
  void OnStateChange(std::function<void(grpc_connectivity_state)> callback);

 private:
  const std::string target_;
  const ClientOptions options_;
  // The channel; set by Connect, dropped by Disconnect. Main routine only.
  std::shared_ptr<grpc::Channel> conn_;
  // The stub bound to the channel; set by Connect (before any other thread
  // calls) and never replaced, so it stays in place after Disconnect.
  std::unique_ptr<protocol::PubSubServiceClient> pssc_;
  // The publish stream's stub, beside pssc_ and like it never replaced.
  std::unique_ptr<kelo_link::PublishStreamService::StubInterface> streams_;
  // The acknowledged subscription's stub, likewise.
  std::unique_ptr<kelo_link::SubscriptionService::StubInterface> receivers_;
  // The channel and the methods of the calls whose messages the client
  // compresses itself (gzip.h), beside the stubs and like them set by Connect
  // and kept.
  std::shared_ptr<grpc::Channel> raw_channel_;
  std::unique_ptr<grpc::internal::RpcMethod> raw_publish_;
  std::unique_ptr<grpc::internal::RpcMethod> raw_publish_stream_;
  // Compresses Publish's messages; guarded by gzip_m_.
  std::mutex gzip_m_;
  std::unique_ptr<GzipWriter> gzip_;
  // Guards subs_.
  mutable std::shared_mutex m_;
  // Open subscription streams by topic.
  std::map<std::string, std::shared_ptr<Subscription>> subs_;
  // The client certificate and its renewal checks, when one is presented;
  // set by Connect, stopped by Disconnect. Main routine only.
  std::unique_ptr<IdentityWatcher> identity_;

  // The adapters of OpenPublishStream and OpenReceiveStream
  // (tracked_stream.h).
  template <class Interface, class Request, class Response>
  class TrackedStream;
  template <class Interface, class Request, class Response, class Stub, class Start>
  std::unique_ptr<Interface> OpenTracked(Stub* stub, Start start);

  // Where the compression of sent messages stands (see "Compression" above).
  enum class SendCompression {
    kOff,      // not asked for
    kOn,       // asked for, not refused
    kTrying,   // a compressed stream was refused: the next goes uncompressed
    kRefused,  // the broker does not take it: sent uncompressed from now on
  };
  class RawPublishStream;
  class CompressingStream;
  class EncodedStream;
  // Whether calls started now compress what they send.
  bool Compressing() const { return send_compression_.load() == SendCompression::kOn; }
  // One Publish call, compressed or not.
  grpc::Status PublishOnce(const protocol::Message& msg, bool compressed);
  // The broker refused what `refusal` ended: compression is off for good, and
  // said so once.
  void CompressionRefused(const grpc::Status& refusal);
  // Adds to `ctx` the request to compress deliveries, when one is set.
  void AskForCompressedDeliveries(grpc::ClientContext& ctx) const;

  // Starts the thread that follows the channel's state (see Connect).
  void StartWatcher();
  // Wakes the watcher and tells it to let go of the channel; no state change
  // is reported once this returns.
  void StopWatcher();
  // Registers a call context so Disconnect can cancel it; false once closing.
  bool Track(grpc::ClientContext* ctx);
  // Forgets a call context; true when Disconnect came meanwhile.
  bool Untrack(grpc::ClientContext* ctx);
  // A stream of this client opened, or ended (see `streams` at WatchState).
  void StreamOpened();
  void StreamEnded();

  std::atomic<SendCompression> send_compression_;
  // The failure that started a trial without compression (kTrying), for the
  // line that reports the refusal. Guarded by calls_m_.
  grpc::Status compression_refusal_;

  std::mutex calls_m_;
  bool closing_ = false;                          // guarded by calls_m_
  std::set<grpc::ClientContext*> in_flight_;      // guarded by calls_m_
  // What the connection watcher shares with the client.
  struct WatchState {
    std::mutex m;
    std::function<void(grpc_connectivity_state)> callback;  // guarded by m, called under m
    std::atomic<bool> stop{false};
    // The watcher's queue while it runs (guarded by m); Disconnect wakes the
    // watcher through it with `wake`, once.
    grpc::CompletionQueue* cq = nullptr;
    grpc::Alarm wake;
    bool woken = false;  // guarded by m
    // Why TLS with the broker fails (tls_probe.h): asked on a thread the
    // watcher owns (one at a time, so the watcher never waits for it) when
    // the channel turns to TRANSIENT_FAILURE, and cut short by a stop on the
    // token it is given (`stop_probe`'s, which Disconnect stops); set before
    // the watcher starts. Each new answer is logged once.
    std::function<std::string(std::stop_token)> diagnose;
    std::stop_source stop_probe;
    std::atomic<bool> probing{false};
    std::string diagnosed;  // guarded by m: the last answer; cleared when the channel is READY
    // The streams of the client open now (guarded by m). While one is, the
    // watcher neither waits on the channel nor on its queue: a thread waiting
    // on a polling queue takes its turn at reading the connection's socket
    // and hands what it read to the stream's own threads, one more wake-up
    // for each of the stream's reads. The stream's pending reads watch the
    // connection meanwhile (a lost one fails them, and the stream ends). The
    // first stream opened wakes the watcher's wait on its queue with `pause`
    // (`pause_set` while that alarm is pending); `resume` tells it that the
    // last has ended or that Disconnect came.
    int streams = 0;
    grpc::Alarm pause;
    bool pause_set = false;
    std::condition_variable resume;
  };
  const std::shared_ptr<WatchState> watch_;
  // The connection watcher, started by Connect, joined by the destructor.
  std::thread watcher_;
};

}  // namespace kelo::pubsub
