// The gateway's link to NATS JetStream: its connections (made and kept by a
// thread of the link's own, each replaced when NATS closes it for good), the
// stream's set-up, asynchronous publishes with JetStream's answers, and a
// small fixed pool of workers for JetStream's request-reply calls, so that
// no gRPC thread ever waits on NATS.
//
// Publishes are spread over NatsOptions::connections connections (slots):
// each caller names the slot it publishes on. A publish stream keeps one
// slot for its whole life, since two connections race each other to the
// server and a later message could be stored before an earlier one; unary
// publishes use slot 0 (see UnaryPublish). Everything else (consumers,
// their pulls, the stream's checks, Unsubscribe between gateways) uses
// slot 0, the connection Current() returns.
//
// Built by main and handed by reference to the gateway's services; outlives
// them. Safe for concurrent use.
//
// Threads: the connecting thread, kWorkers workers, and the NATS client's
// own (per connection a reading thread and a flusher, a callback thread,
// plus its fixed pool of kDeliveryThreads delivering every subscription's
// messages and every publish's answer). None of them is per call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <grpcpp/support/status.h>

#include "broker/metrics.h"
#include "broker/nats/nats_names.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "protocol/protocol.h"

// The NATS client's types, kept out of this header.
struct __natsConnection;
struct __natsOptions;
struct __natsSubscription;
struct __natsMsg;
struct __jsCtx;
struct __natsStatistics;
struct jsPubAck;
struct jsPubAckErr;
struct __natsStatistics;

namespace kelo::broker {

class Access;

inline constexpr platform::Duration kDefaultDurableIdle = int64_t{7} * 24 * 3600 * 1'000'000'000;
inline constexpr platform::Duration kMinDurableIdle = int64_t{60} * 1'000'000'000;
inline constexpr int kMaxNatsConnections = 16;

// What every call that needs NATS says while no connection to it is up.
inline constexpr char kNoNatsYet[] = "no connection to NATS yet";

// The answer to a publish JetStream did not store: UNAVAILABLE "not stored:
// WHY", which the agent retries.
inline grpc::Status NotStoredStatus(const std::string& why) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not stored: " + why);
}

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
  // Connections publishes are spread over, 1 to kMaxNatsConnections.
  int connections = 1;
  // A durable consumer nobody pulls from for this long is removed by
  // JetStream (its InactiveThreshold; nanoseconds); 0: never. At least
  // kMinDurableIdle, so that one being pulled from is never idle.
  platform::Duration durable_idle = kDefaultDurableIdle;
  // Log each published message's text form besides its topic and size.
  bool log_payloads = false;
  // Log a line per stored message; off (the default), the program's summary
  // line (activity.h) tells of them instead. Refusals are logged either way.
  bool log_messages = false;
  // Who may do what; null: everyone everything. Borrowed: outlives the
  // gateway.
  Access* access = nullptr;
};

// The NATS client's account of a failed call: its status text, its detail
// and the JetStream error code when there is one.
std::string NatsText(int status, int jetstream_error = 0);

// One connection to NATS with its JetStream context and its subscription to
// the Unsubscribe requests of other gateways. Shared by those using it; the
// last to let go closes it.
class NatsConnection {
 public:
  NatsConnection() = default;
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;
  ~NatsConnection();

  // Closed for good: the NATS client will not reconnect it.
  bool Closed() const;

  __natsConnection* nc = nullptr;
  __jsCtx* js = nullptr;
  __natsSubscription* control = nullptr;
  uint64_t number = 0;  // 1 for the link's first connection, then 2, ...
};

// What became of one asynchronous publish.
struct StoreOutcome {
  bool stored = false;
  uint64_t sequence = 0;   // the stream sequence it is stored as
  bool duplicate = false;  // JetStream had it already and dropped this copy
  std::string failure;     // why it was not stored
};

// Whoever waits for the answers to its asynchronous publishes.
class StoreWaiter {
 public:
  virtual ~StoreWaiter() = default;
  // Called once per publish, on a NATS thread, with the cookie it was sent
  // with. Must not wait.
  virtual void Stored(uint64_t cookie, const StoreOutcome& outcome) = 0;
};

