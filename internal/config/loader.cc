#include "platform/error.h"
#include "internal/config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "platform/duration.h"
#include "platform/json.h"
#include "platform/log.h"

namespace kelo::config {
namespace {

using platform::Error;
using platform::Result;
using platform::Sprintf;

constexpr std::string_view kReadPrefix = "fail to read the configuration file";
constexpr std::string_view kDecodePrefix = "fail to unmarshal the configuration file";
constexpr std::string_view kParsePrefix = "While parsing config";

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

const char* KindName(Setting::Kind kind) {
  switch (kind) {
    case Setting::Kind::kNull: return "null";
    case Setting::Kind::kScalar: return "a scalar";
    case Setting::Kind::kMap: return "a mapping";
    case Setting::Kind::kSequence: return "a sequence";
  }
  return "?";
}

// ---- Parsing: yaml-cpp's node graph to a settings tree -------------------

// Copies yaml-cpp's node graph into a Setting tree, folding keys and
// expanding aliases. Aliases make the graph a DAG (or, for an anchor used
// inside its own value, a cycle), so both the depth and the number of nodes
// copied are bounded.
class TreeBuilder {
 public:
  Error Build(const YAML::Node& node, int depth, Setting& out) {
    const int line = node.Mark().is_null() ? 0 : node.Mark().line + 1;
    if (depth > kMaxSettingDepth) {
      return Error(Sprintf("yaml: line %d: nesting deeper than %d levels", line, kMaxSettingDepth));
    }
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
      std::string name = key.IsScalar() ? LowerAscii(key.Scalar()) : std::string();
      // A plain "<<" is the merge key: its mapping(s) supply keys not given here.
      if (name == "<<" && key.Tag() != "!") {
        merges.push_back(kv.second);
        continue;
      }
      Setting value;
      if (Error err = Build(kv.second, depth + 1, value)) return err;
      if (auto it = index.find(name); it != index.end()) {
        out.members[it->second].second = std::move(value);
      } else {
        index.emplace(name, out.members.size());
        out.members.emplace_back(std::move(name), std::move(value));
      }
    }
    for (const YAML::Node& merge : merges) {
      Setting source;
      if (Error err = Build(merge, depth + 1, source)) return err;
      std::vector<Setting*> maps;
      if (source.kind == Setting::Kind::kMap) {
        maps.push_back(&source);
      } else if (source.kind == Setting::Kind::kSequence) {
        for (Setting& e : source.elements) maps.push_back(&e);
      }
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

// ---- Reading --------------------------------------------------------------

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + platform::ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error("read " + path + ": " + platform::ErrnoText(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxConfigFileBytes) {
      ::close(fd);
      return Error(Sprintf("read %s: larger than %zu bytes", path.c_str(), kMaxConfigFileBytes));
    }
  }
  ::close(fd);
  return data;
}

// ---- Environment ------------------------------------------------------------

void ApplyEnvironmentAt(Setting& node, const std::string& path, const EnvLookup& env) {
  if (node.kind != Setting::Kind::kMap) {
    std::optional<std::string> v = env(UpperAscii(std::string(kEnvPrefix) + "_" + path));
    if (v && !v->empty()) {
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

// ---- Decoding ---------------------------------------------------------------

enum class NumberStatus { kOk, kSyntax, kRange };

// An integer text: optional sign, then decimal digits or 0x/0o/0b and digits
// of that base. On success, sets the sign and the magnitude.
NumberStatus ParseIntegerText(std::string_view s, bool& negative, uint64_t& magnitude) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return NumberStatus::kSyntax;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ptr != s.data() + s.size()) return NumberStatus::kSyntax;
  if (ec == std::errc::result_out_of_range) return NumberStatus::kRange;
  if (ec != std::errc()) return NumberStatus::kSyntax;
  return NumberStatus::kOk;
}

// A number written with a fraction or an exponent ("443.0", "1e3") that is a
// whole number of at most 64 bits.
NumberStatus ParseWholeFloat(std::string_view s, bool& negative, uint64_t& magnitude) {
  double d = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // from_chars takes no '+'
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(d)) {
    return NumberStatus::kSyntax;
  }
  if (d != std::trunc(d)) return NumberStatus::kSyntax;
  negative = d < 0;
  const double m = std::fabs(d);
  if (m >= 18446744073709551616.0) return NumberStatus::kRange;
  magnitude = static_cast<uint64_t>(m);
  return NumberStatus::kOk;
}

NumberStatus ParseNumber(std::string_view s, bool& negative, uint64_t& magnitude) {
  NumberStatus st = ParseIntegerText(s, negative, magnitude);
  if (st != NumberStatus::kSyntax) return st;
  return ParseWholeFloat(s, negative, magnitude);
}

NumberStatus ToInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  uint64_t magnitude = 0;
  NumberStatus st = ParseNumber(s, negative, magnitude);
  if (st != NumberStatus::kOk) return st;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return NumberStatus::kRange;
    out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return NumberStatus::kRange;
    out = static_cast<int64_t>(magnitude);
  }
  return NumberStatus::kOk;
}

// Walks the record tree alongside the settings tree, collecting every
// problem rather than stopping at the first.
class Decoder {
 public:
  // Runs `fn` on the mapping under `key` of `parent`; an absent or null value
  // leaves the record at zero.
  template <class Fn>
  void Record(const Setting& parent, std::string_view key, Fn fn) {
    const Setting* s = parent.Find(key);
    if (s == nullptr || s->kind == Setting::Kind::kNull) return;
    Scope scope(*this, key);
    if (s->kind != Setting::Kind::kMap) return Fail(*s, "expected a mapping, found %s");
    fn(*s);
  }

