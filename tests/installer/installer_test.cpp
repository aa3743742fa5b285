// Install, Uninstall and the profile on a freedesktop.org desktop in a temporary home. The running
// executable being installed is this test program.
#include "src/installer/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "src/installer/xdg_rules.h"
#include "tests/installer/env.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace varnolt::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Installs this test program into a temporary home and checks the copy, its permissions, the two
// desktop entries and the log, then failed installs, removal, the profile file and path
// comparison. InstallTest derives its expected paths from the same home folder that it gives to
// the desktop object. ModeOf returns the permission bits, or 0 if the path cannot be examined, a
// value that none of the tests expects.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class InstallTest : public ::testing::Test {
 protected:
  std::string Home() const { return dir_ / "home"; }
  std::string InstallDir() const { return Home() + "/.local/share/zorv-varnolt"; }
  std::string Target() const { return InstallDir() + "/zorv-varnolt"; }
  std::string ShortcutFile() const { return Home() + "/.local/share/applications/zorv-varnolt.desktop"; }
  std::string AutostartFile() const { return Home() + "/.config/autostart/zorv-varnolt.desktop"; }

  testing::TempDir dir_;
  // Home() reads dir_, so dir_ must stay declared before this member. The table holds only HOME,
  // so XDG variables of the real session do not reach the desktop rules.
  std::unique_ptr<Desktop> desktop_ = NewFreedesktop({testing::EnvOf({{"HOME", Home()}}), nullptr});
  testing::CaptureLogger log_;
};

TEST_F(InstallTest, CopiesItselfAndAnnouncesTheCopyToTheDesktop) {
  // The first flag is false, so the copy goes into the user's own folder. The second one asks for
  // the start at logon.
  auto installed = Install(log_, *desktop_, false, true);
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(*installed, Target());

  auto self = SelfPath();
  ASSERT_TRUE(self);
  EXPECT_EQ(testing::ReadText(Target()), testing::ReadText(*self));
  EXPECT_EQ(ModeOf(Target()), 0755u);
  EXPECT_EQ(ModeOf(InstallDir()), 0755u);
  // ElementsAre fixes the order too: the copy is in place before the entries that point to it are
  // made.
  EXPECT_THAT(log_.Lines(), ElementsAre("installer: installed ZORV Varnolt Remote to " + Target(),
                                        "installer: created application shortcut",
                                        "installer: enabled start-with-system (unattended access)"));
  // The line feeds on both sides make this the whole line. The shortcut starts the copy without
  // arguments, and only the autostart entry adds --run --headless.
  EXPECT_THAT(testing::ReadText(ShortcutFile()), ::testing::HasSubstr("\nExec=\"" + Target() + "\"\n"));
  EXPECT_THAT(testing::ReadText(AutostartFile()),
              ::testing::HasSubstr("\nExec=\"" + Target() + "\" --run --headless\n"));
  EXPECT_EQ(ModeOf(ShortcutFile()), 0644u);
  EXPECT_EQ(ModeOf(AutostartFile()), 0644u);
}

TEST_F(InstallTest, WithoutAutostartNoEntryStartsItAtLogon) {
  ASSERT_TRUE(Install(log_, *desktop_, false, false));
  EXPECT_TRUE(fs::exists(ShortcutFile()));
  EXPECT_FALSE(fs::exists(AutostartFile()));
  EXPECT_EQ(log_.Lines().size(), 2u);
}

