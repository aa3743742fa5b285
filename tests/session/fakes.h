// Stand-ins for the transport and capturer that write every call into one shared log, so a test
// can check what was called and in what order across both; and a rig that builds the factories.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/session/manager.h"

namespace varnolt::session::testing {

class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // The calls since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeTransport final : public Transport {
 public:
  FakeTransport(std::shared_ptr<CallLog> log, std::string code) : log_(std::move(log)), code_(std::move(code)) {}
  void Close() override { log_->Add(fmt::format("transport {} close", code_)); }
  void SendControl(std::string_view name, bool on) override {
    log_->Add(fmt::format("transport {} {}={}", code_, name, on));
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::string code_;
};

class FakeCapturer final : public Capturer {
 public:
  FakeCapturer(std::shared_ptr<CallLog> log, int number, bool stop_fails, bool log_rates)
      : log_(std::move(log)), number_(number), stop_fails_(stop_fails), log_rates_(log_rates) {}
  Result<void> Stop() override {
    log_->Add(fmt::format("capturer {} stop", number_));
    if (stop_fails_) return Fail("capturer: device gone");
    return {};
  }
  void SetRate(int fps, bool paused) override {
    if (log_rates_) log_->Add(fmt::format("capturer {} rate {}{}", number_, fps, paused ? " paused" : ""));
  }

 private:
  std::shared_ptr<CallLog> log_;
  int number_;
  bool stop_fails_;
  bool log_rates_;
};

// How a rig's factory behaves.
enum class Factory { kAbsent, kMakes, kFails };

// Factories that log each call ("new transport <code>", "new capturer <n>") and make fakes or
// fail with "boom". Transports fail also for any code in fail_codes.
struct Rig {
  Factory transport = Factory::kMakes;
  Factory capturer = Factory::kMakes;
  bool stop_fails = false;
  bool log_rates = false;  // capturers log the rates they are told ("capturer <n> rate <fps>[ paused]")
  std::set<std::string, std::less<>> fail_codes{};
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<std::atomic<int>> capturers = std::make_shared<std::atomic<int>>(0);

  TransportFactory Transports() const {
    if (transport == Factory::kAbsent) return {};
    return [log = log, fails = transport == Factory::kFails,
            fail_codes = fail_codes](std::string_view code) -> Result<std::unique_ptr<Transport>> {
      log->Add(fmt::format("new transport {}", code));
      if (fails || fail_codes.contains(code)) return Fail("boom");
      return std::make_unique<FakeTransport>(log, std::string(code));
    };
  }

  CapturerFactory Capturers() const {
    if (capturer == Factory::kAbsent) return {};
    return [log = log, count = capturers, fails = capturer == Factory::kFails, stop_fails = stop_fails,
            log_rates = log_rates]() -> Result<std::unique_ptr<Capturer>> {
      int n = ++*count;
      log->Add(fmt::format("new capturer {}", n));
      if (fails) return Fail("boom");
      return std::make_unique<FakeCapturer>(log, n, stop_fails, log_rates);
    };
  }

  std::unique_ptr<Manager> Make(int active_fps = 30, int background_fps = 2) const {
    return NewManager(active_fps, background_fps, Transports(), Capturers());
  }
};

// The sessions in order, after checking the rules that hold between calls: IDs unique, exactly one
// session active while any exist and it is the one ActiveID() names, paused exactly when fps < 1.
// Only for a manager no other thread is changing.
inline std::vector<Session> CheckedList(const Manager& m) {
  std::vector<Session> list = m.List();
  std::string active = m.ActiveID();
  std::set<std::string> ids;
  int actives = 0;
  for (const Session& s : list) {
    EXPECT_TRUE(ids.insert(s.id).second) << "repeated ID " << s.id;
    EXPECT_EQ(s.paused, s.fps < 1) << s.id;
    if (s.active) {
      ++actives;
      EXPECT_EQ(s.id, active);
    }
  }
  EXPECT_EQ(actives, list.empty() ? 0 : 1);
  EXPECT_EQ(active.empty(), list.empty());
  return list;
}

// "A*:30 B:2 C:0p": each session's name, * when active, its rate, p when paused.
inline std::string Describe(const Manager& m) {
  std::string out;
  for (const Session& s : CheckedList(m)) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}:{}{}", s.name, s.active ? "*" : "", s.fps, s.paused ? "p" : "");
  }
  return out;
}

}  // namespace varnolt::session::testing
