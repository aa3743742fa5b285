// The agent at rest maps none of the libraries that only live support needs: the X server's client
// libraries, TurboJPEG and zlib are loaded when a session opens the screen or makes an encoder, and
// linking them kept half a megabyte of the idle agent resident.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

const std::string kAgent = std::string(VARNOLT_BINARY_DIR) + "/zorv-varnolt";

// The libraries of live support among what the process maps, by file name.
std::vector<std::string> LiveLibrariesMapped(pid_t pid) {
  const std::vector<std::string> live_libraries = {"libturbojpeg.so", "libz.so", "libxcb.so", "libxcb-shm.so",
                                                   "libxcb-xtest.so", "libxcb-xfixes.so", "libXau.so", "libXdmcp.so",
                                                   // the relay's TLS and digests
                                                   "libssl.so", "libcrypto.so"};
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (const std::string& live : live_libraries) {
      if (file.starts_with(live) && std::find(found.begin(), found.end(), file) == found.end()) found.push_back(file);
    }
  }
  return found;
}

TEST(IdleAgent, MapsNoneOfLiveSupportsLibrariesHeadlessOrWithItsWindow) {
  testing::TempDir dir;
  const std::string browser = dir / "browser";
  testing::WriteText(browser, "#!/bin/sh\nexit 0\n");
  ::chmod(browser.c_str(), 0755);
  const std::map<std::string, std::string> env = {{"PROGRAMDATA", dir / "programdata"},
                                                  {"HOME", dir / "home"},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"BROWSER", browser},
                                                  {"ZORV_AUTO_UPDATE", "0"},
                                                  {"ZORV_PORTAL_URL", "http://127.0.0.1:9"}};
  struct Case {
    std::vector<std::string> args;
    std::string ready;  // the last line of its start-up
  };
  for (const auto& [args, ready] :
       {Case{{"-run", "-headless"}, "main: LAN discovery + messaging active"}, Case{{"-run"}, "ui: window served"}}) {
    testing::Child agent(kAgent, args, env, dir.Path());
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(agent.WaitForStderr(ready)) << agent.Stderr();
    EXPECT_THAT(LiveLibrariesMapped(agent.Pid()), ::testing::IsEmpty()) << args.back();
  }
}

}  // namespace
}  // namespace varnolt
