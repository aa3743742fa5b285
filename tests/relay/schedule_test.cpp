#include "src/relay/schedule.h"

#include <gtest/gtest.h>

namespace varnolt::relay {
namespace {

using namespace std::chrono_literals;

TEST(RefreshAfter, HalfTheGrantedLifetimeAndNeverABusyLoop) {
  struct Case {
    std::chrono::seconds granted;
    std::chrono::milliseconds after;
  };
  for (const auto& c : {Case{600s, 300s}, Case{3600s, 1800s}, Case{61s, 30500ms}, Case{1s, 1s}, Case{0s, 1s}}) {
    SCOPED_TRACE(c.granted.count());
    EXPECT_EQ(RefreshAfter(c.granted), c.after);
  }
  // Inside the 300 s a permission lives.
  EXPECT_LT(kPermissionRefresh, 300s);
}

}  // namespace
}  // namespace varnolt::relay
