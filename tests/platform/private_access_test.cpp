/*
 * Compares the access list text built for a private folder and for a file inside it with the exact
 * strings expected, and checks which texts count as a SID and so get an entry of their own.
 */
#include "src/platform/private_access.h"

#include <gtest/gtest.h>

namespace varnolt::platform {
namespace {

TEST(PrivateAccess, FolderOfSystemAdministratorsAndTheUserInheritedAndProtected) {
  EXPECT_EQ(PrivateFolderSddl("S-1-5-21-1004336348-1177238915-682003330-1001"),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)");
  // The folder's OICI hands its entries down to files and subfolders; on the file they reappear
  // marked ID, as inherited, without OICI because a file has no children.
  EXPECT_EQ(PrivateFolderFileSddl("S-1-5-32-544"), "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;S-1-5-32-544)");
}

// Only a SID goes into the text: anything else could add entries of its own.
TEST(PrivateAccess, WhatIsNotASidIsLeftOut) {
  struct Case {
    const char* text;
    bool sid;
  };
  const Case cases[] = {
      {"S-1-5-18", true},
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-0x123456789ABC-5", true},  // an authority too large for decimal
      {"", false},
      {"S-1-", false},
      {"S-1-5-", false},
      {"S-1-5--18", false},
      {"S-2-5-18", false},
      {"BA", false},
      {"WD", false},
      {"S-1-5-18)(A;OICI;FA;;;WD", false},
      {"S-1-5-18 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSidString(c.text), c.sid) << c.text;
    const std::string sddl = PrivateFolderSddl(c.text);
    if (c.sid) {
      EXPECT_EQ(sddl, std::string("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + c.text + ")");
    } else {
      // Only the third entry goes: the system and the administrators keep full access.
      EXPECT_EQ(sddl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << c.text;
    }
  }
}

}  // namespace
}  // namespace varnolt::platform
