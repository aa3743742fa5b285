// varnolt-devportal: a stand-in for the support portal, for development, the demo and tests.
#include <string>
#include <vector>

#include "tools/devportal/cli.h"

int main(int argc, char** argv) {
  return varnolt::devportal::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}
