// The few blocking loopback exchanges the soak driver makes: a TCP line out (and a line back), an
// HTTP/1.1 GET, and UDP datagrams. Every read and write has a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace varnolt::soak {

// An open socket, closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A TCP connection to 127.0.0.1:port whose reads and writes give up after limit.
Result<Socket> ConnectLoopback(std::uint16_t port, std::chrono::milliseconds limit);
Result<void> SendAll(const Socket& socket, std::string_view bytes);
// Bytes up to and including the first line feed, or up to the peer's close; at most max bytes.
Result<std::string> ReadLine(const Socket& socket, std::size_t max);

struct HttpReply {
  int status = 0;
  std::string body;
};

// Parses a whole HTTP/1.1 reply (read until the server closed): the status line, then a body
// framed by Content-Length, by chunks, or by the close.
Result<HttpReply> ParseHttpReply(std::string_view raw);

// GET http://127.0.0.1:port<target> with the given extra header lines ("Name: value") and
// "Connection: close"; the whole exchange within limit.
Result<HttpReply> HttpGet(std::uint16_t port, std::string_view target, const std::vector<std::string>& headers,
                          std::chrono::milliseconds limit);

// A UDP socket bound to 127.0.0.1 at a port the system picks.
Result<Socket> OpenUdp();
Result<void> SendDatagram(const Socket& socket, std::uint16_t port, std::string_view bytes);

}  // namespace varnolt::soak
