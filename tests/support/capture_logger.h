// A logger that keeps its messages for the test to read.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "src/base/logger.h"

namespace varnolt::testing {

class CaptureLogger final : public Logger {
 public:
  void Write(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace varnolt::testing
