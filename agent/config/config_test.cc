/*
 * Tests configuration loading from file search to the logged dump. Most cases are tables run by
 * RunLoadCases, which writes files into a temporary folder and calls LoadConfiguration with a map
 * as the environment. Others call ParseSettings, ApplyEnvironment and DecodeConfiguration
 * directly, the last of them on mangled input. The NewConfigurationTest fixture runs the whole
 * start-up in process and captures log lines through a sink, so its tests touch process-wide state
 * (log sink, environment, working directory) and put it back. The death tests cover the paths that
 * end the process.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <random>
#include <regex>

#include "agent/config/loader.h"
#include "platform/log.h"
#include "testsupport/process.h"

namespace kelo::config {
namespace {

using testsupport::TempDir;

// Stands in for the process environment. The closure owns the map, so a lookup made from a
// temporary stays valid. A name mapped to "" gives an empty string and not nullopt, which the
// "empty variable" case relies on.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // Stepping over the inserted text keeps a replacement that contains `from` from being replaced
  // again. `from` must not be empty: an empty text is found at every position and the loop would
  // not end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// Gives every field of the record a value other than its zero, so a field lost in decoding or
// dumping shows up against kFullDump. It also mixes spellings on purpose: `yes` for a boolean,
// duration texts, upper-case `matches` keys and a topic with characters the dump escapes. A new
// field belongs here and in both dumps.
constexpr char kFullFile[] = R"(pprof:
  enable: true
  host: 127.0.0.1
  port: 6060
kelo_link_client:
  host: broker.example.com
  port: 443
  publish_timeout: 5s
  ca_file: /etc/kelo-bot/ca.pem
  cert_file: /etc/kelo-bot/client.pem
  key_file: /etc/kelo-bot/client.key
  stream: yes
  compression: gzip
uploader:
  log:
    enabled: true
    journal:
      path: /var/log/journal
      since: -1h
      num_from_tail: 10
      cursor: "s=abc;i=1"
      matches:
        _SYSTEMD_UNIT: ssh.service
        PRIORITY: "3"
      state_file: /var/lib/kelo-bot/position
      max_field_bytes: 1048576
    window:
      duration: 1m30s
      max_batch: 100
      messages_per_second: 50
    upload_topic: journal<&>
    quiet: true
downloader: {}
)";

constexpr char kFullDump[] = R"({
    "pprof": {
        "enable": true,
        "host": "127.0.0.1",
        "port": 6060
    },
    "kelo_link_client": {
        "host": "broker.example.com",
        "port": 443,
        "publish_timeout": 5000000000,
        "ca_file": "/etc/kelo-bot/ca.pem",
        "cert_file": "/etc/kelo-bot/client.pem",
        "key_file": "/etc/kelo-bot/client.key",
        "stream": true,
        "compression": "gzip"
    },
    "uploader": {
        "log": {
            "enabled": true,
            "journal": {
                "path": "/var/log/journal",
                "since": -3600000000000,
                "num_from_tail": 10,
                "cursor": "s=abc;i=1",
                "matches": {
                    "_systemd_unit": "ssh.service",
                    "priority": "3"
                },
                "state_file": "/var/lib/kelo-bot/position",
                "max_field_bytes": 1048576
            },
            "window": {
                "duration": 90000000000,
                "max_batch": 100,
                "messages_per_second": 50
            },
            "upload_topic": "journal\u003c\u0026\u003e",
            "quiet": true
        }
    },
    "downloader": {}
})";

// The dump of a record nobody filled. Every key is still printed, and `matches` is null where a
// present but empty map would not be, so the dump tells the two apart.
constexpr char kEmptyDump[] = R"({
    "pprof": {
        "enable": false,
        "host": "",
        "port": 0
    },
    "kelo_link_client": {
        "host": "",
        "port": 0,
        "publish_timeout": 0,
        "ca_file": "",
        "cert_file": "",
        "key_file": "",
        "stream": false,
        "compression": ""
    },
    "uploader": {
        "log": {
            "enabled": false,
            "journal": {
                "path": "",
                "since": 0,
                "num_from_tail": 0,
                "cursor": "",
                "matches": null,
                "state_file": "",
                "max_field_bytes": 0
            },
            "window": {
                "duration": 0,
                "max_batch": 0,
                "messages_per_second": 0
            },
            "upload_topic": "",
            "quiet": false
        }
    },
    "downloader": {}
})";

// One loading scenario: files written into a fresh folder (a name ending in
// "/" becomes a folder), an environment, and what loading "agent" from that
// folder must give. "{dir}" in `want_error` stands for the folder.
struct LoadCase {
  std::string name;
  std::map<std::string, std::string> files;
  // Names are written in full, prefix included, as the process environment would hold them.
  std::map<std::string, std::string> env;
  // Empty means the load must succeed.
  std::string want_error;
  // Must be set when `want_error` is empty, since calling an empty std::function throws; error
  // rows leave it out.
  std::function<void(const Configuration&)> check;
};

// The ASSERT macros return from the function they stand in, so a failed one ends this helper and
// skips the cases after it. They also require the function to return void.
void RunLoadCases(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that files of one case cannot be found by the next.
    TempDir dir;
    for (const auto& [name, content] : c.files) {
      if (name.ends_with("/")) {
        // Writing a file below the name is what makes the name a folder.
        dir.WriteFile(name + "inside", "");
      } else {
        dir.WriteFile(name, content);
      }
    }
    platform::Result<Configuration> got = LoadConfiguration({dir.path()}, "agent", MapEnv(c.env));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      // The folder's path differs from run to run, so it is put into the expected text only here.
      EXPECT_EQ(got.error().text(), ReplaceAll(c.want_error, "{dir}", dir.path()));
      // There is no value to inspect after an error, and no `check` to call.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    c.check(got.value());
  }
}

TEST(LoadConfigurationTest, FindsTheFile) {
  // The rows pair two candidates and give them different ports, so the port that comes back tells
  // which file was read. Together they show json before yaml, toml before yaml, yml before ini,
  // and the bare stem after an extension. The extension picks the file but not the syntax: the
  // .json, .toml and .ini files here hold YAML. Extensions are matched by case, so "agent.YAML" is
  // not found.
  RunLoadCases({
      {"json is preferred over yaml, and parsed as YAML",
       {{"agent.yaml", "pprof: {port: 1}\n"}, {"agent.json", "pprof:\n  port: 2\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 2); }},
      {"json text is YAML too",
       {{"agent.json", R"({"pprof": {"port": 3, "host": "h"}})"}},
       {},
       "",
       [](const Configuration& c) {
         // Flow-style YAML reads this JSON object directly, quoted keys included.
         EXPECT_EQ(c.PProf.Port, 3);
         EXPECT_EQ(c.PProf.Host, "h");
       }},
      {"toml comes before yaml",
       {{"agent.yaml", "pprof: {port: 1}\n"}, {"agent.toml", "pprof: {port: 4}\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 4); }},
      {"yml comes before ini",
       {{"agent.ini", "pprof: {port: 1}\n"}, {"agent.yml", "pprof: {port: 5}\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 5); }},
      {"any extension comes before the bare stem",
       {{"agent", "pprof: {port: 1}\n"}, {"agent.ini", "pprof: {port: 6}\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 6); }},
      {"the bare stem alone",
       {{"agent", "pprof: {port: 7}\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 7); }},
      {"a folder named like the file is passed over",
       {{"agent.json/", ""}, {"agent.yaml", "pprof: {port: 8}\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 8); }},
      {"other stems and extensions do not count",
       {{"config.yaml", "pprof: {port: 1}\n"}, {"agent.conf", "pprof: {port: 1}\n"}, {"agent.YAML", ""}},
       {},
       R"(fail to read the configuration file: Config File "agent" Not Found in "[{dir}]")"},
      {"nothing there",
       {},
       {},
       R"(fail to read the configuration file: Config File "agent" Not Found in "[{dir}]")"},
  });
}

TEST(LoadConfigurationTest, NotFoundTexts) {
  // The directory list prints in brackets, directories separated by spaces,
  // and both values are quoted.
  EXPECT_EQ(LoadConfiguration({"/nonexistent-kelo/x"}, "agent", MapEnv({})).error().text(),
            R"(fail to read the configuration file: Config File "agent" Not Found in "[/nonexistent-kelo/x]")");
  // With no directory to search the list prints as empty brackets, which is what an empty -cp
  // leads to.
  EXPECT_EQ(LoadConfiguration({}, "agent", MapEnv({})).error().text(),
            R"(fail to read the configuration file: Config File "agent" Not Found in "[]")");
  // Called directly, FindConfigFile gives the bare text; the "fail to read the configuration file"
  // prefix is added further up. The quote in the stem comes out escaped, so the message stays
  // readable.
  EXPECT_EQ(FindConfigFile({"/nonexistent-kelo/a", "/nonexistent-kelo/b"}, "we\"ird").error().text(),
            R"(Config File "we\"ird" Not Found in "[/nonexistent-kelo/a /nonexistent-kelo/b]")");
}

TEST(LoadConfigurationTest, KeysAndDecoding) {
  // These rows pin down which spellings each field type accepts. The ones it must refuse are in
  // the BadInput table, so a change to decoding usually concerns both.
  RunLoadCases({
      {"mixed-case keys fold to lower case",
       {{"agent.yaml", "Pprof:\n  Port: 6060\n  ENABLE: true\n  hOsT: h\n"}},
       {},
       "",
       [](const Configuration& c) {
         EXPECT_EQ(c.PProf.Port, 6060);
         EXPECT_TRUE(c.PProf.Enable);
         EXPECT_EQ(c.PProf.Host, "h");
       }},
      {"matches keys fold too; values keep their case",
       {{"agent.yaml", "uploader:\n  log:\n    journal:\n      matches:\n        _SYSTEMD_UNIT: SSH.service\n"
                       "        Priority: 3\n"}},
       {},
       "",
       [](const Configuration& c) {
         // ASSERT and not EXPECT, because the next line dereferences the optional.
         ASSERT_TRUE(c.Uploader.Log.Journal.Matches.has_value());
         // The key "Priority" arrives as "priority", while the value "SSH.service" keeps its
         // capitals. The number 3 becomes the text "3".
         EXPECT_EQ(*c.Uploader.Log.Journal.Matches,
                   (std::map<std::string, std::string>{{"_systemd_unit", "SSH.service"}, {"priority", "3"}}));
       }},
      {"the last of two keys that fold alike wins",
       {{"agent.yaml", "pprof:\n  port: 1\n  Port: 2\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 2); }},
      {"duration text and integer nanoseconds are the same value",
       {{"agent.yaml", "uploader:\n  log:\n    journal:\n      since: -1h\n    window:\n"
                       "      duration: -3600000000000\n"}},
       {},
       "",
       [](const Configuration& c) {
         // One hour is 3600 s, or 3600000000000 ns; the sign carries over, so both spellings must
         // meet at the same negative count.
         EXPECT_EQ(c.Uploader.Log.Journal.Since, -3600000000000);
         EXPECT_EQ(c.Uploader.Log.Window.Duration, c.Uploader.Log.Journal.Since);
       }},
      {"more duration forms",
       {{"agent.yaml", "kelo_link_client:\n  publish_timeout: 1h30m0.5s\nuploader:\n  log:\n    window:\n"
                       "      duration: \"0\"\n    journal:\n      since: 250ms\n"}},
       {},
       "",
       [](const Configuration& c) {
         // 1h30m0.5s is 3600 + 1800 + 0.5 = 5400.5 seconds, hence 5400500000000 nanoseconds.
         EXPECT_EQ(c.KeloLinkClient.PublishTimeout, 5400500000000);
         // A zero needs no unit, even as quoted text.
         EXPECT_EQ(c.Uploader.Log.Window.Duration, 0);
         EXPECT_EQ(c.Uploader.Log.Journal.Since, 250000000);
       }},
      {"texts become numbers and booleans",
       {{"agent.yaml", "pprof:\n  enable: \"TRUE\"\n  port: \"6060\"\nkelo_link_client:\n  port: 0x1bb\n"
                       "uploader:\n  log:\n    enabled: 1\n    journal:\n      num_from_tail: 1e3\n"
                       "    window:\n      max_batch: 100.0\n"}},
       {},
       "",
       [](const Configuration& c) {
         // Numbers and booleans may be quoted, and capitals do not matter for "TRUE". Other
         // notations count by their value: 0x1bb is 256 + 176 + 11 = 443, 1e3 is 1000, and 100.0
         // is accepted as 100 because nothing follows the point but zero. BadInput has 1.5, which
         // is refused.
         EXPECT_TRUE(c.PProf.Enable);
         EXPECT_EQ(c.PProf.Port, 6060);
         EXPECT_EQ(c.KeloLinkClient.Port, 443);
         EXPECT_TRUE(c.Uploader.Log.Enabled);
         EXPECT_EQ(c.Uploader.Log.Journal.NumFromTail, 1000u);
         EXPECT_EQ(c.Uploader.Log.Window.MaxBatch, 100);
       }},
      {"boolean spellings",
       {{"agent.yaml", "pprof:\n  enable: off\nuploader:\n  log:\n    enabled: yes\n"}},
       {},
       "",
       [](const Configuration& c) {
         // The YAML 1.1 words `off` and `yes` count as booleans, not as texts that fail to parse.
         EXPECT_FALSE(c.PProf.Enable);
         EXPECT_TRUE(c.Uploader.Log.Enabled);
       }},
      {"numbers and booleans become text as written",
       {{"agent.yaml", "pprof:\n  host: 10\nkelo_link_client:\n  host: true\n"
                       "uploader:\n  log:\n    upload_topic: 0x10\n    journal:\n      matches: {PRIORITY: 3}\n"}},
       {},
       "",
       [](const Configuration& c) {
         // A text field takes the characters from the file and not the value they could stand for,
         // so 0x10 stays "0x10" and does not turn into "16".
         EXPECT_EQ(c.PProf.Host, "10");
         EXPECT_EQ(c.KeloLinkClient.Host, "true");
         EXPECT_EQ(c.Uploader.Log.UploadTopic, "0x10");
         EXPECT_EQ(c.Uploader.Log.Journal.Matches->at("priority"), "3");
       }},
      {"extreme values fit",
       {{"agent.yaml", "pprof:\n  port: -9223372036854775808\nkelo_link_client:\n  port: 9223372036854775807\n"
                       "uploader:\n  log:\n    journal:\n      num_from_tail: 18446744073709551615\n"}},
       {},
       "",
       [](const Configuration& c) {
         // Decoding checks only that a number fits its field. A port of this size passes here and
         // is the business of ValueProblems, so the two limits must not be merged.
         EXPECT_EQ(c.PProf.Port, INT64_MIN);
         EXPECT_EQ(c.KeloLinkClient.Port, INT64_MAX);
         EXPECT_EQ(c.Uploader.Log.Journal.NumFromTail, UINT64_MAX);
       }},
      {"null values and unknown keys leave zeros",
       {{"agent.yaml", "pprof:\n  port: ~\n  host:\n  colour: blue\nuploader: null\nextra:\n  - 1\n"}},
       {},
       "",
       [](const Configuration& c) {
         // `~`, a key with nothing after it and `uploader: null` all act like an absent key.
         // Unknown keys such as `colour`, and the sequence under `extra`, do not fail the load.
         EXPECT_EQ(c.PProf.Port, 0);
         EXPECT_EQ(c.PProf.Host, "");
         EXPECT_FALSE(c.Uploader.Log.Journal.Matches.has_value());
       }},
      {"null matches is absent, {} is present and empty",
       {{"agent.yaml", "uploader:\n  log:\n    journal:\n      matches: {}\n"}},
       {},
       "",
       [](const Configuration& c) {
         // Presence and content are separate facts: the key was written, so the optional is set
         // although the map has no entries.
         ASSERT_TRUE(c.Uploader.Log.Journal.Matches.has_value());
         EXPECT_TRUE(c.Uploader.Log.Journal.Matches->empty());
       }},
      {"anchors, aliases and merge keys",
       {{"agent.yaml", "base: &base {host: shared, port: 1}\npprof:\n  <<: *base\n  port: 2\n"
                       "kelo_link_client: *base\n"}},
       {},
       "",
       [](const Configuration& c) {
         // The host comes from the merged mapping. The same anchor used as a plain alias fills the
         // other record whole, giving "shared:1".
         EXPECT_EQ(c.PProf.Host, "shared");
         EXPECT_EQ(c.PProf.Port, 2);  // an explicit key beats the merged one
         EXPECT_EQ(c.KeloLinkClient.BrokerAddress(), "shared:1");
       }},
      {"only the first document counts",
       {{"agent.yaml", "pprof: {port: 1}\n---\npprof: {port: 2}\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 1); }},
      {"an empty file gives an all-zero record",
       {{"agent.yaml", ""}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(DumpConfiguration(c), kEmptyDump); }},
      {"comments only is empty too",
       {{"agent.yaml", "# nothing here\n"}},
       {},
       "",
       [](const Configuration& c) { EXPECT_EQ(DumpConfiguration(c), kEmptyDump); }},
  });
}

TEST(LoadConfigurationTest, EnvironmentOverrides) {
  // `cursor:` has no value but is present, which is what makes it overridable in a later row. A
  // variable's name is "KELO_" and the dotted path in upper case, so kelo_link_client.port is
  // KELO_KELO_LINK_CLIENT.PORT, with KELO twice and the dot kept.
  const std::string file = "kelo_link_client:\n  host: broker\n  port: 443\n"
                           "uploader:\n  log:\n    journal:\n      matches:\n        _SYSTEMD_UNIT: ssh.service\n"
                           "      cursor:\n    upload_topic: journal\n";
  RunLoadCases({
      {"a key the file has is overridden",
       {{"agent.yaml", file}},
       {{"KELO_KELO_LINK_CLIENT.PORT", "8443"}, {"KELO_UPLOADER.LOG.UPLOAD_TOPIC", "other"}},
       "",
       [](const Configuration& c) {
         EXPECT_EQ(c.KeloLinkClient.Port, 8443);
         // The host has no variable of its own, so it must still be the file's.
         EXPECT_EQ(c.KeloLinkClient.Host, "broker");
         EXPECT_EQ(c.Uploader.Log.UploadTopic, "other");
       }},
      {"a key the file lacks is not added",
       {{"agent.yaml", "kelo_link_client:\n  host: broker\n"}},
       {{"KELO_KELO_LINK_CLIENT.PORT", "8443"}, {"KELO_PPROF.ENABLE", "true"}},
       "",
       [](const Configuration& c) {
         // Overrides only replace keys the file contains. A deployment that wants to set a port
         // through the environment must therefore list that key in the file, even with a null
         // value.
         EXPECT_EQ(c.KeloLinkClient.Port, 0);
         EXPECT_FALSE(c.PProf.Enable);
       }},
      {"an empty variable does not override",
       {{"agent.yaml", file}},
       {{"KELO_KELO_LINK_CLIENT.PORT", ""}},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.KeloLinkClient.Port, 443); }},
      {"the name is upper case, with the prefix",
       {{"agent.yaml", file}},
       {{"kelo_kelo_link_client.port", "1"}, {"KELO_LINK_CLIENT.PORT", "2"}, {"KELO_KELO_LINK_CLIENT_PORT", "3"}},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.KeloLinkClient.Port, 443); }},
      {"a matches entry and a null key are overridable",
       {{"agent.yaml", file}},
       {{"KELO_UPLOADER.LOG.JOURNAL.MATCHES._SYSTEMD_UNIT", "cron.service"},
        {"KELO_UPLOADER.LOG.JOURNAL.CURSOR", "s=1"}},
       "",
       [](const Configuration& c) {
         // The entry is looked up under its folded name, while the variable spells it in capitals
         // like the rest of the path.
         EXPECT_EQ(c.Uploader.Log.Journal.Matches->at("_systemd_unit"), "cron.service");
         EXPECT_EQ(c.Uploader.Log.Journal.Cursor, "s=1");
       }},
      {"a key written in mixed case is named in upper case",
       {{"agent.yaml", "PProf:\n  Port: 1\n"}},
       {{"KELO_PPROF.PORT", "6060"}},
       "",
       [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 6060); }},
      {"an overriding value is decoded like the file's",
       {{"agent.yaml", file}},
       {{"KELO_KELO_LINK_CLIENT.PORT", "https"}},
       R"(fail to unmarshal the configuration file: kelo_link_client.port: cannot parse "https" as a signed 64-bit integer)"},
  });
}

TEST(DumpConfigurationTest, FullFile) {
  // Skips the file search and the environment, so a mismatch here points to parsing, decoding or
  // dumping.
  platform::Result<Setting> tree = ParseSettings(kFullFile);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  platform::Result<Configuration> c = DecodeConfiguration(tree.value());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(DumpConfiguration(c.value()), kFullDump);
}

TEST(DumpConfigurationTest, ZeroRecord) { EXPECT_EQ(DumpConfiguration(Configuration{}), kEmptyDump); }

TEST(AddressTest, HostColonPort) {
  EXPECT_EQ((PProf{.Enable = true, .Host = "127.0.0.1", .Port = 6060}).Address(), "127.0.0.1:6060");
  EXPECT_EQ((PProf{.Port = 6060}).Address(), ":6060");
  EXPECT_EQ((KeloLinkClient{.Host = "broker.example.com", .Port = 443}).BrokerAddress(), "broker.example.com:443");
  // Nothing checks or hides a port when the address is built: an unset one prints as 0 and a
  // negative one, as in the next line, keeps its sign.
  EXPECT_EQ((KeloLinkClient{}).BrokerAddress(), ":0");
  EXPECT_EQ((KeloLinkClient{.Host = "h", .Port = -1}).BrokerAddress(), "h:-1");
}

// Input that must be refused with a clear error, never a crash. `want` is the
// exact text, or its beginning when it ends in "...".
struct BadCase {
  std::string name;
  std::string content;
  std::string want;
};

// Error texts are one line with no control bytes, whatever the input held.
bool Printable(const std::string& text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control bytes, so valid UTF-8 in a message would fail.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Whether `text` is `pattern` with each "..." standing for any run of characters.
bool MatchesPattern(const std::string& text, const std::string& pattern) {
  std::vector<std::string> pieces;
  // Cuts the pattern at each "...", keeping empty pieces: "line ...: too deep..." gives "line ",
  // ": too deep" and "". The last piece is pushed before the loop ends, so there is at least one.
  for (size_t from = 0;;) {
    size_t dots = pattern.find("...", from);
    pieces.push_back(pattern.substr(from, dots == std::string::npos ? std::string::npos : dots - from));
    if (dots == std::string::npos) break;
    from = dots + 3;
  }
  if (!text.starts_with(pieces.front())) return false;
  size_t pos = pieces.front().size();
  // The first and last pieces are tied to the ends of the text, so only those between are searched
  // for. Taking the earliest place for each leaves the most room for the rest, which makes going
  // back unnecessary.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t at = text.find(pieces[i], pos);
    if (at == std::string::npos) return false;
    pos = at + pieces[i].size();
  }
  // A pattern without "..." has one piece, and the match must then cover the whole text. Otherwise
  // the length test keeps the last piece from sharing characters with what was already matched:
  // "ab...bc" must not match "abc".
  return pieces.size() == 1 ? text.size() == pos
                            : text.size() >= pos + pieces.back().size() && text.ends_with(pieces.back());
}

// Builds `depth` keys, each two spaces further in than the one before: Nested(3) is "a:", "  a:"
// and "    a:" on three lines. The innermost key has no value.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string(static_cast<size_t>(i) * 2, ' ') + "a:\n";
  return s;
}

TEST(LoadConfigurationTest, BadInput) {
  // The two stages have different prefixes, so each row also states whether parsing or decoding
  // must refuse the input.
  const std::string read = "fail to read the configuration file: While parsing config: ";
  const std::string decode = "fail to unmarshal the configuration file: ";
  // Ten levels of ten aliases each: 10^10 nodes once expanded.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Pass 1 appends "a1: &a1 [*a0, *a0, ...]" with ten aliases. The text grows by one line a pass
  // while the expanded size grows tenfold, so the node limit has to act before the tree is built
  // in full.
  for (int i = 1; i <= 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", " : "") + prev;
    laughs += "]\n";
  }
  // Rows ending in "..." leave open the parts of a message that are not pinned down. The binary
  // row passes its length, 14, because the bytes include zeros at which a plain C string would
  // end; its literal is split after \x7f since the E that follows would be read as another hex
  // digit. The last row shows that decoding collects its problems, joined by "; ", and does not
  // stop at the first.
  const std::vector<BadCase> cases = {
      {"tab indentation", "pprof:\n\tport: 1\n",
       read + "yaml: line 2, column 6: illegal map value (line 2 is indented with a tab: YAML indents with spaces "
              "only)"},
      {"tab indentation after a spaced line", "pprof:\n  host: a\n\tport: 1\n",
       read + "yaml: line 3, column 1: illegal tab when looking for indentation (line 3 is indented with a tab: YAML "
              "indents with spaces only)"},
      {"undefined alias", "pprof: *nope\n", read + "yaml: line 1, column 8: the referenced anchor is not defined"},
      {"unclosed flow", "pprof: {port: 1\n", read + "yaml: line 2, column 1: end of map flow not found"},
      {"an anchor inside its own value", "a: &x [*x]\n", read + "yaml: line 1: nesting deeper than 100 levels"},
      {"an alias bomb", laughs, read + "yaml: line 1: the document expands to more than 100000 nodes"},
      {"deep block nesting", Nested(150), read + "yaml: line 102: nesting deeper than 100 levels"},
      {"very deep flow nesting", std::string(100000, '['), read + "yaml: line 1, column ...: nesting too deep..."},
      {"very deep block nesting", Nested(2000), read + "yaml: line ...: nesting too deep..."},
      {"a scalar document", "just words\n", read + "yaml: line 1: the document is a scalar, not a mapping of keys to values"},
      {"a sequence document", "- a\n- b\n", read + "yaml: line 1: the document is a sequence, not a mapping of keys to values"},
      {"a mapping as a key", "? {a: 1}\n: b\n", read + "yaml: line 1: a mapping key must be a scalar, found a mapping"},
      {"a merge of a scalar", "pprof:\n  <<: 5\n", read + "yaml: line 2: a merge key (<<) takes a mapping or a sequence of mappings"},
      {"binary junk", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\xff\xfe\x00\x01", 14),
       read + "yaml: line 1, column 10: unknown escape character: ..."},
      {"a mapping where a number belongs", "pprof:\n  port: {a: 1}\n",
       decode + "pprof.port: expected an integer, found a mapping at line 2"},
      {"a sequence where a text belongs", "pprof:\n  host: [a, b]\n",
       decode + "pprof.host: expected a text, found a sequence at line 2"},
      {"a scalar where a record belongs", "uploader: 5\n",
       decode + "uploader: expected a mapping, found a scalar at line 1"},
      {"a scalar for downloader", "downloader: on\n",
       decode + "downloader: expected a mapping, found a scalar at line 1"},
      {"a scalar for matches", "uploader:\n  log:\n    journal:\n      matches: unit\n",
       decode + "uploader.log.journal.matches: expected a mapping, found a scalar at line 4"},
      {"a nested value in matches", "uploader:\n  log:\n    journal:\n      matches:\n        _X: {a: b}\n",
       decode + "uploader.log.journal.matches._x: expected a text, found a mapping at line 5"},
      {"a number too large", "pprof:\n  port: 99999999999999999999\n",
       decode + R"(pprof.port: cannot parse "99999999999999999999" as a signed 64-bit integer: out of range)"},
      {"one past the smallest", "pprof:\n  port: -9223372036854775809\n",
       decode + R"(pprof.port: cannot parse "-9223372036854775809" as a signed 64-bit integer: out of range)"},
      {"a fraction for an integer", "pprof:\n  port: 1.5\n",
       decode + R"(pprof.port: cannot parse "1.5" as a signed 64-bit integer)"},
      {"an unsigned field given -1", "uploader:\n  log:\n    journal:\n      num_from_tail: -1\n",
       decode + R"(uploader.log.journal.num_from_tail: cannot parse "-1" as an unsigned 64-bit integer: negative)"},
      {"a duration in parsecs", "uploader:\n  log:\n    journal:\n      since: 5 parsecs\n",
       decode + R"(uploader.log.journal.since: cannot parse "5 parsecs" as a duration: time: unknown unit " parsecs" in duration "5 parsecs")"},
      {"a duration too long", "kelo_link_client:\n  publish_timeout: 3000000h\n",
       decode + R"(kelo_link_client.publish_timeout: cannot parse "3000000h" as a duration: time: invalid duration "3000000h")"},
      {"integer nanoseconds too many", "kelo_link_client:\n  publish_timeout: 9223372036854775808\n",
       decode + R"(kelo_link_client.publish_timeout: cannot parse "9223372036854775808" as a duration: out of range)"},
      {"not a boolean", "pprof:\n  enable: maybe\n", decode + R"(pprof.enable: cannot parse "maybe" as a boolean)"},
      {"every problem is listed", "pprof:\n  enable: maybe\n  port: x\nuploader: []\n",
       decode + R"(pprof.enable: cannot parse "maybe" as a boolean; pprof.port: cannot parse "x" as a signed 64-bit integer; )"
                "uploader: expected a mapping, found a sequence at line 4"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("agent.yaml", c.content);
    platform::Result<Configuration> got = LoadConfiguration({dir.path()}, "agent", MapEnv({}));
    // Stops the test at the first input that loads, since the lines below need an error to read.
    ASSERT_FALSE(got.ok());
    const std::string text = got.error().text();
    // Checked apart from the exact text because rows with "..." would let a control byte through
    // in the part they leave open.
    EXPECT_TRUE(Printable(text)) << text;
    if (c.want.find("...") != std::string::npos) {
      EXPECT_TRUE(MatchesPattern(text, c.want)) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
}

// Mangled versions of a good file and random bytes either load or give one of
// the two wrapped errors; nothing throws or crashes.
TEST(LoadConfigurationTest, MangledInputNeverEscapes) {
  // The fixed seed makes a failure repeatable: the standard defines the numbers mt19937 produces,
  // so each run sees the same 3000 inputs.
  std::mt19937 rng(20240601);
  // Mostly characters with a meaning in YAML, which reach more of the parser than random letters
  // would. The zero byte is added on its own because a literal would end there, and the last two
  // bytes do not form valid UTF-8.
  const std::string alphabet = std::string("{}[]:,-?&*!|>'\"%@`#\t\n \\~<=01aZ.") + '\0' + "\xff\xc3";
  int loaded = 0;
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s = kFullFile;
    // Every tenth input is pure noise of 0 to 255 bytes; the other 2700 are the good file with one
    // to six single-byte edits.
    if (i % 10 == 9) {
      s.resize(rng() % 256);
      for (char& ch : s) ch = static_cast<char>(rng());
    } else {
      for (int m = 1 + static_cast<int>(rng() % 6); m > 0; --m) {
        // The position may equal the size, which is right for an insertion at the end. The other
        // two edits need an existing byte and do nothing there.
        size_t pos = rng() % (s.size() + 1);
        char ch = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: s.insert(pos, 1, ch); break;
          case 1: if (pos < s.size()) s.erase(pos, 1); break;
          default: if (pos < s.size()) s[pos] = ch; break;
        }
      }
    }
    platform::Result<Setting> tree = ParseSettings(s);
    if (!tree.ok()) {
      // ParseSettings is called directly, so the text starts at "While parsing config" without the
      // outer prefix. The comparison with 0 demands it at the very beginning.
      ASSERT_EQ(tree.error().text().rfind("While parsing config: yaml: ", 0), 0u) << tree.error().text();
      EXPECT_TRUE(Printable(tree.error().text())) << tree.error().text();
      ++refused;
      continue;
    }
    // Runs the override step on damaged trees too, where `pprof` may be missing or may no longer
    // be a mapping.
    ApplyEnvironment(tree.value(), MapEnv({{"KELO_PPROF.PORT", "1"}}));
    platform::Result<Configuration> c = DecodeConfiguration(tree.value());
    if (c.ok()) {
      EXPECT_FALSE(DumpConfiguration(c.value()).empty());
      ++loaded;
    } else {
      // A tree that parses can still fail to decode; the reason must then be stated.
      EXPECT_FALSE(c.error().text().empty());
      ++refused;
    }
  }
  // Both outcomes must be exercised for the test to mean anything.
  EXPECT_GT(loaded, 100);
  EXPECT_GT(refused, 100);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because setenv may invalidate the pointer getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was not set before; the destructor then removes it and does not leave
  // an empty one behind.
  std::optional<std::string> old_;
};

// NewConfiguration end to end, in process: options, the real environment,
// and the dump logged as one message.
class NewConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the process-wide sink, so lines logged by the code under test land in `lines_` in
    // order.
    platform::SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink holds `this`, so it must be taken out before the fixture is destroyed.
  void TearDown() override { platform::SetLogSink({}); }

  // Builds an argv as main would receive it, program name first. The pointers refer to the strings
  // in `args`, which is taken by value and lives until the call has returned. The result tests
  // true when there was an error.
  platform::Error Run(std::vector<std::string> args, Configuration& c) {
    std::vector<const char*> argv = {"kelo-bot"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return NewConfiguration(c, static_cast<int>(argv.size()), argv.data());
  }

  TempDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(NewConfigurationTest, LogsTheDumpAsOneMessage) {
  dir_.WriteFile("agent.yaml", kFullFile);
  Configuration c;
  ASSERT_FALSE(Run({"-cp", dir_.path(), "-cn", "agent"}, c));
  // The full file has no unknown key and leaves no broker or topic setting empty, so no warning
  // follows the dump. Otherwise there would be more than one line.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines_[0].substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
      << lines_[0];
  // Date, time and the spaces after them take 10 + 1 + 8 + 1 = 20 characters. The rest is the dump
  // and the newline that ends the message.
  EXPECT_EQ(lines_[0].substr(20), std::string(kFullDump) + "\n");
  EXPECT_EQ(c.KeloLinkClient.BrokerAddress(), "broker.example.com:443");
}

TEST_F(NewConfigurationTest, ExpandsTheDirectoryAndReadsTheEnvironment) {
  dir_.WriteFile("conf/config.yaml", "kelo_link_client:\n  port: 443\n");
  // Set in the real environment because NewConfiguration reads through ProcessEnv and takes no
  // lookup of its own.
  ScopedEnv where("KELO_TEST_CONF_DIR", dir_.path().c_str());
  ScopedEnv port("KELO_KELO_LINK_CLIENT.PORT", "8443");
  Configuration c;
  // Default stem "config"; an empty -cn keeps it.
  ASSERT_FALSE(Run({"--cp=${KELO_TEST_CONF_DIR}/./x/../conf", "-cn="}, c));
  // 8443 proves two things at once: the path "./x/../conf" was cleaned to the folder "conf", since
  // the key has to come from the file, and the variable replaced the file's 443. The folder "x"
  // does not exist, so the path has to be resolved as text.
  EXPECT_EQ(c.KeloLinkClient.Port, 8443);
}

TEST_F(NewConfigurationTest, ErrorsAreReturnedAndNothingIsLogged) {
  Configuration c;
  // A value that no load below would produce, so any write to the record on a failing path is
  // noticed at the end.
  c.PProf.Port = 77;
  // An empty -cp adds no directory at all, hence "[]", and does not fall back to the default one.
  EXPECT_EQ(Run({"-cp", "", "-cn", "agent"}, c).text(),
            R"(fail to read the configuration file: Config File "agent" Not Found in "[]")");
  EXPECT_EQ(Run({"-cp", dir_.path()}, c).text(),
            R"(fail to read the configuration file: Config File "config" Not Found in "[)" + dir_.path() + "]\"");
  dir_.WriteFile("config.yml", "pprof:\n  port: eighty\n");
  // Reaching the decoding error shows that the file was found under the directory given with a
  // slash at the end.
  EXPECT_EQ(Run({"-cp", dir_.path() + "/"}, c).text(),
            R"(fail to unmarshal the configuration file: pprof.port: cannot parse "eighty" as a signed 64-bit integer)");
  EXPECT_EQ(c.PProf.Port, 77);  // a failed load leaves the record alone
  // The dump is logged only after a successful load, so three failures must leave no line.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(NewConfigurationTest, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
  // The file has the bare stem as its name, so this also covers a file without an extension.
  dir_.WriteFile("sub/agent", "pprof: {host: rel}\n");
  std::string old(4096, '\0');
  ASSERT_NE(getcwd(old.data(), old.size()), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  Configuration c;
  // "ignored" ends the options, which is why "-bogus" after it is not refused.
  platform::Error err = Run({"-cp", "sub", "-cn", "agent", "ignored", "-bogus"}, c);
  // Goes back before the result is checked: a failed ASSERT returns at once and would leave later
  // tests in a folder that is about to be removed.
  ASSERT_EQ(chdir(old.c_str()), 0);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(c.PProf.Host, "rel");
}

TEST(NewConfigurationDeathTest, OptionErrorsEndTheProcess) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. It
  // then checks the status and matches what the child wrote to standard error against the pattern.
  Configuration c;
  const char* help[] = {"kelo-bot", "-help"};
  EXPECT_EXIT(NewConfiguration(c, 2, help), ::testing::ExitedWithCode(0), "Usage of kelo-bot:\n  -check\n");
  const char* bad[] = {"kelo-bot", "-cq", "x"};
  // The "^" requires the error line to come first, ahead of the usage; the status is 2, where
  // asking for help gives 0.
  EXPECT_EXIT(NewConfiguration(c, 3, bad), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -cq\nUsage of kelo-bot:\n");
  const char* missing[] = {"kelo-bot", "-cn"};
  EXPECT_EXIT(NewConfiguration(c, 2, missing), ::testing::ExitedWithCode(2), "^flag needs an argument: -cn\nUsage");
}

}  // namespace
}  // namespace kelo::config
