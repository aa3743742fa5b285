/*
 * Turns the local network's beacons, messages and host-service lines into JSON text and back. The
 * encoders build an object, serialize it HTML-escaped and, for everything but the beacon, add the
 * line feed that frames it on a stream. The decoders parse, bind the fields to locals and hand
 * back a value only when every check has passed, so a caller never sees a half-filled result. No
 * state is kept between calls.
 */
#include "src/lan/wire.h"

#include <charconv>
#include <optional>

#include "src/base/json.h"
#include "src/base/text.h"

namespace varnolt::lan {

namespace {

// The integer a JSON number literal spells, or nothing for fractions, exponents and values out of
// range (a port written as 1.5 or 1e3 is not a port).
std::optional<std::int64_t> IntegerLiteral(const std::string& literal) {
  std::int64_t v = 0;
  const char* end = literal.data() + literal.size();
  // from_chars stops at the first character that is no digit: "1.5" gives v = 1 with p at the
  // point, so p != end rejects it. An empty literal or one too large for 64 bits sets ec instead.
  auto [p, ec] = std::from_chars(literal.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

// The limit is strict: a peer last heard exactly 15 seconds ago is already offline.
bool Peer::Online(std::chrono::steady_clock::time_point now) const {
  return now - last_seen < std::chrono::seconds(15);
}

std::string EncodeBeacon(const Peer& self) {
  json::Value v = json::Value::Object();
  v.Add("name", json::Value::String(self.name))
      .Add("user", json::Value::String(self.user))
      .Add("role", json::Value::String(self.role))
      .Add("device_code", json::Value::String(self.device_code))
      .Add("service_port", json::Value::Number(std::to_string(self.service_port)))
      .Add("magic", json::Value::String(std::string(kBeaconMagic)));
  return json::HtmlEscaped(v);
}

Result<Peer> DecodeBeacon(std::string_view datagram) {
  auto v = json::Parse(datagram);
  if (!v) return Fail(Error::Wrap("lan: bad beacon", v.error()));
  Peer peer;
  std::string magic;
  json::Value port;
  auto bound = json::Binder()
                   .Text("name", &peer.name)
                   .Text("user", &peer.user)
                   .Text("role", &peer.role)
                   .Text("device_code", &peer.device_code)
                   .Any("service_port", &port)
                   .Text("magic", &magic)
                   .Bind(*v);
  if (!bound) return Fail(Error::Wrap("lan: bad beacon", bound.error()));
  // A null port is accepted and leaves service_port at 0. Any other value must be a number: the
  // string "80" fails here although its digits would parse.
  if (!port.IsNull()) {
    auto n = port.IsNumber() ? IntegerLiteral(port.AsNumber()) : std::nullopt;
    if (!n) return Fail("lan: bad beacon: service_port is not an integer");
    peer.service_port = *n;
  }
  // Compared last, so a datagram that is also malformed reports its form error and not "not a
  // beacon".
  if (magic != kBeaconMagic) return Fail("lan: not a beacon");
  return peer;
}

Result<Message> DecodeMessage(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(Error::Wrap("lan: bad message", v.error()));
  Message m;
  auto bound = json::Binder().Text("from", &m.from).Text("text", &m.text).Text("at", &m.at).Bind(*v);
  if (!bound) return Fail(Error::Wrap("lan: bad message", bound.error()));
  return m;
}

std::string EncodeMessage(const Message& message) {
  json::Value v = json::Value::Object();
  v.Add("from", json::Value::String(message.from))
      .Add("text", json::Value::String(message.text))
      .Add("at", json::Value::String(message.at));
  return json::HtmlEscaped(v) + "\n";
}

Result<rbac::SignedToken> DecodeAuthRequest(std::string_view line) {
  auto v = json::Parse(line);
  // Unlike the decoders above, this one drops the cause: each failure returns the same text,
  // whichever check refused the line.
  if (!v) return Fail("lan: no auth token");
  std::string type;
  json::Value token;
  if (!json::Binder().Text("type", &type).Any("token", &token).Bind(*v) || type != "auth" || token.IsNull()) {
    return Fail("lan: no auth token");
  }
  auto decoded = rbac::DecodeSignedToken(token);
  if (!decoded) return Fail("lan: no auth token");
  return decoded;
}

std::string EncodeAuthRequest(const rbac::SignedToken& token) {
  json::Value v = json::Value::Object();
  v.Add("type", json::Value::String("auth")).Add("token", rbac::EncodeSignedToken(token));
  return json::HtmlEscaped(v) + "\n";
}

std::string OkReply(std::string_view device) {
  json::Value v = json::Value::Object();
  v.Add("type", json::Value::String("ok"));
  if (!device.empty()) v.Add("device", json::Value::String(std::string(device)));
  return json::HtmlEscaped(v) + "\n";
}

std::string DeniedReply() { return "{\"type\":\"denied\"}\n"; }

std::string EscapeForLog(std::string_view text) {
  std::string quoted = base::QuoteString(text);
  // Cuts off the surrounding quotes that QuoteString adds. An empty text is quoted as two
  // characters and comes out empty.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace varnolt::lan
