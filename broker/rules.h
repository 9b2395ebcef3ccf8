// The rules both brokers (in memory and the gateway into NATS) hold to, in
// one place that neither owns: how a message and a publish stream's request
// are checked, how an acknowledged subscription's first request is judged,
// how a topic is quoted in log lines, what the publish line says of a
// message and its client, and the statuses a stream ends with when its peer
// goes. Pure functions; safe for concurrent use.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "broker/access.h"
#include "platform/error.h"
#include "protocol/protocol.h"

namespace kelo::broker {

// What a publish line says about the message after its topic and size:
// with `log_payloads`, ": " and the message's whole text form; otherwise, for
// a payload that holds a journal entry's MESSAGE (a piece of the agent's
// JSON), ": MESSAGE " and that text decoded, cut at kMessageShown bytes
// ("…" marks a cut, also where the piece ends inside it) and quoted;
// otherwise nothing.
inline constexpr size_t kMessageShown = 80;
std::string PublishLineTail(const protocol::Message& message, bool log_payloads);

// A topic as it appears in log lines: platform::Quote, the one rule for
// names in log lines (double-quoted, UTF-8 as it is, control bytes and bytes
// that are not UTF-8 escaped): "journal-é", "a\x1bb". The brokers call
// platform::Quote itself; this name stays for code written against it.
inline std::string Quoted(const std::string& topic) { return platform::Quote(topic); }

// What a publish line tells of the client: ", client \"SUBJECT\"" with the
// subject of the certificate the client presented (RFC 2253 form, escaped as
// by platform::Quote); empty when it presented none (a broker without
// -client-ca does not ask for one).
std::string ClientPart(const grpc::ServerContextBase& ctx);

// INVALID_ARGUMENT for a message larger than protocol::kMaxMessageBytes,
// else OK.
grpc::Status CheckSize(const protocol::Message& msg);

// INVALID_ARGUMENT for a publish stream request whose first number does not
// follow `next` (none: any first number but 0), whose numbers would pass
// 2^64 - 1, or whose publisher name is too long; else OK.
grpc::Status CheckStreamRequest(const protocol::PublishRequest& request, std::optional<uint64_t> next);
// INVALID_ARGUMENT for a streamed message too large or with too long an id.
grpc::Status CheckStreamedMessage(const protocol::StreamedMessage& message);

// The refusal of a durable name that is not protocol::ValidDurableName,
// naming where it came from ("durable name" for the Receive request's field,
// the metadata key for Subscribe): INVALID_ARGUMENT "NAMED_BY: use 1 to 64
// letters, digits, '-' or '_'".
grpc::Status BadDurableName(std::string_view named_by);

// The first request of an acknowledged subscription (Receive), as both
// brokers judge it: INVALID_ARGUMENT for a topic with a control byte or a
// durable name that is not protocol::ValidDurableName ("durable name: use 1
// to 64 letters, digits, '-' or '_'"), PERMISSION_DENIED when `access` does
// not let `client` subscribe to the topic or use the durable name
// (DurableAllowed); else OK.
grpc::Status CheckFirstReceive(const protocol::ReceiveRequest& first, Access* access, const ClientIdentity& client);

// The status a stream ends with when its subscriber has gone (a write or a
// read failed under it, or it closed its side of an acknowledged
// subscription): CANCELLED, "subscriber went away". Nobody may hear it but
// the log; both brokers end that case alike.
grpc::Status SubscriberGone();
// The same for a publish stream whose publisher went (a write failed):
// CANCELLED, "publisher went away".
grpc::Status PublisherGone();
// An acknowledged subscription whose subscriber closed its side (or sent
// what is not a request) before naming a topic: CANCELLED, "no subscription
// was named".
grpc::Status NoSubscriptionNamed();
// An acknowledged subscription whose subscriber acknowledged a delivery
// number not yet sent: INVALID_ARGUMENT, "acknowledged delivery N, only M
// delivered".
grpc::Status AcknowledgedPastDelivered(uint64_t acknowledged, uint64_t delivered);

// Logs the publish line of a message refused: "publish: topic QUOTED, N
// bytes, refused: WHY", with the topic as Quoted gives it, the payload's
// size and the refusal's text.
void LogRefused(const std::string& quoted_topic, size_t bytes, const grpc::Status& why);

}  // namespace kelo::broker
