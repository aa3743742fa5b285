// Turns the interrupt and termination signals into a stop request on the run context; a second
// signal, while the run is still winding down, ends the process at once.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace varnolt::app {

// The process's end on a second signal: the signal's default action, as if nothing caught it.
void EndAtOnce(int signal_number);

class SignalWatch {
 public:
  explicit SignalWatch(std::stop_source run, std::function<void(int)> on_second = EndAtOnce);
  ~SignalWatch();  // releases the signals
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnolt::app
