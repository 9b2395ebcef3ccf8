// The configuration's keys, each named once. The decoder and the dump both
// walk this one table, so a key's path, its type and the field it fills are
// written in one place.
//
// Adding a key:
//  1. Give its record in config.h the field. Its zero value must keep the
//     agent doing what it did before the key existed.
//  2. Add one entry to the table in keys.cc, at the place the key takes in
//     the dump: table order is the dump order (and the order in which decode
//     errors are listed), and the keys of one record stay next to each other.
//     A record needs no entry of its own, except one with no keys at all
//     (`downloader`).
//  3. A value the field can hold but the agent cannot work with (a negative
//     count) is not a decode error. The part that takes the setting rejects it
//     when start-up builds it, with a text like "invalid max_batch -1: must
//     not be negative", and kelo-bot's main ends the process with status 2:
//     uploader.log keys in NewLogUploader (agent/uploader/uploader.cc),
//     kelo_link_client keys in ConnectBroker (cmd/kelo-bot/main.cc).
//  4. Document the key in README.md's key table and in examples/config.yaml
//     (keys_test.cc checks that both name every key of the table).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/config/config.h"
#include "platform/duration.h"

namespace kelo::config {

// What a key holds, each with the accessor that names its field in a
// Configuration; this decides how the key is decoded and dumped.
struct BoolKey {  // true/false, yes/no, on/off, 1/0 and other integers
  bool& (*field)(Configuration&);
};
struct IntKey {  // signed 64-bit
  int64_t& (*field)(Configuration&);
};
struct UintKey {  // unsigned 64-bit
  uint64_t& (*field)(Configuration&);
};
struct TextKey {
  std::string& (*field)(Configuration&);
};
struct DurationKey {  // integer nanoseconds or a duration text; dumped as nanoseconds
  platform::Duration& (*field)(Configuration&);
};
struct TextMapKey {  // absent until given; dumped as null while absent
  std::optional<std::map<std::string, std::string>>& (*field)(Configuration&);
};
struct EmptyRecordKey {};  // a record with no keys: a mapping when given, dumped as {}

struct Key {
  // Dotted and lower case ("uploader.log.window.max_batch"). Every part
  // before the last names a record.
  std::string_view path;
  std::variant<BoolKey, IntKey, UintKey, TextKey, DurationKey, TextMapKey, EmptyRecordKey> type;
};

// Every key, in dump order.
std::span<const Key> Keys();

// The parts of a dotted path: "a.b.c" gives {"a", "b", "c"}.
std::vector<std::string_view> PathParts(std::string_view path);

}  // namespace kelo::config
