/*
 * Raises real signals in the test process, once for SIGINT and once for SIGTERM, with a callback
 * in place of ending the process.
 */
#include "src/app/signal_watch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace varnolt::app {
namespace {

TEST(SignalWatch, TheFirstSignalStopsTheRunAndTheSecondEndsItAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::stop_source run;
    std::promise<void> stopped;
    std::stop_callback on_stop(run.get_token(), [&] { stopped.set_value(); });
    std::promise<int> ended;
    auto ended_with = ended.get_future();
    {
      SignalWatch watch(run, [&](int s) { ended.set_value(s); });
      std::raise(sig);
      // Waiting here makes sure the first signal was handled before the second is raised.
      stopped.get_future().wait();
      EXPECT_EQ(ended_with.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
          << "one signal only asks the run to stop";
      std::raise(sig);
      EXPECT_EQ(ended_with.get(), sig);
    }
  }
}

}  // namespace
}  // namespace varnolt::app
