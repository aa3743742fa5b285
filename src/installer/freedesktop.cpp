// A freedesktop.org desktop: .desktop entries in the user's applications and autostart folders.
#include "src/base/error.h"
#include "src/installer/desktop.h"
#include "src/installer/xdg_rules.h"
#include "src/platform/files.h"
#include "src/platform/install_files.h"
#include "src/platform/paths.h"

namespace varnolt::installer {
namespace {

// Desktop entries are read by the whole session: readable by all, written by the user.
constexpr unsigned kEntryMode = 0644;

// Writes an entry atomically into its folder, made when missing; the error names the failed step.
Result<void> WriteEntry(const std::string& path, const Result<std::string>& entry) {
  // An entry text that could not be built passes its own error on, and no file is touched.
  if (!entry) return Fail(entry.error());
  if (auto ec = platform::WriteFileAtomic(path, *entry, kEntryMode)) return Fail(Error::FromCode("write " + path, ec));
  return {};
}

// Turns the Desktop calls into file operations on two .desktop files. The paths are worked out
// from access_.env on every call, so removal finds an entry only when the environment gives the
// same path as at install time. access_.run is not used here, as no outside tool is needed.
class Freedesktop final : public Desktop {
 public:
  explicit Freedesktop(SystemAccess access) : access_(std::move(access)) {}

  std::string InstallDir(bool system) const override { return XdgInstallDir(access_.env, system); }

  std::string InstalledExecutable(const std::string& install_dir) const override {
    return platform::JoinPath(install_dir, std::string(kXdgExecutableName));
  }

  void CreateShortcut(Logger& log, const std::string& exe) const override {
    auto path = XdgShortcutPath(access_.env);
    if (!path) {
      log.Printf("installer: HOME unset; skipping shortcut");
      return;
    }
    const std::string folder = platform::FolderOf(*path);
    // The folder has to be there before WriteEntry, which itself only calls WriteFileAtomic. A
    // failure here ends the shortcut step alone: the method returns nothing, so Install goes on.
    if (auto ec = platform::CreateFolders(folder)) {
      log.Printf("installer: could not create Start Menu dir: {}", Error::FromCode("mkdir " + folder, ec).Text());
      return;
    }
    if (auto written = WriteEntry(*path, ShortcutEntry(exe)); !written) {
      log.Printf("installer: could not create shortcut: {}", written.error().Text());
      return;
    }
    log.Printf("installer: created application shortcut");
  }

  void EnableAutostart(Logger& log, const std::string& exe) const override {
    auto path = XdgAutostartPath(access_.env);
    if (!path) {
      log.Printf("installer: could not enable autostart: HOME unset");
      return;
    }
    const std::string folder = platform::FolderOf(*path);
    // The lambda runs at once and folds a folder failure and a write failure into one Result, so a
    // single log line below covers both; the "mkdir" or "write" prefix in the error tells them
    // apart.
    Result<void> written = [&]() -> Result<void> {
      if (auto ec = platform::CreateFolders(folder)) return Fail(Error::FromCode("mkdir " + folder, ec));
      return WriteEntry(*path, AutostartEntry(exe));
    }();
    if (!written) {
      log.Printf("installer: could not enable autostart: {}", written.error().Text());
      return;
    }
    log.Printf("installer: enabled start-with-system (unattended access)");
  }

  void DisableAutostart() const override {
    // No path means HOME gave none, so there is no entry to look for. There is no log to report
    // to, so the removal's result is dropped.
    if (auto path = XdgAutostartPath(access_.env)) (void)platform::RemoveFile(*path);
  }

  void RemoveShortcut(Logger& log) const override {
    auto path = XdgShortcutPath(access_.env);
    if (!path) return;
    if (auto ec = platform::RemoveFile(*path)) {
      log.Printf("installer: could not remove application shortcut: {}", Error::FromCode("remove " + *path, ec).Text());
    }
  }

 private:
  SystemAccess access_;
};

}  // namespace

// The environment and runner are moved into the new object, which owns them from then on.
std::unique_ptr<Desktop> NewFreedesktop(SystemAccess access) {
  return std::make_unique<Freedesktop>(std::move(access));
}

}  // namespace varnolt::installer
