// The support session as the manager keeps it, and the two extension points a live session is
// given: the transport (the link to the engineer's side) and the capturer (the screen source).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::session {

// What the engineer may do. Values other than the two named ones are kept as given and never
// count as full control.
enum Mode : int {
  kModeView = 0,         // view only; every new session starts here
  kModeFullControl = 1,  // sent to the transport as "full_control" = true
};

// Control flag names sent to a transport.
inline constexpr std::string_view kFlagFullControl = "full_control";
inline constexpr std::string_view kFlagRecording = "recording";

// The link to the engineer's side. Its operations run with the manager's lock held, so they must
// not call back into the manager.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Close() = 0;
  virtual void SendControl(std::string_view name, bool on) = 0;
};

// The screen source. Same rule as Transport: never call back into the manager.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // The manager ignores the result: a session is forgotten whether or not its capturer stops cleanly.
  virtual Result<void> Stop() = 0;
  // The frame rate the policy gives the session, told once the capturer is made and again whenever
  // it changes (a background session that becomes the active one); paused means take no frames.
  virtual void SetRate(int fps, bool paused) {
    (void)fps;
    (void)paused;
  }
};

// The public record of one session. The manager hands out copies; the transport and capturer of a
// live session stay inside the manager, so a copy can never reach them.
struct Session {
  std::string id;
  std::string name;  // the support code given to Add
  std::string code;  // the support code given to Add; handed to the transport factory
  session::Mode mode = kModeView;
  bool recording = false;  // nothing in the agent turns it on
  bool active = false;
  bool live = false;
  int fps = 0;
  bool paused = false;  // fps < 1 when fps was assigned
  std::chrono::system_clock::time_point created_at{};

  bool operator==(const Session&) const = default;
};

}  // namespace varnolt::session
