/*
 * Runs StartAgent against hooks made of lambdas and a logger that keeps its lines, so the loop is
 * judged by what it logs and how often the update hook is called. StartAgent returns only after
 * its stop token fires, so a test either requests the stop beforehand or runs the loop on a second
 * thread, requests the stop and joins. Counters and flags shared with that thread are atomic.
 */
#include "src/app/agent_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/capture_logger.h"

namespace varnolt::app {
namespace {

using ::testing::ElementsAre;

config::Config TestConfig(std::chrono::nanoseconds heartbeat, bool auto_update) {
  config::Config cfg = config::DefaultConfig();
  cfg.portal_url = "https://portal.test";
  cfg.heartbeat_interval = heartbeat;
  cfg.auto_update = auto_update;
  return cfg;
}

TEST(AgentLoop, StopBeforeTheLoopLogsShutdownAndStopsDutiesWithoutATick) {
  testing::CaptureLogger log;
  std::stop_source run;
  run.request_stop();
  int checks = 0;
  AgentHooks hooks;
  hooks.load_profile = [] { return "service"; };
  hooks.check_update = [&](std::stop_token) -> std::optional<std::string> {
    ++checks;
    return "9.9.9";
  };
  // The hook returns the function that takes the network down again. Both ends write to the log,
  // so the expected lines also fix the order: started before the shutdown line, stopped after it.
  hooks.start_local_network = [&](const installer::Profile& p) -> std::function<void()> {
    log.Write("started network for " + p);
    return [&] { log.Write("stopped network"); };
  };
  StartAgent(run.get_token(), log, "host-1", "ZORV-0000-0000-0000", TestConfig(std::chrono::milliseconds(1), true),
             hooks);
  // The interval is 1 ms and updates are on, so only the stop requested beforehand keeps this at
  // zero.
  EXPECT_EQ(checks, 0);
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("ZORV Varnolt Remote v1.1.0 starting \u2014 device=ZORV-0000-0000-0000 profile=service "
                  "host=host-1 portal=https://portal.test",
                  "started network for service", "main: shutdown requested; stopping agent", "stopped network"));
}

// Runs the loop on a thread until `until` holds, then stops it.
template <class Pred>
void RunUntil(const config::Config& cfg, const AgentHooks& hooks, Logger& log, Pred until) {
  std::stop_source run;
  std::thread loop([&] { StartAgent(run.get_token(), log, "h", "d", cfg, hooks); });
  while (!until()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The join must come before returning: the thread uses cfg, hooks and log by reference, and
  // destroying a joinable std::thread ends the process.
  run.request_stop();
  loop.join();
}

TEST(AgentLoop, EachTickWithUpdatesOnChecksOnceAndLogsANewerVersion) {
  testing::CaptureLogger log;
  std::atomic<int> checks = 0;
  AgentHooks hooks;
  hooks.load_profile = [] { return "full"; };
  hooks.check_update = [&](std::stop_token) -> std::optional<std::string> {
    // Every other check finds nothing: only offered versions are logged.
    return ++checks % 2 == 1 ? std::optional<std::string>("1.2.0") : std::nullopt;
  };
  // More checks may run between the fourth one and the stop, so the totals below are read again
  // after the join instead of assuming 4.
  RunUntil(TestConfig(std::chrono::milliseconds(2), true), hooks, log, [&] { return checks.load() >= 4; });

  auto lines = log.Lines();
  int announced = static_cast<int>(std::count(lines.begin(), lines.end(), "main: update available -> 1.2.0"));
  // Odd-numbered checks offer a version, so the count is half the checks, rounded up: 4 checks
  // give 5 / 2 = 2 lines, 5 checks give 6 / 2 = 3.
  EXPECT_EQ(announced, (checks.load() + 1) / 2);
  EXPECT_EQ(lines.back(), "main: shutdown requested; stopping agent");
}

TEST(AgentLoop, TicksDoNothingWithUpdatesOff) {
  testing::CaptureLogger log;
  std::atomic<int> checks = 0;
  AgentHooks hooks;
  hooks.load_profile = [] { return "full"; };
  hooks.check_update = [&](std::stop_token) -> std::optional<std::string> {
    ++checks;
    return "1.2.0";
  };
  auto start = std::chrono::steady_clock::now();
  // Enough time for dozens of 1 ms ticks.
  RunUntil(TestConfig(std::chrono::milliseconds(1), false), hooks, log,
           [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(50); });
  EXPECT_EQ(checks.load(), 0);
  EXPECT_EQ(log.Lines().size(), 2u);  // start and shutdown lines only
}

TEST(AgentLoop, TheFirstTickComesOneIntervalAfterTheStart) {
  testing::CaptureLogger log;
  std::atomic<int> checks = 0;
  AgentHooks hooks;
  hooks.load_profile = [] { return "full"; };
  hooks.check_update = [&](std::stop_token) -> std::optional<std::string> {
    ++checks;
    return std::nullopt;
  };
  auto start = std::chrono::steady_clock::now();
  // With an hour between ticks this also shows that a stop wakes the waiting loop; otherwise the
  // join would last the hour.
  RunUntil(TestConfig(std::chrono::hours(1), true), hooks, log,
           [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(20); });
  EXPECT_EQ(checks.load(), 0);
}

TEST(AgentLoop, AStopCutsARunningUpdateCheckShort) {
  testing::CaptureLogger log;
  std::stop_source run;
  std::atomic<bool> entered = false, cut_short = false;
  AgentHooks hooks;
  hooks.load_profile = [] { return "full"; };
  hooks.check_update = [&](std::stop_token stop) -> std::optional<std::string> {
    entered = true;
    // A portal that never answers: only the run's end can end this check.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true and nobody notifies, so this wait returns only on a stop request
    // through the token that the loop handed in.
    cv.wait(lock, stop, [] { return false; });
    cut_short = stop.stop_requested();
    return std::nullopt;
  };
  std::thread loop(
      [&] { StartAgent(run.get_token(), log, "h", "d", TestConfig(std::chrono::milliseconds(1), true), hooks); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent only once the hook has been entered. An earlier stop could end the loop before any check
  // ran, and cut_short would stay false.
  run.request_stop();
  loop.join();
  EXPECT_TRUE(cut_short);
  EXPECT_EQ(log.Lines().back(), "main: shutdown requested; stopping agent");
}

}  // namespace
}  // namespace varnolt::app
