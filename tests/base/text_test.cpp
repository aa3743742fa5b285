#include "src/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace varnolt::base {
namespace {

using namespace std::string_view_literals;

TEST(QuoteStringTest, EscapesWhatCouldForgeOrHideText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\0\x01\x1b[2J\x7f"sv, R"("\x00\x01\x1b[2J\x7f")"},
      {"grüße ✓ 😀", "\"grüße ✓ 😀\""},                       // printable UTF-8 stays
      {"\xff\xc3(\xe2\x82", R"("\xff\xc3(\xe2\x82")"},         // invalid and truncated sequences
      {"\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},   // overlong "/" and a surrogate
      {"\xc2\x9b" "31m", R"("\u009b31m")"},                    // C1 CSI
      {"abc\u202Egnp.exe", R"("abc\u202egnp.exe")"},           // right-to-left override
      {"a\u2028b\uFEFF", R"("a\u2028b\ufeff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(TrimSpaceTest, StripsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r"), "");
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rkey = value \r\n"), "key = value");
  EXPECT_EQ(TrimSpace("x"), "x");
  // Only ASCII white space: NUL and a no-break space stay.
  EXPECT_EQ(TrimSpace("\0x\0"sv), "\0x\0"sv);
  EXPECT_EQ(TrimSpace("\u00a0x "), "\u00a0x");
}

}  // namespace
}  // namespace varnolt::base
