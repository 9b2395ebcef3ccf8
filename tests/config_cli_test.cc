// Runs build/kelo-bot with its configuration options and checks what the
// process reports and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "platform/version.h"
#include "testsupport/process.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using testsupport::BinaryPath;
using testsupport::RunResult;
using testsupport::Subprocess;
using testsupport::TempDir;

// Two tests compare this text in full with what follows the "Usage of <path>:" line, so a change
// to an option's wording, order, default or spacing has to be made here too. Adjacent literals
// join without a break, which keeps the whole -check description on one output line.
const std::string kUsageBody =
    "  -check\n"
    "    \tcheck the configuration as a start would, list each problem and exit (0 when there is none, else 2); "
    "connects to nothing\n"
    "  -cn string\n"
    "    \tconfig file name, e.g. \"config\", excluding the suffix (default \"config\")\n"
    "  -cp string\n"
    "    \tconfig file path, e.g. \"/etc\" (default \"/etc/kelo-bot\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

// Every program names the package version, on standard output, and exits 0
// before it looks at anything else (kelo-bot reads no configuration, the
// others need none of their required options).
TEST(ConfigCliTest, EveryProgramPrintsThePackageVersion) {
  for (const char* program : {"kelo-bot", "kelo-broker", "kelo-sink"}) {
    for (const char* flag : {"-version", "--version"}) {
      SCOPED_TRACE(std::string(program) + " " + flag);
      RunResult r = testsupport::Run({BinaryPath(program), flag});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, std::string(program) + " " + platform::kPackageVersion + "\n");
      EXPECT_EQ(r.err, "");
    }
  }
  // regex_match has to cover the whole string: "1.2.3" passes, "1.2" or "1.2.3-rc1" does not.
  EXPECT_TRUE(std::regex_match(platform::kPackageVersion, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST(ConfigCliTest, HelpPrintsUsageAndExitsZero) {
  const std::string bot = BinaryPath("kelo-bot");
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    // The directory does not exist, so status 0 also shows that help ends the run before a missing
    // configuration can fail it.
    RunResult r = testsupport::Run({bot, "-cp", "/nonexistent-kelo", flag});
    EXPECT_EQ(r.status, 0);
    // The heading repeats the path the program was started with, hence the full path and not just
    // "kelo-bot".
    EXPECT_EQ(r.err, "Usage of " + bot + ":\n" + kUsageBody);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ConfigCliTest, BadOptionsExitTwoWithTheComplaintAndUsage) {
  const std::string bot = BinaryPath("kelo-bot");
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // A valid option before the bad one shows that parsing gets past it: "--cp=/tmp" is accepted and
  // "-x=1" is blamed. The complaint gives the name alone, without "=1", and with a single dash
  // even when two were typed, as for "--cn".
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--cp=/tmp", "-x=1"}, "flag provided but not defined: -x"},
      {{"-cp"}, "flag needs an argument: -cp"},
      {{"-cn", "agent", "--cn"}, "flag needs an argument: -cn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    std::vector<std::string> argv = {bot};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = testsupport::Run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.complaint + "\nUsage of " + bot + ":\n" + kUsageBody);
  }
}

// Reading, parsing and converting the file can each fail, and all end in status 2; only the prefix
// tells a file that could not be read or parsed ("fail to read") from one whose values do not fit
// ("fail to unmarshal").
TEST(ConfigCliTest, LoadFailuresExitTwoWithTheWrappedError) {
  TempDir dir;
  const std::string bot = BinaryPath("kelo-bot");
  RunResult missing = testsupport::Run({bot, "-cp", dir.path(), "-cn", "agent"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(testsupport::WithoutTimestamps(missing.err),
            "fail to read the configuration file: Config File \"agent\" Not Found in \"[" + dir.path() + "]\"\n");

  // "-cp=" passes an empty value, unlike a bare "-cp", which is a usage error. The list of
  // searched directories is then empty and prints as "[]".
  RunResult no_dir = testsupport::Run({bot, "-cp=", "-cn", "agent"});
  EXPECT_EQ(no_dir.status, 2);
  EXPECT_EQ(testsupport::WithoutTimestamps(no_dir.err), "fail to read the configuration file: Config File \"agent\" Not Found in \"[]\"\n");

  dir.WriteFile("broken.yaml", "pprof:\n\tport: 1\n");
  RunResult broken = testsupport::Run({bot, "-cp", dir.path(), "-cn", "broken"});
  EXPECT_EQ(broken.status, 2);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // parser's wording is left open.
  EXPECT_EQ(testsupport::WithoutTimestamps(broken.err)
                .rfind("fail to read the configuration file: While parsing config: yaml: line 2", 0),
            0u)
      << broken.err;

  // This is valid YAML, so the failure comes from converting the value. The unit is whatever
  // follows the number 5, which is why the message quotes it with its leading space.
  dir.WriteFile("parsecs.yml", "uploader:\n  log:\n    journal:\n      since: 5 parsecs\n");
  RunResult parsecs = testsupport::Run({bot, "-cp", dir.path(), "-cn", "parsecs"});
  EXPECT_EQ(parsecs.status, 2);
  EXPECT_EQ(testsupport::WithoutTimestamps(parsecs.err),
            "fail to unmarshal the configuration file: uploader.log.journal.since: cannot parse \"5 parsecs\" as a "
            "duration: time: unknown unit \" parsecs\" in duration \"5 parsecs\"\n");

  // Binary junk, found as the bare stem.
  dir.WriteFile("junk", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\xff\xfe\x00\x01", 14));
  // The junk is built with an explicit length of 14 because it contains zero bytes; as a plain C
  // string it would end after 7.
  RunResult junk = testsupport::Run({bot, "-cp", dir.path(), "-cn", "junk"});
  EXPECT_EQ(junk.status, 2);
  EXPECT_EQ(testsupport::WithoutTimestamps(junk.err).rfind("fail to read the configuration file: While parsing config: ", 0),
            0u)
      << junk.err;
}

TEST(ConfigCliTest, LogsTheEffectiveConfigurationAsOneMessage) {
  TempDir dir;
  const std::string journal = dir.Join("journal");
  dir.WriteFile("journal/.keep", "");
  // Keys are in mixed case on purpose: the dump shows them in lower case, even the match key
  // _SYSTEMD_UNIT. The two durations cover both spellings, "2s" and a bare count of nanoseconds
  // (minus one hour).
  dir.WriteFile("agent.yaml",
                "Kelo_Link_Client:\n  Host: 127.0.0.1\n  Port: 1\n  publish_timeout: 2s\n"
                "uploader:\n  log:\n    journal:\n      path: " + journal +
                    "\n      since: -3600000000000\n      matches:\n        _SYSTEMD_UNIT: kelo-test.service\n"
                    "    window:\n      max_batch: 4\n    upload_topic: t\n");
  // Settings absent from the file appear with zero values, and durations as nanoseconds, so 2s
  // becomes 2000000000. The port is 8443, not the file's 1, because of the environment set below.
  const std::string dump =
      "{\n"
      "    \"pprof\": {\n"
      "        \"enable\": false,\n"
      "        \"host\": \"\",\n"
      "        \"port\": 0\n"
      "    },\n"
      "    \"kelo_link_client\": {\n"
      "        \"host\": \"127.0.0.1\",\n"
      "        \"port\": 8443,\n"
      "        \"publish_timeout\": 2000000000,\n"
      "        \"ca_file\": \"\",\n"
      "        \"cert_file\": \"\",\n"
      "        \"key_file\": \"\",\n"
      "        \"stream\": false,\n"
      "        \"compression\": \"\"\n"
      "    },\n"
      "    \"uploader\": {\n"
      "        \"log\": {\n"
      "            \"enabled\": false,\n"
      "            \"journal\": {\n"
      "                \"path\": \"" + journal + "\",\n"
      "                \"since\": -3600000000000,\n"
      "                \"num_from_tail\": 0,\n"
      "                \"cursor\": \"\",\n"
      "                \"matches\": {\n"
      "                    \"_systemd_unit\": \"kelo-test.service\"\n"
      "                },\n"
      "                \"state_file\": \"\",\n"
      "                \"max_field_bytes\": 0\n"
      "            },\n"
      "            \"window\": {\n"
      "                \"duration\": 0,\n"
      "                \"max_batch\": 4,\n"
      "                \"messages_per_second\": 0\n"
      "            },\n"
      "            \"upload_topic\": \"t\",\n"
      "            \"quiet\": false\n"
      "        }\n"
      "    },\n"
      "    \"downloader\": {}\n"
      "}\n";

  Subprocess::Options options;
  // The file sets the port, so the environment changes it; it has no pprof
  // keys, so the environment cannot turn the listener on.
  options.env = {{"KELO_KELO_LINK_CLIENT.PORT", "8443"}, {"KELO_PPROF.ENABLE", "true"}};
  Subprocess bot({BinaryPath("kelo-bot"), "-cp", dir.path(), "-cn", "agent"}, options);
  // Waiting for the dump's last lines ensures that the copy of stderr taken next holds all of it.
  ASSERT_TRUE(bot.WaitForStderr("    \"downloader\": {}\n}\n", 30s)) << bot.Stderr();

  // The dump is the first line: a timestamp, a space, then the multi-line text.
  const std::string err = bot.Stderr();
  // The prefix is 20 characters: 10 for the date, a space, 8 for the time and a space. The size
  // check must stop the test, since substr throws when its start lies past the end. More log lines
  // may follow, hence "at least".
  ASSERT_GE(err.size(), 20u + dump.size()) << err;
  EXPECT_TRUE(std::regex_match(err.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << err;
  EXPECT_EQ(err.substr(20, dump.size()), dump);
}

}  // namespace
}  // namespace kelo
