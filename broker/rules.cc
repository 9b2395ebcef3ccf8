/*
 * Judges what publishers and subscribers send and builds the log text about it, keeping no state
 * between calls. A check returns at its first failure, so the order of its tests decides which
 * refusal a peer sees. CheckStreamRequest looks at numbering and the publisher name only;
 * CheckStreamedMessage takes a single message, limits its id and leaves the size to CheckSize.
 * ClientPart and PublishLineTail return an empty string when there is nothing to tell, so their
 * results can be appended as they are.
 */
#include "broker/rules.h"

#include <grpc/grpc_security_constants.h>

#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "protocol/json_string.h"

namespace kelo::broker {

std::string ClientPart(const grpc::ServerContextBase& ctx) {
  // The property values read below are views into the auth context, so this reference must be held
  // until the subject has been quoted.
  const std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth) return "";
  const std::vector<grpc::string_ref> subject = auth->FindPropertyValues(GRPC_X509_SUBJECT_PROPERTY_NAME);
  if (subject.empty()) return "";
  return ", client " + platform::Quote(std::string_view(subject.front().data(), subject.front().size()));
}

namespace {

// The MESSAGE value of an agent's payload piece, decoded, at most `max`
// bytes (whole characters); `cut` tells whether there was more (or the piece
// ended inside it). nullopt when the piece holds no MESSAGE member.
std::optional<std::string> EntryMessage(std::string_view payload, size_t max, bool& cut) {
  // Inside a JSON string a quote is always escaped, so this finds the member
  // name only.
  constexpr std::string_view kKey = "\"MESSAGE\":\"";
  const size_t at = payload.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  // Decoding starts just past the value's opening quote: in {"MESSAGE":"half the key is found at 1
  // and is 11 bytes long, so it starts at 12. Any end but the closing quote counts as a cut.
  cut = protocol::DecodeJsonString(payload, at + kKey.size(), out, max).end != protocol::JsonStringDecode::End::kClosed;
  return out;
}

}  // namespace

std::string PublishLineTail(const protocol::Message& message, bool log_payloads) {
  if (log_payloads) return ": " + protocol::TextForm(message);
  bool cut = false;
  std::optional<std::string> text = EntryMessage(message.payload(), kMessageShown, cut);
  if (!text) return "";
  // Appended before quoting, so the mark stands inside the quotes and its own bytes come on top of
  // kMessageShown.
  if (cut) text->append("\u2026");
  return ": MESSAGE " + platform::Quote(*text);
}

grpc::Status CheckSize(const protocol::Message& msg) {
  // Measures the whole encoded message, topic and field overhead included, so a payload of exactly
  // kMaxMessageBytes beside a topic is refused.
  const size_t n = msg.ByteSizeLong();
  if (n <= protocol::kMaxMessageBytes) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      platform::Sprintf("message too large: %zu bytes, at most %zu", n, protocol::kMaxMessageBytes));
}

grpc::Status BadDurableName(std::string_view named_by) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      std::string(named_by) + ": use 1 to 64 letters, digits, '-' or '_'");
}

grpc::Status CheckFirstReceive(const protocol::ReceiveRequest& first, Access* access, const ClientIdentity& client) {
  if (grpc::Status st = CheckTopicBytes(first.topic()); !st.ok()) return st;
  const std::string& durable = first.durable();
  // An empty durable name means none was asked for and skips both this check and DurableAllowed.
  if (!durable.empty() && !protocol::ValidDurableName(durable)) {
    return BadDurableName("durable name");
  }
  // Form is judged before permission: a malformed request gets INVALID_ARGUMENT whatever the
  // client may do.
  if (grpc::Status st = Allowed(access, client, Action::kSubscribe, first.topic()); !st.ok()) return st;
  if (!durable.empty()) return DurableAllowed(access, client, durable);
  return grpc::Status::OK;
}

grpc::Status CheckStreamRequest(const protocol::PublishRequest& request, std::optional<uint64_t> next) {
  const uint64_t first = request.first_sequence();
  // The last number, first + count - 1, could itself overflow, so the test below compares first -
  // 1 with UINT64_MAX - count. From 2^64 - 1, one message gives 2^64 - 2 on both sides and passes;
  // two give 2^64 - 2 against 2^64 - 3 and are refused. A first of 0 would wrap in the
  // subtraction, so it is left to the check after.
  const auto count = static_cast<uint64_t>(request.messages_size());
  // After the number 2^64 - 1, `next` has wrapped to 0: nothing may follow.
  if ((next && *next == 0) || (first != 0 && count > 0 && first - 1 > UINT64_MAX - count)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "publish stream: message numbers would pass 18446744073709551615");
  }
  // For an opening request `next` is empty and the due number prints as 0; a `next` of 0 has
  // already returned above.
  if (first == 0 || (next && first != *next)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        platform::Sprintf("publish stream: message number %llu where %llu was due",
                                          static_cast<unsigned long long>(first),
                                          static_cast<unsigned long long>(next.value_or(0))));
  }
  if (request.publisher().size() > protocol::kMaxPublisherBytes) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        platform::Sprintf("publish stream: publisher name of %zu bytes, at most %zu",
                                          request.publisher().size(), protocol::kMaxPublisherBytes));
  }
  return grpc::Status::OK;
}

grpc::Status CheckStreamedMessage(const protocol::StreamedMessage& m) {
  if (m.id().size() > protocol::kMaxIdBytes) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        platform::Sprintf("id of %zu bytes, at most %zu", m.id().size(), protocol::kMaxIdBytes));
  }
  return CheckSize(m.message());
}

grpc::Status SubscriberGone() { return grpc::Status(grpc::StatusCode::CANCELLED, "subscriber went away"); }

grpc::Status PublisherGone() { return grpc::Status(grpc::StatusCode::CANCELLED, "publisher went away"); }

grpc::Status NoSubscriptionNamed() { return grpc::Status(grpc::StatusCode::CANCELLED, "no subscription was named"); }

grpc::Status AcknowledgedPastDelivered(uint64_t acknowledged, uint64_t delivered) {
  // The casts match %llu, since uint64_t is unsigned long on some platforms.
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      platform::Sprintf("acknowledged delivery %llu, only %llu delivered",
                                        static_cast<unsigned long long>(acknowledged),
                                        static_cast<unsigned long long>(delivered)));
}

void LogRefused(const std::string& quoted_topic, size_t bytes, const grpc::Status& why) {
  platform::Logf("publish: topic %s, %zu bytes, refused: %s", quoted_topic.c_str(), bytes, why.error_message().c_str());
}

}  // namespace kelo::broker
