#include "src/platform/temp_names.h"

#include <gtest/gtest.h>

#include <set>

namespace varnolt::platform {
namespace {

TEST(TempNames, NamedAfterTheTargetWithSixLettersOrDigits) {
  EXPECT_EQ(TempPrefix("lang"), ".lang.tmp-");
  EXPECT_EQ(TempPrefix("ZORV Varnolt.exe"), ".ZORV Varnolt.exe.tmp-");
  struct Case {
    const char* name;
    bool is_temp;
  };
  const Case cases[] = {
      {".lang.tmp-AbC123", true},    // as mkostemp makes them
      {".lang.tmp-abc123", true},    // as the Windows layer makes them
      {".lang.tmp-AbC12", false},    // too short
      {".lang.tmp-AbC1234", false},  // too long
      {".lang.tmp-AbC.23", false},   // not a letter or digit
      {".lang.tmp-../x/", false},   {"lang.tmp-AbC123", false}, {".terms.tmp-AbC123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTempName(c.name, TempPrefix("lang")), c.is_temp) << c.name;
}

TEST(TempNames, SuffixesAreLowerCaseLettersAndDigitsSpreadOverAllOfThem) {
  std::set<char> seen;
  for (unsigned start = 0; start < 256; start += 6) {
    std::array<unsigned char, kTempSuffixLength> random{};
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(start + i);
    const std::string suffix = TempSuffix(random);
    ASSERT_EQ(suffix.size(), kTempSuffixLength);
    EXPECT_TRUE(IsTempName(TempPrefix("x") + suffix, TempPrefix("x"))) << suffix;
    seen.insert(suffix.begin(), suffix.end());
  }
  EXPECT_EQ(seen.size(), 36u);  // no letter case: two names never differ only in it
  for (char c : seen) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
}

}  // namespace
}  // namespace varnolt::platform
