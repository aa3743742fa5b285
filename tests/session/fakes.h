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
  FakeCapturer(std::shared_ptr<CallLog> log, int number, bool stopFails)
      : log_(std::move(log)), number_(number), stopFails_(stopFails) {}
  Result<void> Stop() override {
    log_->Add(fmt::format("capturer {} stop", number_));
    if (stopFails_) return Fail("capturer: device gone");
    return {};
  }

 private:
  std::shared_ptr<CallLog> log_;
  int number_;
  bool stopFails_;
};

// How a rig's factory behaves.
enum class Factory { kAbsent, kMakes, kFails };

// Factories that log each call ("new transport <code>", "new capturer <n>") and make fakes or
// fail with "boom". Transports fail also for any code in failCodes.
struct Rig {
  Factory transport = Factory::kMakes;
  Factory capturer = Factory::kMakes;
  bool stopFails = false;
  std::set<std::string, std::less<>> failCodes{};
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<std::atomic<int>> capturers = std::make_shared<std::atomic<int>>(0);

  TransportFactory Transports() const {
    if (transport == Factory::kAbsent) return {};
    return [log = log, fails = transport == Factory::kFails,
            failCodes = failCodes](std::string_view code) -> Result<std::unique_ptr<Transport>> {
      log->Add(fmt::format("new transport {}", code));
      if (fails || failCodes.contains(code)) return Fail("boom");
      return std::make_unique<FakeTransport>(log, std::string(code));
    };
  }

  CapturerFactory Capturers() const {
    if (capturer == Factory::kAbsent) return {};
    return [log = log, count = capturers, fails = capturer == Factory::kFails,
            stopFails = stopFails]() -> Result<std::unique_ptr<Capturer>> {
      int n = ++*count;
      log->Add(fmt::format("new capturer {}", n));
      if (fails) return Fail("boom");
      return std::make_unique<FakeCapturer>(log, n, stopFails);
    };
  }

  std::unique_ptr<Manager> Make(int activeFPS = 30, int backgroundFPS = 2) const {
    return NewManager(activeFPS, backgroundFPS, Transports(), Capturers());
  }
};

// The sessions in order, after checking the rules that hold between calls: IDs unique, exactly one
// session active while any exist and it is the one ActiveID names, Paused exactly when FPS < 1.
// Only for a manager no other thread is changing.
inline std::vector<Session> CheckedList(const Manager& m) {
  std::vector<Session> list = m.List();
  std::string active = m.ActiveID();
  std::set<std::string> ids;
  int actives = 0;
  for (const Session& s : list) {
    EXPECT_TRUE(ids.insert(s.ID).second) << "repeated ID " << s.ID;
    EXPECT_EQ(s.Paused, s.FPS < 1) << s.ID;
    if (s.Active) {
      ++actives;
      EXPECT_EQ(s.ID, active);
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
    out += fmt::format("{}{}:{}{}", s.Name, s.Active ? "*" : "", s.FPS, s.Paused ? "p" : "");
  }
  return out;
}

}  // namespace varnolt::session::testing
