// The agent's side of the support-code road for tests: after the customer's Allow, the live offer
// of the join answer taken up as the agent takes it: the relay with the offer's credential, a
// connection to the engineer's relayed address, the host service's "ok" line, the live channel
// with the offer's token, one frame, and the customer's end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/base64.h"
#include "src/base/json.h"
#include "src/config/device_code.h"
#include "src/lan/wire.h"
#include "src/live/channel.h"
#include "src/portal/live_offer.h"
#include "src/rbac/token.h"
#include "src/relay/client.h"

namespace varnolt::testing {

inline constexpr std::string_view kRelayAgentMachine = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view kRelayAgentName = "CUSTOMER-PC";

// The body of the agent's join with code, and of its request for the portal's statement.
inline std::string JoinBody(const std::string& code) {
  return json::Compact(json::Value::Object()
                           .Add("action", json::Value::String("join"))
                           .Add("code", json::Value::String(code))
                           .Add("machine_id", json::Value::String(std::string(kRelayAgentMachine))));
}
inline std::string VouchBody(const live::AgentKeyPair& keys) {
  return json::Compact(json::Value::Object()
                           .Add("action", json::Value::String("vouch"))
                           .Add("agent_key", json::Value::String(base::Base64Encode(keys.public_key)))
                           .Add("device_code", json::Value::String(config::DeviceCode(kRelayAgentMachine)))
                           .Add("machine_id", json::Value::String(std::string(kRelayAgentMachine))));
}

// The relay's data connection as the live channel's byte stream, as the agent wraps it.
class RelayByteStream final : public live::ByteStream {
 public:
  explicit RelayByteStream(std::shared_ptr<relay::DataStream> s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds t) override { return s_->Read(into, t); }
  Result<void> Write(std::string_view b, std::chrono::milliseconds t) override { return s_->Write(b, t); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<relay::DataStream> s_;
};

// joined: the verified data of the join answer; me: this agent's key with the portal's statement.
// Returns what went wrong, empty when the frame went out and the channel ended. before_end runs
// once the frame is out, while the channel is still open.
inline std::string ServeThroughRelay(const json::Value& joined, const std::string& portal_key,
                                     const live::AgentIdentity& me, const std::string& ca_file,
                                     const std::function<void()>& before_end = {}) {
  const json::Value* live_member = joined.Find("live");
  if (!live_member) return "the join answer has no live offer";
  auto offer = portal::ReadLiveOffer(*live_member);
  if (!offer) return offer.error().Text();
  auto token = rbac::DecodeSignedToken(offer->token);
  if (!token) return token.error().Text();
  auto verified = rbac::Verify(portal_key, true, *token);
  if (!verified) return verified.error().Text();

  relay::ClientOptions c;
  c.server = {offer->relay_host, offer->relay_port, offer->relay_tls_name};
  c.username = offer->username;
  c.password = offer->password;
  c.ca_file = ca_file;
  auto allocation = relay::Allocation::Open(std::move(c));
  if (!allocation) return allocation.error().Text();
  auto peer = relay::ParseAddress(offer->peer);
  if (!peer) return peer.error().Text();
  if (auto p = (*allocation)->Permit(*peer); !p) return p.error().Text();
  auto data = (*allocation)->Connect(*peer);
  if (!data) return data.error().Text();
  auto stream = std::make_shared<RelayByteStream>(*data);
  const std::string ok = lan::OkReply(kRelayAgentName);
  if (auto w = stream->Write(ok, std::chrono::seconds(10)); !w) return w.error().Text();
  auto channel = live::AcceptChannel(stream, *verified, me, ok.substr(0, ok.size() - 1));
  if (!channel) return channel.error().Text();
  if (auto sent = channel->Send(live::Frame{std::string("picture")}); !sent) return sent.error().Text();
  if (before_end) before_end();
  channel->Close(live::EndReason::kCustomerEnded);
  return {};
}

}  // namespace varnolt::testing
