#include "src/sharing/live_support.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "src/base/rfc3339.h"
#include "src/live/lan_stream.h"

namespace varnolt::sharing {

// One engineer's session: its channel, its capturer, and whether the customer allowed control.
struct LiveSupport::Live {
  std::string id;  // the session manager's
  std::string who;
  std::shared_ptr<live::SecureChannel> channel;
  ScreenShare* share = nullptr;  // owned by the session manager
  std::atomic<bool> control{false};
  LiveView view;  // as the window was told it
  // Why this side ended it (Stop's reason), or -1 while nothing here has.
  std::atomic<int> stopped_for{-1};
};

namespace {

// The channel as the session's transport: closing it ends the channel, and the "full_control" flag
// decides whether the engineer's input is applied.
class ChannelTransport final : public session::Transport {
 public:
  explicit ChannelTransport(std::shared_ptr<LiveSupport::Live> live) : live_(std::move(live)) {}
  void Close() override { live_->channel->Close(live::EndReason::kCustomerEnded); }
  void SendControl(std::string_view name, bool on) override {
    if (name == session::kFlagFullControl) live_->control = on;
  }

 private:
  std::shared_ptr<LiveSupport::Live> live_;
};

bool IsInput(const live::Message& m) {
  return std::holds_alternative<live::PointerMove>(m) || std::holds_alternative<live::PointerButton>(m) ||
         std::holds_alternative<live::Wheel>(m) || std::holds_alternative<live::Key>(m);
}

}  // namespace

LiveSupport::LiveSupport(LiveSupportOptions options) : options_(std::move(options)) {}

LiveSupport::~LiveSupport() { Stop(live::EndReason::kShutdown); }

void LiveSupport::Attach(session::Manager* manager) { manager_ = manager; }

session::TransportFactory LiveSupport::Transports() {
  return [this](std::string_view code) -> Result<std::unique_ptr<session::Transport>> {
    {
      std::lock_guard lock(waiting_mu_);
      auto it = waiting_.find(code);
      made_ = it == waiting_.end() ? nullptr : it->second;
    }
    if (!made_) return std::unique_ptr<session::Transport>();
    return std::make_unique<ChannelTransport>(made_);
  };
}

session::CapturerFactory LiveSupport::Capturers() {
  return [this]() -> Result<std::unique_ptr<session::Capturer>> {
    auto live = std::exchange(made_, nullptr);
    if (!live) return std::unique_ptr<session::Capturer>();
    ScreenShare::Options o;
    o.open = options_.open_screen;
    o.encoder = options_.encoder;
    o.max_update_bytes = live::kMaxFrameBytes;
    o.send = [channel = live->channel](std::span<const std::uint8_t> update) {
      return channel->Send(live::Frame{std::string(update.begin(), update.end())});
    };
    o.send_pointer = [channel = live->channel](const live::Message& message) { return channel->Send(message); };
    // Frames only while the path has room, and a ping after each to time it (live/congestion.h).
    o.pacing = live->channel->Pacing();
    if (o.pacing) o.ping = [channel = live->channel] { return channel->SendPing(); };
    o.on_failed = [this, channel = live->channel](const std::string& why) {
      options_.log->Printf("sharing: the screen could not be shared: {}", why);
      channel->Close(live::EndReason::kNormal);
    };
    auto share = std::make_unique<ScreenShare>(std::move(o));
    live->share = share.get();
    return share;
  };
}

void LiveSupport::Serve(lan::Session admitted, bool control) {
  (void)Serve(Admission{std::make_shared<live::LanStream>(admitted.conn), std::move(admitted.token),
                        std::move(admitted.remote), std::move(admitted.reply)},
              control);
}

LiveSupport::Outcome LiveSupport::Serve(Admission admitted, bool control) {
  auto& log = *options_.log;
  // One engineer at a time, from the hand-over to the end: the window names the one connected and
  // what they may do. Another admitted meanwhile (allowed while the first was still on its way in)
  // is let go.
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    busy = std::exchange(serving_, true);
  }
  if (busy) {
    log.Printf("sharing: another engineer is connected; closing {}", admitted.remote);
    if (options_.audit) {
      options_.audit("live_refused",
                     {{"remote", admitted.remote}, {"subject", admitted.token.subject}, {"why", std::string("busy")}});
    }
    admitted.stream->Close();
    return Outcome::kNotLive;
  }
  const std::shared_ptr<void> leaving(nullptr, [this](void*) {
    std::lock_guard lock(mu_);
    serving_ = false;
  });
  if (manager_ == nullptr) {
    log.Printf("sharing: live support is not set up; closing {}", admitted.remote);
    admitted.stream->Close();
    return Outcome::kNotLive;
  }
  auto me = options_.identity ? options_.identity() : std::nullopt;
  if (!me) {
    log.Printf("sharing: the portal has not vouched for this computer yet; closing {}", admitted.remote);
    admitted.stream->Close();
    return Outcome::kNotLive;
  }
  auto channel = live::AcceptChannel(admitted.stream, admitted.token, *me, admitted.reply, options_.channel);
  if (!channel) {
    log.Printf("sharing: no live channel with {}: {}", admitted.remote, channel.error().Text());
    return Outcome::kNotLive;
  }
  auto live = std::make_shared<Live>();
  live->who = fmt::format("{} at {}", admitted.token.subject, admitted.remote);
  live->channel = std::make_shared<live::SecureChannel>(std::move(*channel));

