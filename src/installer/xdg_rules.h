// Where an installation lives on a freedesktop.org desktop and the entries that announce it. Pure
// functions of an environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/platform/environment.h"

namespace varnolt::installer {

inline constexpr std::string_view kXdgExecutableName = "zorv-varnolt";
inline constexpr std::string_view kXdgSystemInstallDir = "/opt/zorv-varnolt";

// XDG_DATA_HOME (else HOME/.local/share) / zorv-varnolt; machine-wide /opt/zorv-varnolt. A relative
// XDG folder is ignored, as the XDG rules say.
std::string XdgInstallDir(const platform::EnvLookup& env, bool system);

// The application entry: XDG_DATA_HOME (else HOME/.local/share) / applications / zorv-varnolt.desktop.
// The autostart entry: XDG_CONFIG_HOME (else HOME/.config) / autostart / zorv-varnolt.desktop.
// Nothing when no absolute folder can be found: an entry is never written relative to the current folder.
std::optional<std::string> XdgShortcutPath(const platform::EnvLookup& env);
std::optional<std::string> XdgAutostartPath(const platform::EnvLookup& env);

// exe as one argument of an Exec line: quoted, with the characters that are special inside quotes
// escaped, '%' doubled (field codes), then backslashes and the line breaks escaped again as the
// entry's string values require. A path holding any other control character is refused.
Result<std::string> DesktopExecArg(std::string_view exe);

// The application entry starts the installed copy with no option; the autostart entry starts it
// headless in place with " --run --headless".
Result<std::string> ShortcutEntry(std::string_view exe);
Result<std::string> AutostartEntry(std::string_view exe);

}  // namespace varnolt::installer