  void Text(const Setting& parent, std::string_view key, std::string& out) {
    const Setting* s = parent.Find(key);
    if (s == nullptr) return;
    Scope scope(*this, key);
    TextValue(*s, out);
  }

  void Bool(const Setting& parent, std::string_view key, bool& out) {
    const Setting* s = parent.Find(key);
    if (s == nullptr || s->kind == Setting::Kind::kNull) return;
    Scope scope(*this, key);
    if (s->kind != Setting::Kind::kScalar) return Fail(*s, "expected a boolean, found %s");
    std::string t = LowerAscii(s->text);
    if (t == "1" || t == "t" || t == "true" || t == "yes" || t == "y" || t == "on") {
      out = true;
    } else if (t == "0" || t == "f" || t == "false" || t == "no" || t == "n" || t == "off" || t.empty()) {
      out = false;
    } else if (int64_t n = 0; ToInt64(t, n) == NumberStatus::kOk) {
      out = n != 0;
    } else {
      CannotParse(*s, "a boolean", "");
    }
  }

  void Int(const Setting& parent, std::string_view key, int64_t& out) {
    const Setting* s = parent.Find(key);
    if (s == nullptr || s->kind == Setting::Kind::kNull) return;
    Scope scope(*this, key);
    if (s->kind != Setting::Kind::kScalar) return Fail(*s, "expected an integer, found %s");
    switch (ToInt64(s->text, out)) {
      case NumberStatus::kOk: return;
      case NumberStatus::kSyntax: return CannotParse(*s, "a signed 64-bit integer", "");
      case NumberStatus::kRange: return CannotParse(*s, "a signed 64-bit integer", "out of range");
    }
  }

  void Uint(const Setting& parent, std::string_view key, uint64_t& out) {
    const Setting* s = parent.Find(key);
    if (s == nullptr || s->kind == Setting::Kind::kNull) return;
    Scope scope(*this, key);
    if (s->kind != Setting::Kind::kScalar) return Fail(*s, "expected an unsigned integer, found %s");
    bool negative = false;
    uint64_t magnitude = 0;
    switch (ParseNumber(s->text, negative, magnitude)) {
      case NumberStatus::kOk:
        if (negative && magnitude != 0) return CannotParse(*s, "an unsigned 64-bit integer", "negative");
        out = magnitude;
        return;
      case NumberStatus::kSyntax: return CannotParse(*s, "an unsigned 64-bit integer", "");
      case NumberStatus::kRange: return CannotParse(*s, "an unsigned 64-bit integer", "out of range");
    }
  }

