/*
 * Runs ParsePayload over two tables of literal texts, one of payloads it accepts and one of
 * payloads it refuses. Accepted rows are compared member by member with the decoded entry, refused
 * rows by the exact error text, byte offset included. Each loop sets a SCOPED_TRACE, so a failure
 * tells which row it came from. A failed ASSERT ends the whole test, and the rows after it do not
 * run.
 */
#include "protocol/payload.h"

#include <gtest/gtest.h>


namespace kelo::protocol {
namespace {

TEST(ParsePayloadTest, ReadsPayloads) {
  struct Case {
    const char* name;
    std::string payload;
    // Pairs in a vector, so the comparison also fixes the order of the fields.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string cursor;
    uint64_t realtime, monotonic;
  };
  // The escapes row passes the length 19 because its value holds a NUL, at which a bare literal
  // would end. In the raw bytes row the cut-off sequence E1 80 gives two U+FFFD, one per byte,
  // while the complete C3 A9 passes unchanged. 18446744073709551615 is the largest uint64_t; the
  // refusal table holds the next number up.
  const Case cases[] = {
      {"agent form", R"({"Fields":{"MESSAGE":"hi","PRIORITY":"6"},"Cursor":"s=1;i=2","RealtimeTimestamp":17,"MonotonicTimestamp":5})",
       {{"MESSAGE", "hi"}, {"PRIORITY", "6"}}, "s=1;i=2", 17, 5},
      {"no fields", R"({"Fields":{},"Cursor":"c","RealtimeTimestamp":0,"MonotonicTimestamp":18446744073709551615})",
       {}, "c", 0, 18446744073709551615u},
      {"escapes decode", R"({"Fields":{"M":"a\"b\\c\/\n\r\t\b\f\u0000\u001f\u003c\u00e9\u2028"},"Cursor":"c","RealtimeTimestamp":1,"MonotonicTimestamp":2})",
       {{"M", std::string("a\"b\\c/\n\r\t\b\f\0\x1f<\xc3\xa9\xe2\x80\xa8", 19)}}, "c", 1, 2},
      {"surrogate pair and lone surrogates",
       R"({"Fields":{"M":"\ud83d\ude00 \ud800 \udc00x"},"Cursor":"c","RealtimeTimestamp":1,"MonotonicTimestamp":2})",
       {{"M", "\xf0\x9f\x98\x80 \xef\xbf\xbd \xef\xbf\xbdx"}}, "c", 1, 2},
      {"raw bytes that are not UTF-8 become U+FFFD",
       "{\"Fields\":{\"M\":\"a\xe1\x80" "b\xff\xc3\xa9\"},\"Cursor\":\"c\",\"RealtimeTimestamp\":1,\"MonotonicTimestamp\":2}",
       {{"M", "a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd\xc3\xa9"}}, "c", 1, 2},
      {"other order, white space, unknown members",
       " {\n \"Cursor\" : \"c\", \"Extra\": [1, {\"a\": [true, null, false, -1.5e3]}, \"s\"], \"MonotonicTimestamp\": 2,"
       " \"Fields\": { \"A\" : \"1\" }, \"RealtimeTimestamp\":1 }\n",
       {{"A", "1"}}, "c", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePayload(c.payload);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed.value().fields, c.fields);
    EXPECT_EQ(parsed.value().cursor, c.cursor);
    EXPECT_EQ(parsed.value().realtime_usec, c.realtime);
    EXPECT_EQ(parsed.value().monotonic_usec, c.monotonic);
  }
}

TEST(ParsePayloadTest, RefusesWhatIsNotAnEntry) {
  // What follows the Fields member in a complete entry: 59 bytes, closing brace included. After
  // the 12 bytes of an empty Fields member the object ends at byte 71, where the extra x is
  // reported. Cut to 30 bytes it stops inside a member name, at 12 + 30 = 42.
  const std::string tail = R"(,"Cursor":"c","RealtimeTimestamp":1,"MonotonicTimestamp":2})";
  struct Case {
    std::string payload;
    std::string error;
  };
  // Offsets count from 0: in the \q row the opening quote is byte 15 and the backslash 16, so the
  // q is reported at 17. A number is reported at its first byte, so 1.5 gives 46 and not the place
  // of its dot.
  const Case cases[] = {
      {"", "not JSON: expected '{' at byte 0"},
      {"hello", "not JSON: expected '{' at byte 0"},
      {R"({"Fields":{"M":"x)", "not JSON: unterminated string at byte 17"},
      {"{\"Fields\":{\"M\":\"a\nb\"}" + tail, "not JSON: control byte in a string at byte 17"},
      {R"({"Fields":{"M":"\q"})" + tail, "not JSON: bad escape at byte 17"},
      {R"({"Fields":{"M":"\u12g4"})" + tail, "not JSON: bad \\u escape at byte 20"},
      {R"({"Fields":{"M":1})" + tail, "not an entry: the value of field \"M\" is not a string"},
      {R"({"Fields":[]})" + tail, "not an entry: no \"Fields\" object"},
      {R"({"Cursor":"c","RealtimeTimestamp":1,"MonotonicTimestamp":2})", "not an entry: no \"Fields\" object"},
      {R"({"Fields":{},"RealtimeTimestamp":1,"MonotonicTimestamp":2})", "not an entry: no \"Cursor\" string"},
      {R"({"Fields":{},"Cursor":"c","MonotonicTimestamp":2})", "not an entry: no \"RealtimeTimestamp\" number"},
      {R"({"Fields":{},"Cursor":"c","RealtimeTimestamp":1})", "not an entry: no \"MonotonicTimestamp\" number"},
      {R"({"Fields":{},"Cursor":"","RealtimeTimestamp":1,"MonotonicTimestamp":2})", "not an entry: an empty cursor"},
      {R"({"Fields":{},"Cursor":"c","RealtimeTimestamp":-1,"MonotonicTimestamp":2})",
       "not JSON: expected an unsigned integer at byte 46"},
      {R"({"Fields":{},"Cursor":"c","RealtimeTimestamp":1.5,"MonotonicTimestamp":2})",
       "not JSON: expected an unsigned integer at byte 46"},
      {R"({"Fields":{},"Cursor":"c","RealtimeTimestamp":18446744073709551616,"MonotonicTimestamp":2})",
       "not JSON: integer out of range at byte 46"},
      {R"({"Fields":{})" + tail + "x", "not an entry: bytes after the object at byte 71"},
      {R"({"Fields":{})" + tail.substr(0, 30), "not JSON: unterminated string at byte 42"},
      // Deep nesting in an unknown member is skipped without recursion.
      {R"({"X":)" + std::string(100000, '[') + "}", "not JSON: unexpected byte at byte 100005"},
  };
  for (const Case& c : cases) {
    // Cut short because the nesting row is over 100000 bytes long and would flood the failure
    // output.
    SCOPED_TRACE(c.payload.substr(0, 80));
    auto parsed = ParsePayload(c.payload);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kelo::protocol
