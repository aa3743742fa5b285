// A stand-in for an outside program (a consent helper, a system tool): a small shell script that
// records the arguments of its last run and counts its runs, then ends with a chosen status.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnolt::testing {

class RecordingProgram {
 public:
  // The script and its records live in dir, which must not hold a single quote.
  RecordingProgram(const std::string& dir, const std::string& name, int status = 0)
      : path_(dir + "/" + name), args_(path_ + ".args"), calls_(path_ + ".calls") {
    WriteText(path_, "#!/bin/sh\nprintf x >> '" + calls_ + "'\nprintf '%s\\0' \"$@\" > '" + args_ + "'\nexit " +
                         std::to_string(status) + "\n");
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& Path() const { return path_; }
  int Runs() const { return static_cast<int>(ReadText(calls_).size()); }

  // The arguments of the last run, each whole.
  std::vector<std::string> Args() const {
    std::vector<std::string> out;
    std::string all = ReadText(args_);
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t end = all.find('\0', pos);
      out.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

 private:
  std::string path_, args_, calls_;
};

}  // namespace varnolt::testing
