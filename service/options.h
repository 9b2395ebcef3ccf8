// Command-line options: a small parser that a program drives with a table of
// its options (kelo-bot and kelo-broker both use it), the agent's two options,
// and the expansion of the directory option into a search directory. Pure
// functions: nothing here prints, exits or reads the process environment, so
// the program decides what to do with each outcome.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::service {

// One option of a program's command line.
struct Flag {
  std::string_view name;        // given as -name or --name
  std::string_view value_name;  // the usage's word for the value ("string", "FILE"); empty: a switch
  std::string_view help;
  std::string default_text;     // what the usage shows after "default "; empty: no default shown
  // Takes the option's value (a switch given bare gets "true") and returns
  // the one-line complaint when it cannot use it, else "".
  std::function<std::string(const std::string& value)> set;
};

// A text option that writes `target`. The usage shows the value `target`
// holds when the table is made, quoted, as the default.
Flag TextFlag(std::string_view name, std::string_view value_name, std::string_view help, std::string& target);

// A switch that sets `target`: bare, "=true" or "=1" turn it on, "=false" or
// "=0" off; any other value is refused with
// invalid boolean value "x" for -name.
Flag SwitchFlag(std::string_view name, std::string_view help, bool& target);

// The -version switch of every program: when it is on after parsing, the
// program prints its name and the package version on standard output and
// exits 0, before it checks what else the options say.
Flag VersionFlag(bool& target);

// What parsing the arguments came to.
struct ParsedFlags {
  enum class Outcome {
    kOk,    // every option was taken
    kHelp,  // -h or -help (unless the program defines them): print the usage, exit 0
    kVersion,  // ParseOptions only: -version was given; print the version, exit 0
    kBad,   // `error` holds the one-line complaint: print it and the usage, exit 2
  };
  Outcome outcome = Outcome::kOk;
  std::string error;
  // kOk: the arguments after the options, from the first non-option on
  // (a "--" that ends the options is not one of them).
  std::vector<std::string> rest;
};

// Parses the arguments that follow the program name against `flags`. An
// option is "-name" or "--name", with its value after "=" or (except for a
// switch) as the next argument, whatever that argument looks like. Parsing
// stops at the first argument that is not an option ("-" alone counts as a
// non-option; "--" is consumed and stops it). A repeated option keeps its last
// value. Complaints read "flag provided but not defined: -x", "flag needs an
// argument: -cp", "bad flag syntax: ---x", or the option's own.
ParsedFlags ParseFlags(std::span<const Flag> flags, const std::vector<std::string>& args);

// The usage text: "Usage of PROGRAM:" and then, per option in name order, its
// name and value word on one line and its help text and default on the next.
std::string FlagUsage(std::string_view program, std::span<const Flag> flags);

// Checks the value of a HOST:PORT option: "" when it has a colon and the port
// after the last one is a decimal number from 1 (or 0 with `allow_zero`: a
// free port) to 65535; else the complaint, naming the option and the value:
//   -listen needs HOST:PORT, got "localhost"
//   -listen: port "70000" of "127.0.0.1:70000" is not a port (1-65535)
std::string CheckHostPort(std::string_view option, const std::string& value, bool allow_zero);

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

}  // namespace kelo::service
