// The Windows desktop's steps, run on any platform with a recording stand-in for "cscript",
// "schtasks" and "reg". The environment's folders end with a separator so that the Windows paths built from them
// land inside the test's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "src/installer/installer.h"
#include "src/installer/windows_rules.h"
#include "tests/installer/env.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace varnolt::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kExe = R"(C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe)";

// One tool run as the desktop asked for it. The file's text has to be captured during the run,
// because the desktop deletes the file before it returns and a test could not read it later.
struct Call {
  std::string program;
  std::vector<std::string> args;
  std::string file;  // cscript: the script's text while it ran; schtasks /create: the definition's
};

// Each test drives a real desktop from NewWindowsDesktop; only its environment and its tool runner
// are replaced. The runner records every call in calls_ and answers from the switches below, while
// the files the desktop makes itself are real ones under dir_.
class WindowsDesktopTest : public ::testing::Test {
 protected:
  // The runner holds this fixture's pointer and reads the switches at each call, so a test may
  // change status_ after Make, but the desktop must not outlive the fixture.
  std::unique_ptr<Desktop> Make(std::map<std::string, std::string> env) {
    return NewWindowsDesktop(
        {testing::EnvOf(std::move(env)),
         [this](const std::string& program, std::span<const std::string> args) -> std::expected<int, std::error_code> {
           // The span only views the caller's arguments, so they are copied to stay valid after
           // the call returns.
           Call call{program, {args.begin(), args.end()}, ""};
           if (program == "cscript" && args.size() == 2) call.file = testing::ReadText(args[1]);
           // Six arguments mark the create call, and the fifth is the definition's path.
           if (program == "schtasks" && args.size() == 6) call.file = testing::ReadText(args[4]);
           calls_.push_back(call);
           // The call is already recorded here, so a tool that cannot start still counts as one
           // call. This is an error, unlike a nonzero exit status, which is returned as a plain
           // value and logged differently.
           if (cannot_start_) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
           // A script host that runs the script makes the shortcut.
           if (program == "cscript" && status_ == 0 && makes_lnk_) testing::WriteText(Lnk(), "lnk");
           return status_;
         }});
  }
  std::map<std::string, std::string> Env() const {
    return {{"APPDATA", dir_ / "roaming/"}, {"TEMP", dir_ / "temp/"}, {"USERDOMAIN", "ANA-PC"}, {"USERNAME", "ana"}};
  }
  std::string StartMenu() const { return dir_ / R"(roaming/Microsoft\Windows\Start Menu\Programs)"; }
  // Where a backslash is an ordinary character, this is a file directly in roaming/, next to the
  // folder StartMenu() names, not inside it.
  std::string Lnk() const { return StartMenu() + R"(\ZORV Varnolt Remote.lnk)"; }
  std::string Script() const { return dir_ / "temp/zorv_lnk.vbs"; }
  // A file handed to a tool: named as asked, in TEMP (on Windows in a folder of its own there).
  bool InTemp(const std::string& path, const std::string& name) const {
    // Both sides get forward slashes, so the prefix test also works where paths use backslashes. A
    // prefix, not an equal parent, leaves room for a subfolder.
    auto slashes = [](std::string p) {
      std::replace(p.begin(), p.end(), '\\', '/');
      return p;
    };
    return fs::path(path).filename() == name && slashes(path).starts_with(slashes(dir_ / "temp/"));
  }
  // Also fails on a leftover subfolder. is_empty throws when the folder is missing, so tests
  // create temp first.
  bool TempIsEmpty() const { return fs::is_empty(dir_ / "temp"); }

  testing::TempDir dir_;
  std::vector<Call> calls_;
  int status_ = 0;
  bool cannot_start_ = false;
  // False with status_ 0 plays a host that reports success but makes nothing.
  bool makes_lnk_ = true;
  testing::CaptureLogger log_;
};

