#include "protocol/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace kelo::protocol {
namespace {

// Appends `value` quoted and escaped as in the protobuf text format, where
// bytes outside printable ASCII are written as octal escapes.
void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20 || c > 0x7E) {
          const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                                 static_cast<char>('0' + ((c >> 3) & 7)),
                                 static_cast<char>('0' + (c & 7))};
          out.append(octal, sizeof octal);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;  // proto3: an empty field is not printed
  out.append(name);
  out.push_back(':');
  AppendQuoted(out, value);
  out.push_back(' ');
}

platform::Key128 Digest(std::initializer_list<std::string_view> parts) {
  thread_local std::string buf;  // reused: one digest per message on busy paths
  buf.clear();
  for (std::string_view part : parts) {
    // The length first, so that no two lists of parts read the same.
    uint64_t n = part.size();
    for (int i = 0; i < 8; ++i, n >>= 8) buf.push_back(static_cast<char>(n & 0xFF));
    buf.append(part);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: EVP_sha256() looks the digest up on every call, under
  // locks that cost about as much as the digest of a short key.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  (void)EVP_Digest(buf.data(), buf.size(), md, &len, sha256, nullptr);
  platform::Key128 key;
  std::memcpy(&key.hi, md, 8);
  std::memcpy(&key.lo, md + 8, 8);
  return key;
}

}  // namespace

Window GrantedWindow(const ReceiveRequest& first) {
  Window w;
  if (first.window_messages() != 0) w.messages = std::min(first.window_messages(), kMaxWindowMessages);
  if (first.window_bytes() != 0) w.bytes = std::min(first.window_bytes(), kMaxWindowBytes);
  return w;
}

bool ValidDurableName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool ValidTopic(std::string_view topic) {
  return std::none_of(topic.begin(), topic.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::string BoundPublisher(std::string_view subject, std::string_view claimed) {
  std::string out;
  out.reserve(subject.size() + claimed.size() + 4);
  out.push_back('"');
  for (char c : subject) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.append("\" ");
  out.append(claimed);
  return out;
}

std::optional<std::string> SubjectOfPublisher(std::string_view publisher) {
  if (!publisher.starts_with('"')) return std::nullopt;
  std::string subject;
  for (size_t i = 1; i < publisher.size(); ++i) {
    const char c = publisher[i];
    if (c == '\\') {
      if (++i == publisher.size()) return std::nullopt;
      subject.push_back(publisher[i]);
    } else if (c == '"') {
      if (i + 1 == publisher.size() || publisher[i + 1] != ' ') return std::nullopt;
      return subject;
    } else {
      subject.push_back(c);
    }
  }
  return std::nullopt;
}

platform::Key128 RepeatScope(std::string_view publisher, std::string_view topic) {
  return Digest({"scope", publisher, topic});
}

platform::Key128 RepeatKey(std::string_view publisher, std::string_view topic, std::string_view id) {
  return Digest({"message", publisher, topic, id});
}

bool ParseMessageId(std::string_view id, std::string_view* cursor, size_t* index) {
  const size_t slash = id.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == id.size()) return false;
  const std::string_view digits = id.substr(slash + 1);
  if (digits.size() > 1 && digits[0] == '0') return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *cursor = id.substr(0, slash);
  *index = n;
  return true;
}

std::string TextForm(const Message& msg) { return TextForm(msg.topic(), msg.payload()); }

std::string TextForm(std::string_view topic, std::string_view payload) {
  std::string out;
  // Most payloads are plain text: the names, quotes and spaces plus a little
  // slack for escapes avoid growing the buffer in the common case.
  out.reserve(topic.size() + payload.size() + 32);
  AppendField(out, "topic", topic);
  AppendField(out, "payload", payload);
  return out;
}

std::string MessageId(std::string_view cursor, size_t index) {
  std::string id;
  id.reserve(cursor.size() + 8);
  id.append(cursor);
  id.push_back('/');
  id.append(std::to_string(index));
  return id;
}

}  // namespace kelo::protocol
