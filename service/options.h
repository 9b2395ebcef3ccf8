// Command-line options: a small parser that a program drives with a table of
// its options (all three programs use it) and the check of a HOST:PORT value.
// Pure functions: nothing here prints, exits or reads the process
// environment, so the program decides what to do with each outcome.
#pragma once

#include <functional>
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

}  // namespace kelo::service
