/*
 * Turns the agent's arguments and its directory option into plain values. ParseOptions and Usage
 * both build their option list with AgentFlags, so parsing and help text cannot drift apart.
 * SearchDirectory runs a directory value through ExpandEnv, which asks ShellName how far each
 * reference reaches, and then through CleanPath. The environment comes in as a lookup function, so
 * the path code reads no global state; ProcessEnv is the lookup backed by the real environment.
 */
#include "agent/config/command_line.h"

#include <cstdlib>

namespace kelo::config {
namespace {

using service::Flag;
using service::SwitchFlag;
using service::TextFlag;
using service::VersionFlag;

// The agent's options, writing into `values`.
std::vector<Flag> AgentFlags(CommandLine& values) {
  // The options write into `values`, so it must stay alive as long as the returned list is in use.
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
    // Tested before the brace scan: "{?}" gives the name "?" and width 3.
    if (s.size() > 2 && IsSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        // Whatever stands between the braces is the name, unchecked: "${a-b}" looks up "a-b".
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" never closed: drop the "{"
  }
  // Comes before the name scan, so "$12" refers to "1" and leaves "2" as text.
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

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  ParsedFlags parsed = service::ParseFlags(AgentFlags(result.values), args);
  result.outcome = parsed.outcome;
  result.error = std::move(parsed.error);
  // Only a successful parse becomes kVersion, so a bad option after -version still ends as kBad.
  if (result.outcome == ParsedOptions::Outcome::kOk && result.values.Version) {
    result.outcome = ParsedOptions::Outcome::kVersion;
  }
  return result;
}

std::string Usage(std::string_view program) {
  CommandLine defaults;
  return service::FlagUsage(program, AgentFlags(defaults));
}

std::string ExpandEnv(std::string_view text, const EnvLookup& env) {
  std::string out;
  size_t copied = 0;  // text[0, copied) has been dealt with
  for (size_t j = 0; j < text.size(); ++j) {
    // A "$" in last place is left to the final append, which keeps ShellName from seeing an empty
    // text.
    if (text[j] != '$' || j + 1 >= text.size()) continue;
    out.append(text.substr(copied, j - copied));
    auto [name, width] = ShellName(text.substr(j + 1));
    if (name.empty() && width == 0) {
      out.push_back('$');  // a lone "$": kept as written
    } else if (!name.empty()) {
      // The value is appended without being scanned again, so a "$" inside it stays.
      if (std::optional<std::string> v = env(std::string(name))) out.append(*v);
    }
    // For "$A/x", j goes from 0 to 1 and `copied` becomes 2, so copying resumes at the slash.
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
      // "a/../../b" pushes "a", pops it, then keeps the second ".." and gives "../b".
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
  // The slash is part of the test so that "$HOMER/x" is left for ExpandEnv to read as the variable
  // HOMER.
  if (option == "$HOME" || option.starts_with("$HOME/")) {
    in = env("HOME").value_or("") + std::string(option.substr(5));
  }
  std::string expanded = ExpandEnv(in, env);
  // Tested after expansion, because a variable may supply the leading slash.
  if (expanded.starts_with("/")) return CleanPath(expanded);
  std::string joined(cwd);
  joined.append("/").append(expanded);
  return CleanPath(joined);
}

}  // namespace kelo::config
