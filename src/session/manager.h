// The registry of support sessions: one active session at a time, a two-level frame-rate policy
// (a high rate for the active session, a low one for the rest), and bringing sessions live through
// two optional factories.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/session/session.h"

namespace varnolt::session {

inline constexpr std::string_view kErrNotFound = "session: not found";

// Factories are called with the manager's lock held; they must not call back into the manager.
// A factory that succeeds with a null pointer leaves the session without that part.
using TransportFactory = std::function<Result<std::unique_ptr<Transport>>(std::string_view code)>;
using CapturerFactory = std::function<Result<std::unique_ptr<Capturer>>()>;

// Where identifiers and creation times come from. Absent members mean the system's secure random
// source and wall clock; tests put in their own.
struct Sources {
  std::function<Result<void>(std::span<std::uint8_t>)> random;
  std::function<std::chrono::system_clock::time_point()> now;
};

// What Add gives back: the new session is always registered, so its copy is always here; error is
// set when bringing it live failed.
struct [[nodiscard]] AddResult {
  Session session;
  std::optional<Error> error;
};

class Manager {
 public:
  Manager(int active_fps, int background_fps, TransportFactory new_transport, CapturerFactory new_capturer,
          Sources sources);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers a new session for the code (every call registers another one, even for the same
  // code), makes it active when none is, assigns its frame rate and brings it live.
  AddResult Add(std::string_view code);
  // Tears the session down and forgets it. When it was the active one, the earliest added of the
  // rest becomes active at the active rate; it is not brought live again.
  Result<void> Close(std::string_view id);
  // Makes the session the active one at the active rate, the one active before it going to the
  // background rate (each capturer told); nothing changes when it already is.
  Result<void> MakeActive(std::string_view id);
  // Stores the mode; a live session with a transport is sent the "full_control" flag.
  Result<void> SetMode(std::string_view id, Mode mode);

  // Copies of every session in the order they were added.
  std::vector<Session> List() const;
  // The active session's ID; empty exactly when no session is registered.
  std::string ActiveID() const;

 private:
  struct Entry {
    Session session;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Capturer> capturer;
  };

  // The steps below expect mu_ to be held.
  std::string NewID();
  int FpsForLocked(const Session& s) const;
  void ApplyThrottleLocked(Session& s) const;
  Result<void> GoLiveLocked(Entry& e);
  static void TeardownLocked(Entry& e);

  const TransportFactory new_transport_;
  const CapturerFactory new_capturer_;
  const Sources sources_;

  mutable std::mutex mu_;  // guards everything below and every session record
  std::map<std::string, Entry, std::less<>> sessions_;
  std::vector<std::string> order_;  // IDs in the order of Add; always the keys of sessions_
  std::string active_id_;
  int active_fps_;
  int background_fps_;
  std::int64_t last_time_id_ = 0;  // the last time-based identifier handed out, in Unix nanoseconds
};

// The manager of a run: empty, with the given rates and optional factories (absent: going live
// only marks the session live and no control flag is ever sent).
std::unique_ptr<Manager> NewManager(int active_fps, int background_fps, TransportFactory new_transport = {},
                                    CapturerFactory new_capturer = {}, Sources sources = {});

}  // namespace varnolt::session
