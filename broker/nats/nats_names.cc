#include "broker/nats/nats_names.h"

#include <algorithm>
#include <vector>

#include "platform/log.h"
#include "protocol/protocol.h"

namespace kelo::broker {

namespace {

bool PlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool ParseNumber(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  out = n;
  return true;
}

}  // namespace

std::string SubjectToken(std::string_view topic) {
  bool plain = !topic.empty();
  for (unsigned char c : topic) plain = plain && PlainByte(c);
  if (plain) return std::string(topic);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "_";
  for (unsigned char c : topic) {
    if (PlainByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string RedactedUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t host_end = std::min(url.find_first_of("/?#", from), url.size());
  const size_t at = url.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  const std::string_view user = url.substr(from, at - from);
  const size_t colon = user.find(':');
  // "user:password@" keeps the user; a lone "token@" is all secret.
  std::string out(url.substr(0, from));
  if (colon != std::string_view::npos) out.append(user.substr(0, colon)).append(":");
  out.append("***");
  out.append(url.substr(at));
  return out;
}

std::string HeaderValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // NATS trims the spaces at either end of a header value.
    const bool end_space = c == ' ' && (i == 0 || i + 1 == value.size());
    if (c >= 0x20 && c <= 0x7E && c != '%' && !end_space) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {
constexpr std::string_view kDurableMark = "kelo durable";
constexpr std::string_view kOwnerMark = ", owner ";
}  // namespace

std::string DurableDescription(std::string_view owner) {
  std::string out(kDurableMark);
  if (!owner.empty()) {
    out.append(kOwnerMark);
    out.append(HeaderValue(owner));
  }
  return out;
}

std::optional<std::string> DurableOwnerIn(std::string_view description) {
  if (!description.starts_with(kDurableMark)) return std::nullopt;
  description.remove_prefix(kDurableMark.size());
  if (description.empty()) return std::string();
  if (!description.starts_with(kOwnerMark)) return std::nullopt;
  return FromHeaderValue(description.substr(kOwnerMark.size()));
}

std::string FromHeaderValue(std::string_view value) {
  const auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

std::string JetStreamMsgId(std::string_view publisher, std::string_view topic, std::string_view id) {
  const auto printable = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
  };
  const std::string token = SubjectToken(topic);
  if (publisher.size() + token.size() + id.size() + 2 <= kMaxReadableMsgId && printable(publisher) &&
      printable(id) && publisher.find('/') == std::string_view::npos &&
      (publisher.empty() || publisher.front() != '#')) {
    std::string out(publisher);
    out.append("/").append(token).append("/").append(id);
    return out;
  }
  const platform::Key128 key = protocol::RepeatKey(publisher, topic, id);
  return platform::Sprintf("#%016llx%016llx", static_cast<unsigned long long>(key.hi),
                           static_cast<unsigned long long>(key.lo));
}

bool ValidNatsName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    if (!PlainByte(c) && c != '_') return false;
  }
  return true;
}

std::optional<AckReply> ParseAckReply(std::string_view reply) {
  std::vector<std::string_view> tokens;
  for (size_t from = 0;;) {
    const size_t dot = reply.find('.', from);
    tokens.push_back(reply.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (tokens.size() < 9 || tokens[0] != "$JS" || tokens[1] != "ACK") return std::nullopt;
  // The old form has nine tokens; the new one adds a domain and an account
  // hash after "ACK" and a random token at the end.
  size_t at = 0;
  if (tokens.size() == 9) {
    at = 4;
  } else if (tokens.size() >= 11) {
    at = 6;
  } else {
    return std::nullopt;
  }
  AckReply out;
  if (!ParseNumber(tokens[at], out.delivered) || !ParseNumber(tokens[at + 1], out.stream_sequence) ||
      !ParseNumber(tokens[at + 2], out.consumer_sequence)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace kelo::broker
