// Elevation on POSIX: through pkexec, here a recording stand-in named by ZORV_PKEXEC.
#include "src/elevation/elevation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "src/platform/paths.h"
#include "tests/support/capture_logger.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"

namespace varnolt::elevation {
namespace {

using ::testing::ElementsAre;

// Checks how RelaunchAsAdmin starts this program again through the helper: which arguments it
// passes, how the helper's exit status becomes the result, and when it does not ask at all. Each
// test names a recording program or a missing file in ZORV_PKEXEC and compares the result and the
// exact log lines. The variable belongs to the whole process, so TearDown clears it, or a later
// test would inherit the path of an earlier one.
class ElevationTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("ZORV_PKEXEC"); }
  void UseHelper(const std::string& path) { ::setenv("ZORV_PKEXEC", path.c_str(), 1); }

  testing::TempDir dir_;
  testing::CaptureLogger log_;
};

TEST_F(ElevationTest, RelaunchRunsThisProgramThroughTheHelperWithEachArgumentWhole) {
  testing::RecordingProgram pkexec(dir_.Path(), "pkexec");
  UseHelper(pkexec.Path());
  const std::vector<std::string> args = {"-system", "-install", "two words"};
  EXPECT_TRUE(RelaunchAsAdmin(log_, args));

  // The helper gets the real path of this executable, so symbolic links are resolved before
  // comparing.
  auto self = platform::ResolveSymlinks(platform::ExecutablePath().value());
  ASSERT_TRUE(self);
  EXPECT_THAT(pkexec.Args(), ElementsAre(*self, "-system", "-install", "two words"));
  EXPECT_THAT(log_.Lines(), ElementsAre("elevation: requesting administrative privileges via pkexec..."));
}

TEST_F(ElevationTest, TheHelpersAnswerDecides) {
  struct Case {
    int status;
    bool started;  // pkexec's own refusals are 126 and 127; any other status is the elevated copy's
  };
  for (const Case c : {Case{126, false}, Case{127, false}, Case{1, true}, Case{2, true}}) {
    // The status is part of the name, so each case has its own program and its run count starts at
    // 0.
    testing::RecordingProgram pkexec(dir_.Path(), "pkexec" + std::to_string(c.status), c.status);
    UseHelper(pkexec.Path());
    testing::CaptureLogger log;
    EXPECT_EQ(RelaunchAsAdmin(log, {}), c.started) << c.status;
    EXPECT_EQ(pkexec.Runs(), 1);
    std::vector<std::string> want = {"elevation: requesting administrative privileges via pkexec..."};
    if (!c.started)
      want.push_back("elevation: user declined elevation or it failed (rc=" + std::to_string(c.status) + ")");
    EXPECT_EQ(log.Lines(), want);
  }
}

TEST_F(ElevationTest, AMissingHelperMeansNoRelaunch) {
  UseHelper(dir_ / "no-such-pkexec");
  EXPECT_FALSE(RelaunchAsAdmin(log_, {}));
  // The request is logged before the start is tried, so it stands there even when the helper does
  // not exist.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("elevation: requesting administrative privileges via pkexec...",
                          "elevation: cannot start " + (dir_ / "no-such-pkexec") + ": No such file or directory"));
}

// Only a machine-wide install or removal asks, and only a copy without the rights.
TEST_F(ElevationTest, AsksOnlyForMachineWideChangesWithoutTheRights) {
  testing::RecordingProgram pkexec(dir_.Path(), "pkexec");
  UseHelper(pkexec.Path());
  const std::vector<std::string> args = {"-install"};

  EXPECT_FALSE(RelaunchAsAdmin(log_, args, /*machine_wide=*/false));
  EXPECT_EQ(pkexec.Runs(), 0);
  EXPECT_THAT(log_.Lines(), ElementsAre());

  // The expected result depends on who runs the test. Root gets false and no run of the helper;
  // anyone else gets true and one run.
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(IsAdmin(), root);
  EXPECT_EQ(RelaunchAsAdmin(log_, args, /*machine_wide=*/true), !root);
  EXPECT_EQ(pkexec.Runs(), root ? 0 : 1);
  if (root) {
    EXPECT_THAT(log_.Lines(), ElementsAre());  // already elevated: silent, no prompt
  }
}

}  // namespace
}  // namespace varnolt::elevation
