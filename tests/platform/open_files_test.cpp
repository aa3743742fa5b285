#include "src/platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace varnolt::platform {
namespace {

// Puts the soft limit back as it was, whatever the test did to it.
struct KeepLimit {
  KeepLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~KeepLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST(OpenFiles, SoftLimitIsRaisedToTheHardLimitCappedAndNeverLowered) {
  KeepLimit keep;
  const rlim_t hard = keep.saved.rlim_max;
  const rlim_t want = hard == RLIM_INFINITY ? kOpenFilesWanted : std::min<rlim_t>(hard, kOpenFilesWanted);
  struct Case {
    rlim_t soft;
    rlim_t after;
  };
  // From the usual defaults up to the target; a soft limit at the hard limit stays where it is.
  for (const Case c : {Case{64, want}, Case{1024, want}, Case{want, want}, Case{hard, hard}}) {
    rlimit start{std::min(c.soft, hard), hard};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0) << c.soft;
    EXPECT_FALSE(RaiseOpenFileLimit()) << c.soft;
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, c.after) << "from " << c.soft;
    EXPECT_EQ(now.rlim_max, hard) << "from " << c.soft;
  }
}

}  // namespace
}  // namespace varnolt::platform
