#include "src/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace varnolt::base {
namespace {

using namespace std::string_view_literals;

// The edges of every range of well-formed UTF-8, and the sequences just outside them.
TEST(DecodeUtf8Test, AcceptsWellFormedSequencesOnly) {
  struct Case {
    std::string_view in;
    std::size_t length;  // 0: not well-formed
    char32_t cp;
  };
  const Case cases[] = {
      {"\0"sv, 1, 0x00},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong U+07FF
      {"\xed\xa0\x80", 0, 0},      // the surrogate U+D800
      {"\xed\xbf\xbf", 0, 0},      // the surrogate U+DFFF
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong U+FFFF
      {"\xf4\x90\x80\x80", 0, 0},  // U+110000
      {"\xf5\x80\x80\x80", 0, 0},  // no lead above F4
      {"\xff", 0, 0},
      {"\xc2", 0, 0},  // cut short
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc2\x41", 0, 0},  // not followed by a continuation byte
      {"\xe2\x28\xa1", 0, 0},
      {"\xf0\x9f\x98\xc0", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0xFFFFFFFF;
    const std::size_t length = DecodeUtf8(c.in, 0, cp);
    EXPECT_EQ(length, c.length) << testing::PrintToString(std::string(c.in));
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(std::string(c.in));
    }
  }
}

TEST(DecodeUtf8Test, ReadsAtAnOffsetAndNeverPastTheEnd) {
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8("a\xe2\x82\xac", 1, cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
  EXPECT_EQ(DecodeUtf8("ab", 2, cp), 0u);  // at the end
  // The view ends inside the sequence although the bytes after it would complete it.
  EXPECT_EQ(DecodeUtf8("\xe2\x82\xac"sv.substr(0, 2), 0, cp), 0u);
}

}  // namespace
}  // namespace varnolt::base