TEST_F(WindowsDesktopTest, ShortcutIsMadeByTheScriptHostFromATemporaryScript) {
  fs::create_directory(dir_ / "temp");
  // A leftover under the script's own name: the text recorded during the run must be the new
  // script, not this.
  testing::WriteText(Script(), "stale");
  Make(Env())->CreateShortcut(log_, kExe);

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].program, "cscript");
  ASSERT_EQ(calls_[0].args.size(), 2u);
  EXPECT_EQ(calls_[0].args[0], "//nologo");
  EXPECT_TRUE(InTemp(calls_[0].args[1], "zorv_lnk.vbs")) << calls_[0].args[1];
  EXPECT_EQ(calls_[0].file, ShortcutScript(Lnk(), kExe));
  // The line above compares against the same function the desktop may use, so this pins one line
  // of the script by its literal text: quoted path, single backslashes, CRLF endings.
  EXPECT_THAT(calls_[0].file, ::testing::HasSubstr("\r\nl.TargetPath=\"" + kExe + "\"\r\n"));
  EXPECT_TRUE(fs::is_directory(StartMenu()));
  EXPECT_TRUE(TempIsEmpty());  // the old script too
  EXPECT_THAT(log_.Lines(), ElementsAre("installer: created application shortcut"));
}

TEST_F(WindowsDesktopTest, ShortcutFailuresAreLoggedAndTheScriptIsRemoved) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    int status;
    bool cannot_start;
    std::string line_prefix;
    // Whether the failure comes after cscript was called, or before it is reached.
    bool ran;
    bool makes_lnk = true;
    bool old_lnk = false;  // a shortcut of an earlier install is there
  };
  const Case cases[] = {
      {"no APPDATA", {{"TEMP", dir_ / "temp/"}}, 0, false, "installer: APPDATA unset; skipping shortcut", false},
      {"Start menu not creatable",
       {{"APPDATA", dir_ / "file/"}, {"TEMP", dir_ / "temp/"}},
       0,
       false,
       "installer: could not create Start Menu dir: mkdir ",
       false},
      {"script not writable",
       {{"APPDATA", dir_ / "roaming/"}, {"TEMP", dir_ / "missing/"}},
       0,
       false,
       "installer: could not write shortcut script: open ",
       false},
      {"script host fails", Env(), 1, false, "installer: could not create shortcut: exit status 1", true},
      {"no script host", Env(), 0, true, "installer: could not create shortcut: exec cscript: ", true},
      // Status 0 without a shortcut: a script host that could not read the script.
      {"script not run", Env(), 0, false, "installer: could not create shortcut: the script host made no ", true,
       false},
      {"script not run, old shortcut there", Env(), 0, false,
       "installer: could not create shortcut: the script host made no ", true, false, true},
  };
  fs::create_directory(dir_ / "temp");
  // A plain file where APPDATA should be: no folder can be created below it, on any platform.
  testing::WriteText(dir_ / "file", "");
  for (const auto& c : cases) {
    calls_.clear();
    status_ = c.status;
    cannot_start_ = c.cannot_start;
    makes_lnk_ = c.makes_lnk;
    // The rows share one folder, so each starts without a shortcut unless it asks for an old one.
    fs::remove(Lnk());
    if (c.old_lnk) testing::WriteText(Lnk(), "old");
    testing::CaptureLogger log;
    Make(c.env)->CreateShortcut(log, kExe);
    ASSERT_EQ(log.Lines().size(), 1u) << c.name;
    EXPECT_THAT(log.Lines()[0], ::testing::StartsWith(c.line_prefix)) << c.name;
    EXPECT_EQ(calls_.size(), c.ran ? 1u : 0u) << c.name;
    EXPECT_TRUE(TempIsEmpty()) << c.name;
    if (c.ran) {
      // In the last row an old shortcut was there before the run. It must be gone, or it would
      // pass for one the script host had just made.
      EXPECT_FALSE(fs::exists(Lnk())) << c.name;
    }
  }
}

