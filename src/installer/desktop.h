// How an installation meets the desktop: where it lives, its application shortcut and its entry that
// starts it at logon. Windows and freedesktop.org desktops are both built on every platform, so each
// can be tested anywhere; NativeDesktop is the one of the running system.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "src/base/logger.h"
#include "src/platform/environment.h"

namespace varnolt::installer {

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual std::string InstallDir(bool system) const = 0;
  virtual std::string InstalledExecutable(const std::string& install_dir) const = 0;

  // Each logs its own outcome; none fails the install.
  virtual void CreateShortcut(Logger& log, const std::string& exe) const = 0;
  virtual void EnableAutostart(Logger& log, const std::string& exe) const = 0;
  // Quiet: nothing to remove is no failure.
  virtual void DisableAutostart() const = 0;
  virtual void RemoveShortcut(Logger& log) const = 0;
};

// What a desktop reaches the system through. Tests give their own environment and tools.
struct SystemAccess {
  using Runner =
      std::function<std::expected<int, std::error_code>(const std::string& program, std::span<const std::string> args)>;
  platform::EnvLookup env;
  Runner run;
};
SystemAccess ProcessAccess();

std::unique_ptr<Desktop> NewWindowsDesktop(SystemAccess access);
std::unique_ptr<Desktop> NewFreedesktop(SystemAccess access);

const Desktop& NativeDesktop();

}  // namespace varnolt::installer
