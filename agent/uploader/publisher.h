// The publishers: how the chunks on the bus leave the agent. Two kinds share
// one interface:
//   unary   one Publish call at a time, in order; transient failures are
//           retried with the same chunk, other failures drop it (and the rest
//           of its entry);
//   stream  one publish stream on the broker connection: many chunks batched
//           into each request, a bounded window of them unacknowledged, the
//           broker's cumulative acknowledgements completing them in order;
//           a broken stream is reopened and everything unacknowledged sent
//           again, in order, with the same numbers and ids. A broker that
//           answers UNIMPLEMENTED gets one log line and unary publishing from
//           then on. A stream that ends with a failure that is not worth
//           retrying (PERMISSION_DENIED, say) has its oldest message sent
//           alone as a unary call, published or dropped as a refusal, so no
//           message holds the stream up for good.
// Both keep the pace (at most `messages_per_second` messages a second), log
// every failed attempt as "failed to publish using kelo-link client: %v",
// wait between failed attempts with one backoff (kFirstRetryPause doubling
// to kMaxRetryPause), record every attempt in the latency histogram and the
// request trace (a unary call from its start to its answer; a stream request
// from its write to the acknowledgement that covers it), and tell the
// pipeline the fate of every chunk, in bus order.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/uploader/counters.h"
#include "agent/uploader/entry_ledger.h"
#include "agent/uploader/request_wire.h"
#include "platform/backoff.h"
#include "platform/queue.h"
#include "platform/ring.h"
#include "protocol/protocol.h"
#include "pubsub/broker_link.h"

namespace kelo::uploader {

// How the uploader publishes.
struct PublishRoute {
  // Over publish streams (a broker without them gets unary publishes from
  // then on); false: one unary Publish at a time.
  bool Stream = false;
  // The agent's name on its publish streams (the requests' `publisher`
  // field, PublisherName), which keys the broker's and the receivers'
  // memory of recent ids.
  std::string Publisher;
};

// The host's name: the machine id (/etc/machine-id), else the host name.
std::string MachineId();

// The name a publish stream gives the broker for one agent on host
// `machine_id`: the machine id alone for an agent that reads the local
// system journal whole (empty `journal_path`, no `matches`), else the
// machine id, '~' and 16 hex digits of a SHA-256 digest of the path
// (trailing '/' aside) and the matches. So two agents on one host that read
// different journals, or different parts of one, are two publishers (a
// receiver joins each one's long entries apart and drops each one's
// repeats), and an agent keeps its name across restarts while its journal
// settings stay, so that what it sends again is known for a repeat.
std::string PublisherName(std::string_view machine_id, std::string_view journal_path,
                          const std::map<std::string, std::string>& matches);

// What became of one chunk.
enum class Outcome {
  kPublished,
  kRefused,    // dropped after a failure that is not worth retrying: lost
  kAbandoned,  // given up because the connection was closed under it (the stop)
};

// Where a publisher reports the fate of its chunks: the entry pipeline
// (pipeline.h), or a test's record of them. Called from one thread at a time.
class ChunkOutcomes {
 public:
  virtual ~ChunkOutcomes() = default;
  // The publisher is done with `chunk`; called for every chunk, in bus order.
  virtual void Done(Chunk& chunk, Outcome outcome) = 0;
  // The same for every chunk of `done`, in order (one acknowledgement's
  // worth), which is left empty.
  virtual void DoneAll(std::vector<std::pair<Chunk, Outcome>>& done) {
    for (auto& [chunk, outcome] : done) Done(chunk, outcome);
    done.clear();
  }
  // When a piece of `chunk`'s entry has been dropped already: the outcome the
  // rest of that entry shares (a unary publisher drops it unsent). nullopt
  // when the entry is whole so far.
  virtual std::optional<Outcome> LostOutcome(const Chunk& chunk) const = 0;
};

// What a publisher shares with the uploader.
struct PublishContext {
  // The topic of every message.
  std::string Topic;
  // Least time between the starts of two messages.
  std::chrono::nanoseconds Spacing{0};
  // Where the chunks come from. Not owned.
  platform::Queue<Chunk>* Bus = nullptr;
  // Not owned.
  UploaderCounters* Counters = nullptr;
  // Told the fate of every chunk. Not owned.
  ChunkOutcomes* Outcomes = nullptr;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Takes chunks off the bus and publishes them until `stop` is requested or
  // the bus is closed and empty. Chunks not done with by then are not
  // reported (the next run ships them again).
  virtual void Run(std::stop_token stop) = 0;
};

// Codes worth trying again with the same chunk: the broker or the path to it
// is having a moment, and the journal can hold entries until it is back.
bool Transient(grpc::StatusCode code);

// A publish attempt failed: counts it (by code, with the time failures
// began) and logs "failed to publish using kelo-link client: %v".
void NoteFailedAttempt(UploaderCounters& c, const grpc::Status& status, int64_t now_unix_nano);
// A publish attempt worked: the failures, if any, are over.
void NoteSucceededAttempt(UploaderCounters& c, int64_t now_unix_nano);

// Spaces messages `spacing` apart: a message whose turn has come goes at
// once, so the first one after a quiet spell is not held back. Above 100
// messages a second a burst may use up to 1/100 s of unused turns, so that
// a fast stream can batch without sleeping between messages; below, every
// start is at least `spacing` after the previous one.
class Pacer {
 public:
  explicit Pacer(std::chrono::nanoseconds spacing);
  // Takes the next turn if it has come; false otherwise.
  bool TryTurn();
  // How many turns TryTurn would take now, one after another (the burst the
  // pace allows at this moment).
  size_t TurnsReady() const;
  // Waits for the next turn and takes it; false when `stop` came first.
  bool WaitTurn(const std::stop_token& stop);

