// Turns an accepted join into a local support session: retires the previous code's session, adds
// the new one, grants control when the portal did, and shows a local failure in the window.
#pragma once

#include <mutex>
#include <string>

#include "src/base/logger.h"
#include "src/portal/join.h"
#include "src/session/manager.h"
#include "src/ui/state.h"

namespace varnolt::app {

inline constexpr std::string_view kLocalSessionFailed =
    "The session could not be started on this computer. Try the code once more; if it fails again, tell your "
    "engineer.";

class SessionLink {
 public:
  SessionLink(session::Manager& mgr, ui::State& state, Logger& logger) : mgr_(mgr), state_(state), logger_(logger) {}

  // Called once per accepted join, on the request thread that handled it. Lock order: this link,
  // then the session manager or the window state.
  void Joined(const portal::Outcome& outcome);

  // The session added for the latest accepted code; empty when there is none.
  std::string ID() const;

 private:
  session::Manager& mgr_;
  ui::State& state_;
  Logger& logger_;
  mutable std::mutex mu_;
  std::string id_;
};

}  // namespace varnolt::app
