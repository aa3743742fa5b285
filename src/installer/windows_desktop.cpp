// The Windows desktop: a Start-menu shortcut made by the script host, and a logon task of the
// current user registered and removed with "schtasks".
#include <fmt/format.h>

#include "src/base/error.h"
#include "src/installer/desktop.h"
#include "src/installer/windows_rules.h"
#include "src/platform/files.h"
#include "src/platform/install_files.h"

namespace varnolt::installer {
namespace {

// Runs a tool and waits; an error when it could not start or did not end with status 0.
Result<void> RunTool(const SystemAccess::Runner& run, const std::string& program, std::span<const std::string> args) {
  auto status = run(program, args);
  if (!status) return Fail(Error::FromCode("exec " + program, status.error()));
  if (*status != 0) return Fail(fmt::format("exit status {}", *status));
  return {};
}

class WindowsDesktop final : public Desktop {
 public:
  explicit WindowsDesktop(SystemAccess access) : access_(std::move(access)) {}

  std::string InstallDir(bool system) const override { return WindowsInstallDir(access_.env, system); }

  std::string InstalledExecutable(const std::string& install_dir) const override {
    return WindowsJoin(install_dir, kWindowsExecutableName);
  }

  void CreateShortcut(Logger& log, const std::string& exe) const override {
    auto folder = WindowsShortcutFolder(access_.env);
    if (!folder) {
      log.Printf("installer: APPDATA unset; skipping shortcut");
      return;
    }
    if (auto ec = platform::CreateFolders(*folder)) {
      log.Printf("installer: could not create Start Menu dir: {}", Error::FromCode("mkdir " + *folder, ec).Text());
      return;
    }
    const std::string lnk = WindowsJoin(*folder, kWindowsShortcutName);
    const std::string script_path = WindowsScriptPath(access_.env);
    auto script = platform::HeldFile::Create(script_path, ShortcutScript(lnk, exe), 0644);
    if (!script) {
      log.Printf("installer: could not write shortcut script: {}",
                 Error::FromCode("open " + script_path, script.error()).Text());
      return;
    }
    // The script host may end with status 0 without having run the script (one that cannot read it
    // does), so only a shortcut made by this run counts: an old one is removed first.
    (void)platform::RemoveFile(lnk);
    const std::string args[] = {"//nologo", (*script)->Path()};
    auto ran = RunTool(access_.run, "cscript", args);
    if (ran && !platform::Exists(lnk)) ran = Fail("the script host made no " + lnk);
    if (!ran) {
      log.Printf("installer: could not create shortcut: {}", ran.error().Text());
    } else {
      log.Printf("installer: created application shortcut");
    }
  }

  // A task of the Task Scheduler, not the Run key: the program's manifest asks for administrative
  // rights, which a program started from the Run key does not get at logon, so Windows never starts
  // it there. The task starts it with the user's highest rights instead.
  void EnableAutostart(Logger& log, const std::string& exe) const override {
    if (auto registered = RegisterTask(exe); !registered) {
      log.Printf("installer: could not enable autostart: {}", registered.error().Text());
      return;
    }
    log.Printf("installer: enabled start-with-system (unattended access)");
    (void)RunTool(access_.run, "reg", RegDeleteArgs());  // an older install's entry, now useless
  }

  // Quiet, as a missing task or value is reported as a failure by the tools. The Run value is the
  // one an older install left.
  void DisableAutostart() const override {
    (void)RunTool(access_.run, "schtasks", SchtasksDeleteArgs(AutostartTaskName(WindowsTaskUser(access_.env))));
    (void)RunTool(access_.run, "reg", RegDeleteArgs());
  }

  void RemoveShortcut(Logger& log) const override {
    auto folder = WindowsShortcutFolder(access_.env);
    if (!folder) return;
    const std::string lnk = WindowsJoin(*folder, kWindowsShortcutName);
    if (auto ec = platform::RemoveFile(lnk)) {
      log.Printf("installer: could not remove application shortcut: {}", Error::FromCode("remove " + lnk, ec).Text());
    }
  }

 private:
  // schtasks reads a task's definition from a file, in UTF-16; the file goes when the task is made.
  Result<void> RegisterTask(const std::string& exe) const {
    const auto user = WindowsTaskUser(access_.env);
    const std::string xml_path = WindowsTaskFilePath(access_.env);
    auto xml = platform::HeldFile::Create(xml_path, Utf16LeWithBom(AutostartTaskXml(exe, user)), 0644);
    if (!xml) return Fail(Error::FromCode("open " + xml_path, xml.error()));
    return RunTool(access_.run, "schtasks", SchtasksCreateArgs(AutostartTaskName(user), (*xml)->Path()));
  }

  SystemAccess access_;
};

}  // namespace

std::unique_ptr<Desktop> NewWindowsDesktop(SystemAccess access) {
  return std::make_unique<WindowsDesktop>(std::move(access));
}

}  // namespace varnolt::installer
