#include "src/app/relayed_support.h"

#include <atomic>
#include <optional>
#include <utility>

#include "src/app/agent_voucher.h"
#include "src/base/rfc3339.h"
#include "src/lan/wire.h"
#include "src/platform/environment.h"
#include "src/rbac/scope.h"
#include "src/rbac/token.h"

namespace varnolt::app {
namespace {

// The relay's data connection as the live channel's byte stream.
class RelayByteStream final : public live::ByteStream {
 public:
  explicit RelayByteStream(std::shared_ptr<relay::DataStream> stream) : stream_(std::move(stream)) {}
  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) override {
    return stream_->Read(into, timeout);
  }
  Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) override {
    return stream_->Write(bytes, timeout);
  }
  void Close() override { stream_->Close(); }

 private:
  std::shared_ptr<relay::DataStream> stream_;
};

// The checked offer: the token that lets the engineer in and the engineer's address on the relay.
struct CheckedOffer {
  rbac::RoleToken token;
  relay::Address peer;
};

Result<CheckedOffer> Check(const portal::LiveOffer& offer, const std::string& portal_key,
                           const std::string& device_code) {
  auto fail = [](std::string why) {
    return std::unexpected(Error("main: the portal's live offer is not usable: " + why));
  };
  auto expires = base::ParseRfc3339(offer.expires_at);
  if (!expires) return fail("its expiry is not a time");
  if (*expires < rbac::SystemNow()) return fail("it expired at " + offer.expires_at);
  auto signed_token = rbac::DecodeSignedToken(offer.token);
  if (!signed_token) return fail(signed_token.error().Text());
  auto token = rbac::Verify(portal_key, true, *signed_token);
  if (!token) return fail(token.error().Text());
  if (auto device = rbac::CheckScopeDevice(token->scope, device_code); !device) return fail(device.error().Text());
  if (auto key = rbac::ScopeEngineerKey(token->scope); !key) return fail(key.error().Text());
  auto peer = relay::ParseAddress(offer.peer);
  if (!peer) return fail("the engineer's address " + offer.peer + " is not an address");
  return CheckedOffer{std::move(*token), std::move(*peer)};
}

}  // namespace

std::string ExtraCaBundle() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    auto v = platform::GetEnv(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

RelayedSupport::RelayedSupport(RelayedSupportOptions options) : options_(std::move(options)) {
  if (!options_.open_allocation) options_.open_allocation = relay::Allocation::Open;
}

RelayedSupport::~RelayedSupport() { Stop(); }

void RelayedSupport::Offer(const portal::Outcome& outcome) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  thread_ = std::jthread([this, outcome](std::stop_token stop) { Run(std::move(stop), outcome); });
}

void RelayedSupport::Stop() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void RelayedSupport::Fail(std::string_view reason, const std::string& log_line) {
  options_.log->Printf("{}", log_line);
  // Nobody let in and a session cut short are ends; the rest are errors the customer can retry.
  const bool ended = reason == kReasonDeclined || reason == kReasonLost;
  if (options_.state != nullptr) options_.state->SetSession(ended ? "ended" : "error", "", reason);
}

