// The NATS gateway's publish stream: messages to JetStream asynchronously,
// acknowledged to the publisher in order for what JetStream stored.
#include "broker/nats_gateway.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "broker/broker.h"
#include "broker/nats_consumer.h"
#include "broker/nats_internal.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kelo::broker {

grpc::Status NatsGatewayStreams::PublishStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<protocol::PublishAck, protocol::PublishRequest>* stream) {
  // What the stream's acknowledgement writer and the NATS callbacks share;
  // the callbacks may outlive the call, so they hold it too.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    uint64_t next_ack = 0;      // the lowest number not yet acknowledged
    std::set<uint64_t> stored;  // numbers at or above next_ack that JetStream stored
    std::string failure;        // the first message JetStream did not store
    size_t pending = 0;         // published, JetStream's answer not yet here
    std::string connection;     // the connection the pending ones went out on
    // Numbers at or above next_ack refused before they went to NATS (a topic
    // too long to store), with why: acknowledged as refused.
    std::map<uint64_t, grpc::Status> refused;
  };
  auto state = std::make_shared<State>();
  const std::string client = ClientPart(*ctx);

  // Acknowledges, in order, the messages JetStream has stored.
  std::jthread writer([state, stream, ctx](std::stop_token stop) {
    uint64_t acked_through = 0;
    protocol::PublishAck ack;
    for (;;) {
      uint64_t through = 0;
      {
        std::unique_lock lock(state->mu);
        const auto ready = [&] {
          return !state->failure.empty() || (!state->stored.empty() && *state->stored.begin() == state->next_ack);
        };
        if (!state->cv.wait(lock, stop, ready)) return;
        // While more answers are due, give them a moment to come, so that one
        // acknowledgement covers many messages.
        (void)state->cv.wait_for(lock, stop, kAckGather,
                                 [&] { return !state->failure.empty() || state->pending == 0; });
        if (!state->failure.empty()) {
          lock.unlock();
          // The publisher sends everything unacknowledged again.
          ctx->TryCancel();
          return;
        }
        ack.clear_refused();
        while (!state->stored.empty() && *state->stored.begin() == state->next_ack) {
          state->stored.erase(state->stored.begin());
          if (auto r = state->refused.find(state->next_ack); r != state->refused.end()) {
            kelo_link::Refusal* refusal = ack.add_refused();
            refusal->set_sequence(r->first);
            refusal->set_code(static_cast<int>(r->second.error_code()));
            refusal->set_description(r->second.error_message());
            state->refused.erase(r);
          }
          ++state->next_ack;
        }
        through = state->next_ack - 1;
      }
      if (through <= acked_through) continue;
      ack.set_through(through);
      if (!stream->Write(ack)) return;
      acked_through = through;
    }
  });

  grpc::Status result = grpc::Status::OK;
  protocol::PublishRequest request;
  std::optional<uint64_t> next;  // the number the next message must have; none: any
  NatsGateway::Origin origin;
  bool named = false;
  while (stream->Read(&request)) {
    if (gateway_.stopping()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker is shutting down");
      break;
    }
    if (grpc::Status st = CheckStreamRequest(request, next); !st.ok()) {
      result = st;
      break;
    }
    if (!named) {
      origin.publisher = PublisherOf(*ctx, request.publisher()).name;
      named = true;
    }
    const uint64_t first = request.first_sequence();
    if (!next) {
      std::lock_guard lock(state->mu);
      state->next_ack = first;
    }
    if (platform::Error err = gateway_.EnsureStream()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, err.text());
      break;
    }
    std::string failure;
    for (int i = 0; i < request.messages_size() && failure.empty(); ++i) {
      const uint64_t seq = first + static_cast<uint64_t>(i);
      const protocol::StreamedMessage& m = request.messages(i);
      // A message NATS cannot take is refused, as Publish refuses it: it is
      // acknowledged as refused and the stream goes on.
      const auto refuse = [&](const grpc::Status& st) {
        platform::Logf("publish: topic %s, %zu bytes, refused: %s", Quoted(m.message().topic()).c_str(),
                       m.message().payload().size(), st.error_message().c_str());
        std::lock_guard lock(state->mu);
        state->refused.emplace(seq, st);
        state->stored.insert(seq);
        if (seq == state->next_ack) state->cv.notify_all();
      };
      grpc::Status st = Allowed(gateway_.options_.access, *ctx, Action::kPublish, m.message().topic());
      if (st.ok()) st = gateway_.CheckTopic(m.message().topic());
      if (st.ok()) st = CheckStreamedMessage(m);
      if (!st.ok()) {
        refuse(st);
        continue;
      }
      {
        std::string connection = gateway_.ConnectionId();
        std::lock_guard lock(state->mu);
        if (state->failure.empty() && state->pending > 0 && connection != state->connection) {
          state->failure = "the connection to NATS was made again with messages in flight";
          state->cv.notify_all();
        }
        if (!state->failure.empty()) {
          failure = state->failure;
          break;
        }
        state->connection = std::move(connection);
        ++state->pending;
      }
      origin.id = m.id();
      grpc::Status sent = gateway_.PublishAsync(
          m.message(), &origin,
          [this, state, seq, client, msg = m.message()](bool ok, uint64_t stored_as, bool duplicate,
                                                        const std::string& why) {
            if (ok && duplicate) {
              platform::Logf("publish stream: topic %s, %zu bytes, sent again and already stored: not stored twice",
                             Quoted(msg.topic()).c_str(), msg.payload().size());
            } else if (ok) {
              gateway_.LogStored(client, msg, stored_as);
            } else {
              platform::Logf("publish: topic %s, %zu bytes, not stored: %s", Quoted(msg.topic()).c_str(),
                             msg.payload().size(), why.c_str());
            }
            std::lock_guard lock(state->mu);
            --state->pending;
            if (ok) {
              state->stored.insert(seq);
            } else if (state->failure.empty()) {
              state->failure = why;
            }
            // The writer waits for the oldest unacknowledged one, for the
            // last answer due, or for a failure.
            if (!ok || seq == state->next_ack || state->pending == 0) state->cv.notify_all();
          });
      if (!sent.ok()) {
        // Not sent: no answer will come for it.
        {
          std::lock_guard lock(state->mu);
          --state->pending;
        }
        if (sent.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
          refuse(sent);
        } else {
          failure = sent.error_message();
        }
      }
    }
    if (!failure.empty()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not stored: " + failure);
      break;
    }
    next = first + static_cast<uint64_t>(request.messages_size());
  }
  {
    std::lock_guard lock(state->mu);
    if (result.ok() && !state->failure.empty()) {
      result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not stored: " + state->failure);
    }
  }
  writer.request_stop();
  writer.join();
  return result;
}

}  // namespace kelo::broker
