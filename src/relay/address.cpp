// Relay addresses as text: the log's and the console's form, and the engineer's input read back.
#include <boost/asio/ip/address.hpp>

#include <charconv>

#include <fmt/format.h>

#include "src/relay/client.h"

namespace varnolt::relay {

std::string FormatAddress(const Address& address) {
  namespace ip = boost::asio::ip;
  if (address.ip.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy(address.ip.begin(), address.ip.end(), b.begin());
    return fmt::format("{}:{}", ip::address_v4(b).to_string(), address.port);
  }
  if (address.ip.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(address.ip.begin(), address.ip.end(), b.begin());
    return fmt::format("[{}]:{}", ip::address_v6(b).to_string(), address.port);
  }
  return fmt::format("(no address):{}", address.port);
}

Result<Address> ParseAddress(std::string_view text) {
  namespace ip = boost::asio::ip;
  const auto bad = [&] { return Fail(fmt::format("relay: {:?} is no address:port", text)); };
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad();
  boost::system::error_code error;
  Address out;
  out.port = static_cast<std::uint16_t>(value);
  if (v6) {
    const auto a = ip::make_address_v6(std::string(host), error);
    // Scoped addresses name a local interface, which means nothing on the relay.
    if (error || a.scope_id() != 0) return bad();
    const auto b = a.to_bytes();
    out.ip.assign(b.begin(), b.end());
  } else {
    const auto a = ip::make_address_v4(std::string(host), error);
    if (error) return bad();
    const auto b = a.to_bytes();
    out.ip.assign(b.begin(), b.end());
  }
  return out;
}

}  // namespace varnolt::relay
