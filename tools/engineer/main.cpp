// varnolt-engineer: the engineer's console, for development, the demo and tests.
#include <string>
#include <vector>

#include "tools/engineer/cli.h"

int main(int argc, char** argv) {
  return varnolt::engineer::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}
