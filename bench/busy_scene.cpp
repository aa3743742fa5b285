// Draws the live-share benchmarks' busy scene (bench/busy_scene.h) on $DISPLAY, a 1920x1080 screen,
// at a steady rate until it is ended by SIGTERM or SIGINT: for benchmarks that share the screen
// through the agent itself. "ready" on standard output once the first step is on the screen.
//   busy_scene [--rate 30]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/busy_scene.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  int rate = 30;  // steps a second
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rate" && i + 1 < argc) {
      rate = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: busy_scene [--rate 30]\n");
      return 2;
    }
  }
  if (rate < 1 || rate > 1000) {
    std::fprintf(stderr, "busy_scene: --rate is 1..1000 steps a second\n");
    return 2;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "busy_scene: DISPLAY is not set\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  busy_scene::Scene scene(display);
  scene.Sync();
  std::printf("ready\n");
  std::fflush(stdout);
  scene.Play(std::chrono::hours(24), rate, &g_stop);
  return 0;
}
