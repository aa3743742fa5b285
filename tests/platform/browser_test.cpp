// Opening the browser: which program runs, that the address reaches it as one untouched argument,
// and what is refused before anything runs.
#include "src/platform/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.h"

namespace varnolt::platform {
namespace {

using namespace std::chrono_literals;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A program that writes how many arguments it got, each argument, and its open descriptors.
std::string RecordingScript(const testing::TempDir& dir, const std::string& name) {
  const std::string path = dir / name, out = dir / "seen";
  testing::WriteText(path, "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; ls /proc/$$/fd | tr '\\n' ' '; } > '" + out +
                               ".tmp' && mv '" + out + ".tmp' '" + out + "'\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

std::string WaitForSeen(const testing::TempDir& dir) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "seen"); ++i) std::this_thread::sleep_for(10ms);
  return testing::ReadText(dir / "seen");
}

TEST(Browser, AddressReachesTheBrowserAsItsOnlyArgument) {
  testing::TempDir dir;
  ScopedEnv browser("BROWSER", RecordingScript(dir, "browser"));
  // A descriptor of ours that is not marked close-on-exec must still not reach the browser. It is
  // moved high: the recording shell's own descriptors (its pipe to tr, its saved output) take the
  // low numbers, and one of those must not be taken for ours.
  const int opened = ::open(dir.Path().c_str(), O_RDONLY);
  ASSERT_GE(opened, 3);
  const int leak = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leak, 100);
  const std::string url = "http://127.0.0.1:8080/?t=a;b&c=$(id)'x'(y)*";
  EXPECT_FALSE(OpenBrowser(url));
  const std::string seen = WaitForSeen(dir);
  ::close(leak);
  EXPECT_TRUE(seen.starts_with("1\n" + url + "\n")) << seen;
  EXPECT_EQ((" " + seen.substr(seen.rfind('\n') + 1)).find(" " + std::to_string(leak) + " "), std::string::npos)
      << seen;
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(Browser, WithoutBrowserVariableXdgOpenIsUsed) {
  testing::TempDir dir;
  RecordingScript(dir, "xdg-open");
  ScopedEnv browser("BROWSER", "");
  const char* old_path = std::getenv("PATH");
  ScopedEnv path("PATH", dir.Path() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  EXPECT_FALSE(OpenBrowser("https://example.com/"));
  EXPECT_TRUE(WaitForSeen(dir).starts_with("1\nhttps://example.com/\n"));
}

TEST(Browser, MissingProgramIsAnError) {
  testing::TempDir dir;
  ScopedEnv browser("BROWSER", dir / "none");
  EXPECT_EQ(OpenBrowser("http://127.0.0.1:1/"), std::errc::no_such_file_or_directory);
}

TEST(Browser, OnlyPlainWebAddressesAreOpened) {
  testing::TempDir dir;
  ScopedEnv browser("BROWSER", RecordingScript(dir, "browser"));
  for (const char* url : {"", "-h", "--new-window=http://x/", "file:///etc/passwd", "javascript:alert(1)", "HTTP://x/",
                          "http://x/ y", "http://x/\"", "http://x/%41", "http://x/!", "http://x/^", "http://x/|",
                          "http://x/<", "http://x/\\", "http://x/\n", "http://x/\xC3\xA9"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(IsPlainWebAddress(url));
    EXPECT_EQ(OpenBrowser(url), std::errc::invalid_argument);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "seen"));
  EXPECT_TRUE(IsPlainWebAddress("http://127.0.0.1:49152/?t=AbC-_9"));
}

}  // namespace
}  // namespace varnolt::platform
