// Turns the interrupt and termination signals into a stop request on the run context.
#pragma once

#include <memory>
#include <stop_token>

namespace varnolt::app {

class SignalWatch {
 public:
  explicit SignalWatch(std::stop_source run);
  ~SignalWatch();  // releases the signals
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnolt::app
