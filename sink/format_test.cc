#include "sink/format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/log.h"
#include "sink/dedup.h"

namespace kelo::sink {
namespace {

protocol::PayloadEntry Make(std::vector<std::pair<std::string, std::string>> fields, uint64_t realtime = 1765800000000000) {
  protocol::PayloadEntry e;
  e.fields = std::move(fields);
  e.cursor = "s=5;i=1;b=0123456789abcdef0123456789abcdef;m=2;t=3;x=4";
  e.realtime_usec = realtime;  // 2025-12-15 12:00:00 UTC
  e.monotonic_usec = 77;
  return e;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The cases were checked against journalctl -o short of the same entries.
TEST(FormatTest, ShortAsJournalctlShowsIt) {
  struct Case {
    const char* name;
    protocol::PayloadEntry entry;
    std::string line;
  };
  const Case cases[] = {
      {"the usual", Make({{"MESSAGE", "hello"}, {"_HOSTNAME", "h1"}, {"SYSLOG_IDENTIFIER", "app"}, {"_PID", "42"}}),
       "Dec 15 12:00:00 h1 app[42]: hello\n"},
      {"_COMM and SYSLOG_PID stand in",
       Make({{"MESSAGE", "m"}, {"_HOSTNAME", "h1"}, {"_COMM", "comm"}, {"SYSLOG_PID", "7"}}),
       "Dec 15 12:00:00 h1 comm[7]: m\n"},
      {"no host, no identifier", Make({{"MESSAGE", "m"}}), "Dec 15 12:00:00 unknown: m\n"},
      {"the source's own time", Make({{"MESSAGE", "m"}, {"_SOURCE_REALTIME_TIMESTAMP", "1765796400000000"}}),
       "Dec 15 11:00:00 unknown: m\n"},
      {"a bad source time is ignored", Make({{"MESSAGE", "m"}, {"_SOURCE_REALTIME_TIMESTAMP", "soon"}}),
       "Dec 15 12:00:00 unknown: m\n"},
      {"lines line up, a final line feed makes no line",
       Make({{"MESSAGE", "line1\nline2\n\nline4\n"}, {"_HOSTNAME", "h1"}, {"_COMM", "comm"}, {"SYSLOG_PID", "7"}}),
       "Dec 15 12:00:01 h1 comm[7]: line1\n"
       "                            line2\n"
       "                            \n"
       "                            line4\n"},
      {"blob", Make({{"MESSAGE", std::string(300, 'a') + "\x01"}, {"_HOSTNAME", "h1"}}),
       "Dec 15 12:00:00 h1 unknown: [301B blob data]\n"},
      {"not UTF-8 is a blob", Make({{"MESSAGE", "\xff\xfe bad"}, {"SYSLOG_IDENTIFIER", "e"}}),
       "Dec 15 12:00:00 e: [6B blob data]\n"},
      {"empty message", Make({{"MESSAGE", ""}, {"_HOSTNAME", "h1"}, {"SYSLOG_IDENTIFIER", "e"}}),
       "Dec 15 12:00:00 h1 e: \n"},
      {"no message, no line", Make({{"PRIORITY", "3"}}), ""},
      {"unprintable or long names are left out",
       Make({{"MESSAGE", "tab\there \x1b[1;31mred\x1b[0m"}, {"SYSLOG_IDENTIFIER", "e\x01x"},
             {"_HOSTNAME", std::string(300, 'h')}, {"_PID", "9\x7f"}}),
       "Dec 15 12:00:00 unknown: tab        here red\n"},
      // journalctl prints these line feeds, and the second line reads like
      // an entry of its own; here they leave the name out.
      {"a line feed in the host, identifier or PID leaves it out",
       Make({{"MESSAGE", "real"}, {"_HOSTNAME", "h1\nDec 15 12:00:00 web-1 sshd[1]: Accepted"},
             {"SYSLOG_IDENTIFIER", "app\nx"}, {"_COMM", "comm"}, {"_PID", "1\n2"}, {"SYSLOG_PID", "7"}}),
       "Dec 15 12:00:00 comm[7]: real\n"},
      {"C1 controls in names leave them out",
       Make({{"MESSAGE", "m"}, {"_HOSTNAME", "h\xc2\x9b" "2J"}, {"SYSLOG_IDENTIFIER", "e\xc2\x85"}}),
       "Dec 15 12:00:00 unknown: m\n"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("line up") != std::string::npos) c.entry.realtime_usec += 1000000;
    std::string out = "before;";
    AppendShort(c.entry, out, /*utc=*/true);
    EXPECT_EQ(out, "before;" + c.line);
  }
}

TEST(FormatTest, BytesAsJournalctlWritesThem) {
  // Several sizes lie just under the next step to show that the decimal is cut: 1535 is 1.499K and
  // gives 1.4K, and 1048575 stays 1023.9K instead of becoming 1.0M. UINT64_MAX would overflow if
  // it were multiplied by 10 first.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0B"},         {1023, "1023B"},          {1024, "1.0K"},           {2100, "2.0K"},
      {1535, "1.4K"},    {1536, "1.5K"},           {204800, "200.0K"},       {1500001, "1.4M"},
      {1048575, "1023.9K"}, {uint64_t{3} << 30, "3.0G"}, {UINT64_MAX, "15.9E"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatBytes(bytes), text) << bytes;
}

TEST(FormatTest, ExportForm) {
  protocol::PayloadEntry e = Make({{"MESSAGE", "two\nlines"}, {"PRIORITY", "6"}, {"TAB", "a\tb"}, {"NUL", std::string("\0", 1)},
                  {"lower", "x"}, {"__SEQNUM", "9"}, {"9X", "y"}, {"EMPTY", ""}});
  std::string out;
  const ExportOutcome outcome = AppendExport(e, out);
  EXPECT_EQ(outcome.fields_skipped, 3u);  // lower, __SEQNUM, 9X
  EXPECT_EQ(outcome.unstorable, "");
  EXPECT_FALSE(outcome.boot_id_from_cursor);
  using namespace std::string_literals;
  const std::string want =
      "__CURSOR=s=5;i=1;b=0123456789abcdef0123456789abcdef;m=2;t=3;x=4\n"
      "__REALTIME_TIMESTAMP=1765800000000000\n"
      "__MONOTONIC_TIMESTAMP=77\n"
      "_BOOT_ID=0123456789abcdef0123456789abcdef\n"
      "MESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\n"
      "PRIORITY=6\n"
      "TAB=a\tb\n"
      "NUL\n\x01\0\0\0\0\0\0\0\0\n"
      "EMPTY=\n"
      "\n"s;
  EXPECT_EQ(out, want);
}

// The sender field goes last and is the only one of its name: an entry's
// own field of that name (any publisher could set it) is left out, whether
// the sender is known or not.
TEST(FormatTest, ExportSenderFieldStandsAlone) {
  using namespace std::string_literals;
  const protocol::PayloadEntry e =
      Make({{"MESSAGE", "hi"}, {"KELO_SENDER", "CN=victim"}, {"_HOSTNAME", "victim"}});
  const std::string head =
      "__CURSOR=s=5;i=1;b=0123456789abcdef0123456789abcdef;m=2;t=3;x=4\n"
      "__REALTIME_TIMESTAMP=1765800000000000\n"
      "__MONOTONIC_TIMESTAMP=77\n"
      "_BOOT_ID=0123456789abcdef0123456789abcdef\n"
      "MESSAGE=hi\n"
      "_HOSTNAME=victim\n";
  const struct {
    std::string subject;
    std::string tail;
  } cases[] = {
      {"CN=agent-1,O=Example", "KELO_SENDER=CN=agent-1,O=Example\n\n"},
      {"", "\n"},
      {"CN=two\nlines", "KELO_SENDER\n\x0C\0\0\0\0\0\0\0CN=two\nlines\n\n"s},
  };
  for (const auto& c : cases) {
    const Sender sender{"KELO_SENDER", c.subject};
    std::string out;
    const ExportOutcome outcome = AppendExport(e, out, &sender);
    EXPECT_EQ(outcome.fields_skipped, 1u) << c.subject;
    EXPECT_EQ(out, head + c.tail) << c.subject;
  }
  // Without the option the entry's fields are all there, as they were.
  std::string plain;
  (void)AppendExport(e, plain);
  EXPECT_NE(plain.find("KELO_SENDER=CN=victim\n"), std::string::npos) << plain;
}

// systemd-journal-remote stops reading at an entry whose _BOOT_ID it cannot
// parse or whose timestamps are outside its range: such an entry gets the
// cursor's boot id, or is not written at all.
TEST(FormatTest, ExportWritesOnlyWhatTheJournalStores) {
  constexpr char kCursorBoot[] = "0123456789abcdef0123456789abcdef";
  constexpr char kOwnBoot[] = "FEDCBA9876543210fedcba9876543210";
  constexpr uint64_t kNow = 1765800000000000;
  const std::string no_boot_cursor = "s=5;i=1;m=2";
  const std::string bad_boot_cursor = "s=5;i=1;b=xyz;m=2";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string cursor;  // empty: Make's, with kCursorBoot
    uint64_t realtime, monotonic;
    std::string boot;  // the _BOOT_ID written; empty: none
    bool from_cursor;
    std::string unstorable;
  };
  const std::string range = " is outside the journal's range (";
  const Case cases[] = {
      {"its own boot id, in any case", {{"_BOOT_ID", kOwnBoot}}, "", kNow, 77, kOwnBoot, false, ""},
      {"none: the cursor's", {}, "", kNow, 77, kCursorBoot, false, ""},
      {"none, and none in the cursor", {}, no_boot_cursor, kNow, 77, "", false,
       "it has no boot id: no _BOOT_ID, and none in its cursor"},
      {"none, and the cursor's is not one", {}, bad_boot_cursor, kNow, 77, "", false,
       "it has no boot id: no _BOOT_ID, and none in its cursor"},
      {"too short: the cursor's", {{"_BOOT_ID", "fedc"}}, "", kNow, 77, kCursorBoot, true, ""},
      {"not hex: the cursor's", {{"_BOOT_ID", std::string(32, 'g')}}, "", kNow, 77, kCursorBoot, true, ""},
      {"a line feed: the cursor's", {{"_BOOT_ID", std::string(kCursorBoot) + "\n"}}, "", kNow, 77, kCursorBoot, true,
       ""},
      {"not one, and none in the cursor", {{"_BOOT_ID", "xyz"}}, no_boot_cursor, kNow, 77, "", false,
       "its _BOOT_ID \"xyz\" is not 32 hex digits, nor is the boot id in its cursor"},
      {"realtime 0", {}, "", 0, 77, "", false, "its realtime timestamp 0" + range + "1 to 36028797018963967)"},
      {"realtime 2^55", {}, "", uint64_t{1} << 55, 77, "", false,
       "its realtime timestamp 36028797018963968" + range + "1 to 36028797018963967)"},
      {"realtime 2^64-1", {}, "", UINT64_MAX, 77, "", false,
       "its realtime timestamp 18446744073709551615" + range + "1 to 36028797018963967)"},
      {"realtime 2^55-1", {}, "", kMaxJournalTimestamp, 77, kCursorBoot, false, ""},
      {"monotonic 0", {}, "", kNow, 0, kCursorBoot, false, ""},
      {"monotonic 2^55", {}, "", kNow, uint64_t{1} << 55, "", false,
       "its monotonic timestamp 36028797018963968" + range + "0 to 36028797018963967)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::PayloadEntry e = Make(c.fields, c.realtime);
    if (!c.cursor.empty()) e.cursor = c.cursor;
    e.monotonic_usec = c.monotonic;
    e.fields.emplace_back("MESSAGE", "m");
    std::string out = "before;";
    const ExportOutcome outcome = AppendExport(e, out);
    EXPECT_EQ(outcome.unstorable, c.unstorable);
    EXPECT_EQ(outcome.boot_id_from_cursor, c.from_cursor);
    if (!c.unstorable.empty()) {
      EXPECT_EQ(out, "before;");
      continue;
    }
    std::string want = "before;__CURSOR=" + e.cursor + "\n__REALTIME_TIMESTAMP=" + std::to_string(c.realtime) +
                       "\n__MONOTONIC_TIMESTAMP=" + std::to_string(c.monotonic) + "\n";
    if (!c.boot.empty()) want += "_BOOT_ID=" + c.boot + "\n";
    want += "MESSAGE=m\n\n";
    EXPECT_EQ(out, want);
  }
}

// systemd-journal-remote keeps the first 1,024 fields of an entry it reads
// (_BOOT_ID among them) and leaves out the rest: of an entry with more, the
// export form writes MESSAGE and the fields journalctl shows first, so that
// they are among those kept, and leaves out the last ones, counted.
TEST(FormatTest, ExportKeepsMessageOfAnEntryPastTheFieldLimit) {
  struct Case {
    const char* name;
    size_t extra;     // fields F0000 ... besides MESSAGE and PRIORITY, which come last in the payload
    size_t over;      // fields left out
  };
  const Case cases[] = {
      {"within the limit: payload order", kMaxJournalFields - 3, 0},
      {"one past", kMaxJournalFields - 2, 1},
      {"far past", 3000, 3000 + 3 - kMaxJournalFields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::PayloadEntry e = Make({}, 1765800000000000);
    for (size_t i = 0; i < c.extra; ++i) e.fields.emplace_back(platform::Sprintf("F%04zu", i), "v");
    e.fields.emplace_back("MESSAGE", "the message");
    e.fields.emplace_back("PRIORITY", "3");
    e.fields.emplace_back("bad name", "x");
    std::string out;
    const ExportOutcome outcome = AppendExport(e, out);
    EXPECT_EQ(outcome.fields_over_limit, c.over);
    EXPECT_EQ(outcome.fields_skipped, 1u);
    // The fields written: _BOOT_ID and at most 1,023 more.
    EXPECT_EQ(Count(out, "\n") - 4, std::min(c.extra + 3, kMaxJournalFields)) << out.substr(0, 300);
    EXPECT_NE(out.find("\nMESSAGE=the message\n"), std::string::npos);
    EXPECT_NE(out.find("\nPRIORITY=3\n"), std::string::npos);
    // The sender's field takes room too: one more is left out for it.
    std::string with_sender;
    const Sender sender{"KELO_SENDER", "CN=agent-1"};
    const ExportOutcome sent = AppendExport(e, with_sender, &sender);
    EXPECT_EQ(sent.fields_over_limit, c.extra + 3 >= kMaxJournalFields ? c.over + 1 : 0);
    EXPECT_EQ(Count(with_sender, "\n") - 4, std::min(c.extra + 4, kMaxJournalFields));
    EXPECT_NE(with_sender.find("\nKELO_SENDER=CN=agent-1\n"), std::string::npos);
    if (c.over == 0) {
      EXPECT_LT(out.find("\nF0000=v"), out.find("\nMESSAGE="));
    } else {
      EXPECT_LT(out.find("\nPRIORITY="), out.find("\nF0000=v"));
      EXPECT_EQ(out.find(platform::Sprintf("\nF%04zu=", c.extra - c.over)), std::string::npos);
      EXPECT_NE(out.find(platform::Sprintf("\nF%04zu=", c.extra - c.over - 1)), std::string::npos);
    }
  }
}

// The json form is one line of valid UTF-8 that a terminal shows as text,
// however the payload was spelled.
TEST(FormatTest, JsonLineIsTextOnOneLine) {
  const std::string tail = R"(},"Cursor":"c","RealtimeTimestamp":1,"MonotonicTimestamp":2})";
  const auto payload = [&](const std::string& fields) { return R"({"Fields":{)" + fields + tail; };
  struct Case {
    const char* name;
    std::string payload;
    std::string line;
  };
  const Case cases[] = {
      {"the agent's form stays as shipped", payload(R"("MESSAGE":"caf\u00e9 \u0085 \ud83d\ude00 é")"),
       payload(R"("MESSAGE":"caf\u00e9 \u0085 \ud83d\ude00 é")")},
      {"line breaks between tokens", "{\"Fields\":\r\n{\"A\":\"x\"" + tail, payload(R"("A":"x")")},
      {"bytes that are not UTF-8", payload("\"A\":\"a\xff\xfe" "b\",\"B\":\"\xc3\""),
       payload("\"A\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\",\"B\":\"\xef\xbf\xbd\"")},
      {"C1 controls and DEL as raw text", payload("\"A\":\"\xc2\x9b" "2J\xc2\x80\xc2\x9f\x7f\xc2\xa0\""),
       payload("\"A\":\"\\u009b2J\\u0080\\u009f\\u007f\xc2\xa0\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = protocol::ParsePayload(c.payload);
    ASSERT_TRUE(entry.ok()) << entry.error().text();
    std::string out = "before;";
    AppendJsonLine(entry.value(), c.payload, out);
    EXPECT_EQ(out, "before;" + c.line + "\n");
  }
}

TEST(DeduperTest, RemembersRecentCursorsPerHost) {
  Deduper d(/*per_host=*/3, /*max_hosts=*/2);
  struct Step {
    const char* host;
    const char* cursor;
    bool first;
  };
  // A repeat does not renew a cursor: 1 is seen again after 3, yet 4 still pushes it out, as it is
  // the oldest of the three. A repeat does renew its host: b's second "1" makes a the least
  // recently heard, so c pushes out a. When a returns its memory is empty and "4" is new again.
  const Step steps[] = {
      {"a", "1", true},  {"a", "1", false},  // a repeat right after itself
      {"a", "2", true},  {"a", "3", true},  {"a", "1", false},  // still among the last three
      {"b", "1", true},  // another host's cursor is its own
      {"a", "4", true},  {"a", "1", true},  // pushed out by 2, 3, 4: forgotten
      {"b", "1", false},  // b's memory is not touched by a's traffic
      {"c", "9", true},   // a third host pushes out the least recently heard (a)
      {"a", "4", true},   {"b", "1", true},  // a came back and pushed out b
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(d.FirstTime(steps[i].host, steps[i].cursor), steps[i].first) << "step " << i;
  }
  // The last step pushed out c, which leaves a and b.
  EXPECT_EQ(d.hosts(), 2u);
}

}  // namespace
}  // namespace kelo::sink
