// Live support for an engineer the host service admitted on the local network: the encrypted
// channel over the admitted connection is the session's transport, a screen share is its capturer,
// both made through the session manager's factories so that its frame-rate policy drives capture and
// its mode decides whether the engineer's input reaches this computer. Input from an engineer who
// may only view is dropped and counted.
//
// Serve runs one engineer's session on the calling thread (the host service's consumer thread):
// the handshake, then the engineer's messages until the channel ends; Stop ends every session now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/base/logger.h"
#include "src/lan/service.h"
#include "src/live/channel.h"
#include "src/session/manager.h"
#include "src/sharing/screen_share.h"

namespace varnolt::sharing {

// Who is connected, as the customer's window shows it.
struct LiveView {
  std::string engineer;  // "subject at remote"
  std::string since;     // RFC 3339
  bool control = false;
};

struct LiveSupportOptions {
  varnolt::Logger* log = nullptr;  // required
  ScreenOpener open_screen;        // required
  // Pointer and keyboard input of an engineer allowed to control (absent: input is dropped), and
  // the release of whatever that engineer still holds when the session ends.
  std::function<Result<void>(const live::Message& input)> inject;
  std::function<void()> release_input;
  // The window's view of the live sessions: told when one starts, and when one ends either the
  // engineer still connected (on_live again) or, after the last, on_ended.
  std::function<void(const LiveView&)> on_live;
  std::function<void()> on_ended;
  // The audit hook of the host service: "live_start", "live_end" and "live_refused" with their fields.
  std::function<void(const std::string& event, const lan::AuditFields& fields)> audit;
  // Who this computer is to the engineer: its key, device code and the portal's statement for the
  // key; none while the portal has not vouched for it (the engineer is then let go).
  std::function<std::optional<live::AgentIdentity>()> identity;
  screen::EncoderSettings encoder;
  live::Settings channel;
};

struct LiveCounters {
  std::atomic<std::uint64_t> input_applied{0};
  std::atomic<std::uint64_t> input_dropped{0};  // input from an engineer who may only view
  std::atomic<std::uint64_t> input_failed{0};   // input the system would not take (an unknown key)
};

// An engineer let in, however they came: the connection the live channel runs over, the verified
// token that let them in, where they are as the log and the audit name it (the engineer's address
// on the local network, the relay's name across the internet), and the exact "ok" line written to
// them (without its line feed).
struct Admission {
  std::shared_ptr<live::ByteStream> stream;
  rbac::RoleToken token;
  std::string remote;
  std::string reply;
};

class LiveSupport {
 public:
  explicit LiveSupport(LiveSupportOptions options);
  ~LiveSupport();
  LiveSupport(const LiveSupport&) = delete;
  LiveSupport& operator=(const LiveSupport&) = delete;

  // The factories the session manager is made with, and the manager itself once made. Sessions the
  // manager adds for other reasons (a code accepted by the portal) get neither part from them.
  session::TransportFactory Transports();
  session::CapturerFactory Capturers();
  void Attach(session::Manager* manager);

  // How a served session went: never live (let go, or no channel), ended by either side, or cut off
  // (the connection failed or fell silent).
  enum class Outcome { kNotLive, kEnded, kBroken };

  // One admitted engineer's live session, on the calling thread, until it ends. control is what the
  // customer granted.
  void Serve(lan::Session admitted, bool control);
  Outcome Serve(Admission admitted, bool control);

  // Ends every live session at once (the customer's Stop, or the program's end). Their "live_end"
  // records say why: "customer" or "shutdown".
  void Stop(live::EndReason reason = live::EndReason::kCustomerEnded);

  // An engineer's session is being served (from the hand-over to its end); Serve lets any other go
  // meanwhile ("live_refused", why "busy").
  bool Busy() const;

  const LiveCounters& Counters() const { return counters_; }

  struct Live;  // one session's parts; defined in the .cpp

 private:
  void Handle(const live::Message& message, Live& live);

  LiveSupportOptions options_;
  LiveCounters counters_;
  session::Manager* manager_ = nullptr;
  // Serve hands a session's parts to the factories under the code it adds the session with; the
  // manager calls its transport factory and then its capturer factory with its lock held, so the
  // capturer belongs to the session the transport was made for (made_, touched only under that lock).
  std::mutex waiting_mu_;
  std::map<std::string, std::shared_ptr<Live>, std::less<>> waiting_;
  std::shared_ptr<Live> made_;

  mutable std::mutex mu_;  // guards serving_ and sessions_
  bool serving_ = false;
  std::vector<std::shared_ptr<Live>> sessions_;
};

}  // namespace varnolt::sharing
