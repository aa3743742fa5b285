#include "src/session/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "src/base/crypto.h"

namespace varnolt::session {

namespace {

constexpr std::size_t kIDBytes = 16;

Result<void> SystemRandom(std::span<std::uint8_t> out) { return base::RandomBytes(out); }

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

std::int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Manager::Manager(int active_fps, int background_fps, TransportFactory new_transport, CapturerFactory new_capturer,
                 Sources sources)
    : new_transport_(std::move(new_transport)),
      new_capturer_(std::move(new_capturer)),
      sources_{sources.random ? std::move(sources.random) : SystemRandom,
               sources.now ? std::move(sources.now) : SystemNow},
      active_fps_(active_fps),
      background_fps_(background_fps) {}

std::unique_ptr<Manager> NewManager(int active_fps, int background_fps, TransportFactory new_transport,
                                    CapturerFactory new_capturer, Sources sources) {
  return std::make_unique<Manager>(active_fps, background_fps, std::move(new_transport), std::move(new_capturer),
                                   std::move(sources));
}

// 32 lower-case hex digits from 16 secure random bytes; "t" and the Unix time in nanoseconds when
// the random source fails. The identifier keys the registry, so it must never name a registered
// session: a random draw that repeats one falls back to the time, and time-based identifiers only
// move forward within a manager because a clock can give the same reading twice. A time-based
// identifier cannot equal a random one, which is all hex digits.
std::string Manager::NewID() {
  std::array<std::uint8_t, kIDBytes> bytes{};
  if (sources_.random(bytes)) {
    std::string id = base::HexLower(bytes);
    if (!sessions_.contains(id)) return id;
  }
  last_time_id_ = std::max(UnixNanos(sources_.now()), last_time_id_ + 1);
  return fmt::format("t{}", last_time_id_);
}

int Manager::FpsForLocked(const Session& s) const { return s.active ? active_fps_ : background_fps_; }

void Manager::ApplyThrottleLocked(Session& s) const {
  s.fps = FpsForLocked(s);
  s.paused = s.fps < 1;
}

Result<void> Manager::GoLiveLocked(Entry& e) {
  Session& s = e.session;
  if (s.live) return {};

  if (new_transport_) {
    auto transport = new_transport_(s.code);
    if (!transport) return Fail(Error::Wrap(fmt::format("session {}: transport", s.id), transport.error()));
    e.transport = std::move(*transport);
  }
  if (new_capturer_) {
    auto capturer = new_capturer_();
    if (!capturer) {
      // A half-built session keeps nothing open.
      if (e.transport) {
        e.transport->Close();
        e.transport.reset();
      }
      return Fail(Error::Wrap(fmt::format("session {}: capturer", s.id), capturer.error()));
    }
    e.capturer = std::move(*capturer);
    if (e.capturer) e.capturer->SetRate(s.fps, s.paused);
  }

  s.live = true;
  if (e.transport) {
    e.transport->SendControl(kFlagFullControl, s.mode == kModeFullControl);
    if (s.recording) e.transport->SendControl(kFlagRecording, true);
  }
  return {};
}

// The capturer stops before the transport closes, so no frame is taken for a link that is gone.
void Manager::TeardownLocked(Entry& e) {
  if (e.capturer) {
    (void)e.capturer->Stop();
    e.capturer.reset();
  }
  if (e.transport) {
    e.transport->Close();
    e.transport.reset();
  }
  e.session.live = false;
}

AddResult Manager::Add(std::string_view code) {
  std::lock_guard lock(mu_);

  std::string id = NewID();
  Entry entry;
  entry.session.id = id;
  entry.session.name = std::string(code);
  entry.session.code = std::string(code);
  entry.session.mode = kModeView;
  entry.session.created_at = sources_.now();

  auto [it, inserted] = sessions_.emplace(id, std::move(entry));
  (void)inserted;  // NewID never returns a registered ID
  order_.push_back(id);
  Entry& e = it->second;

  if (active_id_.empty()) {
    active_id_ = id;
    e.session.active = true;
  }
  ApplyThrottleLocked(e.session);

  auto live = GoLiveLocked(e);
  AddResult result{e.session, std::nullopt};
  if (!live) result.error = std::move(live.error());
  return result;
}

Result<void> Manager::Close(std::string_view id) {
  std::lock_guard lock(mu_);

  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(std::string(kErrNotFound));

  TeardownLocked(it->second);
  sessions_.erase(it);
  if (auto pos = std::find(order_.begin(), order_.end(), id); pos != order_.end()) order_.erase(pos);

  if (id == active_id_) {
    active_id_.clear();
    if (!order_.empty()) {
      Entry& promoted = sessions_.at(order_.front());
      Session& next = promoted.session;
      active_id_ = next.id;
      next.active = true;
      ApplyThrottleLocked(next);
      if (promoted.capturer) promoted.capturer->SetRate(next.fps, next.paused);
    }
  }
  return {};
}

Result<void> Manager::MakeActive(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(std::string(kErrNotFound));
  if (id == active_id_) return {};
  if (auto was = sessions_.find(active_id_); was != sessions_.end()) {
    was->second.session.active = false;
    ApplyThrottleLocked(was->second.session);
    if (was->second.capturer) was->second.capturer->SetRate(was->second.session.fps, was->second.session.paused);
  }
  Entry& e = it->second;
  active_id_ = e.session.id;
  e.session.active = true;
  ApplyThrottleLocked(e.session);
  if (e.capturer) e.capturer->SetRate(e.session.fps, e.session.paused);
  return {};
}

Result<void> Manager::SetMode(std::string_view id, Mode mode) {
  std::lock_guard lock(mu_);

  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(std::string(kErrNotFound));
  Entry& e = it->second;
  e.session.mode = mode;
  if (e.session.live && e.transport) e.transport->SendControl(kFlagFullControl, mode == kModeFullControl);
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
  return active_id_;
}

}  // namespace varnolt::session
