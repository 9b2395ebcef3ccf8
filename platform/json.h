// JSON text, as the agent writes it for the configuration dump and for every
// journal entry it ships.
//
// Strings follow one exact rule set: `"` and `\` are escaped with a backslash;
// `<`, `>` and `&` become \u003c, \u003e and \u0026; line feed, carriage
// return and tab become \n, \r and \t; every other byte below 0x20 becomes
// \u00XX (lower-case hex); valid multi-byte UTF-8 is copied as is except
// U+2028 and U+2029 (\u2028, \u2029); each byte that does not begin a valid
// UTF-8 sequence becomes \ufffd. Plain runs are copied in bulk.
//
// JsonWriter builds a document into a caller-owned string that can be reused
// from one document to the next; nothing is allocated per character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// Appends `s` as a quoted JSON string to `out`.
void AppendJsonString(std::string& out, std::string_view s);

// Streaming writer of one JSON value. Compact (no white space at all) when
// `indent` is empty; otherwise every member and element sits on its own line,
// indented by `indent` once per level, with one space after each colon, and
// an empty object or array stays {} or []. Not thread-safe.
class JsonWriter {
 public:
  // Appends to `out`, which the caller owns and may reuse.
  explicit JsonWriter(std::string& out, std::string_view indent = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's key; must be followed by exactly one value.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();

 private:
  void BeforeValue();
  void Close(char c);
  void NewLine();

  std::string& out_;
  std::string indent_;
  // Per open container: whether it has members yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

}  // namespace kelo::platform