// Who sent a message of the publish stream, stored with it: the values of
// the kPublisherHeader and kIdHeader headers (HeaderValue's form, empty for
// none) and the JetStream message id (empty for none).
struct OriginHeaders {
  std::string publisher;
  std::string id;
  std::string msg_id;
};

class NatsLink {
 public:
  static constexpr int kWorkers = 2;
  static constexpr int kDeliveryThreads = 2;
  // Asynchronous publishes in flight towards JetStream at most, over all
  // callers (shared out evenly among the connections); a publish beyond its
  // connection's share waits up to the timeout for room.
  static constexpr int64_t kMaxPendingPublishes = 65536;

  // Checks the options and starts the connecting thread and the workers;
  // returns at once. A NATS that cannot be reached yet is not an error: the
  // link logs "nats: no server answers yet; still trying" and keeps trying.
  // Errors: bad options or files the NATS client refuses.
  static platform::Result<std::unique_ptr<NatsLink>> Open(const NatsOptions& options);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  // Answers every publish awaiting JetStream as not stored, runs the tasks
  // still queued with `stopping` set and refuses new ones; stops the
  // connecting thread. Idempotent.
  void Stop();
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  const NatsOptions& options() const { return options_; }
  // STREAM.<SubjectToken(topic)>.
  std::string Subject(std::string_view topic) const;
  // INVALID_ARGUMENT for a topic whose subject passes kMaxSubjectBytes.
  grpc::Status CheckTopic(std::string_view topic) const;

  // The connection in use in slot 0; nullptr before the first was made.
  std::shared_ptr<NatsConnection> Current() const;

  // How many connections publishes are spread over; the slot for the next
  // caller, taken in turn (0 to slots() - 1).
  size_t slots() const { return slots_; }
  size_t NextSlot() { return next_slot_.fetch_add(1, std::memory_order_relaxed) % slots_; }

  // A number that changes whenever a message published before may have been
  // lost while one published after goes through: each reconnect and each
  // replaced connection. Read from what the NATS client keeps under the
  // connection's lock: the id of the server it is connected to (taken from
  // the new server's first words, before the connection carries a publish)
  // and its count of reconnects. The callbacks that count reconnects run
  // later, on a thread of their own, and a publish on the new connection
  // may overtake them, so they are not what is read. Two locks, no
  // allocation; `scratch` is the caller's, made by NewStatistics. Of the
  // connection in `slot`: a caller compares the epochs of the slot it
  // publishes on.
  uint64_t Epoch(struct __natsStatistics* scratch, size_t slot) const;
  static std::unique_ptr<struct __natsStatistics, void (*)(struct __natsStatistics*)> NewStatistics();

  // Whether the stream was seen to exist; EnsureStream makes sure, waiting
  // for NATS: call it on a worker (Post), never on a gRPC thread.
  bool stream_ready() const { return stream_ready_.load(std::memory_order_acquire); }
  platform::Error EnsureStream();

  // Runs `task` on one of the workers, in the order posted; `stopping` is
  // true for a task run by the stop. Tasks come from open calls, so there
  // are at most a few per call.
  void Post(std::function<void(bool stopping)> task);

  // Sends `payload` to JetStream under `subject`, on the connection in
  // `slot` (below slots()), without waiting for its answer; `waiter->Stored(cookie, ...)` is called once with the outcome
  // (also when JetStream does not answer within the timeout, when the
  // connection it went out on is closed for good, or at the stop). With
  // `origin`, the message carries its headers and message id. Returns why it
  // could not even be sent (then no answer comes): INVALID_ARGUMENT when it
  // is larger than NATS takes, UNAVAILABLE otherwise; OK once on its way.
  grpc::Status PublishAsync(const std::string& subject, std::string_view payload, const OriginHeaders* origin,
                            std::shared_ptr<StoreWaiter> waiter, uint64_t cookie, size_t slot);

