/*
 * Writes a configuration record as nested JSON in one pass over the flat key table.
 * DumpConfiguration turns the dotted paths into objects, keeping a stack of the open ones, and
 * ValueWriter writes each value through the key's accessor. This relies on the table keeping a
 * record's keys together.
 */
#include "agent/config/loader.h"

#include "agent/config/keys.h"
#include "platform/json.h"

namespace kelo::config {
namespace {

// Writes one key's value.
class ValueWriter {
 public:
  ValueWriter(platform::JsonWriter& w, Configuration& c) : w_(w), c_(c) {}

  // std::visit needs an overload for each alternative of Key::type, so a new key type without one
  // here does not compile.
  void operator()(const BoolKey& key) { w_.Bool(key.field(c_)); }
  void operator()(const IntKey& key) { w_.Int(key.field(c_)); }
  void operator()(const UintKey& key) { w_.Uint(key.field(c_)); }
  void operator()(const TextKey& key) { w_.String(key.field(c_)); }
  void operator()(const DurationKey& key) { w_.Int(key.field(c_)); }
  void operator()(const TextMapKey& key) {
    const auto& m = key.field(c_);
    if (!m) return w_.Null();
    w_.BeginObject();
    for (const auto& [k, v] : *m) {  // std::map: ascending byte order
      w_.Key(k);
      w_.String(v);
    }
    w_.EndObject();
  }
  void operator()(const EmptyRecordKey&) {
    w_.BeginObject();
    w_.EndObject();
  }

 private:
  platform::JsonWriter& w_;
  Configuration& c_;
};

}  // namespace

std::string DumpConfiguration(const Configuration& c) {
  std::string out;
  platform::JsonWriter w(out, "    ");
  // The table's accessors take the record as the decoder fills it; the dump
  // only reads through them.
  ValueWriter value(w, const_cast<Configuration&>(c));
  // The records whose objects are open, outermost first.
  std::vector<std::string_view> open;
  w.BeginObject();
  for (const Key& key : Keys()) {
    std::vector<std::string_view> records = PathParts(key.path);
    const std::string_view name = records.back();
    records.pop_back();
    size_t shared = 0;
    while (shared < open.size() && shared < records.size() && open[shared] == records[shared]) ++shared;
    // Records the next key does not share are closed before its own are opened: going from
    // uploader.log.journal.max_field_bytes to uploader.log.window.duration keeps uploader and log,
    // ends journal and begins window.
    for (; open.size() > shared; open.pop_back()) w.EndObject();
    for (; open.size() < records.size(); open.push_back(records[open.size()])) {
      w.Key(records[open.size()]);
      w.BeginObject();
    }
    w.Key(name);
    std::visit(value, key.type);
  }
  for (; !open.empty(); open.pop_back()) w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace kelo::config
