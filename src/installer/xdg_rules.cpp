/*
 * Builds the paths and desktop entry texts of an installation as plain strings; the environment is
 * read through the lookup passed in, and no file is touched. The path functions resolve a base
 * folder with Home and extend it with XdgJoin. The two entry functions share Entry, which first
 * turns the executable path into an Exec argument and passes on its error if the path is refused.
 * No state is kept, so calls may come in any order.
 */
#include "src/installer/xdg_rules.h"

#include <fmt/format.h>

#include "src/base/build_info.h"
#include "src/base/text.h"

namespace varnolt::installer {
namespace {

constexpr std::string_view kEntryName = "zorv-varnolt.desktop";

// Joins with a slash, as these paths are written on any platform (the rules are tested everywhere).
std::string XdgJoin(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder.back() == '/' ? folder + std::string(name) : folder + "/" + std::string(name);
}

// An unset, empty or relative value of xdg_name falls through to HOME, which must itself start
// with a slash.
std::optional<std::string> Home(const platform::EnvLookup& env, std::string_view xdg_name, std::string_view fallback) {
  std::string xdg = env(xdg_name).value_or("");
  if (xdg.starts_with('/')) return xdg;
  std::string home = env("HOME").value_or("");
  if (!home.starts_with('/')) return std::nullopt;
  return XdgJoin(home, fallback);
}

// options is appended unescaped after the closing quote, so it must bring its own leading space
// and hold nothing that needs escaping.
Result<std::string> Entry(std::string_view exe, std::string_view options, bool autostart) {
  auto exec = DesktopExecArg(exe);
  if (!exec) return exec;
  std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Remote support for this computer\n"
      "Exec={}{}\n"
      "Terminal=false\n",
      kProductName, *exec, options);
  entry += autostart ? "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n" : "Categories=Network;RemoteAccess;\n";
  return entry;
}

}  // namespace

std::string XdgInstallDir(const platform::EnvLookup& env, bool system) {
  if (system) return std::string(kXdgSystemInstallDir);
  // Without a home the folder is relative, as the state folder is; the entries are then skipped.
  std::string data = Home(env, "XDG_DATA_HOME", ".local/share").value_or(".local/share");
  return XdgJoin(data, kXdgExecutableName);
}

std::optional<std::string> XdgShortcutPath(const platform::EnvLookup& env) {
  auto data = Home(env, "XDG_DATA_HOME", ".local/share");
  if (!data) return std::nullopt;
  return XdgJoin(XdgJoin(*data, "applications"), kEntryName);
}

std::optional<std::string> XdgAutostartPath(const platform::EnvLookup& env) {
  auto config = Home(env, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return XdgJoin(XdgJoin(*config, "autostart"), kEntryName);
}

Result<std::string> DesktopExecArg(std::string_view exe) {
  // First the Exec quoting: inside double quotes, " ` $ and \ take a backslash; % is doubled.
  std::string quoted = "\"";
  for (char c : exe) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative where char is signed and be
    // refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f) {
      return Fail("installer: path " + base::QuoteString(exe) + " holds a control character");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the string value's escapes, which a reader undoes first.
  std::string value;
  // This pass must read quoted, not exe, so that backslashes added above are doubled too: a$b
  // becomes a\$b, then a\\$b, and a single backslash in the path ends up as four.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

Result<std::string> ShortcutEntry(std::string_view exe) { return Entry(exe, "", false); }
Result<std::string> AutostartEntry(std::string_view exe) { return Entry(exe, " --run --headless", true); }

}  // namespace varnolt::installer
