// What start-up says about a configuration beyond decoding it: keys the
// table does not know, values no part can work with, and settings left
// empty that make the agent ship nowhere.
#include <algorithm>
#include <set>

#include "agent/config/keys.h"
#include "agent/config/loader.h"
#include "platform/error.h"
#include "platform/log.h"

namespace kelo::config {
namespace {

// Edit distance with adjacent transpositions (optimal string alignment):
// "clinet" is one step from "client".
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The shape of the key table: every record path, every leaf path, and the
// paths under which any key is a value (`matches`).
struct KnownKeys {
  std::set<std::string, std::less<>> records;
  std::set<std::string, std::less<>> leaves;
  std::set<std::string, std::less<>> free_maps;

  KnownKeys() {
    for (const Key& key : Keys()) {
      const std::vector<std::string_view> parts = PathParts(key.path);
      std::string path;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) path.push_back('.');
        path.append(parts[i]);
        records.insert(path);
      }
      if (std::holds_alternative<EmptyRecordKey>(key.type)) {
        records.insert(std::string(key.path));
      } else {
        leaves.insert(std::string(key.path));
      }
      if (std::holds_alternative<TextMapKey>(key.type)) free_maps.insert(std::string(key.path));
    }
  }

  // The known key nearest to the unknown `path`: a sibling at most two
  // edits away (and fewer than half its length), else a key of the same name
  // elsewhere; "" when there is none.
  std::string Nearest(std::string_view path) const {
    const size_t dot = path.rfind('.');
    const std::string_view parent = dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
    const std::string_view name = dot == std::string_view::npos ? path : path.substr(dot + 1);
    std::string best;
    size_t best_distance = std::min<size_t>(3, (name.size() + 1) / 2);
    for (const auto* set : {&records, &leaves}) {
      for (const std::string& known : *set) {
        const size_t kdot = known.rfind('.');
        const std::string_view kparent =
            kdot == std::string::npos ? std::string_view() : std::string_view(known).substr(0, kdot);
        if (kparent != parent) continue;
        const size_t d = Distance(name, std::string_view(known).substr(kdot == std::string::npos ? 0 : kdot + 1));
        if (d < best_distance) {
          best_distance = d;
          best = known;
        }
      }
    }
    if (!best.empty()) return best;
    for (const std::string& known : leaves) {
      if (known.size() > name.size() && known.ends_with(name) && known[known.size() - name.size() - 1] == '.') {
        return known;
      }
    }
    return "";
  }
};

void CollectUnknown(const KnownKeys& known, const Setting& node, const std::string& parent,
                    std::vector<std::string>& out) {
  for (const auto& [key, child] : node.members) {
    const std::string path = parent.empty() ? key : parent + "." + key;
    if (known.leaves.count(path) != 0) continue;
    if (known.records.count(path) != 0) {
      if (child.kind == Setting::Kind::kMap) CollectUnknown(known, child, path, out);
      continue;
    }
    std::string line = "unknown key " + platform::Quote(path) + " ignored";
    if (std::string near = known.Nearest(path); !near.empty()) line += "; did you mean " + platform::Quote(near) + "?";
    out.push_back(std::move(line));
  }
}

// The complaint for `port` of `key` outside 1-65535 ("" when inside).
std::string PortProblem(std::string_view key, int64_t port, std::string_view because = {}) {
  if (port >= 1 && port <= 65535) return "";
  std::string text = std::string(key) + ": " + std::to_string(port) + " is not a port (1-65535)";
  if (!because.empty()) text.append(" ").append(because);
  return text;
}

}  // namespace

std::vector<std::string> UnknownKeys(const Setting& root) {
  static const KnownKeys known;
  std::vector<std::string> out;
  if (root.kind == Setting::Kind::kMap) CollectUnknown(known, root, "", out);
  return out;
}

std::vector<std::string> ValueProblems(const Configuration& c) {
  std::vector<std::string> out;
  // A port of 0 in a configuration that leaves the listener off is the
  // zero value of an absent key, not a choice.
  if (c.PProf.Enable || c.PProf.Port != 0) {
    if (std::string p = PortProblem("pprof.port", c.PProf.Port, c.PProf.Enable ? "with pprof.enable true" : "");
        !p.empty()) {
      out.push_back(std::move(p));
    }
  }
  // 0 is an absent port: named by EmptySettingsWarning, and the agent runs.
  if (c.KeloLinkClient.Port != 0) {
    if (std::string p = PortProblem("kelo_link_client.port", c.KeloLinkClient.Port); !p.empty()) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::string EmptySettingsWarning(const Configuration& c) {
  std::vector<std::string> empty;
  if (c.KeloLinkClient.Host.empty()) empty.push_back("kelo_link_client.host is empty");
  if (c.KeloLinkClient.Port == 0) empty.push_back("kelo_link_client.port is 0");
  if (c.Uploader.Log.UploadTopic.empty()) empty.push_back("uploader.log.upload_topic is empty");
  if (empty.empty()) return "";
  std::string text = "warning: ";
  for (size_t i = 0; i < empty.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(empty[i]);
  }
  text.append(": the broker address is " + platform::Quote(c.KeloLinkClient.BrokerAddress()) +
              " and entries go to the topic " + platform::Quote(c.Uploader.Log.UploadTopic) +
              "; starting anyway");
  return text;
}

}  // namespace kelo::config
