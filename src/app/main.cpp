// The process entry: pre-scan for a console, run, hold the console open, end with run's code.
#include <string>
#include <vector>

#include "src/app/startup.h"
#include "src/console/console.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool console_wanted = varnolt::app::WantsConsole(args);
  if (console_wanted) varnolt::console::EnsureConsole();
  int code = varnolt::app::Run(args, console_wanted);
  if (console_wanted) varnolt::console::HoldOpen("");
  return code;
}
