// Fuzzes the text form of a Message: for any topic and payload bytes, the
// text is printable ASCII only, has the fixed shape (topic:"..." then
// payload:"...", each followed by one space, empty fields left out), and
// unescapes back to exactly the fields it was made from.
//
// Input: the topic, a NUL byte, then the payload (no NUL: all of it is the
// payload and the topic is empty).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "text form fuzzer: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Reads `name:"value" ` at s[*pos] when present; unescapes the value.
std::optional<std::string> ReadField(std::string_view s, size_t* pos, std::string_view name) {
  const std::string head = std::string(name) + ":\"";
  if (s.substr(*pos, head.size()) != head) return std::nullopt;
  size_t i = *pos + head.size();
  std::string out;
  for (;;) {
    if (i >= s.size()) Fail("no closing quote", s);
    const char c = s[i++];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= s.size()) Fail("dangling backslash", s);
    const char e = s[i++];
    switch (e) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      default: {
        if (e < '0' || e > '3' || s.size() - i < 2) Fail("bad escape", s);
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          const char d = s[i++];
          if (d < '0' || d > '7') Fail("bad octal escape", s);
          v = v * 8 + (d - '0');
        }
        // Only bytes that cannot be written as they are get an octal escape.
        if (v >= 0x20 && v <= 0x7E) Fail("printable byte written as octal", s);
        out.push_back(static_cast<char>(v));
      }
    }
  }
  if (i >= s.size() || s[i] != ' ') Fail("field not followed by one space", s);
  *pos = i + 1;
  if (out.empty()) Fail("empty field printed", s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  kelo::protocol::Message msg;
  if (nul == std::string_view::npos) {
    msg.set_payload(std::string(input));
  } else {
    msg.set_topic(std::string(input.substr(0, nul)));
    msg.set_payload(std::string(input.substr(nul + 1)));
  }
  const std::string text = kelo::protocol::TextForm(msg);
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) Fail("byte outside printable ASCII", text);
  }
  size_t pos = 0;
  const std::string topic = ReadField(text, &pos, "topic").value_or("");
  const std::string payload = ReadField(text, &pos, "payload").value_or("");
  if (pos != text.size()) Fail("unexpected text after the fields", text);
  if (topic != msg.topic()) Fail("topic does not round-trip", text);
  if (payload != msg.payload()) Fail("payload does not round-trip", text);
  return 0;
}
