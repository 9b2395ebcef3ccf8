/*
 * Overrides leaves of the parsed settings tree with environment values, building the dotted path
 * while descending through mappings; a sequence is one leaf, replaced whole.
 */
#include "agent/config/loader.h"

#include "platform/ascii.h"

namespace kelo::config {
namespace {

void ApplyEnvironmentAt(Setting& node, const std::string& path, const EnvLookup& env) {
  if (node.kind != Setting::Kind::kMap) {
    std::optional<std::string> v = env(platform::UpperAscii(std::string(kEnvPrefix) + "_" + path));
    if (v && !v->empty()) {
      // A fresh node drops old sequence elements and resets line to 0, the mark of an environment
      // value.
      node = Setting{};
      node.kind = Setting::Kind::kScalar;
      node.text = std::move(*v);
    }
    return;
  }
  for (auto& [key, child] : node.members) {
    ApplyEnvironmentAt(child, path.empty() ? key : path + "." + key, env);
  }
}

}  // namespace

void ApplyEnvironment(Setting& root, const EnvLookup& env) {
  if (root.kind != Setting::Kind::kMap) return;
  ApplyEnvironmentAt(root, "", env);
}

}  // namespace kelo::config