 private:
  const std::chrono::nanoseconds spacing_;
  const std::chrono::nanoseconds credit_;
  std::chrono::steady_clock::time_point last_{};
};

// Retry pauses of both publishers: the first, and the cap.
inline constexpr std::chrono::milliseconds kFirstRetryPause{100};
inline constexpr std::chrono::milliseconds kMaxRetryPause{5000};

// Publishes one chunk at a time with Publish calls.
class UnaryPublisher final : public Publisher {
 public:
  UnaryPublisher(PublishContext ctx, pubsub::BrokerLink& link);
  void Run(std::stop_token stop) override;
  // Publishes `chunk` (retrying transient failures) and reports its fate;
  // the rest of an entry a piece of which was dropped is dropped unsent.
  // False when the stop came first (nothing reported).
  bool Handle(Chunk& chunk, const std::stop_token& stop);

 private:
  // Publishes one chunk, retrying transient failures; nullopt on the stop.
  std::optional<Outcome> PublishWithRetry(const protocol::Message& msg, const std::stop_token& stop);

  PublishContext ctx_;
  pubsub::BrokerLink& link_;
  Pacer pacer_;
  protocol::Message msg_;
};

// Publishes over publish streams (see the top of this file).
class StreamPublisher final : public Publisher {
 public:
  // The window: at most this many messages, and (once it holds one) this
  // many payload bytes, sent and not yet acknowledged. With the chunks on
  // the bus it bounds what the agent holds of the journal.
  static constexpr size_t kWindowMessages = 4096;
  static constexpr size_t kWindowBytes = 4 << 20;
  // One request carries at most this many messages and payload bytes (a
  // single larger chunk goes alone), well inside the 1 MiB message limit.
  static constexpr size_t kBatchMessages = 1024;
  static constexpr size_t kBatchBytes = 256 << 10;

  // Publishes through `link`'s streams, naming the agent `publisher`, and
  // through its unary calls once the broker turns out to have no streams.
  StreamPublisher(PublishContext ctx, pubsub::BrokerLink& link, std::string publisher);
  ~StreamPublisher() override;
  void Run(std::stop_token stop) override;

