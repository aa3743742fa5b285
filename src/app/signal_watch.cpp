#include "src/app/signal_watch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <thread>

namespace varnolt::app {

struct SignalWatch::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  std::thread thread;
};

SignalWatch::SignalWatch(std::stop_source run) : impl_(std::make_unique<Impl>()) {
  impl_->signals.async_wait([run](const boost::system::error_code& ec, int) mutable {
    if (!ec) run.request_stop();
  });
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

SignalWatch::~SignalWatch() {
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace varnolt::app