TEST_F(InstallTest, AFailedStepIsNamedAndWhatCameBeforeItStays) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error_prefix;
    std::errc cause;
  };
  const Case cases[] = {
      {"data folder is a file",
       [&] {
         // A plain file takes the place of the data folder, so no folder can be made below it.
         fs::create_directories(Home() + "/.local");
         testing::WriteText(Home() + "/.local/share", "");
       },
       "create install dir: mkdir " + InstallDir() + ": ", std::errc::not_a_directory},
      // Something in the way of the copy, as a running copy on Windows is.
      {"target is a folder", [&] { fs::create_directories(Target()); }, "copy binary: replace " + Target() + ": ",
       std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    // The obstacle of one case stays on disk, so the home is emptied before the next one is
    // arranged.
    fs::remove_all(Home());
    c.arrange();
    testing::CaptureLogger log;
    auto installed = Install(log, *desktop_, false, true);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_THAT(installed.error().Text(), StartsWith(c.error_prefix)) << c.name;
    // The error keeps the system's cause beside its text, so it can be tested without reading the
    // message.
    EXPECT_TRUE(installed.error().Is(c.cause)) << c.name;
    EXPECT_THAT(log.Lines(), ElementsAre()) << c.name;
    // No entry is made once an earlier step has failed, or the desktop would offer a program that
    // was never put in place.
    EXPECT_FALSE(fs::exists(ShortcutFile())) << c.name;
    EXPECT_FALSE(fs::exists(AutostartFile())) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(InstallDir()));  // the folder made before the failed copy stays
}

TEST_F(InstallTest, UninstallRemovesTheCopyAndItsEntriesButKeepsTheState) {
  // The state lies outside the install folder, which is removed as a whole.
  const std::string state = Home() + "/.local/state/ZORV/zorv-varnolt/machine_id";
  fs::create_directories(fs::path(state).parent_path());
  testing::WriteText(state, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(Install(log_, *desktop_, false, true));
  // The entry of another program in the same folder shows that only the agent's own file is
  // deleted.
  testing::WriteText(Home() + "/.local/share/applications/other.desktop", "[Desktop Entry]\n");

  for (int round = 0; round < 2; ++round) {  // the second time nothing is installed
    testing::CaptureLogger log;
    EXPECT_TRUE(Uninstall(log, *desktop_, false)) << round;
    // Removing what is not there succeeds with the same log line, so an uninstall can be repeated.
    EXPECT_THAT(log.Lines(), ElementsAre("installer: uninstalled ZORV Varnolt Remote")) << round;
    EXPECT_FALSE(fs::exists(InstallDir()));
    EXPECT_FALSE(fs::exists(ShortcutFile()));
    EXPECT_FALSE(fs::exists(AutostartFile()));
    EXPECT_EQ(testing::ReadText(state), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(fs::exists(Home() + "/.local/share/applications/other.desktop"));
  }
}

TEST(Profile, OnlyTheExactWordSelectsTheServiceProfile) {
  struct Case {
    std::optional<std::string> file;  // nothing: no profile file
    Profile want;
  };
  // Blanks and line ends around the word are ignored, then it must match exactly: " \t service
  // \r\n" selects service, while "Service" and "services" give full.
  const Case cases[] = {
      {"service", "service"}, {"service\n", "service"}, {" \t service \r\n", "service"}, {"Service", "full"},
      {"SERVICE\n", "full"},  {"services", "full"},     {"service full", "full"},        {"", "full"},
      {"full", "full"},       {std::nullopt, "full"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.file) testing::WriteText(dir / "profile", *c.file);
    EXPECT_EQ(LoadProfile(dir.Path()), c.want) << c.file.value_or("(none)");
  }
  testing::TempDir dir;
  // Something that exists under the name but cannot be read gives full, just as a missing file or
  // folder does.
  fs::create_directory(dir / "profile");  // unreadable as a file
  EXPECT_EQ(LoadProfile(dir.Path()), "full");
  EXPECT_EQ(LoadProfile(dir / "missing"), "full");
}

TEST(SamePath, ComparesCleanAbsolutePathsWithLetterCase) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string a, b;
    bool same;
  };
  // A slash at the end, doubled slashes and dot parts make no difference: "/a/c/../b" becomes
  // "/a/b". A relative path counts from the current folder, and "/a/B" differs from "/a/b".
  const Case cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b/", "/a/b", true}, {"/a/./b", "/a/c/../b", true}, {"//a//b", "/a/b", true},
      {"x/y", cwd + "/x/y", true}, {"/a/B", "/a/b", false}, {"/a/b", "/a/b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace varnolt::installer
