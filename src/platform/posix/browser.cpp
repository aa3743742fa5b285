#include "src/platform/browser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <thread>

#include "src/platform/environment.h"
#include "src/platform/files.h"
#include "src/platform/posix/spawn.h"

namespace varnolt::platform {

namespace {

constexpr std::string_view kFallbackFolderPrefix = "zorv-varnolt-";

// The page in a fresh folder only this user can enter, for a state folder that takes no file.
std::expected<std::string, std::error_code> WriteInPrivateFolder(const std::string& url) {
  std::string base = GetEnv("XDG_RUNTIME_DIR").value_or("");
  if (base.empty()) base = GetEnv("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string folder = base + "/" + std::string(kFallbackFolderPrefix) + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  const std::string page = folder + "/window.html";
  if (auto ec = WriteFileAtomic(page, ForwardingPage(url), kPrivateFileMode)) {
    ::rmdir(folder.c_str());
    return std::unexpected(ec);
  }
  return page;
}

}  // namespace

void RemoveForwardingPage(const std::string& written) {
  if (written.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(written, ignored);
  const std::filesystem::path folder = std::filesystem::path(written).parent_path();
  if (folder.filename().string().starts_with(kFallbackFolderPrefix)) std::filesystem::remove(folder, ignored);
}

std::error_code OpenBrowser(const std::string& url, const std::string& forward_page, std::string* written) {
  if (written != nullptr) written->clear();
  if (!IsPlainWebAddress(url) || forward_page.empty()) return std::make_error_code(std::errc::invalid_argument);
  // The token goes into a file only the user can read; the browser's command line, open to every
  // local user, names only the file.
  std::error_code ec;
  std::string page = std::filesystem::absolute(forward_page, ec).lexically_normal().string();
  if (ec) return ec;
  if (auto failed = WriteFileAtomic(page, ForwardingPage(url), kPrivateFileMode)) {
    auto elsewhere = WriteInPrivateFolder(url);
    if (!elsewhere) return failed;
    page = *elsewhere;
  }
  if (written != nullptr) *written = page;
  std::string program = GetEnv("BROWSER").value_or("");
  if (program.empty()) program = "xdg-open";
  std::string arg = FileAddress(page);
  char* argv[] = {program.data(), arg.data(), nullptr};

  // The browser may outlive us: it must not keep the window's sockets or our files open, and a
  // Ctrl-C meant for the agent must not also close it.
  auto spawned = posix::Spawn(program, argv, {.own_process_group = true, .close_other_fds = true});
  if (!spawned) {
    if (page != forward_page) RemoveForwardingPage(page);
    if (written != nullptr) written->clear();
    return spawned.error();
  }
  pid_t pid = *spawned;

  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the finished child stays a zombie until the agent ends.
  }
  return {};
}

}  // namespace varnolt::platform
