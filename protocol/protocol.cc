#include "protocol/protocol.h"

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

}  // namespace

std::string TextForm(const Message& msg) {
  std::string out;
  // Most payloads are plain text: the names, quotes and spaces plus a little
  // slack for escapes avoid growing the buffer in the common case.
  out.reserve(msg.topic().size() + msg.payload().size() + 32);
  AppendField(out, "topic", msg.topic());
  AppendField(out, "payload", msg.payload());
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