 private:
  struct Sent {
    uint64_t Seq = 0;
    Chunk Data;
    // How many times it has been written: 1, then 2 once resent, ...
    uint32_t Writes = 1;
  };
  // One request written on the current stream and not yet acknowledged in
  // full: what the latency histogram and the request trace record of it.
  struct SentRequest {
    uint64_t First = 0, Last = 0;  // the numbers of its first and last message
    int64_t StartUnixNano = 0;     // when it was written
    std::chrono::steady_clock::time_point Start;
    uint64_t Bytes = 0;            // its payload bytes
    uint32_t Attempt = 1;          // its first message's Writes
  };
  enum class Fill { kOk, kStopped, kClosed };

  // Writes the request wire_ describes into encoded_ (the chunks' bytes
  // copied there once; the chunks stay where they are, and the window keeps
  // them for a resend).
  void Encode();
  // Sends what the window holds (after a reopen); false when a write failed.
  bool Resend(pubsub::PublishStream& stream, bool& first);
  // Waits for room in the window, the first chunk and its turn, then takes
  // what else is ready off the bus at once, and puts into the next request
  // (encoded_; naming the publisher when `first`) and the window what the
  // request and the window have room for; `bytes` is set to the payload
  // bytes taken.
  Fill FillRequest(bool first, uint64_t& bytes, const std::stop_token& stop);
  // Encodes `chunks` as the next request, numbered on from the last
  // message, and adds them to the window under one lock; leaves `chunks`
  // empty.
  void AppendAll(bool first, std::vector<Chunk>& chunks);
  // Notes the request in wire_ (`bytes` of payload) as written now; called
  // before the write, since its acknowledgement may come before the write
  // returns.
  void NoteWrite(uint64_t bytes, uint32_t attempt);
  // Records each of `requests` in the latency histogram and the request
  // trace as ending at `end`: with the first refusal among its messages in
  // `ack`, else with `status`.
  void RecordRequests(const std::vector<SentRequest>& requests, const protocol::PublishAck* ack,
                      const grpc::Status& status, std::chrono::steady_clock::time_point end);
  // The stream has ended: what it left unacknowledged is recorded with its
  // final `status`.
  void EndRequests(const grpc::Status& status);
  // The reader thread of one stream: applies every acknowledgement.
  void ReadAcks(pubsub::PublishStream& stream);
  // The broker has no publish stream: hand what is unacknowledged to unary
  // publishing, then publish that way for good.
  void FallBack(const std::stop_token& stop);
  bool WindowHasRoomLocked() const;

  PublishContext ctx_;
  pubsub::BrokerLink& link_;
  const std::string publisher_;
  UnaryPublisher fallback_;
  Pacer pacer_;
  platform::Backoff backoff_{kFirstRetryPause, kMaxRetryPause};
  // Chunks taken off the bus for the next request (at most a request's
  // worth), oldest first. Rings, as the window is: no allocation per chunk.
  platform::Ring<Chunk> ready_;
  // The chunks of the request being filled (kept for its capacity).
  std::vector<Chunk> taken_;
  // The number the next new message gets.
  uint64_t next_seq_ = 1;
  // The request being put together, and its wire form as written (the
  // publishing thread's): one buffer a request, no message object.
  RequestWire wire_;
  grpc::ByteBuffer encoded_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  // GUARDED_BY(mu_), oldest first. Filled here and emptied by the
  // acknowledgement reader: a ring, so that neither allocates or frees per
  // message.
  platform::Ring<Sent> window_;
  size_t window_bytes_ = 0;  // GUARDED_BY(mu_)
  std::deque<SentRequest> requests_;  // GUARDED_BY(mu_), oldest first
  bool acked_any_ = false;   // GUARDED_BY(mu_): some stream acknowledged something
};

}  // namespace kelo::uploader
