// Loopback helpers for the local-network tests: a blocking TCP client, a UDP sender, role tokens
// signed with a test key, and a bounded wait.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/rfc3339.h"
#include "src/rbac/token.h"
#include "tests/support/signer.h"

namespace varnolt::lan::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Polls cond until it holds or 5 seconds pass.
inline bool WaitUntil(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A blocking client of 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port) { socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port)); }

  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void CloseWrite() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // Everything until the peer closes (or resets).
  std::string ReadAll() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  // Exactly n bytes, or fewer when the peer closes first.
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    out.resize(asio::read(socket_, asio::buffer(out), ec));
    return out;
  }
  // One line, line feed included (or what came before the peer closed).
  std::string ReadLine() {
    std::string out;
    for (std::string c = Read(1); !c.empty(); c = Read(1)) {
      out += c;
      if (c == "\n") break;
    }
    return out;
  }
  std::string LocalAddress() const {
    auto ep = socket_.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
};

// Sends one datagram to 127.0.0.1:port from a socket of its own (bound to from_port when given).
inline void SendDatagram(std::uint16_t port, std::string_view bytes, std::uint16_t from_port = 0) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), from_port));
  s.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
}

inline std::string InSeconds(int seconds) {
  return base::FormatRfc3339(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

inline rbac::SignedToken Sign(const varnolt::testing::TestSigner& signer, rbac::RoleToken data) {
  auto text = rbac::Canonical(data);
  return {std::move(data), signer.SignBytes(*text)};
}

}  // namespace varnolt::lan::testing
