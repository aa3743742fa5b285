/*
 * Checks hex digit values in both cases and the refusal of other characters.
 */
#include "src/base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace varnolt::base {
namespace {

using namespace std::string_view_literals;

TEST(HexValueTest, DigitsOfEitherCaseOnly) {
  for (std::string_view digits : {"0123456789abcdef"sv, "0123456789ABCDEF"sv}) {
    for (int v = 0; v < 16; ++v) EXPECT_EQ(HexValue(digits[v]), v) << digits[v];
  }
  // Mostly the direct neighbours of the three digit ranges; the sv suffix keeps the NUL in.
  for (char c : "/:@G`g \0\xff"sv) EXPECT_EQ(HexValue(c), -1) << static_cast<int>(c);
}

}  // namespace
}  // namespace varnolt::base
