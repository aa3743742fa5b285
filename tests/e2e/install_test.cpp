// Installing, removing and elevation through the agent binary, in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAgent = std::string(VARNOLT_BINARY_DIR) + "/zorv-varnolt";

class Installation : public ::testing::Test {
 protected:
  Installation() {
    // Open to the unprivileged user that some tests run the agent as.
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"home", "programdata", "tools"}) {
      fs::create_directory(dir_ / sub);
      fs::permissions(dir_ / sub, fs::perms::all);
    }
  }

  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", dir_ / "programdata"},
            {"HOME", dir_ / "home"},
            {"PATH", "/usr/bin:/bin"},
            {"ZORV_AUTO_UPDATE", "0"}};
  }
  std::string InstallDir() const { return dir_ / "home/.local/share/zorv-varnolt"; }
  std::string Target() const { return InstallDir() + "/zorv-varnolt"; }
  std::string ShortcutFile() const { return dir_ / "home/.local/share/applications/zorv-varnolt.desktop"; }
  std::string AutostartFile() const { return dir_ / "home/.config/autostart/zorv-varnolt.desktop"; }

  // Runs program until its agent loop has started, then ends it; its standard error.
  std::string RunUntilStarted(const std::string& program, const std::vector<std::string>& args) {
    testing::Child agent(program, args, Env(), dir_.Path());
    EXPECT_TRUE(agent.WaitForStderr(" starting \u2014 device=ZORV-")) << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    return agent.Stderr();
  }

  testing::TempDir dir_;
};

// As root, the agent is run as "nobody" (with setpriv), so that it lacks administrative rights;
// anyone else runs it as they are.
std::pair<std::string, std::vector<std::string>> Unprivileged(std::vector<std::string> args) {
  if (::geteuid() != 0) return {kAgent, args};
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", kAgent};
  all.insert(all.end(), args.begin(), args.end());
  return {"/usr/bin/setpriv", all};
}

TEST_F(Installation, FromTheInstalledCopyNothingIsCopiedButEverythingIsAnnouncedAgain) {
  RunUntilStarted(kAgent, {"-install", "-headless"});
  struct stat before {};
  ASSERT_EQ(::stat(Target().c_str(), &before), 0);
  fs::remove(ShortcutFile());
  fs::remove(AutostartFile());

  // A copy onto itself would fail: the running file cannot be opened for writing.
  std::string err = RunUntilStarted(Target(), {"-install", "-headless"});
  EXPECT_THAT(err, HasSubstr("installer: installed ZORV Varnolt Remote to " + Target() + "\n"));
  EXPECT_THAT(err, HasSubstr("installer: created application shortcut\n"));
  EXPECT_THAT(err, HasSubstr("installer: enabled start-with-system (unattended access)\n"));
  EXPECT_THAT(err, HasSubstr("main: installed to " + Target() + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("install failed")));
  struct stat after {};
  ASSERT_EQ(::stat(Target().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_THAT(testing::ReadText(AutostartFile()), HasSubstr("\nExec=\"" + Target() + "\" --run --headless\n"));
  EXPECT_TRUE(fs::exists(ShortcutFile()));
}

TEST_F(Installation, ARunningCopyIsReplacedWhileItRunsAndABlockedTargetFailsTheCopy) {
  // The installed copy runs, as it does after logon.
  RunUntilStarted(kAgent, {"-install", "-headless"});
  {
    testing::Child installed(Target(), {"-run", "-headless"}, Env(), dir_ / "tools");
    ASSERT_TRUE(installed.WaitForStderr(" starting \u2014 ")) << installed.Stderr();
    struct stat before {};
    ASSERT_EQ(::stat(Target().c_str(), &before), 0);
    // A new copy goes in beside the running one and takes its name; the running one keeps its file.
    std::string err = RunUntilStarted(kAgent, {"-install", "-headless"});
    EXPECT_THAT(err, HasSubstr("main: installed to " + Target() + "\n"));
    struct stat after {};
    ASSERT_EQ(::stat(Target().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the running program was written over in place";
    EXPECT_EQ(testing::ReadText(Target()), testing::ReadText(kAgent));
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    installed.Signal(SIGTERM);
    EXPECT_EQ(installed.Wait(), 0) << installed.Stderr();
  }
  for (const auto& entry : fs::directory_iterator(InstallDir())) {
    EXPECT_EQ(entry.path().filename(), "zorv-varnolt") << "left in the install folder";
  }

  // Something else where the copy belongs.
  fs::remove_all(InstallDir());
  fs::create_directories(Target());
  std::string err = RunUntilStarted(kAgent, {"-install", "-headless"});
  EXPECT_THAT(err, HasSubstr("main: install failed, continuing in portable mode: copy binary: replace " + Target() +
                             ": Is a directory\n"));
}

TEST_F(Installation, AFailedUninstallEndsWithCodeOne) {
  // A copy the unprivileged user may not remove.
  fs::create_directories(InstallDir());
  testing::WriteText(Target(), "installed by someone else");
  fs::permissions(dir_ / "home/.local/share", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(InstallDir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() != 0) fs::permissions(InstallDir(), fs::perms::owner_write, fs::perm_options::remove);

  auto [program, args] = Unprivileged({"-uninstall", "-no-elevate"});
  testing::Child agent(program, args, Env(), dir_.Path());
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_THAT(agent.Stderr(),
              HasSubstr("installer: uninstall failed: remove " + InstallDir() + ": Permission denied\n"));
  EXPECT_THAT(agent.Stderr(), Not(HasSubstr("installer: uninstalled")));
  EXPECT_TRUE(fs::exists(Target()));
}

TEST_F(Installation, OnlyMachineWideChangesAskForElevationThroughTheConsentHelper) {
  testing::RecordingProgram pkexec(dir_ / "tools", "pkexec");
  auto env = Env();
  env["ZORV_PKEXEC"] = pkexec.Path();

  for (std::vector<std::string> asked :
       {std::vector<std::string>{"-system", "-install", "-headless"}, {"-system", "-uninstall"}, {"-system"}}) {
    auto [program, args] = Unprivileged(asked);
    testing::Child agent(program, args, env, dir_.Path());
    const int runs = pkexec.Runs();
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(pkexec.Runs(), runs + 1) << asked[1];
    std::vector<std::string> want = {kAgent};
    want.insert(want.end(), asked.begin(), asked.end());
    EXPECT_EQ(pkexec.Args(), want);
    EXPECT_THAT(agent.Stderr(), HasSubstr("elevation: requesting administrative privileges via pkexec...\n"));
    // The elevated copy did the work; this one did nothing more.
    EXPECT_THAT(agent.Stderr(), Not(HasSubstr("installer:")));
    EXPECT_THAT(agent.Stderr(), Not(HasSubstr("starting")));
  }

  // A per-user install stays the user's own: no prompt.
  auto [program, args] = Unprivileged({"-install", "-headless"});
  testing::Child agent(program, args, env, dir_.Path());
  ASSERT_TRUE(agent.WaitForStderr(" starting \u2014 ")) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(pkexec.Runs(), 3);
  EXPECT_THAT(agent.Stderr(), HasSubstr("main: installed to " + Target() + "\n"));
}

}  // namespace
}  // namespace varnolt
