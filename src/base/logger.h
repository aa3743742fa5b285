// The process log. Every line is "YYYY/MM/DD hh:mm:ss message\n" in local time, written whole
// (one write per sink) from any thread. Packages that only log take a Logger&.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/clock.h"

namespace varnolt {

class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes one message as one line; a trailing line feed in message is not doubled.
  virtual void Write(std::string_view message) = 0;
};

// Discards everything: the logger of components given none.
class NullLogger final : public Logger {
 public:
  void Write(std::string_view) override {}
};

// "2026/12/15 05:30:13" for the given broken-down local time.
using LocalTime = platform::CivilTime;
std::string LogTimestamp(const LocalTime& t);

// A log that stamps each message and hands the finished line to its sinks in order.
class LineLogger final : public Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<LocalTime()>;

  LineLogger(Clock clock, std::vector<Sink> sinks) : clock_(std::move(clock)), sinks_(std::move(sinks)) {}

  void Write(std::string_view message) override;

 private:
  Clock clock_;
  std::mutex mu_;  // keeps lines whole and in one order across sinks
  std::vector<Sink> sinks_;
};

}  // namespace varnolt
