// The process entry: pre-scan for a console, run, hold the console open, end with run's code.
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#endif

#include "src/app/startup.h"
#include "src/console/console.h"

#if !defined(_WIN32)
extern "C" char __executable_start;
extern "C" char etext;

namespace {

// The kernel maps the program's code around every page it first runs (fault-around, up to 64 KiB
// each time): in an agent that mostly waits, whose code for live support and the relay sits between
// the parts it runs, that is pages never used counted as resident. Taken page by page instead, an
// idle agent holds only the code it ran. Before main, so that start-up is counted the same way.
__attribute__((constructor)) void MapCodeAsItRuns() {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(&__executable_start) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(&etext) + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool console_wanted = varnolt::app::WantsConsole(args);
  if (console_wanted) varnolt::console::EnsureConsole();
  int code = varnolt::app::Run(args, console_wanted);
  if (console_wanted) varnolt::console::HoldOpen("");
  return code;
}
