// Where the program is and where it keeps its state.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "src/platform/environment.h"

namespace varnolt::platform {

std::expected<std::string, std::error_code> ExecutablePath();
std::expected<std::string, std::error_code> CurrentFolder();
std::expected<std::string, std::error_code> ResolveSymlinks(const std::string& path);

// The path made absolute (from the current folder) and lexically clean: "." and ".." elements
// resolved, runs of separators made one, no separator at the end but a root's; on Windows with "\"
// as its separator. Nothing on disk is looked at (links stay as named). The path as given when it
// cannot be made absolute.
std::string AbsoluteCleanPath(const std::string& path);

// The folder part of a path ("/a/b/c" → "/a/b"); "." when there is none.
std::string FolderOf(const std::string& path);
// Joins with the platform's separator.
std::string JoinPath(const std::string& folder, const std::string& name);

// The agent's state folder, from the environment alone (no file is touched):
// PROGRAMDATA, else APPDATA, joined with ZORV and zorv-varnolt. When both are empty the platform
// supplies its fallback (POSIX: $XDG_STATE_HOME or $HOME/.local/state; Windows: a relative path).
std::string StateFolder(const EnvLookup& env);

}  // namespace varnolt::platform
