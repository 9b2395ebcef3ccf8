/*
 * Checks the settings conversion at two levels. The first test compares the converted fields with
 * their source and needs no journal. The second writes a small journal into a temporary directory,
 * opens a reader with converted settings and compares the one selected entry with the expected
 * JSON, so matches, follower and formatter are exercised together.
 */
#include "agent/uploader/reader_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testsupport/journal_fixture.h"
#include "testsupport/process.h"

namespace kelo::uploader {
namespace {

// Sorting makes the comparison independent of the order in which the matches were added, so
// expected lists must be sorted too.
std::vector<std::string> MatchTexts(const journal::JournalReaderConfig& jrc) {
  std::vector<std::string> texts;
  for (const journal::Match& m : jrc.Matches) texts.push_back(m.String());
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(ReaderSettingsTest, CopiesTheJournalSettings) {
  struct Case {
    std::string name;
    config::Journal journal;
    std::vector<std::string> want_matches;  // sorted
  };
  config::Journal full;
  full.Path = "/var/log/journal/remote";
  // The ll suffix makes the whole product 64-bit: -3,600,000,000,000 does not fit in a 32-bit int.
  full.Since = -3600ll * 1000 * 1000 * 1000;
  full.NumFromTail = 7;
  full.Cursor = "s=abc;i=1";
  full.Matches = std::map<std::string, std::string>{{"_systemd_unit", "ssh.service"}, {"priority", "3"}};
  // A map that is present but empty takes the other branch than an absent one: the loop runs zero
  // times instead of being skipped.
  config::Journal empty_map;
  empty_map.Matches = std::map<std::string, std::string>{};

  const std::vector<Case> cases = {
      {"every setting, two matches", full, {"_systemd_unit=ssh.service", "priority=3"}},
      {"an absent matches map gives no match", config::Journal{}, {}},
      {"an empty matches map gives no match", empty_map, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const journal::JournalReaderConfig jrc = NewJournalReaderConfig(c.journal);
    EXPECT_EQ(jrc.Path, c.journal.Path);
    EXPECT_EQ(jrc.Since, c.journal.Since);
    EXPECT_EQ(jrc.NumFromTail, c.journal.NumFromTail);
    EXPECT_EQ(jrc.Cursor, c.journal.Cursor);
    EXPECT_EQ(MatchTexts(jrc), c.want_matches);
    // Only the formatter's presence is checked here; its output is compared in the next test.
    EXPECT_TRUE(static_cast<bool>(jrc.Formatter));
  }
}

// The settings, the follower and the formatter together: configured
// lower-case keys select entries, and the payload bytes are exact.
TEST(ReaderSettingsTest, SelectsAndFormatsDirectoryJournal) {
  testsupport::TempDir dir;
  ASSERT_FALSE(testsupport::WriteJournal(
      dir.path(), {
                      {{"__REALTIME_TIMESTAMP", "1700000000000000"},
                       {"__MONOTONIC_TIMESTAMP", "12345"},
                       {"MESSAGE", "accepted <key> & more"},
                       {"_SYSTEMD_UNIT", "ssh.service"},
                       {"PRIORITY", "6"}},
                      {{"MESSAGE", "other unit"}, {"_SYSTEMD_UNIT", "cron.service"}, {"PRIORITY", "6"}},
                      {{"MESSAGE", "other priority"}, {"_SYSTEMD_UNIT", "ssh.service"}, {"PRIORITY", "3"}},
                  }));
  config::Journal settings;
  settings.Path = dir.path();
  // Both matches must hold: the second entry fails on the unit, the third on the priority, which
  // leaves only the first.
  settings.Matches = std::map<std::string, std::string>{{"_systemd_unit", "ssh.service"}, {"priority", "6"}};

  auto reader = journal::JournalReader::Open(NewJournalReaderConfig(settings));
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::vector<std::string> texts;
  char buf[65536];
  // Each Read is taken as one whole entry and a count of 0 as the end, so texts ends up with one
  // element per selected entry.
  for (;;) {
    auto n = reader.value()->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (n.value() == 0) break;
    texts.emplace_back(buf, n.value());
  }
  ASSERT_EQ(texts.size(), 1u);
  const std::string& text = texts[0];
  // The expected text stops inside the cursor, after "s=", because the rest of the cursor is not
  // known in advance; the tail picks up again behind it.
  const std::string head = std::string(R"({"Fields":{"MESSAGE":"accepted \u003ckey\u003e \u0026 more","PRIORITY":"6",)") +
                           R"("_BOOT_ID":")" + std::string(testsupport::kFixtureBootId) +
                           R"(","_SYSTEMD_UNIT":"ssh.service"},"Cursor":"s=)";
  const std::string tail = R"(","RealtimeTimestamp":1700000000000000,"MonotonicTimestamp":12345})";
  // Without this check a short text would make the subtraction below wrap around and substr throw;
  // it also keeps head and tail from overlapping.
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
}  // namespace kelo::uploader
