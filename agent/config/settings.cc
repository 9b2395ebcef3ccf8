/*
 * Turns YAML text into a Setting tree. ParseSettings has yaml-cpp parse the text, then one
 * TreeBuilder copies the node graph: Build handles single values and sequences, BuildMap handles
 * mappings, and they call each other for nested values. Their errors travel up as return values,
 * while yaml-cpp's exceptions are caught in ParseSettings; both leave with the same prefix.
 * TabHint adds to the message only for exceptions that carry a position.
 */
#include "agent/config/loader.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <unordered_map>

#include "platform/ascii.h"
#include "platform/log.h"

namespace kelo::config {
namespace {

using platform::Error;
using platform::Result;
using platform::Sprintf;

constexpr std::string_view kParsePrefix = "While parsing config";

// Copies yaml-cpp's node graph into a Setting tree, folding keys and
// expanding aliases. Aliases make the graph a DAG (or, for an anchor used
// inside its own value, a cycle), so both the depth and the number of nodes
// copied are bounded.
class TreeBuilder {
 public:
  // Fills out, which must be a fresh Setting, and returns an empty Error on success. On failure
  // out may be half filled, so callers drop it.
  Error Build(const YAML::Node& node, int depth, Setting& out) {
    const int line = node.Mark().is_null() ? 0 : node.Mark().line + 1;
    // The root has depth 0, so depth 100 still passes and 101 fails. The check comes before any
    // recursion, which is what ends a cycle.
    if (depth > kMaxSettingDepth) {
      return Error(Sprintf("yaml: line %d: nesting deeper than %d levels", line, kMaxSettingDepth));
    }
    // The count runs over the whole document, and an aliased node counts again at each use. Lists
    // of ten aliases nested six levels deep would pass a million nodes from a few lines of text.
    if (++nodes_ > kMaxSettingNodes) {
      return Error(Sprintf("yaml: line %d: the document expands to more than %zu nodes", line, kMaxSettingNodes));
    }
    out.line = line;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = Setting::Kind::kNull;
        return {};
      case YAML::NodeType::Scalar:
        out.kind = Setting::Kind::kScalar;
        out.text = node.Scalar();
        return {};
      case YAML::NodeType::Sequence:
        out.kind = Setting::Kind::kSequence;
        for (const YAML::Node& element : node) {
          out.elements.emplace_back();
          // The reference to back() stays valid during the call, because the recursion grows only
          // the new element's own vectors.
          if (Error err = Build(element, depth + 1, out.elements.back())) return err;
        }
        return {};
      case YAML::NodeType::Map:
        return BuildMap(node, depth, out);
    }
    return {};
  }

 private:
  Error BuildMap(const YAML::Node& node, int depth, Setting& out) {
    out.kind = Setting::Kind::kMap;
    std::unordered_map<std::string, size_t> index;
    std::vector<YAML::Node> merges;
    for (const auto& kv : node) {
      const YAML::Node& key = kv.first;
      if (!key.IsScalar() && !key.IsNull()) {
        return Error(Sprintf("yaml: line %d: a mapping key must be a scalar, found %s", key.Mark().line + 1,
                             key.IsMap() ? "a mapping" : "a sequence"));
      }
      // A null key gets the empty name. Folding happens before the duplicate check, so Port and
      // port are the same key.
      std::string name = key.IsScalar() ? platform::LowerAscii(key.Scalar()) : std::string();
      // A plain "<<" is the merge key: its mapping(s) supply keys not given here.
      if (name == "<<" && key.Tag() != "!") {
        // Merges wait until all the mapping's own keys are in, so those win wherever the << line
        // stands.
        merges.push_back(kv.second);
        continue;
      }
      Setting value;
      if (Error err = Build(kv.second, depth + 1, value)) return err;
      if (auto it = index.find(name); it != index.end()) {
        // The later value takes the earlier one's place: Port: 1 followed by port: 2 leaves one
        // member, port, at the first position with value 2.
        out.members[it->second].second = std::move(value);
      } else {
        index.emplace(name, out.members.size());
        out.members.emplace_back(std::move(name), std::move(value));
      }
    }
    for (const YAML::Node& merge : merges) {
      Setting source;
      // Going through Build folds the source's keys, applies its own merges and counts its nodes
      // towards the limit.
      if (Error err = Build(merge, depth + 1, source)) return err;
      std::vector<Setting*> maps;
      if (source.kind == Setting::Kind::kMap) {
        maps.push_back(&source);
      } else if (source.kind == Setting::Kind::kSequence) {
        for (Setting& e : source.elements) maps.push_back(&e);
      }
      // Catches a scalar, a null and also an empty sequence; a sequence with a wrong element fails
      // in the loop below.
      if (maps.empty()) {
        return Error(Sprintf("yaml: line %d: a merge key (<<) takes a mapping or a sequence of mappings",
                             source.line));
      }
      for (Setting* m : maps) {
        if (m->kind != Setting::Kind::kMap) {
          return Error(Sprintf("yaml: line %d: a merge key (<<) takes a mapping or a sequence of mappings",
                               source.line));
        }
        for (auto& [k, v] : m->members) {
          // The first to supply a key keeps it: the mapping itself, then the merged mappings in
          // order. With a base of a: 1, b: 2 merged into a mapping that gives b: 3, the result is
          // b: 3, then a: 1.
          if (index.contains(k)) continue;
          index.emplace(k, out.members.size());
          out.members.emplace_back(k, std::move(v));
        }
      }
    }
    return {};
  }

