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
      {"\xff\xc3(\xe2\x82", R"("\xff\xc3(\xe2\x82")"},        // invalid and truncated sequences
      {"\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},  // overlong "/" and a surrogate
      {"\xc2\x9b"
       "31m",
       R"("\u009b31m")"},                             // C1 CSI
      {"abc\u202Egnp.exe", R"("abc\u202egnp.exe")"},  // right-to-left override
      {"a\u2028b\uFEFF", R"("a\u2028b\ufeff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(TrimSpaceTest, StripsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n\v\f\rkey = value \r\n", "key = value"},
      {"x", "x"},
      {"\0x\0"sv, "\0x\0"sv},  // NUL is not white space
      // Every character with the White_Space property above U+007F, at either end.
      {"\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005x", "x"},
      {"x\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000", "x"},
      {"\u00a0C 7\u3000", "C 7"},
      // Near misses: zero-width space, byte order mark, and a character that merely ends in A0.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"x\u00e0", "x\u00e0"},  // C3 A0
      // Bytes that are not well-formed UTF-8 are not white space, even where they hold A0 or 85.
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"x\xc2", "x\xc2"},
      {"x\xe2\x80", "x\xe2\x80"},
      {"\xe3\x80\x80\x80x", "\x80x"},  // U+3000, then a stray continuation byte
      {"x \xc2\xa0\xc2", "x \xc2\xa0\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace varnolt::base
