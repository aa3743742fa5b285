/*
 * Reads the offer member by member into a LiveOffer and stops at the first problem. ReadLiveOffer
 * takes the relay object first, then the texts beside it, then the token, so a caller gets either
 * a complete offer or one Malformed error.
 */
#include "src/portal/live_offer.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace varnolt::portal {
namespace {

// Host names end at 253 bytes; credentials and addresses are far shorter than this.
constexpr std::size_t kMaxText = 512;

Error Malformed(std::string_view what) { return Error(fmt::format("portal: the live offer is malformed: {}", what)); }

// Missing, non-string and empty members share one error. Errors name the member but never quote
// its value, which matters because Join logs them and one member is the password.
Result<std::string> Text(const json::Value& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  if (v == nullptr || !v->IsString() || v->AsString().empty())
    return std::unexpected(Malformed(fmt::format("no {}", name)));
  const std::string& s = v->AsString();
  if (s.size() > kMaxText) return std::unexpected(Malformed(fmt::format("{} is too long", name)));
  // The unsigned type matters: as negative signed chars, bytes from 0x80 up would test below 0x20
  // and non-ASCII text would be refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(Malformed(fmt::format("{} has a control character", name)));
  }
  return s;
}

}  // namespace

Result<LiveOffer> ReadLiveOffer(const json::Value& live) {
  if (!live.IsObject()) return std::unexpected(Malformed("not an object"));
  const json::Value* relay = live.Find("relay");
  if (relay == nullptr || !relay->IsObject()) return std::unexpected(Malformed("no relay"));
  LiveOffer offer;
  auto host = Text(*relay, "host");
  if (!host) return std::unexpected(host.error());
  offer.relay_host = std::move(*host);
  auto tls_name = Text(*relay, "tls_name");
  if (!tls_name) return std::unexpected(tls_name.error());
  offer.relay_tls_name = std::move(*tls_name);
  const json::Value* port = relay->Find("port");
  if (port == nullptr || !port->IsNumber()) return std::unexpected(Malformed("no port"));
  const std::string& literal = port->AsNumber();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // The end check refuses literals that are only partly digits: for 443.5, from_chars reads 443
  // and stops at the point. Overflow shows up in ec, and the range test makes the narrowing cast
  // below lossless.
  if (ec != std::errc() || end != literal.data() + literal.size() || value < 1 || value > 65535) {
    return std::unexpected(Malformed("the port is not a port number"));
  }
  offer.relay_port = static_cast<std::uint16_t>(value);
  // These four sit in live itself, not in relay; each pointer leads to the field of offer that
  // receives the text.
  for (auto [name, out] : {std::pair{"username", &offer.username}, std::pair{"password", &offer.password},
                           std::pair{"peer", &offer.peer}, std::pair{"expires_at", &offer.expires_at}}) {
    auto text = Text(live, name);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  const json::Value* token = live.Find("token");
  if (token == nullptr || !token->IsObject()) return std::unexpected(Malformed("no token"));
  offer.token = *token;
  return offer;
}

}  // namespace varnolt::portal
