// The steps of loading the configuration, each usable on its own: find the
// file, parse it into a settings tree with keys folded to lower case, apply
// environment overrides, decode the tree into the record, and dump the record
// as indented JSON. None of them logs, exits or throws; yaml-cpp's exceptions
// stop here.
//
// One file a job: settings.cc builds the tree, environment.cc applies the
// overrides, decode.cc and dump.cc walk the key table (keys.h, where a new key
// goes), loader.cc finds and reads the file and runs the steps in order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "platform/error.h"
#include "agent/config/command_line.h"

namespace kelo::config {

// The extensions tried after "<stem>.", in order; then the bare stem.
inline constexpr std::string_view kConfigExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini",
};

// The environment override prefix: the variable for key path a.b is
// "KELO_A.B" (prefix, underscore, path, all upper case).
inline constexpr std::string_view kEnvPrefix = "kelo";

// Limits that keep hostile files from exhausting the stack or the memory.
// A real configuration is a few levels deep and has a few dozen nodes.
inline constexpr int kMaxSettingDepth = 100;
inline constexpr size_t kMaxSettingNodes = 100000;
inline constexpr size_t kMaxConfigFileBytes = 16 << 20;

// A node of the settings tree: the parsed file, mapping keys folded to lower
// case, aliases expanded and "<<" merge keys applied.
struct Setting {
  enum class Kind { kNull, kScalar, kMap, kSequence };
  Kind kind = Kind::kNull;
  // kScalar: the value as written, without quotes or escapes.
  std::string text;
  // kMap: folded keys, each once (the last of several that fold alike wins), in file order.
  std::vector<std::pair<std::string, Setting>> members;
  // kSequence.
  std::vector<Setting> elements;
  // 1-based line in the file; 0 for values that came from the environment.
  int line = 0;

  // Declared so that clang does not need the recursive member types complete
  // while it is still defining this struct (gcc never did).
  Setting() = default;

  // The member under `key` of a mapping, or nullptr.
  const Setting* Find(std::string_view key) const;

  // The kind as an error names it: "null", "a scalar", "a mapping", "a sequence".
  const char* KindName() const;
};

// Tries `dir/stem.ext` for each extension in order in each directory, then
// `dir/stem`; returns the first path that exists and is not a directory.
// Fails with: Config File "STEM" Not Found in "[DIR1 DIR2]".
platform::Result<std::string> FindConfigFile(const std::vector<std::string>& dirs, std::string_view stem);

// Parses YAML text (the first document only). The document must be a mapping
// or empty (an empty tree). Fails with "While parsing config: ..." naming the
// line of the problem: broken YAML, an undefined alias, a non-scalar mapping
// key, a top level that is not a mapping, nesting deeper than
// kMaxSettingDepth or more than kMaxSettingNodes nodes once aliases expand.
platform::Result<Setting> ParseSettings(std::string_view text);

// Replaces every leaf of the tree (a scalar, null or sequence value) whose
// environment variable "KELO_" + upper-cased dotted path is set to a non-empty
// text by a scalar holding that text. Keys absent from the tree are never
// looked up, so the environment cannot add keys.
void ApplyEnvironment(Setting& root, const EnvLookup& env);

// Decodes the tree into a record, matching keys to the fields of the key
// table and ignoring unknown keys. Tolerant: texts become numbers and
// booleans where a field needs them, durations take integer nanoseconds or a
// duration text, null leaves a field at zero. Fails listing every offending
// key ("pprof.port: cannot parse \"x\" as a signed 64-bit integer; ...").
platform::Result<Configuration> DecodeConfiguration(const Setting& root);

// The keys of the tree that the key table does not know (the decoder
// ignores them), in file order, each as one line naming its dotted path and,
// when one is close, the known key meant:
//   unknown key "kelo_link_clinet" ignored; did you mean "kelo_link_client"?
// "Close" is a key of the same record at most two edits away (a letter
// wrong, missing, extra, or two swapped), else a key of the same name in
// another record. Every field name under `matches` is a value, never
// unknown.
std::vector<std::string> UnknownKeys(const Setting& root);

// The configuration dump: indented JSON (four spaces a level), keys of the
// key table in table order, durations as integer nanoseconds, absent matches
// as null, downloader as {}. No trailing line feed.
std::string DumpConfiguration(const Configuration& c);

// Finds, reads and parses the file, applies the environment and decodes.
// Fails with "fail to read the configuration file: ..." or "fail to unmarshal
// the configuration file: ...". On success, `unknown` (when given) gets
// UnknownKeys of the file.
platform::Result<Configuration> LoadConfiguration(const std::vector<std::string>& dirs, std::string_view stem,
                                                  const EnvLookup& env, std::vector<std::string>* unknown = nullptr);

}  // namespace kelo::config
