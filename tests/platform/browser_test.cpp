// Opening the browser: which program runs, that it is handed a private page forwarding to the
// address (never the address itself), and what is refused before anything runs.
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

// The address in a forwarding page: the script's and the refresh's target.
std::string ForwardedTo(const std::string& page) {
  const std::string script = "location.replace(\"";
  const auto at = page.find(script);
  if (at == std::string::npos) return {};
  return page.substr(at + script.size(), page.find('"', at + script.size()) - at - script.size());
}

TEST(Browser, TheBrowserIsHandedAPrivatePageThatForwardsToTheAddress) {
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
  // A page of an earlier run, readable by all, is replaced.
  const std::string page = dir / "state folder/window.html";
  std::filesystem::create_directories(dir / "state folder");
  testing::WriteText(page, "stale");
  ::chmod(page.c_str(), 0644);
  const std::string token = "Zq9-_token-of-this-run-0123456789";
  const std::string url = "http://127.0.0.1:8080/?t=" + token + ";b&c=$(id)'x'(y)*";
  EXPECT_FALSE(OpenBrowser(url, page));
  const std::string seen = WaitForSeen(dir);
  ::close(leak);

  // One argument: the page's file address, with nothing of the address or its token in it.
  const std::string argument = "file://" + dir / "state%20folder/window.html";
  EXPECT_TRUE(seen.starts_with("1\n" + argument + "\n")) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  EXPECT_EQ(seen.find("127.0.0.1:8080"), std::string::npos) << seen;
  EXPECT_EQ((" " + seen.substr(seen.rfind('\n') + 1)).find(" " + std::to_string(leak) + " "), std::string::npos)
      << seen;
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  // Only the user may read the page, and it forwards to the address.
  struct stat st {};
  ASSERT_EQ(::lstat(page.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = testing::ReadText(page);
  EXPECT_EQ(ForwardedTo(text), url) << text;
  EXPECT_NE(text.find("<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:8080/?t=" + token +
                      ";b&amp;c=$(id)'x'(y)*\">"),
            std::string::npos)
      << text;
}

TEST(Browser, WithoutBrowserVariableXdgOpenIsUsed) {
  testing::TempDir dir;
  RecordingScript(dir, "xdg-open");
  ScopedEnv browser("BROWSER", "");
  const char* old_path = std::getenv("PATH");
  ScopedEnv path("PATH", dir.Path() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  EXPECT_FALSE(OpenBrowser("https://example.com/", dir / "window.html"));
  EXPECT_TRUE(WaitForSeen(dir).starts_with("1\nfile://" + std::string(dir / "window.html") + "\n"));
  EXPECT_EQ(ForwardedTo(testing::ReadText(dir / "window.html")), "https://example.com/");
}

TEST(Browser, AStateFolderThatTakesNoFileGetsThePageIntoAPrivateFolderOfItsOwn) {
  testing::TempDir dir;
  ScopedEnv browser("BROWSER", RecordingScript(dir, "browser"));
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path());
  std::string written;
  EXPECT_FALSE(OpenBrowser("http://127.0.0.1:8080/?t=secret", dir / "no such folder/window.html", &written));
  const std::string seen = WaitForSeen(dir);
  ASSERT_TRUE(written.starts_with(dir.Path() + "/zorv-varnolt-")) << written;
  EXPECT_TRUE(seen.starts_with("1\nfile://" + written + "\n")) << seen;
  EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(written).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "only the user may enter the folder";
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ForwardedTo(testing::ReadText(written)), "http://127.0.0.1:8080/?t=secret");
  RemoveForwardingPage(written);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(written).parent_path())) << "the page and its folder go";
}

TEST(Browser, MissingProgramIsAnError) {
  testing::TempDir dir;
  ScopedEnv browser("BROWSER", dir / "none");
  EXPECT_EQ(OpenBrowser("http://127.0.0.1:1/", dir / "window.html"), std::errc::no_such_file_or_directory);
  // No page where it cannot be written.
  EXPECT_EQ(OpenBrowser("http://127.0.0.1:1/", dir / "missing/window.html"), std::errc::no_such_file_or_directory);
}

TEST(Browser, OnlyPlainWebAddressesAreOpened) {
  testing::TempDir dir;
  ScopedEnv browser("BROWSER", RecordingScript(dir, "browser"));
  for (const char* url : {"", "-h", "--new-window=http://x/", "file:///etc/passwd", "javascript:alert(1)", "HTTP://x/",
                          "http://x/ y", "http://x/\"", "http://x/%41", "http://x/!", "http://x/^", "http://x/|",
                          "http://x/<", "http://x/\\", "http://x/\n", "http://x/\xC3\xA9"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(IsPlainWebAddress(url));
    EXPECT_EQ(OpenBrowser(url, dir / "window.html"), std::errc::invalid_argument);
  }
  EXPECT_EQ(OpenBrowser("http://127.0.0.1:1/", ""), std::errc::invalid_argument);  // no page, no browser
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "seen"));
  EXPECT_FALSE(std::filesystem::exists(dir / "window.html"));
  EXPECT_TRUE(IsPlainWebAddress("http://127.0.0.1:49152/?t=AbC-_9"));
}

TEST(Browser, FileAddressesEncodeAllButPlainCharacters) {
  EXPECT_EQ(FileAddress("/home/ana/.local/state/ZORV/zorv-varnolt/window.html"),
            "file:///home/ana/.local/state/ZORV/zorv-varnolt/window.html");
  EXPECT_EQ(FileAddress("/a b/%/#?/\xC3\xA9/'\"&"), "file:///a%20b/%25/%23%3F/%C3%A9/%27%22%26");
}

}  // namespace
}  // namespace varnolt::platform