  // The nonce is unique among admitted tokens, and so is the code.
  const std::string code = "lan:" + admitted.token.nonce;
  {
    std::lock_guard lock(waiting_mu_);
    waiting_[code] = live;
  }
  session::AddResult added = manager_->Add(code);
  {
    std::lock_guard lock(waiting_mu_);
    waiting_.erase(code);
  }
  live->id = added.session.id;
  if (added.error) {
    log.Printf("sharing: the live session could not start: {}", added.error->Text());
    (void)manager_->Close(live->id);
    live->channel->Close(live::EndReason::kNormal);
    return Outcome::kNotLive;
  }
  // The engineer's live session is what the customer is being helped in: it takes the active rate
  // even when the support code's own session was registered first (the road through the relay).
  (void)manager_->MakeActive(live->id);
  (void)manager_->SetMode(live->id, control ? session::kModeFullControl : session::kModeView);
  const std::string since =
      base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  live->view = {live->who, since, control};
  {
    std::lock_guard lock(mu_);
    sessions_.push_back(live);
  }
  if (options_.audit) {
    options_.audit("live_start", {{"remote", admitted.remote},
                                  {"subject", admitted.token.subject},
                                  {"control", std::string(control ? "true" : "false")}});
  }
  log.Printf("sharing: {} sees the screen{}", live->who, control ? " and may control it" : "");
  if (options_.on_live) options_.on_live(live->view);
  if (live->share != nullptr) live->share->Start();

  std::string why = "ended by the engineer";
  Outcome outcome = Outcome::kEnded;
  for (;;) {
    auto message = live->channel->Receive();
    if (!message) {
      why = message.error().Text();
      outcome = Outcome::kBroken;
      break;
    }
    if (std::holds_alternative<live::End>(*message)) break;
    Handle(*message, *live);
  }
  // Ended from this side: the channel's own words would only say that it closed.
  if (live->stopped_for.load() >= 0) outcome = Outcome::kEnded;
  switch (live->stopped_for.load()) {
    case static_cast<int>(live::EndReason::kCustomerEnded):
      why = "customer";
      break;
    case static_cast<int>(live::EndReason::kShutdown):
      why = "shutdown";
      break;
    default:
      break;
  }

  // The session manager stops the capturer, then closes the channel; nothing the engineer pressed
  // stays down.
  (void)manager_->Close(live->id);
  if (live->control && options_.release_input) options_.release_input();
  // The window shows "ended" only when no engineer is left; else the one still connected.
  std::optional<LiveView> still_live;
  {
    std::lock_guard lock(mu_);
    std::erase(sessions_, live);
    if (!sessions_.empty()) still_live = sessions_.back()->view;
  }
  if (options_.audit) {
    options_.audit("live_end", {{"remote", admitted.remote},
                                {"subject", admitted.token.subject},
                                {"why", why},
                                {"input_dropped", std::to_string(counters_.input_dropped.load())}});
  }
  log.Printf("sharing: the live session with {} ended ({})", live->who, why);
  if (still_live) {
    if (options_.on_live) options_.on_live(*still_live);
  } else if (options_.on_ended) {
    options_.on_ended();
  }
  return outcome;
}

void LiveSupport::Handle(const live::Message& message, Live& live) {
  if (IsInput(message)) {
    // Only with the customer's "Allow with control", and only while it stands.
    if (!live.control || !options_.inject) {
      ++counters_.input_dropped;
      return;
    }
    if (auto applied = options_.inject(message); !applied) {
      // Counted, and logged once a session: an unknown key must not fill the log.
      if (counters_.input_failed++ == 0) options_.log->Printf("{}", applied.error().Text());
      return;
    }
    ++counters_.input_applied;
    return;
  }
  if (std::holds_alternative<live::Pause>(message) && live.share != nullptr) live.share->SetViewerPaused(true);
  if (std::holds_alternative<live::Resume>(message) && live.share != nullptr) live.share->SetViewerPaused(false);
  // Frames and the pointer come only from this side; from the engineer they are ignored like a
  // keep-alive.
}

bool LiveSupport::Busy() const {
  std::lock_guard lock(mu_);
  return serving_;
}

void LiveSupport::Stop(live::EndReason reason) {
  std::vector<std::shared_ptr<Live>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions = sessions_;
  }
  // Closing the channel makes the session's Receive return; Serve then cleans up on its own thread.
  for (const auto& live : sessions) {
    live->stopped_for = static_cast<int>(reason);
    live->channel->Close(reason);
  }
}

}  // namespace varnolt::sharing
