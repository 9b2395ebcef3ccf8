#include "internal/uploader/payload.h"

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
  // A new formatter starts with an empty order, so a case that has fields is sorted from scratch
  // and does not depend on the case before it.
  auto formatter = NewEntryFormatter();
  // The formatter returns a default-made Error, which tests as false and means success.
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
  // In the invalid UTF-8 case, C3 announces a two-byte character but 28 is a plain parenthesis, so
  // only C3 is replaced. The literal with U+2028 is split before its b, which would otherwise be
  // read as another hex digit. In the key order case, "A" precedes "AB" because a prefix sorts
  // first, and the name starting with C3 comes last only because bytes compare as unsigned.
  // UINT64_MAX has 20 digits, the whole of AppendUint's buffer, and 9223372036854775808 is one
  // more than a signed 64-bit integer can hold.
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
  // One formatter serves the whole test, so its scratch order is carried from entry to entry.
  auto formatter = NewEntryFormatter();
  const std::vector<Field> many = {{"Z", "z"}, {"B", "b"}, {"M", "m"}};
  const std::vector<Field> one = {{"ONLY", "o"}};
  const JournalEntry big = Entry(many, "c1", 10, 20);
  const JournalEntry small = Entry(one, "c2", 30, 40);
  const std::string want_big =
      R"({"Fields":{"B":"b","M":"m","Z":"z"},"Cursor":"c1","RealtimeTimestamp":10,"MonotonicTimestamp":20})";
  const std::string want_small =
      R"({"Fields":{"ONLY":"o"},"Cursor":"c2","RealtimeTimestamp":30,"MonotonicTimestamp":40})";

  // Text already in the buffer must survive, since the formatter appends; the loop below therefore
  // clears it before each call.
  std::string out = "kept|";
  ASSERT_FALSE(formatter(big, out));
  EXPECT_EQ(out, "kept|" + want_big);
  // The scratch order shrinks and grows again between entries.
  for (int i = 0; i < 3; ++i) {
    out.clear();
    // The order holds three indexes here and the entry has one field, so the sizes differ and the
    // order is rebuilt as 0 alone.
    ASSERT_FALSE(formatter(small, out));
    EXPECT_EQ(out, want_small);
    out.clear();
    // Back to three fields: the order is rebuilt as 1, 2, 0, which writes B, M, Z.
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
  // The first entry leaves the order 1, 2, 0, which the second passes without a sort. The third
  // reads as B, C, A under it and is sorted anew to 0, 1, 2; the fourth then needs 2, 0, 1. Under
  // that order the last reads A, C, AA, which fails at the second comparison and gives 2, 1, 0.
  const std::vector<std::vector<Field>> entries = {
      {{"C", "3"}, {"A", "1"}, {"B", "2"}},
      {{"C", "3"}, {"A", "1"}, {"B", "2"}},  // the same order again
      {{"A", "1"}, {"B", "2"}, {"C", "3"}},
      {{"B", "2"}, {"C", "3"}, {"A", "1"}},
      {{"C", "3"}, {"AA", "1"}, {"A", "2"}},  // the previous order unsorts this one
  };
  // Just the "Fields" object of each entry; the comparison below wraps it in the rest of the
  // payload, which is the same for all.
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

// Every way of cutting a stream of payloads into chunks: the tracker names
// exactly the chunks that end an entry, with that entry's time.
TEST(EntryEndTrackerTest, FindsEntryEndsWhereverTheChunksAreCut) {
  // Values that look like the end of a payload, but inside a string.
  const std::vector<Field> tricky = {
      {"MESSAGE", R"(x,"RealtimeTimestamp":1,"MonotonicTimestamp":2})"},
      {"OTHER", "}"},
  };
  const std::string a = Format(Entry(tricky, "s=1;i=2", 1714557600123456, 99));
  const std::string b = Format(Entry({{"MESSAGE", "b"}}, "c", 18446744073709551615u, 18446744073709551615u));
  const std::string stream = a + b;
  ASSERT_EQ(stream.back(), '}');

  // Whole payloads, one a chunk.
  {
    EntryEndTracker t;
    EXPECT_EQ(t.Next(a), 1714557600123456u);
    EXPECT_EQ(t.Next(b), 18446744073709551615u);
  }
  // Two cuts at every pair of places in the stream: three chunks.
  for (size_t i = 1; i < stream.size(); ++i) {
    for (size_t j = i; j < stream.size(); j += 7) {
      EntryEndTracker t;
      const std::string chunks[] = {stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)};
      size_t end = 0;
      for (const auto& chunk : chunks) {
        end += chunk.size();
        auto got = t.Next(chunk);
        if (end == a.size()) {
          EXPECT_EQ(got, 1714557600123456u) << i << "," << j;
        } else if (end == stream.size()) {
          EXPECT_EQ(got, 18446744073709551615u) << i << "," << j;
        } else {
          EXPECT_FALSE(got.has_value()) << "cut at " << i << "," << j << " after " << end << " bytes";
        }
      }
    }
  }
}

