// A stand-in for the customer's browser: a shell script that writes down the window's address.
// The agent hands its browser a page that forwards to the address (the address itself never goes
// on a command line), so the script reads the address out of that page's forwarding script.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace varnolt::testing {

// Shell that prints the address the page named by the script's first argument (a file:// address
// of a plain path) forwards to.
inline constexpr char kForwardedAddressShell[] =
    R"sh(sed -n 's/^<script>location.replace("\(.*\)");<\/script>$/\1/p' "${1#file://}" | tr -d '\n')sh";

// Writes the stand-in at path; each run writes the address to out whole (a temporary file, then
// renamed). Neither path may hold a single quote.
inline void WriteBrowserStandIn(const std::string& path, const std::string& out) {
  WriteText(path, std::string("#!/bin/sh\n") + kForwardedAddressShell + " > '" + out + ".part' && mv '" + out +
                      ".part' '" + out + "'\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace varnolt::testing
