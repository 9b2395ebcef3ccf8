#include "service/options.h"

#include <gtest/gtest.h>

#include <map>

namespace kelo::service {
namespace {

using Outcome = ParsedOptions::Outcome;

struct OptionsCase {
  std::string name;
  std::vector<std::string> args;
  Outcome outcome = Outcome::kOk;
  std::string cp = "/etc/kelo-bot";
  std::string cn = "config";
  std::string error;
};

TEST(ParseOptionsTest, Table) {
  const std::vector<OptionsCase> cases = {
      {"no arguments keeps the defaults", {}},
      {"value as next argument", {"-cp", "/x", "-cn", "agent"}, Outcome::kOk, "/x", "agent"},
      {"value after equals, double dash", {"--cp=/x", "--cn", "agent"}, Outcome::kOk, "/x", "agent"},
      {"empty values", {"-cp=", "-cn="}, Outcome::kOk, "", ""},
      {"value containing equals", {"-cn=a=b"}, Outcome::kOk, "/etc/kelo-bot", "a=b"},
      {"next argument is taken even if it looks like an option", {"-cp", "-cn"}, Outcome::kOk, "-cn"},
      {"last of a repeated option wins", {"-cp", "/a", "-cp=/b"}, Outcome::kOk, "/b"},
      {"stops at the first non-option", {"run", "-cp", "/x", "-bogus"}},
      {"later arguments are ignored", {"-cp", "/x", "extra", "-bogus", "-cp"}, Outcome::kOk, "/x"},
      {"a lone dash is a non-option", {"-", "-bogus"}},
      {"double dash ends the options", {"--", "-bogus"}},
      {"-h", {"-h"}, Outcome::kHelp},
      {"-help", {"-help"}, Outcome::kHelp},
      {"--help", {"--help"}, Outcome::kHelp},
      {"help after a good option", {"-cp", "/x", "-h"}, Outcome::kHelp},
      {"-version", {"-version"}, Outcome::kVersion},
      {"--version after a good option", {"-cp", "/x", "--version"}, Outcome::kVersion},
      {"-version=false", {"-version=false"}},
      {"a bad option after -version", {"-version", "-x"}, Outcome::kBad, "", "", "flag provided but not defined: -x"},
      {"undefined option", {"-x"}, Outcome::kBad, "", "", "flag provided but not defined: -x"},
      {"undefined with value", {"--bogus=1"}, Outcome::kBad, "", "", "flag provided but not defined: -bogus"},
      {"undefined after a good option", {"-cn", "a", "-cq"}, Outcome::kBad, "", "",
       "flag provided but not defined: -cq"},
      {"missing value", {"-cp"}, Outcome::kBad, "", "", "flag needs an argument: -cp"},
      {"missing value, double dash", {"-cp", "/x", "--cn"}, Outcome::kBad, "", "", "flag needs an argument: -cn"},
      {"three dashes", {"---cp"}, Outcome::kBad, "", "", "bad flag syntax: ---cp"},
      {"no name before equals", {"-=x"}, Outcome::kBad, "", "", "bad flag syntax: -=x"},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedOptions got = ParseOptions(c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(got.values.ConfigPath, c.cp);
      EXPECT_EQ(got.values.ConfigName, c.cn);
    }
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(ParseOptionsTest, UsageListsEveryOptionWithTypeHelpAndDefault) {
  EXPECT_EQ(Usage("/usr/bin/kelo-bot"),
            "Usage of /usr/bin/kelo-bot:\n"
            "  -check\n"
            "    \tcheck the configuration as a start would, list each problem and exit (0 when there is none, "
            "else 2); connects to nothing\n"
            "  -cn string\n"
            "    \tconfig file name, e.g. \"config\", excluding the suffix (default \"config\")\n"
            "  -cp string\n"
            "    \tconfig file path, e.g. \"/etc\" (default \"/etc/kelo-bot\")\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

// A program's own table: a switch, a text option with its own value word and
// no default, and an option whose setter refuses some values.
struct ToolFlags {
  bool verbose = false;
  std::string out;
  std::string level = "info";
  std::vector<Flag> Table() {
    return {
        SwitchFlag("verbose", "say more", verbose),
        TextFlag("out", "FILE", "where to write", out),
        {"level", "NAME", "how much to log", "\"info\"",
         [this](const std::string& v) -> std::string {
           if (v != "info" && v != "debug") return "unknown level " + v;
           level = v;
           return {};
         }},
    };
  }
};

TEST(ParseFlagsTest, SwitchesSettersAndTheRest) {
  using Rest = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // empty: parsed
    bool verbose = false;
    std::string level = "info";
    Rest rest;
  } cases[] = {
      {"a bare switch turns it on", {"-verbose"}, "", true},
      {"a switch takes only a value after equals", {"--verbose=0", "-level", "debug"}, "", false, "debug"},
      {"a switch does not take the next argument", {"-verbose", "false", "-level=debug"}, "", true, "info",
       Rest{"false", "-level=debug"}},
      {"the last of a repeated switch wins", {"-verbose=true", "-verbose=false"}},
      {"a switch value it cannot read", {"-verbose=maybe"}, R"(invalid boolean value "maybe" for -verbose)"},
      {"a switch given an empty value", {"-verbose="}, R"(invalid boolean value "" for -verbose)"},
      {"the setter's own complaint", {"-verbose", "-level", "loud", "-out"}, "unknown level loud"},
      {"the rest starts at the first non-option", {"-level", "debug", "x", "-y"}, "", false, "debug",
       Rest{"x", "-y"}},
      {"a double dash is not part of the rest", {"--", "-verbose"}, "", false, "info", Rest{"-verbose"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFlags values;
    ParsedFlags got = ParseFlags(values.Table(), c.args);
    EXPECT_EQ(got.error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(got.outcome, ParsedFlags::Outcome::kBad);
      continue;
    }
    EXPECT_EQ(got.outcome, ParsedFlags::Outcome::kOk);
    EXPECT_EQ(values.verbose, c.verbose);
    EXPECT_EQ(values.level, c.level);
    EXPECT_EQ(got.rest, c.rest);
  }
}

TEST(ParseFlagsTest, UsageInNameOrderWithValueWordsAndDefaults) {
  ToolFlags values;
  values.out = "a.txt";  // what the table is made with is the default shown
  EXPECT_EQ(FlagUsage("tool", values.Table()),
            "Usage of tool:\n"
            "  -level NAME\n"
            "    \thow much to log (default \"info\")\n"
            "  -out FILE\n"
            "    \twhere to write (default \"a.txt\")\n"
            "  -verbose\n"
            "    \tsay more\n");
}

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ExpandEnvTest, Table) {
  const EnvLookup env = MapEnv({{"A", "x"}, {"B", "y"}, {"A_B", "ab"}, {"1", "one"}, {"EMPTY", ""}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"$A", "x"},
      {"${A}", "x"},
      {"$A$B", "xy"},
      {"$A/$B", "x/y"},
      {"${A}B", "xB"},
      {"$AB", ""},          // the name runs to the last letter, digit or underscore
      {"$A_B", "ab"},
      {"$A-$B", "x-y"},
      {"$UNSET/x", "/x"},
      {"$EMPTY/x", "/x"},
      {"$1x", "onex"},      // one-character special name
      {"${1}", "one"},
      {"end$", "end$"},     // a trailing dollar stays
      {"a$/b", "a$/b"},     // a dollar with no name after it stays
      {"${}x", "x"},        // malformed: dropped
      {"${A", "A"},         // never closed: "${" dropped
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ExpandEnv(in, env), want) << "input: " << in;
  }
}

TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/etc/x", "/etc/x"},
      {"/etc/x/", "/etc/x"},
      {"/etc//x", "/etc/x"},
      {"/etc/./x/.", "/etc/x"},
      {"/etc/../x", "/x"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"a/b/../..", "."},
      {"a/../../b", "../b"},
      {"../../a", "../../a"},
      {"./a", "a"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << "input: " << in;
  }
}

TEST(SearchDirectoryTest, Table) {
  const EnvLookup env = MapEnv({{"HOME", "/home/kelo"}, {"HOMER", "/srv/homer"}, {"CFG", "conf.d"}});
  const EnvLookup no_home = MapEnv({});
  struct Case {
    std::string option;
    std::string want;
    const EnvLookup* env;
  };
  const std::vector<Case> cases = {
      {"/etc/kelo-bot", "/etc/kelo-bot", &env},
      {"/etc//x/../y/.", "/etc/y", &env},
      {"$HOME", "/home/kelo", &env},
      {"$HOME/cfg", "/home/kelo/cfg", &env},
      {"${HOME}/cfg", "/home/kelo/cfg", &env},
      {"$HOMER/x", "/srv/homer/x", &env},  // not "$HOME" followed by "R"
      {"$HOME/cfg", "/cfg", &no_home},
      {"rel/dir", "/work/here/rel/dir", &env},
      {".", "/work/here", &env},
      {"../up", "/work/up", &env},
      {"$CFG", "/work/here/conf.d", &env},
      {"$UNSET", "/work/here", &env},  // expands to nothing: the working directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchDirectory(c.option, *c.env, "/work/here"), c.want) << "option: " << c.option;
  }
}

}  // namespace
}  // namespace kelo::service

namespace kelo::service {
namespace {

// A port is a decimal number of 1-65535 (0 too where it asks for a free
// one); anything else is named with the option and the value, where before
// 70000 became 4464 and -5 became 65531.
TEST(CheckHostPortTest, PortsOutsideTheRangeAreNamed) {
  const struct {
    std::string value;
    bool allow_zero;
    std::string complaint;
  } cases[] = {
      {"127.0.0.1:8443", false, ""},
      {"[::1]:1", false, ""},
      {"localhost:65535", false, ""},
      {":0", true, ""},
      {"h:0", false, "-o: port \"0\" of \"h:0\" is not a port (1-65535)"},
      {"h:65536", true, "-o: port \"65536\" of \"h:65536\" is not a port (0 for a free one, or 1-65535)"},
      {"h:70000", false, "-o: port \"70000\" of \"h:70000\" is not a port (1-65535)"},
      {"h:-5", false, "-o: port \"-5\" of \"h:-5\" is not a port (1-65535)"},
      {"h:+80", false, "-o: port \"+80\" of \"h:+80\" is not a port (1-65535)"},
      {"h:0x50", false, "-o: port \"0x50\" of \"h:0x50\" is not a port (1-65535)"},
      {"h:", false, "-o: port \"\" of \"h:\" is not a port (1-65535)"},
      {"h:000080", false, "-o: port \"000080\" of \"h:000080\" is not a port (1-65535)"},
      {"nocolon", false, "-o needs HOST:PORT, got \"nocolon\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckHostPort("o", c.value, c.allow_zero), c.complaint) << c.value;
}

}  // namespace
}  // namespace kelo::service
