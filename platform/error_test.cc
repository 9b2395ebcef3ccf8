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
  EXPECT_EQ(EscapeUnprintable("say \"hi\" \\ \x01\n\xff"), R"(say "hi" \ \x01\n\xff)");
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
