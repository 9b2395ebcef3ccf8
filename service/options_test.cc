/*
 * Runs the option parser, the usage text and the port check over tables of cases and compares
 * exact texts. ToolFlags plays the program: its table's setters write back into the object, so
 * each parse case makes a new one and reads the results from its fields. CheckHostPort needs no
 * table and is tested by its return value alone.
 */
#include "service/options.h"

#include <gtest/gtest.h>

#include <map>

namespace kelo::service {
namespace {

// A program's own table: a switch, a text option with its own value word and
// no default, and an option whose setter refuses some values.
struct ToolFlags {
  bool verbose = false;
  std::string out;
  std::string level = "info";
  // The entries refer to this object's members, so it must stay alive and in place while the table
  // is used. The default of -level is written with its quotes because FlagUsage prints default
  // texts as they are.
  std::vector<Flag> Table() {
    return {
        SwitchFlag("verbose", "say more", verbose),
        TextFlag("out", "FILE", "where to write", out),
        {"level", "NAME", "how much to log", "\"info\"",
         [this](const std::string& v) -> std::string {
           // The check comes before the write, so a refused value leaves `level` as it was.
           if (v != "info" && v != "debug") return "unknown level " + v;
           level = v;
           return {};
         }},
    };
  }
};

TEST(ParseFlagsTest, SwitchesSettersAndTheRest) {
  using Rest = std::vector<std::string>;
  // Fields left out at the end of a row take these defaults. The row for the repeated switch thus
  // expects no error, verbose off, level "info" and nothing left over.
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
    // The temporary table lives until this statement ends, which is long enough for the span
    // ParseFlags receives. The result owns its strings and does not depend on the table.
    ParsedFlags got = ParseFlags(values.Table(), c.args);
    EXPECT_EQ(got.error, c.error);
    // A failed parse may have set some values already: in "-verbose -level loud -out" the switch
    // is on before "loud" is refused. Those values are not compared. Parsing stops there, so the
    // missing value of -out is not reported.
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
  // The table lists verbose, out, level, so the expected text also shows the sorting. -verbose has
  // neither a value word nor a default, and both parts are left out of its lines.
  EXPECT_EQ(FlagUsage("tool", values.Table()),
            "Usage of tool:\n"
            "  -level NAME\n"
            "    \thow much to log (default \"info\")\n"
            "  -out FILE\n"
            "    \twhere to write (default \"a.txt\")\n"
            "  -verbose\n"
            "    \tsay more\n");
}

}  // namespace
}  // namespace kelo::service

namespace kelo::service {
namespace {

// A port is a decimal number of 1-65535 (0 too where it asks for a free
// one); anything else is named with the option and the value, where before
// 70000 became 4464 and -5 became 65531.
TEST(CheckHostPortTest, PortsOutsideTheRangeAreNamed) {
  // The rows fail at different steps: "-5", "+80" and "0x50" at the digit test, "000080" at the
  // limit of five characters although it would read as 80, and "65536" at the upper bound. ":0"
  // shows that an empty host is accepted. The wording of the allowed range follows allow_zero, as
  // the rows for "h:0" and "h:65536" show.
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
  // The option name is passed without its dash; the complaint adds it.
  for (const auto& c : cases) EXPECT_EQ(CheckHostPort("o", c.value, c.allow_zero), c.complaint) << c.value;
}

}  // namespace
}  // namespace kelo::service
