/*
 * Checks the short and export forms, the size format and the Deduper against fixed expected
 * results. Make builds the entries with one cursor and one default time, so each case states only
 * its fields. The Deduper test is a single sequence of calls on one object, in which each result
 * depends on the steps before it.
 */
#include "sink/format.h"

#include <gtest/gtest.h>

#include "sink/dedup.h"

namespace kelo::sink {
namespace {

Entry Make(std::vector<std::pair<std::string, std::string>> fields, uint64_t realtime = 1765800000000000) {
  Entry e;
  e.fields = std::move(fields);
  // The export test relies on the b= part here: it is the boot id expected when the fields have
  // none.
  e.cursor = "s=5;i=1;b=0123456789abcdef0123456789abcdef;m=2;t=3;x=4";
  e.realtime_usec = realtime;  // 2025-12-15 12:00:00 UTC
  e.monotonic_usec = 77;
  return e;
}

// The cases were checked against journalctl -o short of the same entries.
TEST(FormatTest, ShortAsJournalctlShowsIt) {
  struct Case {
    const char* name;
    Entry entry;
    std::string line;
  };
  // In the last case the host is exactly 300 bytes, the first length that is refused, and the
  // identifier holds a control byte with no _COMM to stand in, hence "unknown". The PID holds a
  // line feed, which is allowed, so it is printed. The blob is 300 letters and one control byte,
  // 301B.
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
             {"_HOSTNAME", std::string(300, 'h')}, {"_PID", "1\n2"}}),
       "Dec 15 12:00:00 unknown[1\n2]: tab        here red\n"},
  };
  // A copy, because the next lines may change its time while the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Chosen by its name, so renaming that case breaks it: its expected stamp is 12:00:01, one
    // second after the default.
    if (std::string(c.name).find("line up") != std::string::npos) c.entry.realtime_usec += 1000000;
    // Text already in the buffer shows that the call appends, and that continuation lines are
    // indented by the 28 bytes of their own prefix, not by 35 with these seven added.
    std::string out = "before;";
    // UTC keeps the expected stamps independent of the time zone of the machine.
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
  Entry e = Make({{"MESSAGE", "two\nlines"}, {"PRIORITY", "6"}, {"TAB", "a\tb"}, {"NUL", std::string("\0", 1)},
                  {"lower", "x"}, {"__SEQNUM", "9"}, {"9X", "y"}, {"EMPTY", ""}});
  std::string out;
  EXPECT_EQ(AppendExport(e, out), 3u);  // lower, __SEQNUM, 9X
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes, at which a plain literal would end. "two\nlines" has 9
  // bytes, hence 09 and seven zeros. After NUL come 01, seven zeros and the value itself, one more
  // zero byte. The tab does not force the binary form.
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
  // An entry with its own _BOOT_ID keeps it, once.
  out.clear();
  // The cursor from Make still has its b= part, so the two checks below show that it gives way to
  // the field.
  EXPECT_EQ(AppendExport(Make({{"_BOOT_ID", "fedc"}}), out), 0u);
  EXPECT_EQ(out.find("_BOOT_ID=0123"), std::string::npos);
  EXPECT_NE(out.find("_BOOT_ID=fedc\n"), std::string::npos);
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
