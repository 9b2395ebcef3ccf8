/*
 * Checks the exact text that AppendJsonString and JsonWriter produce. The string tests go through
 * Enc, first with one example for each kind of escape, then with one special input moved through
 * plain text of many lengths, so that a bulk scan is tried at its block edges and at its tail. The
 * writer test sends a single call sequence through a compact and an indented writer, so the two
 * expected texts differ in white space alone.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

// Starts from an empty string on each call, so the result is the quoted text alone, and "" encodes
// to two quote characters.
std::string Enc(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapingRules) {
  // The input is a std::string because one case holds a zero byte in the middle; its explicit
  // length of 5 keeps the bytes after the zero, which a plain C string would lose.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x00\x08\x0c", 5), R"("\u0001\u001f\u0000\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\xC3\x28", R"("\ufffd(")"},                           // bad continuation
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"ab\xE2\x82", R"("ab\ufffd\ufffd")"},                  // truncated at the end
      {"\xFF", R"("\ufffd")"},
      // Long plain runs around specials exercise the 8-byte fast path.
      {"0123456789abcdef<0123456789abcdef", R"("0123456789abcdef\u003c0123456789abcdef")"},
      {"0123456\x80" "89abcdef", R"("0123456\ufffd89abcdef")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want) << Enc(c.in);
}

// The bulk scans look at 16 or 8 bytes at a time and finish a text with one
// more load that ends at its last byte: a byte needing attention must be
// found wherever it sits, and nothing before it written twice.
TEST(JsonString, SpecialAtEveryPosition) {
  // The wanted text here has no surrounding quotes, since it is spliced between two plain runs
  // before the quotes go on.
  const struct {
    std::string in, want;
  } specials[] = {
      {"\"", R"(\")"}, {"<", R"(\u003c)"}, {"\x01", R"(\u0001)"}, {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", R"(\ufffd)"}, {"\xE2\x80\xA8", R"(\u2028)"},
  };
  // At 50 characters this is longer than the largest length tried (40), so both substr calls
  // always get as many characters as they ask for.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN";
  for (const auto& sp : specials) {
    for (size_t len = 0; len <= 40; ++len) {
      // Includes at == len, where the special is the last thing in the text. With len 20 and at
      // 16, for instance, it follows exactly one 16-byte block and has 4 plain bytes behind it.
      for (size_t at = 0; at <= len; ++at) {
        const std::string in = plain.substr(0, at) + sp.in + plain.substr(at, len - at);
        const std::string want = "\"" + plain.substr(0, at) + sp.want + plain.substr(at, len - at) + "\"";
        ASSERT_EQ(Enc(in), want) << "special " << sp.want << " at " << at << " of " << len + 1;
      }
    }
  }
}

// The second call must add its own pair of quotes after the first and leave the x= prefix alone,
// because callers build larger texts in one buffer.
TEST(JsonString, AppendsWithoutDisturbingBuffer) {
  std::string out = "x=";
  AppendJsonString(out, "a");
  AppendJsonString(out, "b");
  EXPECT_EQ(out, R"(x="a""b")");
}

void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("a");
  w.BeginObject();
  w.Key("b");
  w.Bool(false);
  w.Key("c");
  w.Int(-3);
  w.EndObject();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("n");
  w.Null();
  w.Key("list");
  w.BeginArray();
  // The largest 64-bit unsigned value, which Int could not take without turning it negative.
  w.Uint(18446744073709551615ULL);
  w.String("s");
  w.EndArray();
  w.EndObject();
}

TEST(JsonWriter, CompactAndIndented) {
  std::string compact;
  // The writer holds a reference to the string, so the text can be read from it directly once the
  // outermost object is closed.
  JsonWriter c(compact);
  WriteSample(c);
  EXPECT_EQ(compact,
            R"({"a":{"b":false,"c":-3},"empty":{},"n":null,"list":[18446744073709551615,"s"]})");

  std::string indented;
  JsonWriter i(indented, "    ");
  WriteSample(i);
  EXPECT_EQ(indented,
            "{\n"
            "    \"a\": {\n"
            "        \"b\": false,\n"
            "        \"c\": -3\n"
            "    },\n"
            "    \"empty\": {},\n"
            "    \"n\": null,\n"
            "    \"list\": [\n"
            "        18446744073709551615,\n"
            "        \"s\"\n"
            "    ]\n"
            "}");
}

}  // namespace
}  // namespace kelo::platform
