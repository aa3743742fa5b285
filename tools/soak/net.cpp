/*
 * Turns blocking socket calls into Result values, so a failed system call comes back as text built
 * from errno rather than as an exception. HttpGet chains the TCP pieces: connect, send the
 * request, read until the peer closes, then parse the collected bytes in one pass. That order
 * relies on the "Connection: close" header it sends, since the reading step finds the end of a
 * reply by the close alone and leaves framing to the parser. Socket owns the descriptor
 * throughout, so an early error return closes it.
 */
#include "tools/soak/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "src/base/ascii.h"

namespace varnolt::soak {
namespace {

// Both fields go in network byte order, hence htons and htonl. Port 0 is meaningful for bind,
// where it asks the system to choose.
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reads errno, so it has to be called before another library call can overwrite the value.
std::string Errno(std::string_view what) { return fmt::format("soak: {}: {}", what, std::strerror(errno)); }

// Collects everything up to an orderly close, which recv reports as 0. A receive timeout arrives
// as a negative result and so fails the call, discarding what was read so far.
Result<std::string> ReadToClose(const Socket& socket, std::size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.Fd(), buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("recv"));
    }
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so the buffer can pass max by at most one 4096-byte read before
    // the call fails.
    if (out.size() > max) return Fail("soak: reply too long");
  }
}

// Decodes a chunked body by consuming it from the front: size line, data, CRLF, until a zero size.
// For example "4\r\nwiki\r\n0\r\n\r\n" yields "wiki". Whatever follows the zero-size line, such as
// trailers, is ignored, and a body that stops before that line is an error.
Result<std::string> Dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return Fail("soak: chunk size line not ended");
    std::size_t size = 0;
    // A chunk extension after ';' is dropped. The search covers the whole remaining body, so
    // taking the smaller position keeps a ';' inside later data from mattering; with no ';' at
    // all, npos loses to eol.
    std::string_view digits = body.substr(0, std::min(eol, body.find(';')));
    if (digits.empty()) return Fail("soak: empty chunk size");
    for (char c : digits) {
      const int d = base::HexValue(c);
      // The bound is tested before multiplying, so size stays below 2^45 and cannot wrap a 64-bit
      // size_t, nor can the size + 2 below.
      if (d < 0 || size > (std::size_t{1} << 40)) return Fail("soak: bad chunk size");
      // Hex digits accumulate from the left: "1a" gives 1, then 1 * 16 + 10 = 26.
      size = size * 16 + static_cast<std::size_t>(d);
    }
    body.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return Fail("soak: chunk cut short");
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Socket> ConnectLoopback(std::uint16_t port, std::chrono::milliseconds limit) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.Fd() < 0) return Fail(Errno("socket"));
  timeval tv{};
  // The limit is split because tv_usec must stay below one million: 2500 ms becomes 2 s and 500000
  // us.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in addr = Loopback(port);
  if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Errno(fmt::format("connect 127.0.0.1:{}", port)));
  }
  return socket;
}

// Loops because send may accept only part of the bytes; the accepted prefix is dropped and the
// rest is offered again. Empty input succeeds without a system call.
Result<void> SendAll(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE, which
    // would by default end the process.
    const ssize_t n = ::send(socket.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadLine(const Socket& socket, std::size_t max) {
  std::string out;
  char c = 0;
  while (out.size() < max) {
    // One byte per call, so nothing after the line feed is taken from the socket and a following
    // read still finds it.
    const ssize_t n = ::recv(socket.Fd(), &c, 1, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("recv"));
    }
    out.push_back(c);
    if (c == '\n') return out;
  }
  // Reached when max bytes came without a line feed; a line of exactly max bytes, its line feed
  // included, still succeeds.
  return Fail("soak: line too long");
}

// Splits at the first blank line, checks the status line, then scans the headers for the two that
// decide how the body is framed. Chunked framing wins over Content-Length, and with neither the
// body is all that remains.
Result<HttpReply> ParseHttpReply(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return Fail("soak: reply without a complete head");
  const std::string_view head = raw.substr(0, head_end);
  std::string_view body = raw.substr(head_end + 4);
  // With no header lines, find gives npos and the status line is the whole head, so the header
  // loop does not run.
  const std::size_t first_eol = std::min(head.find("\r\n"), head.size());
  const std::string_view status_line = head.substr(0, first_eol);
  // "HTTP/1.1 200 OK"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return Fail(fmt::format("soak: bad status line {:?}", std::string(status_line)));
  }
  HttpReply reply;
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') return Fail("soak: bad status code");
    reply.status = reply.status * 10 + (c - '0');
  }
  bool chunked = false;
  std::optional<std::size_t> length;
  std::size_t at = first_eol;
  while (at < head.size()) {
    // Here at points at the CRLF ending the previous line, so two bytes are skipped to reach the
    // next one.
    at += 2;
    const std::size_t eol = std::min(head.find("\r\n", at), head.size());
    // Lowercases name and value together, so the comparisons below ignore case in both.
    const std::string line = base::ToLowerAscii(head.substr(at, eol - at));
    at = eol;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of blanks alone the search gives npos, and erase then clears the whole string.
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    const std::string name = line.substr(0, colon);
    if (name == "transfer-encoding" && value == "chunked") chunked = true;
    if (name == "content-length") {
      std::size_t n = 0;
      // Twelve digits at most keep the sum below within a 64-bit size_t.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 12) {
        return Fail("soak: bad Content-Length");
      }
      for (char c : value) n = n * 10 + static_cast<std::size_t>(c - '0');
      length = n;
    }
  }
  if (chunked) {
    auto plain = Dechunk(body);
    if (!plain) return Fail(plain.error());
    reply.body = std::move(*plain);
  } else if (length) {
    if (body.size() < *length) return Fail("soak: body shorter than its Content-Length");
    // Bytes beyond the declared length are dropped.
    reply.body = std::string(body.substr(0, *length));
  } else {
    reply.body = std::string(body);
  }
  return reply;
}

Result<HttpReply> HttpGet(std::uint16_t port, std::string_view target, const std::vector<std::string>& headers,
                          std::chrono::milliseconds limit) {
  auto socket = ConnectLoopback(port, limit);
  if (!socket) return Fail(socket.error());
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target, port);
  // Each entry must come without its own line ending, since CRLF is added here; an empty entry
  // would end the head early.
  for (const std::string& h : headers) request += h + "\r\n";
  request += "Connection: close\r\n\r\n";
  if (auto sent = SendAll(*socket, request); !sent) return Fail(sent.error());
  auto raw = ReadToClose(*socket, 1u << 20);
  if (!raw) return Fail(raw.error());
  return ParseHttpReply(*raw);
}

Result<Socket> OpenUdp() {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.Fd() < 0) return Fail(Errno("udp socket"));
  // Binding at once gives the socket a port of its own before anything is sent.
  const sockaddr_in addr = Loopback(0);
  if (::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fail(Errno("udp bind"));
  return socket;
}

Result<void> SendDatagram(const Socket& socket, std::uint16_t port, std::string_view bytes) {
  const sockaddr_in addr = Loopback(port);
  const ssize_t n =
      ::sendto(socket.Fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (n < 0) return Fail(Errno("sendto"));
  return {};
}

}  // namespace varnolt::soak