  // Integer nanoseconds or a duration text ("90s", "-1h30m").
  void Duration(const Setting& parent, std::string_view key, platform::Duration& out) {
    const Setting* s = parent.Find(key);
    if (s == nullptr || s->kind == Setting::Kind::kNull) return;
    Scope scope(*this, key);
    if (s->kind != Setting::Kind::kScalar) return Fail(*s, "expected a duration, found %s");
    switch (ToInt64(s->text, out)) {
      case NumberStatus::kOk: return;
      case NumberStatus::kRange: return CannotParse(*s, "a duration", "out of range");
      case NumberStatus::kSyntax: break;
    }
    Result<platform::Duration> d = platform::ParseDuration(s->text);
    if (!d.ok()) return CannotParse(*s, "a duration", d.error().text());
    out = d.value();
  }

  // A mapping of texts; null leaves it absent, {} makes it present and empty.
  void TextMap(const Setting& parent, std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
    const Setting* s = parent.Find(key);
    if (s == nullptr || s->kind == Setting::Kind::kNull) return;
    Scope scope(*this, key);
    if (s->kind != Setting::Kind::kMap) return Fail(*s, "expected a mapping, found %s");
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : s->members) {
      Scope entry(*this, k);
      TextValue(v, m[k]);
    }
    out = std::move(m);
  }

  std::vector<std::string> errors;

 private:
  // Pushes a key onto the current path for the life of the scope.
  class Scope {
   public:
    Scope(Decoder& d, std::string_view key) : d_(d), size_(d.path_.size()) {
      if (!d_.path_.empty()) d_.path_.push_back('.');
      d_.path_.append(key);
    }
    ~Scope() { d_.path_.resize(size_); }

   private:
    Decoder& d_;
    size_t size_;
  };

  void TextValue(const Setting& s, std::string& out) {
    switch (s.kind) {
      case Setting::Kind::kNull: out.clear(); return;
      case Setting::Kind::kScalar: out = s.text; return;
      default: return Fail(s, "expected a text, found %s");
    }
  }

  // `format` has one %s for the kind found.
  void Fail(const Setting& s, const char* format) {
    std::string msg = path_ + ": " + Sprintf(format, KindName(s.kind));
    if (s.line > 0) msg += Sprintf(" at line %d", s.line);
    errors.push_back(std::move(msg));
  }

  void CannotParse(const Setting& s, std::string_view as, std::string_view why) {
    std::string msg = path_ + ": cannot parse " + platform::Quote(s.text) + " as ";
    msg.append(as);
    if (!why.empty()) msg.append(": ").append(why);
    errors.push_back(std::move(msg));
  }

  std::string path_;
};

// ---- Dump -------------------------------------------------------------------

