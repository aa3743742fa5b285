// Builds the objects of a run, in order, before the agent loop starts: identity, host name, device
// code, session manager, window state, session link, and unless headless the portal client and the
// window server, which is started and opened in the browser.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/app/agent_voucher.h"
#include "src/app/relayed_support.h"
#include "src/app/session_link.h"
#include "src/base/logger.h"
#include "src/config/config.h"
#include "src/portal/join.h"
#include "src/session/manager.h"
#include "src/sharing/live_support.h"
#include "src/ui/consent.h"
#include "src/ui/server.h"
#include "src/ui/state.h"

namespace varnolt::app {

// Frame rates of the active session and of the others.
inline constexpr int kActiveFPS = 30;
inline constexpr int kBackgroundFPS = 2;
inline constexpr std::chrono::seconds kJoinTimeout{20};

// Everything a run owns. Objects refer to one another, so each sits behind a pointer that never
// moves; they live until the process ends.
struct RunObjects {
  std::string machine_id;
  std::string host_name;
  std::string device_code;
  // Live support on the local network needs the customer's answer in the window: both are absent in
  // a headless run, whose host service refuses every engineer at the consent step.
  std::unique_ptr<ui::Consent> consent;
  // The portal's word for this computer, which live support shows every engineer; started with the
  // host service. Absent in a headless run, like live support.
  std::unique_ptr<AgentVoucher> voucher;
  std::unique_ptr<sharing::LiveSupport> live;
  // Live support across the internet, for a join whose answer offers it; absent when headless.
  std::unique_ptr<RelayedSupport> relayed;
  std::unique_ptr<session::Manager> manager;
  std::unique_ptr<ui::State> state;
  std::unique_ptr<SessionLink> link;
  std::unique_ptr<portal::Client> client;  // absent in a headless run
  std::unique_ptr<ui::Server> server;      // absent in a headless run or when the window failed
  // Clean-up for the way out (the window's shutdown); empty when nothing was registered.
  std::function<void()> shutdown_window;
};

// Never ends the run: a window that cannot be prepared or started is logged and the agent goes on
// without it. on_quit is the window's quit: it ends the run.
RunObjects AssembleRun(Logger& log, const config::Config& cfg, bool headless, std::function<void()> on_quit);

// The audit hook's log line: "audit: <event> map[key:value ...]".
std::function<void(const std::string&, const lan::AuditFields&)> AuditToLog(Logger& log);

}  // namespace varnolt::app
