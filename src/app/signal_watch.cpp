#include "src/app/signal_watch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <thread>

namespace varnolt::app {

void EndAtOnce(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);  // where the default action does not end the process
}

struct SignalWatch::Impl {
  std::stop_source run;
  std::function<void(int)> on_second;
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  std::thread thread;

  void Wait(bool first) {
    signals.async_wait([this, first](const boost::system::error_code& ec, int signal_number) {
      if (ec) return;
      if (!first) return on_second(signal_number);
      run.request_stop();
      // Still caught: one that comes while the run winds down (a Ctrl-C pressed again) is the
      // customer insisting.
      Wait(false);
    });
  }
};

SignalWatch::SignalWatch(std::stop_source run, std::function<void(int)> on_second) : impl_(std::make_unique<Impl>()) {
  impl_->run = std::move(run);
  impl_->on_second = std::move(on_second);
  impl_->Wait(true);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

SignalWatch::~SignalWatch() {
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace varnolt::app
