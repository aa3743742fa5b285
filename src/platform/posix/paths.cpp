#include "src/platform/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace varnolt::platform {

std::expected<std::string, std::error_code> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // readlink cuts a long target short without an error and adds no terminator, so a full buffer
  // counts as too long.
  if (static_cast<std::size_t>(n) >= buf.size())
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::expected<std::string, std::error_code> CurrentFolder() {
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::string(buf.data());
}

std::expected<std::string, std::error_code> ResolveSymlinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string AbsoluteCleanPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path clean = abs.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean.string();
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string StateFolder(const EnvLookup& env) {
  // Unset and empty variables look the same from here on, so either one moves the search to the
  // next choice.
  auto value = [&](std::string_view name) { return env(name).value_or(""); };
  std::string root = value("PROGRAMDATA");
  if (root.empty()) root = value("APPDATA");
  if (root.empty()) {
    root = value("XDG_STATE_HOME");
    if (root.empty()) root = JoinPath(value("HOME"), ".local/state");
  }
  return JoinPath(JoinPath(root, "ZORV"), "zorv-varnolt");
}

}  // namespace varnolt::platform
