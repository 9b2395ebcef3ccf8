#include "agent/uploader/formatter.h"
#include "protocol/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelo::uploader {
namespace {

using journal::Field;
using journal::JournalEntry;

JournalEntry Entry(const std::vector<Field>& fields, std::string_view cursor, uint64_t realtime,
                   uint64_t monotonic) {
  JournalEntry e;
  e.Fields = fields;
  e.Cursor = cursor;
  e.RealtimeTimestamp = realtime;
  e.MonotonicTimestamp = monotonic;
  return e;
}

std::string Format(const JournalEntry& entry) {
  std::string out;
  auto formatter = NewEntryFormatter();
  EXPECT_FALSE(formatter(entry, out));
  return out;
}

TEST(PayloadTest, ExactBytes) {
  struct Case {
    std::string name;
    std::vector<Field> fields;
    std::string cursor;
    uint64_t realtime, monotonic;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the documented example", {{"MESSAGE", "abc"}}, "c1", 1, 2,
       R"({"Fields":{"MESSAGE":"abc"},"Cursor":"c1","RealtimeTimestamp":1,"MonotonicTimestamp":2})"},
      {"invalid UTF-8 becomes U+FFFD", {{"M", "\xC3\x28"}}, "c", 0, 0,
       R"({"Fields":{"M":"\ufffd("},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      {"tab and 0x01", {{"M", "\t\x01"}}, "c", 0, 0,
       R"({"Fields":{"M":"\t\u0001"},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      {"less-than, greater-than, ampersand", {{"M", "<a>&"}}, "c", 0, 0,
       R"({"Fields":{"M":"\u003ca\u003e\u0026"},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      {"U+2028 and U+2029", {{"M", "a\xE2\x80\xA8" "b\xE2\x80\xA9"}}, "c", 0, 0,
       R"({"Fields":{"M":"a\u2028b\u2029"},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      {"valid multi-byte UTF-8 as is", {{"M", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"}}, "c", 0, 0,
       "{\"Fields\":{\"M\":\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\"},\"Cursor\":\"c\",\"RealtimeTimestamp\":0,"
       "\"MonotonicTimestamp\":0}"},
      {"an empty value", {{"EMPTY", ""}}, "c", 0, 0,
       R"({"Fields":{"EMPTY":""},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      {"a value holding =", {{"M", "a=b"}}, "c", 0, 0,
       R"({"Fields":{"M":"a=b"},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      // A view of the literal itself: a temporary string would be gone before the case is run.
      {"quote, backslash, line feed, NUL", {{"M", std::string_view("\"\\\n\0", 4)}}, "c", 0, 0,
       R"({"Fields":{"M":"\"\\\n\u0000"},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      {"no fields", {}, "c", 0, 0,
       R"({"Fields":{},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      {"keys in ascending byte order", {{"b", "1"}, {"_a", "2"}, {"A", "3"}, {"a", "4"}, {"\xC3\xA9", "5"}, {"AB", "6"}},
       "c", 0, 0,
       "{\"Fields\":{\"A\":\"3\",\"AB\":\"6\",\"_a\":\"2\",\"a\":\"4\",\"b\":\"1\",\"\xC3\xA9\":\"5\"},"
       "\"Cursor\":\"c\",\"RealtimeTimestamp\":0,\"MonotonicTimestamp\":0}"},
      {"the cursor is escaped too", {}, "s=1;i=<2>", 0, 0,
       R"({"Fields":{},"Cursor":"s=1;i=\u003c2\u003e","RealtimeTimestamp":0,"MonotonicTimestamp":0})"},
      {"largest timestamps, unsigned", {}, "", UINT64_MAX, 9223372036854775808ull,
       R"({"Fields":{},"Cursor":"","RealtimeTimestamp":18446744073709551615,"MonotonicTimestamp":9223372036854775808})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(Entry(c.fields, c.cursor, c.realtime, c.monotonic)), c.want);
  }
}

TEST(PayloadTest, AppendsAndGivesTheSameBytesEveryCall) {
  auto formatter = NewEntryFormatter();
  const std::vector<Field> many = {{"Z", "z"}, {"B", "b"}, {"M", "m"}};
  const std::vector<Field> one = {{"ONLY", "o"}};
  const JournalEntry big = Entry(many, "c1", 10, 20);
  const JournalEntry small = Entry(one, "c2", 30, 40);
  const std::string want_big =
      R"({"Fields":{"B":"b","M":"m","Z":"z"},"Cursor":"c1","RealtimeTimestamp":10,"MonotonicTimestamp":20})";
  const std::string want_small =
      R"({"Fields":{"ONLY":"o"},"Cursor":"c2","RealtimeTimestamp":30,"MonotonicTimestamp":40})";

  std::string out = "kept|";
  ASSERT_FALSE(formatter(big, out));
  EXPECT_EQ(out, "kept|" + want_big);
  // The scratch order shrinks and grows again between entries.
  for (int i = 0; i < 3; ++i) {
    out.clear();
    ASSERT_FALSE(formatter(small, out));
    EXPECT_EQ(out, want_small);
    out.clear();
    ASSERT_FALSE(formatter(big, out));
    EXPECT_EQ(out, want_big);
  }
  // The entry itself is untouched: the order is sorted, not the fields.
  EXPECT_EQ(many[0].Name, "Z");
}

// The order found for one entry is tried first on the next: entries with as
// many fields in other orders, or other names, must still come out sorted.
TEST(PayloadTest, EntriesOfTheSameSizeInOtherOrders) {
  auto formatter = NewEntryFormatter();
  const std::vector<std::vector<Field>> entries = {
      {{"C", "3"}, {"A", "1"}, {"B", "2"}},
      {{"C", "3"}, {"A", "1"}, {"B", "2"}},  // the same order again
      {{"A", "1"}, {"B", "2"}, {"C", "3"}},
      {{"B", "2"}, {"C", "3"}, {"A", "1"}},
      {{"C", "3"}, {"AA", "1"}, {"A", "2"}},  // the previous order unsorts this one
  };
  const std::vector<std::string> want = {
      R"({"A":"1","B":"2","C":"3"})", R"({"A":"1","B":"2","C":"3"})", R"({"A":"1","B":"2","C":"3"})",
      R"({"A":"1","B":"2","C":"3"})", R"({"A":"2","AA":"1","C":"3"})",
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string out;
    ASSERT_FALSE(formatter(Entry(entries[i], "c", 0, 0), out));
    EXPECT_EQ(out, R"({"Fields":)" + want[i] + R"(,"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":0})")
        << "entry " << i;
  }
}

// What the agent writes reads back to the same fields, and protocol::AppendPayload
// writes the agent's bytes again; bytes that are not UTF-8 come back as
// U+FFFD, which is the one thing the payload form does not keep.
TEST(PayloadTest, ReadsBackAsTheReceiversReadIt) {
  const std::string binary("\0\xff\x80z", 4);
  const std::string message = "multi\nline \x01\x1b[1m <&> \xc3\xa9";
  std::vector<journal::Field> fields = {{"MESSAGE", message}, {"BIN", binary}, {"_BOOT_ID", "0123"}, {"A", ""}};
  journal::JournalEntry entry;
  entry.Fields = fields;
  entry.Cursor = "s=abc;i=1;b=0123";
  entry.RealtimeTimestamp = 1765800000123456;
  entry.MonotonicTimestamp = 42;
  std::vector<uint32_t> order;
  std::string payload;
  AppendEntryPayload(entry, order, payload);
  auto parsed = protocol::ParsePayload(payload);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const std::string replaced("\0\xef\xbf\xbd\xef\xbf\xbdz", 8);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", ""}, {"BIN", replaced}, {"MESSAGE", message}, {"_BOOT_ID", "0123"}};
  EXPECT_EQ(parsed.value().fields, want);
  EXPECT_EQ(parsed.value().cursor, entry.Cursor);
  EXPECT_EQ(parsed.value().realtime_usec, entry.RealtimeTimestamp);
  EXPECT_EQ(parsed.value().monotonic_usec, entry.MonotonicTimestamp);
  // Written again, it is the agent's payload of the decoded values.
  std::string again;
  protocol::AppendPayload(parsed.value(), again);
  fields[1].Value = replaced;
  std::string expected;
  AppendEntryPayload(entry, order, expected);
  EXPECT_EQ(again, expected);
}

}  // namespace
}  // namespace kelo::uploader