TEST(PayloadTest, MaxFieldBytesCutsAtCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string value;
    size_t limit;
    std::string want_json;  // the value's JSON string in the payload
    size_t want_kept;       // bytes kept; the value's size when not cut
  };
  const std::vector<Case> cases = {
      {"no limit", std::string(70, 'a'), 0, "\"" + std::string(70, 'a') + "\"", 70},
      {"exactly the limit", "abcd", 4, "\"abcd\"", 4},
      {"ascii", "abcdef", 4, "\"abcd\"", 4},
      // e-acute is C3 A9: a limit of 2 would split it after "a".
      {"two-byte character not split", "a\xC3\xA9" "b", 2, "\"a\"", 1},
      {"two-byte character kept whole", "a\xC3\xA9" "b", 3, "\"a\xC3\xA9\"", 3},
      // U+1F600 is F0 9F 98 80: every limit inside it backs up to its start.
      {"four-byte character, limit after byte 1", "x\xF0\x9F\x98\x80", 2, "\"x\"", 1},
      {"four-byte character, limit after byte 3", "x\xF0\x9F\x98\x80", 4, "\"x\"", 1},
      // Bytes that are no character are cut where the limit falls.
      {"stray continuation bytes", "\x80\x80\x80\x80\x80", 3, "\"\\ufffd\\ufffd\\ufffd\"", 3},
      {"truncated sequence", "ab\xE2\x82z", 3, "\"ab\\ufffd\"", 3},
      {"control bytes", std::string(10, '\x01'), 4, "\"\\u0001\\u0001\\u0001\\u0001\"", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldCutPoint(c.value, c.limit), c.want_kept);
    const std::vector<Field> fields = {{"A", "ok"}, {"MESSAGE", c.value}};
    std::vector<std::string> cuts;
    std::vector<uint32_t> order;
    std::string out;
    AppendEntryPayload(Entry(fields, "c1", 1, 2), order, out, c.limit,
                       [&](std::string_view cursor, std::string_view name, size_t size, size_t kept) {
                         cuts.push_back(std::string(cursor) + " " + std::string(name) + " " +
                                        std::to_string(size) + " " + std::to_string(kept));
                       });
    // The payload's form is unchanged: only the value is shorter.
    EXPECT_EQ(out, "{\"Fields\":{\"A\":\"ok\",\"MESSAGE\":" + c.want_json +
                       "},\"Cursor\":\"c1\",\"RealtimeTimestamp\":1,\"MonotonicTimestamp\":2}");
    if (c.want_kept == c.value.size()) {
      EXPECT_TRUE(cuts.empty());
    } else {
      EXPECT_EQ(cuts, std::vector<std::string>{"c1 MESSAGE " + std::to_string(c.value.size()) + " " +
                                               std::to_string(c.want_kept)});
    }
  }
}

}  // namespace
}  // namespace kelo::uploader