void RelayedSupport::Run(std::stop_token stop, portal::Outcome outcome) {
  auto& log = *options_.log;
  if (!outcome.live) {
    Fail(kReasonRelay,
         "main: the portal's live offer could not be read, so the engineer cannot be reached: " + outcome.live_error);
    return;
  }
  const portal::LiveOffer& offer = *outcome.live;
  auto checked = Check(offer, options_.portal_public_key, options_.device_code);
  if (!checked) {
    Fail(kReasonRelay, checked.error().Text());
    return;
  }
  const rbac::RoleToken& token = checked->token;
  const std::string remote = "relay " + offer.relay_tls_name;

  // Nothing reaches the relay before the customer allowed it. What the code granted caps the answer.
  if (options_.consent == nullptr || options_.live == nullptr) {
    Fail(kReasonRelay, "main: live support is not set up in this run; the engineer cannot be let in");
    return;
  }
  const bool view_only = outcome.capability != "control";
  ui::Answer answer = options_.consent->Ask({token.subject, token.role, remote, options_.host_name, view_only}, stop);
  if (stop.stop_requested()) return;
  if (answer == ui::Answer::kDeny) {
    Fail(kReasonDeclined, "main: the customer did not let " + token.subject + " in");
    return;
  }
  bool control = answer == ui::Answer::kControl;
  if (control && view_only) {
    log.Printf("main: the code grants viewing only; {} may view but not control", token.subject);
    control = false;
  }

  // The engineer checks who this computer is: the portal's statement for its key must be at hand.
  if (options_.voucher != nullptr) {
    if (auto started = options_.voucher->Start(); !started) log.Printf("main: {}", started.error().Text());
  }
  const auto wait_until = std::chrono::steady_clock::now() + options_.identity_wait;
  std::optional<live::AgentIdentity> me;
  while (!stop.stop_requested()) {
    if (options_.voucher != nullptr) me = options_.voucher->Identity();
    if (me || std::chrono::steady_clock::now() >= wait_until || options_.voucher == nullptr) break;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
  }
  if (stop.stop_requested()) return;
  if (!me) {
    Fail(kReasonRelay, "main: the portal has not vouched for this computer yet, so the engineer cannot check it");
    return;
  }

  // The relay, then the engineer.
  std::atomic<bool> lost{false};
  std::mutex stream_mu;
  std::shared_ptr<relay::DataStream> stream;
  relay::ClientOptions client;
  client.server = {offer.relay_host, offer.relay_port, offer.relay_tls_name, true};
  client.username = offer.username;
  client.password = offer.password;
  client.ca_file = options_.ca_file;
  client.step_timeout = options_.step_timeout;
  client.log = &log;
  client.on_lost = [&](const Error& why) {
    log.Printf("main: the relay connection was lost: {}", why.Text());
    lost = true;
    std::lock_guard lock(stream_mu);
    if (stream) stream->Close();
  };
  auto proxy = relay::SystemProxy(offer.relay_host);
  if (!proxy) {
    Fail(kReasonRelay, "main: the proxy setting cannot be used for the relay: " + proxy.error().Text());
    return;
  }
  client.proxy = *proxy;
  if (client.proxy)
    log.Printf("main: reaching the relay through the proxy {}:{}", client.proxy->host, client.proxy->port);
  auto allocation = options_.open_allocation(std::move(client));
  if (!allocation) {
    Fail(kReasonRelay, "main: could not reach the engineer's relay: " + allocation.error().Text());
    return;
  }
  if (auto permitted = (*allocation)->Permit(checked->peer); !permitted) {
    Fail(kReasonRelay, "main: the relay would not let this computer reach the engineer: " + permitted.error().Text());
    return;
  }
  auto connected = (*allocation)->Connect(checked->peer);
  if (!connected) {
    Fail(kReasonRelay, "main: could not reach the engineer through the relay: " + connected.error().Text());
    return;
  }
  {
    std::lock_guard lock(stream_mu);
    stream = *connected;
  }
  // A stop from here on ends the session: the stream's end makes the channel's calls return.
  std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(stream_mu);
    stream->Close();
  });
  std::string ok_line = lan::OkReply(options_.host_name);
  if (auto written = stream->Write(ok_line, options_.step_timeout); !written) {
    Fail(kReasonRelay, "main: the engineer could not be told to begin: " + written.error().Text());
    return;
  }
  ok_line.pop_back();  // the line feed
  log.Printf("main: connected to {} through {}; opening the live channel", token.subject, offer.relay_tls_name);

  const auto served = options_.live->Serve(
      sharing::Admission{std::make_shared<RelayByteStream>(stream), token, remote, std::move(ok_line)}, control);
  if (stop.stop_requested()) return;
  // The relay's own connection may not have noticed yet when the data connection breaks: a channel
  // cut off is a lost connection either way.
  if (lost || served == sharing::LiveSupport::Outcome::kBroken) {
    Fail(kReasonLost, "main: the session ended because the connection to the engineer through the relay was lost");
  } else if (served == sharing::LiveSupport::Outcome::kNotLive) {
    Fail(kReasonRelay, "main: the live channel with the engineer could not be opened through the relay");
  }
}

}  // namespace varnolt::app
