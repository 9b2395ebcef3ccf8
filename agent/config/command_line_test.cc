/*
 * Checks option parsing, usage text, variable expansion, path cleaning and the search directory,
 * mostly through tables of input and expected result. The environment is a map wrapped by MapEnv,
 * so these tests neither read nor change the variables of the process. SCOPED_TRACE or a streamed
 * message names the failing row, and EXPECT lets the remaining rows run.
 */
#include "agent/config/command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace kelo::config {
namespace {

using Outcome = ParsedOptions::Outcome;

// One command line and what it must parse to. The members are filled by position, so their order
// matters to every row of the table.
struct OptionsCase {
  std::string name;
  std::vector<std::string> args;
  Outcome outcome = Outcome::kOk;
  // This and the next default repeat those of CommandLine, so a row that names neither value
  // asserts that parsing left both alone.
  std::string cp = "/etc/kelo-bot";
  std::string cn = "config";
  std::string error;
};

TEST(ParseOptionsTest, Table) {
  // The rows fix how arguments are consumed: an option that needs a value takes the next argument
  // whatever it looks like, so {"-cp", "-cn"} sets the directory to "-cn". Parsing ends at the
  // first non-option, which is why a "-bogus" after "run" is no error.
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
    // Values are compared for kOk alone; the empty strings in the kBad rows only fill the
    // positions before `error`.
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(got.values.ConfigPath, c.cp);
      EXPECT_EQ(got.values.ConfigName, c.cn);
    }
    // Compared for every outcome, so help, version and success must also leave the error empty.
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(ParseOptionsTest, UsageListsEveryOptionWithTypeHelpAndDefault) {
  // Compares the whole text, so changing an option's help, its default or the order of the list
  // means changing this string too. The two text options show a default; the switches do not.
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

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the lookup stays usable after MapEnv returns. A variable
  // set to "" yields an empty string, distinct from the nullopt of an unset one.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ExpandEnvTest, Table) {
  // "A", "B" and "A_B" are set but "AB" is not, which shows where a name ends: "$A_B" gives "ab",
  // while "$AB" gives nothing instead of "xB".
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
  // Rooted and relative paths part ways at "..": "/../../x" stops at the root and gives "/x",
  // while "../../a" keeps both climbs.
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
  // HOMER is there to catch a prefix match on "$HOME" that ignores what follows the name.
  const EnvLookup env = MapEnv({{"HOME", "/home/kelo"}, {"HOMER", "/srv/homer"}, {"CFG", "conf.d"}});
  const EnvLookup no_home = MapEnv({});
  struct Case {
    std::string option;
    std::string want;
    const EnvLookup* env;
  };
  // Rows point at the lookups above, which must outlive the table. With HOME unset, "$HOME/cfg"
  // becomes "/cfg", an absolute path, so the working directory is not put in front.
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
    // The fixed working directory makes relative results predictable: "../up" joins to
    // "/work/here/../up" and cleans to "/work/up".
    EXPECT_EQ(SearchDirectory(c.option, *c.env, "/work/here"), c.want) << "option: " << c.option;
  }
}

}  // namespace
}  // namespace kelo::config
