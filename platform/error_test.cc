#include "platform/error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelo::platform {
namespace {

TEST(Quote, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"agent", R"("agent")"},
      {"[/etc/x]", R"("[/etc/x]")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},       // valid UTF-8 kept
      {"bad\xff\xc3", R"("bad\xff\xc3")"},        // invalid and truncated sequences escaped
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // a surrogate is not valid UTF-8
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want);
  }
}

// What log lines do with text from outside: ordinary text, quotes and
// backslashes stay as they are; nothing a terminal acts on gets through.
TEST(EscapeUnprintable, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"failed to connect to all addresses", "failed to connect to all addresses"},
      {"/var/lib/kelo bot/ca.pem", "/var/lib/kelo bot/ca.pem"},
      {"say \"hi\" \\ h\xc3\xa9", "say \"hi\" \\ h\xc3\xa9"},
      {"\x1b[2J\x1b]0;title\x07red", R"(\x1b[2J\x1b]0;title\ared)"},
      {"ok\rforged\nline two", R"(ok\rforged\nline two)"},
      {std::string("nul\0\x01\x7f", 6), R"(nul\x00\x01\x7f)"},
      {"tab\tend", R"(tab\tend)"},
      {"bad\xff\xc3", R"(bad\xff\xc3)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeUnprintable(in), want);
}

TEST(Error, WrapAddsPrefixOnlyToErrors) {
  EXPECT_EQ(Error("cause").Wrap("prefix").text(), "prefix: cause");
  EXPECT_TRUE(Error().Wrap("prefix").ok());
  Result<int> r = Error("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "bad");
  Result<int> v = 3;
  EXPECT_TRUE(v.ok() && v.error().ok());
  EXPECT_EQ(v.value(), 3);
}

}  // namespace
}  // namespace kelo::platform
