#include "src/installer/installer.h"

#include "src/base/build_info.h"
#include "src/base/text.h"
#include "src/platform/files.h"
#include "src/platform/install_files.h"
#include "src/platform/paths.h"

namespace varnolt::installer {
namespace {

constexpr unsigned kExecutableMode = 0755;
// A profile is one word; anything much longer is not one.
constexpr std::size_t kProfileMaxBytes = 4096;

}  // namespace

std::string DefaultInstallDir(bool system) { return NativeDesktop().InstallDir(system); }

Result<std::string> SelfPath() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(Error::FromCode("executable path", exe.error()));
  return platform::ResolveSymlinks(*exe).value_or(*exe);
}

bool SamePath(const std::string& a, const std::string& b) {
  return platform::AbsoluteCleanPath(a) == platform::AbsoluteCleanPath(b);
}

Result<void> CopyBinary(const std::string& source, const std::string& target) {
  auto failure = platform::CopyFileReplacing(source, target, kExecutableMode);
  if (!failure) return {};
  using Step = platform::CopyFailure::Step;
  switch (failure->step) {
    case Step::kOpenSource:
      return Fail(Error::FromCode("open " + source, failure->code));
    case Step::kOpenTarget:
      return Fail(Error::FromCode("open " + target, failure->code));
    case Step::kCopy:
      return Fail(Error::FromCode("copy " + source + " to " + target, failure->code));
    case Step::kCloseTarget:
      return Fail(Error::FromCode("close " + target, failure->code));
    case Step::kReplaceTarget:
      return Fail(Error::FromCode("replace " + target, failure->code));
  }
  // Keeps an error result for a step value outside the cases above.
  return Fail(Error::FromCode("copy", failure->code));
}

Result<std::string> Install(Logger& log, bool system, bool autostart) {
  return Install(log, NativeDesktop(), system, autostart);
}

Result<std::string> Install(Logger& log, const Desktop& desktop, bool system, bool autostart) {
  auto self = SelfPath();
  if (!self) return Fail(Error::Wrap("resolve self path", self.error()));

  const std::string dir = desktop.InstallDir(system);
  if (auto ec = platform::CreateFolders(dir)) {
    return Fail(Error::Wrap("create install dir", Error::FromCode("mkdir " + dir, ec)));
  }

  // Run from the installed copy (at logon, or from the shortcut) there is nothing to copy.
  const std::string target = desktop.InstalledExecutable(dir);
  if (!SamePath(*self, target)) {
    if (auto copied = CopyBinary(*self, target); !copied) return Fail(Error::Wrap("copy binary", copied.error()));
  }
  log.Printf("installer: installed {} to {}", kProductName, target);

  // The entries point at the installed copy, not at the file now running, so they are made only
  // once that copy is in place. Neither call returns a result, so Install gives the target path
  // even when one of them failed.
  desktop.CreateShortcut(log, target);
  if (autostart) desktop.EnableAutostart(log, target);
  return target;
}

Result<void> Uninstall(Logger& log, bool system) { return Uninstall(log, NativeDesktop(), system); }

Result<void> Uninstall(Logger& log, const Desktop& desktop, bool system) {
  // The entries go before the folder they point into. If removing the folder then fails, they have
  // already been dealt with, and calling Uninstall again is possible.
  desktop.DisableAutostart();
  desktop.RemoveShortcut(log);
  const std::string dir = desktop.InstallDir(system);
  if (platform::Exists(dir)) {
    if (auto ec = platform::RemoveTree(dir)) {
      Error e = Error::FromCode("remove " + dir, ec);
      log.Printf("installer: uninstall failed: {}", e.Text());
      return Fail(std::move(e));
    }
  }
  log.Printf("installer: uninstalled {}", kProductName);
  return {};
}

Profile LoadProfile(const std::string& install_dir) {
  auto text = platform::ReadFile(platform::JoinPath(install_dir, "profile"), kProfileMaxBytes);
  // The comparison comes after trimming and minds letter case: "service" with a line feed after it
  // matches, "Service" gives "full".
  if (text && base::TrimSpace(*text) == "service") return "service";
  return "full";
}

void RunPortable(Logger& log) { log.Printf("installer: running in portable mode (nothing installed)"); }

}  // namespace varnolt::installer
