/*
 * Picks the running system's desktop and gives it the real environment and process runner.
 */
#include "src/installer/desktop.h"

#include "src/platform/desktop.h"
#include "src/platform/process.h"

namespace varnolt::installer {

SystemAccess ProcessAccess() { return {platform::ProcessEnv(), platform::RunAndWait}; }

const Desktop& NativeDesktop() {
  // Built once, on the first call, and kept until exit, so the returned reference stays valid.
  static const std::unique_ptr<Desktop> native = platform::NativeDesktop() == platform::Desktop::kWindows
                                                     ? NewWindowsDesktop(ProcessAccess())
                                                     : NewFreedesktop(ProcessAccess());
  return *native;
}

}  // namespace varnolt::installer