void WriteJournal(platform::JsonWriter& w, const Journal& j) {
  w.BeginObject();
  w.Key("path");
  w.String(j.Path);
  w.Key("since");
  w.Int(j.Since);
  w.Key("num_from_tail");
  w.Uint(j.NumFromTail);
  w.Key("cursor");
  w.String(j.Cursor);
  w.Key("matches");
  if (j.Matches) {
    w.BeginObject();
    for (const auto& [k, v] : *j.Matches) {  // std::map: ascending byte order
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

const Setting* Setting::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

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

Result<Setting> ParseSettings(std::string_view text) {
  const auto parse_error = [](const std::string& msg) { return Error(msg).Wrap(kParsePrefix); };
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    Setting root;
    TreeBuilder builder;
    if (Error err = builder.Build(doc, 0, root)) return err.Wrap(kParsePrefix);
    if (root.kind == Setting::Kind::kNull) {
      root.kind = Setting::Kind::kMap;
    } else if (root.kind != Setting::Kind::kMap) {
      return parse_error(Sprintf("yaml: line %d: the document is %s, not a mapping of keys to values",
                                 root.line, KindName(root.kind)));
    }
    return root;
  } catch (const YAML::DeepRecursion& e) {
    return parse_error(Sprintf("yaml: line %d, column %d: nesting too deep (over %d levels)", e.mark.line + 1,
                               e.mark.column + 1, e.depth()));
  } catch (const YAML::Exception& e) {
    const std::string msg = platform::EscapeUnprintable(e.msg);
    if (e.mark.is_null()) return parse_error("yaml: " + msg);
    return parse_error(Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, msg.c_str()));
  } catch (const std::exception& e) {
    return parse_error("yaml: " + platform::EscapeUnprintable(e.what()));
  }
}

void ApplyEnvironment(Setting& root, const EnvLookup& env) {
  if (root.kind != Setting::Kind::kMap) return;
  ApplyEnvironmentAt(root, "", env);
}

Result<Configuration> DecodeConfiguration(const Setting& root) {
  Configuration c;
  Decoder d;
  d.Record(root, "pprof", [&](const Setting& s) {
    d.Bool(s, "enable", c.PProf.Enable);
    d.Text(s, "host", c.PProf.Host);
    d.Int(s, "port", c.PProf.Port);
  });
  d.Record(root, "kelo_link_client", [&](const Setting& s) {
    d.Text(s, "host", c.KeloLinkClient.Host);
    d.Int(s, "port", c.KeloLinkClient.Port);
    d.Duration(s, "publish_timeout", c.KeloLinkClient.PublishTimeout);
  });
  d.Record(root, "uploader", [&](const Setting& uploader) {
    d.Record(uploader, "log", [&](const Setting& s) {
      LogUploader& log = c.Uploader.Log;
      d.Bool(s, "enabled", log.Enabled);
      d.Record(s, "journal", [&](const Setting& j) {
        d.Text(j, "path", log.Journal.Path);
        d.Duration(j, "since", log.Journal.Since);
        d.Uint(j, "num_from_tail", log.Journal.NumFromTail);
        d.Text(j, "cursor", log.Journal.Cursor);
        d.TextMap(j, "matches", log.Journal.Matches);
      });
      d.Record(s, "window", [&](const Setting& w) {
        d.Duration(w, "duration", log.Window.Duration);
        d.Int(w, "max_batch", log.Window.MaxBatch);
      });
      d.Text(s, "upload_topic", log.UploadTopic);
    });
  });
  // `downloader` has no fields, but it must still be a mapping when given.
  d.Record(root, "downloader", [](const Setting&) {});
  if (!d.errors.empty()) {
    std::string text;
    for (const std::string& e : d.errors) {
      if (!text.empty()) text.append("; ");
      text.append(e);
    }
    return Error(std::move(text));
  }
  return c;
}

std::string DumpConfiguration(const Configuration& c) {
  std::string out;
  platform::JsonWriter w(out, "    ");
  w.BeginObject();
  w.Key("pprof");
  w.BeginObject();
  w.Key("enable");
  w.Bool(c.PProf.Enable);
  w.Key("host");
  w.String(c.PProf.Host);
  w.Key("port");
  w.Int(c.PProf.Port);
  w.EndObject();

  w.Key("kelo_link_client");
  w.BeginObject();
  w.Key("host");
  w.String(c.KeloLinkClient.Host);
  w.Key("port");
  w.Int(c.KeloLinkClient.Port);
  w.Key("publish_timeout");
  w.Int(c.KeloLinkClient.PublishTimeout);
  w.EndObject();

  const LogUploader& log = c.Uploader.Log;
  w.Key("uploader");
  w.BeginObject();
  w.Key("log");
  w.BeginObject();
  w.Key("enabled");
  w.Bool(log.Enabled);
  w.Key("journal");
  WriteJournal(w, log.Journal);
  w.Key("window");
  w.BeginObject();
  w.Key("duration");
  w.Int(log.Window.Duration);
  w.Key("max_batch");
  w.Int(log.Window.MaxBatch);
  w.EndObject();
  w.Key("upload_topic");
  w.String(log.UploadTopic);
  w.EndObject();
  w.EndObject();

  w.Key("downloader");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  return out;
}

Result<Configuration> LoadConfiguration(const std::vector<std::string>& dirs, std::string_view stem,
                                        const EnvLookup& env) {
  Result<std::string> path = FindConfigFile(dirs, stem);
  if (!path.ok()) return path.error().Wrap(kReadPrefix);
  Result<std::string> text = ReadWholeFile(path.value());
  if (!text.ok()) return text.error().Wrap(kReadPrefix);
  Result<Setting> tree = ParseSettings(text.value());
  if (!tree.ok()) return tree.error().Wrap(kReadPrefix);
  ApplyEnvironment(tree.value(), env);
  Result<Configuration> c = DecodeConfiguration(tree.value());
  if (!c.ok()) return c.error().Wrap(kDecodePrefix);
  return c;
}

}  // namespace kelo::config
