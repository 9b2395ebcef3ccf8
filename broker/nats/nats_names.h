// The names and wire forms the NATS gateway writes into NATS: subjects,
// headers, JetStream message ids, and the acknowledgement subjects JetStream
// delivers with. Pure functions, shared by every gateway and by kelo-sink's
// tests through the gateway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::broker {

// The headers a stored message carries its publisher and id in, escaped
// by HeaderValue.
inline constexpr char kPublisherHeader[] = "Kelo-Publisher";
inline constexpr char kIdHeader[] = "Kelo-Id";

// `value` as a NATS header value: every byte outside printable ASCII, '%',
// and a space at either end (which NATS would trim), written "%XX" (two
// upper-case hex digits). FromHeaderValue reverses it.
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

// The subject token standing for `topic`: the topic itself when it is made
// of letters, digits and '-' only, else "_" followed by the topic with every
// other byte written "_XX" (two upper-case hex digits). Distinct topics give
// distinct tokens; the empty topic gives "_".
std::string SubjectToken(std::string_view topic);

// Whether `name` may name a stream or a durable consumer: 1 to 64 letters,
// digits, '-' or '_'.
bool ValidNatsName(std::string_view name);

// The description a durable consumer is made with, which marks it as one
// and records whose it is: "kelo durable", then ", owner " and the owner's
// subject (escaped by HeaderValue) when it has one. DurableOwnerIn reads
// it back: nullopt for a consumer not made so (a plain one, or a durable
// one made before durables carried it), "" for one without an owner.
std::string DurableDescription(std::string_view owner);
std::optional<std::string> DurableOwnerIn(std::string_view description);

// The longest subject a message is stored under (the stream name, a dot and
// the topic's token), in bytes. NATS closes a connection whose command line
// passes its limit (4,096 bytes by default, the subject and a reply subject
// included); a longer topic is refused with INVALID_ARGUMENT instead.
inline constexpr size_t kMaxSubjectBytes = 2048;

// `url` with the password (or the token) of its user part replaced by
// "***": "nats://kelo:***@host:4222". URLs without one are returned as they
// are.
std::string RedactedUrl(std::string_view url);

// What JetStream's acknowledgement subject of a delivered message says:
// "$JS.ACK.STREAM.CONSUMER.DELIVERED.SSEQ.CSEQ.TIME.PENDING", or the form
// with a domain and an account hash before STREAM (and a token after
// PENDING). nullopt for any other subject.
struct AckReply {
  uint64_t delivered = 0;        // how often JetStream has sent this message
  uint64_t stream_sequence = 0;  // the message's place in the stream
  uint64_t consumer_sequence = 0;  // the consumer's delivery number
};
std::optional<AckReply> ParseAckReply(std::string_view reply);

}  // namespace kelo::broker
