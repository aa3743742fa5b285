// The words of a token's scope that bind it: the one engineer key and the one device.
#include "src/rbac/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnolt::rbac {
namespace {

constexpr const char* kKey = "key:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(ScopeTest, TheDeviceWordMustNameExactlyThisDeviceOnce) {
  struct Case {
    std::string scope;
    std::string error;  // empty: accepted
  };
  // A lone "device:" is refused as another device, not as a missing one: the word is there, but
  // its empty code matches nothing. The lower-case row and the row with a trailing x demand a
  // case-sensitive comparison of the whole word, and "xdevice:" shows that the prefix must stand
  // at the word's start.
  const std::vector<Case> cases = {
      {std::string("view ") + kKey + " device:ZORV-0000-0000-0007", ""},
      {"  device:ZORV-0000-0000-0007  view", ""},
      {"view", "rbac: the token's scope names no device"},
      {"device:", "rbac: the token is for another device"},
      {"device:ZORV-0000-0000-0008", "rbac: the token is for another device"},
      {"device:zorv-0000-0000-0007", "rbac: the token is for another device"},
      {"device:ZORV-0000-0000-0007x", "rbac: the token is for another device"},
      {"device:ZORV-0000-0000-0007 device:ZORV-0000-0000-0008", "rbac: the token's scope names more than one device"},
      {"xdevice:ZORV-0000-0000-0007", "rbac: the token's scope names no device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    auto r = CheckScopeDevice(c.scope, "ZORV-0000-0000-0007");
    // An accepted scope is turned into "", so one comparison covers both the accepted and the
    // refused rows.
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
  }
  // Here both codes are empty and would compare equal, so this passes only if an empty device code
  // is refused in its own right.
  EXPECT_FALSE(CheckScopeDevice("device:", "").has_value()) << "a computer without a code admits nobody";
  EXPECT_EQ(ScopeDeviceWord("ZORV-0000-0000-0007"), "device:ZORV-0000-0000-0007");
}

TEST(ScopeTest, TheKeyWordIsOneKeyInItsOneWrittenForm) {
  EXPECT_TRUE(ScopeEngineerKey(std::string("view ") + kKey).has_value());
  // The last row differs from kKey only in the letter before the padding, so it pins that such a
  // respelling is refused and not read as a key.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"view", "rbac: the token's scope names no engineer key"},
      {std::string(kKey) + " " + kKey, "rbac: the token's scope names more than one engineer key"},
      {"key:AAAA", "rbac: the token's scope has a malformed engineer key"},
      {"key:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "rbac: the token's scope has a malformed engineer key"},
  };
  for (const auto& [scope, error] : refused) {
    auto r = ScopeEngineerKey(scope);
    // The assertion has to stop the test here, because a result that holds a value has no error to
    // read on the next line.
    ASSERT_FALSE(r.has_value()) << scope;
    EXPECT_EQ(r.error().Text(), error);
  }
}

}  // namespace
}  // namespace varnolt::rbac
