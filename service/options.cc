#include "service/options.h"

#include <algorithm>
#include <cstdlib>

#include "platform/error.h"

namespace kelo::service {
namespace {

ParsedFlags Bad(std::string error) {
  ParsedFlags r;
  r.outcome = ParsedFlags::Outcome::kBad;
  r.error = std::move(error);
  return r;
}

// The agent's options, writing into `values`.
std::vector<Flag> AgentFlags(CommandLine& values) {
  return {
      SwitchFlag("check",
                 "check the configuration as a start would, list each problem and exit (0 when there is none, "
                 "else 2); connects to nothing",
                 values.Check),
      TextFlag("cn", "string", "config file name, e.g. \"config\", excluding the suffix", values.ConfigName),
      TextFlag("cp", "string", "config file path, e.g. \"/etc\"", values.ConfigPath),
      VersionFlag(values.Version),
  };
}

bool IsAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Shell special parameters that are one character long: $*, $#, $1 and so on.
bool IsSpecialVar(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

// The variable name at the start of `s` (just after a "$") and how many bytes
// the reference takes. An empty name with a non-zero width is a malformed
// reference to drop; an empty name with zero width means "no reference".
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" never closed: drop the "{"
  }
  if (IsSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Flag TextFlag(std::string_view name, std::string_view value_name, std::string_view help, std::string& target) {
  return {name, value_name, help, target.empty() ? std::string() : platform::Quote(target),
          [&target](const std::string& value) {
            target = value;
            return std::string();
          }};
}

Flag SwitchFlag(std::string_view name, std::string_view help, bool& target) {
  return {name, {}, help, {}, [name, &target](const std::string& value) {
            if (value == "true" || value == "1") {
              target = true;
            } else if (value == "false" || value == "0") {
              target = false;
            } else {
              return "invalid boolean value \"" + value + "\" for -" + std::string(name);
            }
            return std::string();
          }};
}

Flag VersionFlag(bool& target) { return SwitchFlag("version", "print the version and exit", target); }

std::string CheckHostPort(std::string_view option, const std::string& value, bool allow_zero) {
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) {
    return "-" + std::string(option) + " needs HOST:PORT, got " + platform::Quote(value);
  }
  const std::string port = value.substr(colon + 1);
  bool ok = !port.empty() && port.size() <= 5 &&
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    const int n = std::stoi(port);
    ok = n <= 65535 && (n >= 1 || allow_zero);
  }
  if (ok) return "";
  return "-" + std::string(option) + ": port " + platform::Quote(port) + " of " + platform::Quote(value) +
         " is not a port (" + (allow_zero ? "0 for a free one, or 1-65535" : "1-65535") + ")";
}

ParsedFlags ParseFlags(std::span<const Flag> flags, const std::vector<std::string>& args) {
  ParsedFlags result;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" alone included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Bad("bad flag syntax: " + arg);

    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const auto flag = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags.end()) {
      if (name == "h" || name == "help") {
        result.outcome = ParsedFlags::Outcome::kHelp;
        return result;
      }
      return Bad("flag provided but not defined: -" + std::string(name));
    }
    if (!value && flag->value_name.empty()) value = "true";  // a bare switch
    if (!value) {
      if (i + 1 >= args.size()) return Bad("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (std::string complaint = flag->set(*value); !complaint.empty()) return Bad(std::move(complaint));
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return result;
}

std::string FlagUsage(std::string_view program, std::span<const Flag> flags) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out.append(program).append(":\n");
  for (const Flag* f : sorted) {
    out.append("  -").append(f->name);
    if (!f->value_name.empty()) out.append(" ").append(f->value_name);
    out.append("\n    \t").append(f->help);
    if (!f->default_text.empty()) out.append(" (default ").append(f->default_text).append(")");
    out.append("\n");
  }
  return out;
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  ParsedFlags parsed = ParseFlags(AgentFlags(result.values), args);
  result.outcome = parsed.outcome;
  result.error = std::move(parsed.error);
  if (result.outcome == ParsedOptions::Outcome::kOk && result.values.Version) {
    result.outcome = ParsedOptions::Outcome::kVersion;
  }
  return result;
}

std::string Usage(std::string_view program) {
  CommandLine defaults;
  return FlagUsage(program, AgentFlags(defaults));
}

std::string ExpandEnv(std::string_view text, const EnvLookup& env) {
  std::string out;
  size_t copied = 0;  // text[0, copied) has been dealt with
  for (size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '$' || j + 1 >= text.size()) continue;
    out.append(text.substr(copied, j - copied));
    auto [name, width] = ShellName(text.substr(j + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');  // a lone "$": kept as written
    } else if (!name.empty()) {
      if (std::optional<std::string> v = env(std::string(name))) out.append(*v);
    }
    j += width;
    copied = j + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string SearchDirectory(std::string_view option, const EnvLookup& env, std::string_view cwd) {
  std::string in(option);
  if (option == "$HOME" || option.starts_with("$HOME/")) {
    in = env("HOME").value_or("") + std::string(option.substr(5));
  }
  std::string expanded = ExpandEnv(in, env);
  if (expanded.starts_with("/")) return CleanPath(expanded);
  std::string joined(cwd);
  joined.append("/").append(expanded);
  return CleanPath(joined);
}

}  // namespace kelo::service
