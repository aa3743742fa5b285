#include "src/session/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "src/base/crypto.h"

namespace varnolt::session {

namespace {

constexpr std::size_t kIDBytes = 16;

Result<void> systemRandom(std::span<std::uint8_t> out) { return base::RandomBytes(out); }

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

std::int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Manager::Manager(int activeFPS, int backgroundFPS, TransportFactory newTransport, CapturerFactory newCapturer,
                 Sources sources)
    : newTransport_(std::move(newTransport)),
      newCapturer_(std::move(newCapturer)),
      sources_{sources.random ? std::move(sources.random) : systemRandom,
               sources.now ? std::move(sources.now) : systemNow},
      activeFPS_(activeFPS),
      backgroundFPS_(backgroundFPS) {}

std::unique_ptr<Manager> NewManager(int activeFPS, int backgroundFPS, TransportFactory newTransport,
                                    CapturerFactory newCapturer, Sources sources) {
  return std::make_unique<Manager>(activeFPS, backgroundFPS, std::move(newTransport), std::move(newCapturer),
                                   std::move(sources));
}

// 32 lower-case hex digits from 16 secure random bytes; "t" and the Unix time in nanoseconds when
// the random source fails. The identifier keys the registry, so it must never name a registered
// session: a random draw that repeats one falls back to the time, and time-based identifiers only
// move forward within a manager because a clock can give the same reading twice. A time-based
// identifier cannot equal a random one, which is all hex digits.
std::string Manager::newID() {
  std::array<std::uint8_t, kIDBytes> bytes{};
  if (sources_.random(bytes)) {
    std::string id = base::HexLower(bytes);
    if (!sessions_.contains(id)) return id;
  }
  lastTimeID_ = std::max(unixNanos(sources_.now()), lastTimeID_ + 1);
  return fmt::format("t{}", lastTimeID_);
}

int Manager::fpsForLocked(const Session& s) const { return s.Active ? activeFPS_ : backgroundFPS_; }

void Manager::applyThrottleLocked(Session& s) const {
  s.FPS = fpsForLocked(s);
  s.Paused = s.FPS < 1;
}

Result<void> Manager::goLiveLocked(Entry& e) {
  Session& s = e.session;
  if (s.Live) return {};

  if (newTransport_) {
    auto transport = newTransport_(s.Code);
    if (!transport) return Fail(Error::Wrap(fmt::format("session {}: transport", s.ID), transport.error()));
    e.transport = std::move(*transport);
  }
  if (newCapturer_) {
    auto capturer = newCapturer_();
    if (!capturer) {
      // A half-built session keeps nothing open.
      if (e.transport) {
        e.transport->Close();
        e.transport.reset();
      }
      return Fail(Error::Wrap(fmt::format("session {}: capturer", s.ID), capturer.error()));
    }
    e.capturer = std::move(*capturer);
  }

  s.Live = true;
  if (e.transport) {
    e.transport->SendControl(kFlagFullControl, s.Mode == ModeFullControl);
    if (s.Recording) e.transport->SendControl(kFlagRecording, true);
  }
  return {};
}

// The capturer stops before the transport closes, so no frame is taken for a link that is gone.
void Manager::teardownLocked(Entry& e) {
  if (e.capturer) {
    (void)e.capturer->Stop();
    e.capturer.reset();
  }
  if (e.transport) {
    e.transport->Close();
    e.transport.reset();
  }
  e.session.Live = false;
}

AddResult Manager::Add(std::string_view code) {
  std::lock_guard lock(mu_);

  std::string id = newID();
  Entry entry;
  entry.session.ID = id;
  entry.session.Name = std::string(code);
  entry.session.Code = std::string(code);
  entry.session.Mode = ModeView;
  entry.session.CreatedAt = sources_.now();

  auto [it, inserted] = sessions_.emplace(id, std::move(entry));
  (void)inserted;  // newID never returns a registered ID
  order_.push_back(id);
  Entry& e = it->second;

  if (activeID_.empty()) {
    activeID_ = id;
    e.session.Active = true;
  }
  applyThrottleLocked(e.session);

  auto live = goLiveLocked(e);
  AddResult result{e.session, std::nullopt};
  if (!live) result.error = std::move(live.error());
  return result;
}

Result<void> Manager::Close(std::string_view id) {
  std::lock_guard lock(mu_);

  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(std::string(kErrNotFound));

  teardownLocked(it->second);
  sessions_.erase(it);
  if (auto pos = std::find(order_.begin(), order_.end(), id); pos != order_.end()) order_.erase(pos);

  if (id == activeID_) {
    activeID_.clear();
    if (!order_.empty()) {
      Session& next = sessions_.at(order_.front()).session;
      activeID_ = next.ID;
      next.Active = true;
      applyThrottleLocked(next);
    }
  }
  return {};
}

Result<void> Manager::SetMode(std::string_view id, Mode mode) {
  std::lock_guard lock(mu_);

  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(std::string(kErrNotFound));
  Entry& e = it->second;
  e.session.Mode = mode;
  if (e.session.Live && e.transport) e.transport->SendControl(kFlagFullControl, mode == ModeFullControl);
  return {};
}

std::vector<Session> Manager::List() const {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(sessions_.at(id).session);
  return out;
}

std::string Manager::ActiveID() const {
  std::lock_guard lock(mu_);
  return activeID_;
}

}  // namespace varnolt::session