  size_t nodes_ = 0;
};

}  // namespace

// Compares exactly, so key must already be lower case. A node that is not a mapping has no members
// and gives nullptr.
const Setting* Setting::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

const char* Setting::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kScalar: return "a scalar";
    case Kind::kMap: return "a mapping";
    case Kind::kSequence: return "a sequence";
  }
  return "?";
}

namespace {

// yaml-cpp's words for a tab in the indentation ("illegal map value", "end
// of map not found") never say tab: when the line of the error, or the one
// before it, is indented with a tab, the error says so.
std::string TabHint(std::string_view text, int line0) {
  std::vector<std::string_view> lines;
  // The <= keeps the empty line after a final line feed, where an error at the end of the input
  // can lie.
  for (size_t from = 0; from <= text.size();) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  // line0 counts from 0 and the message from 1. The line of the error is tried first, and an index
  // outside the text is skipped.
  for (int l : {line0, line0 - 1}) {
    if (l < 0 || static_cast<size_t>(l) >= lines.size()) continue;
    const std::string_view s = lines[static_cast<size_t>(l)];
    const size_t first = s.find_first_not_of(" \t");
    // Only the leading blanks are searched, so a tab after the key does not count; a line of
    // nothing but blanks is searched whole.
    if (s.substr(0, first == std::string_view::npos ? s.size() : first).find('\t') != std::string_view::npos) {
      return Sprintf(" (line %d is indented with a tab: YAML indents with spaces only)", l + 1);
    }
  }
  return "";
}

}  // namespace

Result<Setting> ParseSettings(std::string_view text) {
  const auto parse_error = [](const std::string& msg) { return Error(msg).Wrap(kParsePrefix); };
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    Setting root;
    TreeBuilder builder;
    if (Error err = builder.Build(doc, 0, root)) return err.Wrap(kParsePrefix);
    // An empty document becomes a mapping without members, so later steps can rely on a mapping at
    // the root.
    if (root.kind == Setting::Kind::kNull) {
      root.kind = Setting::Kind::kMap;
    } else if (root.kind != Setting::Kind::kMap) {
      return parse_error(Sprintf("yaml: line %d: the document is %s, not a mapping of keys to values",
                                 root.line, root.KindName()));
    }
    return root;
  } catch (const YAML::DeepRecursion& e) {
    // This handler must precede the next one: DeepRecursion derives from YAML::Exception and would
    // be caught there.
    return parse_error(Sprintf("yaml: line %d, column %d: nesting too deep (over %d levels)", e.mark.line + 1,
                               e.mark.column + 1, e.depth()));
  } catch (const YAML::Exception& e) {
    // Takes msg rather than what(), which already contains the position that is added below.
    const std::string msg = platform::EscapeUnprintable(e.msg);
    if (e.mark.is_null()) return parse_error("yaml: " + msg);
    return parse_error(Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, msg.c_str()) +
                       TabHint(text, e.mark.line));
  } catch (const std::exception& e) {
    return parse_error("yaml: " + platform::EscapeUnprintable(e.what()));
  }
}

}  // namespace kelo::config