TEST_F(WindowsDesktopTest, AutostartIsALogonTaskRegisteredFromADefinitionFileThatIsRemovedAfterwards) {
  fs::create_directory(dir_ / "temp");
  auto desktop = Make(Env());
  desktop->EnableAutostart(log_, kExe);

  // Domain and user are joined with an underscore here, but with a backslash in the definition's
  // user, ANA-PC\ana.
  const std::string task = "ZORV Varnolt Remote (ANA-PC_ana)";
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].program, "schtasks");
  ASSERT_EQ(calls_[0].args.size(), 6u);
  EXPECT_TRUE(InTemp(calls_[0].args[4], "zorv_task.xml")) << calls_[0].args[4];
  // The expected arguments reuse the recorded path, since its folder can vary; the check above has
  // already pinned its name and place.
  EXPECT_EQ(calls_[0].args, SchtasksCreateArgs(task, calls_[0].args[4]));
  EXPECT_EQ(calls_[0].file, Utf16LeWithBom(AutostartTaskXml(kExe, R"(ANA-PC\ana)")));
  EXPECT_TRUE(TempIsEmpty());
  // The Run value an older install left is removed once the task is there.
  EXPECT_EQ(calls_[1].program, "reg");
  EXPECT_EQ(calls_[1].args, RegDeleteArgs());
  EXPECT_THAT(log_.Lines(), ElementsAre("installer: enabled start-with-system (unattended access)"));
}

TEST_F(WindowsDesktopTest, AutostartFailuresAreLoggedAndLeaveNoDefinitionFile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    int status;
    bool cannot_start;
    std::string line_prefix;
    // Zero when the definition cannot be written, as schtasks is only called afterwards; one when
    // schtasks itself fails, as reg is then not called.
    std::size_t calls;
  };
  auto no_temp = Env();
  // This folder is never created, so opening the definition file for writing fails.
  no_temp["TEMP"] = dir_ / "missing/";
  const Case cases[] = {
      {"schtasks fails", Env(), 1, false, "installer: could not enable autostart: exit status 1", 1},
      {"no schtasks", Env(), 0, true, "installer: could not enable autostart: exec schtasks: ", 1},
      {"definition not writable", no_temp, 0, false, "installer: could not enable autostart: open ", 0},
  };
  fs::create_directory(dir_ / "temp");
  for (const auto& c : cases) {
    calls_.clear();
    status_ = c.status;
    cannot_start_ = c.cannot_start;
    testing::CaptureLogger log;
    Make(c.env)->EnableAutostart(log, kExe);
    ASSERT_EQ(log.Lines().size(), 1u) << c.name;
    EXPECT_THAT(log.Lines()[0], ::testing::StartsWith(c.line_prefix)) << c.name;
    // Nothing else is tried: the Run value of an older install stays until a task replaces it.
    EXPECT_EQ(calls_.size(), c.calls) << c.name;
    EXPECT_TRUE(TempIsEmpty()) << c.name;
  }
}

TEST_F(WindowsDesktopTest, UninstallDeletesTheTaskAndAnOldRunValueAndTheShortcutAndTheFolder) {
  auto env = Env();
  env["LOCALAPPDATA"] = dir_ / "local/";
  auto desktop = Make(env);
  // The same flag goes to Uninstall below, so the folder made here is the one it has to remove.
  const std::string folder = desktop->InstallDir(false);
  EXPECT_EQ(folder, dir_ / R"(local/Programs\ZORV Varnolt)");
  fs::create_directories(folder);
  fs::create_directories(StartMenu());
  testing::WriteText(Lnk(), "lnk");
  // Both delete calls now report failure, yet Uninstall must still return true, remove the files
  // and log only its success line.
  status_ = 1;  // no task and no value to delete
  EXPECT_TRUE(Uninstall(log_, *desktop, false));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].program, "schtasks");
  EXPECT_EQ(calls_[0].args, SchtasksDeleteArgs("ZORV Varnolt Remote (ANA-PC_ana)"));
  EXPECT_EQ(calls_[1].program, "reg");
  EXPECT_EQ(calls_[1].args, RegDeleteArgs());
  EXPECT_FALSE(fs::exists(Lnk()));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THAT(log_.Lines(), ElementsAre("installer: uninstalled ZORV Varnolt Remote"));
}

}  // namespace
}  // namespace varnolt::installer
