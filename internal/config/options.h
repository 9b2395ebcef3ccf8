// The agent's two command-line options and the expansion of the directory
// option into a search directory. Pure functions: nothing here prints, exits
// or reads the process environment, so NewConfiguration decides what to do
// with each outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::config {

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The option values, starting at their defaults.
struct CommandLine {
  std::string ConfigPath = "/etc/kelo-bot";  // -cp
  std::string ConfigName = "config";         // -cn
};

// What parsing the arguments came to.
struct ParsedOptions {
  enum class Outcome {
    kOk,    // `values` holds the options
    kHelp,  // -h or -help: print the usage, exit 0
    kBad,   // `error` holds the one-line complaint: print it and the usage, exit 2
  };
  Outcome outcome = Outcome::kOk;
  CommandLine values;
  std::string error;
};

// Parses the arguments that follow the program name. An option is "-name" or
// "--name", with its value after "=" or as the next argument (whatever that
// argument looks like). Parsing stops at the first argument that is not an
// option ("-" alone counts as a non-option; "--" is consumed and stops it);
// later arguments are ignored. A repeated option keeps its last value.
// Complaints read "flag provided but not defined: -x", "flag needs an
// argument: -cp" or "bad flag syntax: ---x".
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The usage text: "Usage of PROGRAM:" and then, per option in name order,
// its name and type on one line and its help text and default on the next.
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
