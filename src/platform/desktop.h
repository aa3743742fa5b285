// Which desktop an installed program registers with.
#pragma once

namespace varnolt::platform {

enum class Desktop {
  kWindows,      // Start-menu shortcut and the current user's Run key
  kFreedesktop,  // .desktop entries under the XDG data and config folders
};

Desktop NativeDesktop();

}  // namespace varnolt::platform