  // Tells the other gateways of the stream to end their streams of `topic`
  // and waits (on a worker) until NATS has it; UNAVAILABLE with why when it
  // could not. `done` is called with the outcome.
  void PublishUnsubscribe(const std::string& topic, std::function<void(grpc::Status)> done);

  // Set before serving: what an Unsubscribe from another gateway does (on a
  // NATS thread), and what happens after each reconnect and replaced
  // connection of slot 0 (on a NATS thread or the connecting thread).
  void SetOnUnsubscribe(std::function<void(const std::string& topic)> f) { on_unsubscribe_ = std::move(f); }
  void SetOnReconnect(std::function<void()> f) { on_reconnect_ = std::move(f); }

  // Sends what every connection has buffered, waiting up to `ms`
  // milliseconds for each.
  void Flush(int64_t ms);

  LinkFigures Figures() const;
  // Nanoseconds JetStream took to answer each publish, fed as they come
  // (set before serving).
  void SetOnLatency(std::function<void(int64_t nanos)> f) { on_latency_ = std::move(f); }

 private:
  struct Pending {
    const NatsConnection* connection;
    std::shared_ptr<StoreWaiter> waiter;
    uint64_t cookie;
    std::chrono::steady_clock::time_point sent;
  };

  NatsLink(const NatsOptions& options, __natsOptions* nats_options);
  void Connect(std::stop_token stop);
  void Work(std::stop_token stop);
  std::shared_ptr<NatsConnection> NewConnection(size_t slot);
  std::shared_ptr<NatsConnection> InSlot(size_t slot) const;
  // Whether `nc` is the connection in slot 0.
  bool First(const __natsConnection* nc) const;
  void FailPending(const NatsConnection* connection, const std::string& why);
  // EnsureStream's work, under stream_mu_.
  platform::Error CheckStream();

  static void OnPubAck(__jsCtx* js, __natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);

  const NatsOptions options_;
  const std::string control_subject_;  // where Unsubscribe requests travel between gateways
  const std::string subject_prefix_;   // "STREAM."
  const size_t slots_;                 // options_.connections
  std::unique_ptr<__natsOptions, void (*)(__natsOptions*)> nats_options_;
  std::function<void(const std::string&)> on_unsubscribe_;  // fixed before serving
  std::function<void()> on_reconnect_;                      // fixed before serving
  std::function<void(int64_t)> on_latency_;                 // fixed before serving

  std::atomic<uint64_t> reconnects_{0};
  std::atomic<bool> stream_ready_{false};
  std::atomic<bool> stopping_{false};
  std::mutex stream_mu_;  // serialises EnsureStream
  mutable std::mutex failure_mu_;
  std::string stream_failure_;  // guarded by failure_mu_

  std::atomic<size_t> next_slot_{0};
  mutable std::mutex link_mu_;
  // The connection in use in each slot (slots_ of them), null before the
  // first was made.
  std::vector<std::shared_ptr<NatsConnection>> current_;  // guarded by link_mu_
  // Closed connections, kept (by the connecting thread only) until the
  // answers of publishes sent on them are in or given up.
  std::vector<std::pair<std::shared_ptr<NatsConnection>, std::chrono::steady_clock::time_point>> retired_;

  mutable std::mutex pending_mu_;
  std::unordered_map<__natsMsg*, Pending> pending_;  // guarded by pending_mu_

  std::mutex tasks_mu_;
  std::condition_variable_any tasks_cv_;
  std::deque<std::function<void(bool)>> tasks_;  // guarded by tasks_mu_

  // Connections made, and those whose closed callback has come: the
  // destructor waits for every one, since the callbacks point at the link,
  // and the connecting thread waits on the count to replace a connection
  // closed for good.
  std::mutex closed_mu_;
  std::condition_variable_any closed_cv_;
  uint64_t made_ = 0;    // guarded by closed_mu_
  uint64_t closed_ = 0;  // guarded by closed_mu_

  std::vector<std::jthread> workers_;
  std::jthread connector_;  // last: stopped and joined first
};

}  // namespace kelo::broker
