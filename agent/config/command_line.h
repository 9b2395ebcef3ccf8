// The agent's command line: its options (-cp, -cn, -check, -version) with
// their defaults, its usage, and the expansion of the directory option into
// a search directory. Pure functions but for ProcessEnv: nothing here prints
// or exits, so main decides what to do with each outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/options.h"

namespace kelo::config {

using service::ParsedFlags;

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The agent's option values, starting at their defaults: the one place the
// defaults are written (the usage and an empty -cn read them from here).
struct CommandLine {
  std::string ConfigPath = "/etc/kelo-bot";  // -cp: the directory to search
  std::string ConfigName = "config";         // -cn: the file name stem
  bool Version = false;                      // -version
  bool Check = false;                        // -check: check the configuration and exit
};

// What parsing the agent's arguments came to.
struct ParsedOptions {
  using Outcome = ParsedFlags::Outcome;
  Outcome outcome = Outcome::kOk;  // kOk: `values` holds the options
  CommandLine values;
  std::string error;
};

// Parses the agent's arguments (those after the program name) with
// ParseFlags; arguments after the options are ignored. The outcome is
// kVersion when the options were taken and -version was among them.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The agent's usage text (see FlagUsage).
std::string Usage(std::string_view program);

// Expands environment references in `text` like a POSIX shell's simple
// forms: $NAME (letters, digits, underscores) and ${NAME}; one-character
// special names ($1, $?, ...) too. An unset variable expands to nothing; a
// "$" with no name after it stays; a malformed "${" is dropped.
std::string ExpandEnv(std::string_view text, const EnvLookup& env);

// Shortest lexically equivalent path: repeated slashes folded, "." elements
// dropped, ".." removing the element before it ("/.." is "/"). "" gives ".".
std::string CleanPath(std::string_view path);

// The search directory for a -cp value: a leading "$HOME" (alone or before a
// slash) becomes $HOME, then ExpandEnv; an absolute result is cleaned, any
// other is joined to `cwd` and cleaned. Callers skip an empty -cp value.
std::string SearchDirectory(std::string_view option, const EnvLookup& env, std::string_view cwd);

}  // namespace kelo::config
