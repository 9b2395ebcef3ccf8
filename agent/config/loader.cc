/*
 * Locates the configuration file and runs the loading steps in order. LoadConfiguration passes the
 * path from FindConfigFile to ReadConfigFile, the text to the parser, and the tree through the
 * environment overrides into the decoder. The first step that fails ends the load, and its error
 * gets a prefix telling reading from decoding.
 */
#include "agent/config/loader.h"

#include <sys/stat.h>

#include "platform/file.h"

namespace kelo::config {
namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kReadPrefix = "fail to read the configuration file";
constexpr std::string_view kDecodePrefix = "fail to unmarshal the configuration file";

// Anything but a directory counts, so a FIFO ends the search here and then fails in
// ReadConfigFile, instead of being passed over for a later candidate.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Only a regular file within kMaxConfigFileBytes is read, and never waited
// on: a FIFO or a device named as the configuration fails at once.
Result<std::string> ReadConfigFile(const std::string& path) {
  platform::FileContents f = platform::ReadRegularFile(path, kMaxConfigFileBytes);
  if (!f.ok()) return Error(f.failure->Text(path));
  return std::move(f.data);
}

}  // namespace

// Directories outrank extensions: with dirs a and b and stem kelo, a/kelo.ini is chosen before
// b/kelo.json, and so is a bare a/kelo.
Result<std::string> FindConfigFile(const std::vector<std::string>& dirs, std::string_view stem) {
  for (const std::string& dir : dirs) {
    const std::string base = dir + "/" + std::string(stem);
    for (std::string_view ext : kConfigExtensions) {
      std::string path = base + "." + std::string(ext);
      if (IsFile(path)) return path;
    }
    if (IsFile(base)) return base;
  }
  std::string list = "[";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i > 0) list.push_back(' ');
    list.append(dirs[i]);
  }
  list.push_back(']');
  return Error("Config File " + platform::Quote(stem) + " Not Found in " + platform::Quote(list));
}

Result<Configuration> LoadConfiguration(const std::vector<std::string>& dirs, std::string_view stem,
                                        const EnvLookup& env, std::vector<std::string>* unknown) {
  Result<std::string> path = FindConfigFile(dirs, stem);
  if (!path.ok()) return path.error().Wrap(kReadPrefix);
  Result<std::string> text = ReadConfigFile(path.value());
  if (!text.ok()) return text.error().Wrap(kReadPrefix);
  // The extension selects no parser: a file found as .json or .toml is parsed as YAML too.
  Result<Setting> tree = ParseSettings(text.value());
  if (!tree.ok()) return tree.error().Wrap(kReadPrefix);
  ApplyEnvironment(tree.value(), env);
  Result<Configuration> c = DecodeConfiguration(tree.value());
  if (!c.ok()) return c.error().Wrap(kDecodePrefix);
  // Reached only after a successful decode, so a failed load leaves the caller's list untouched.
  if (unknown != nullptr) *unknown = UnknownKeys(tree.value());
  return c;
}

}  // namespace kelo::config
