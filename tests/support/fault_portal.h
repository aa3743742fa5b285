// A misbehaving portal on loopback for fault tests: it can be down (the port refuses), answer with
// any bytes, hold a request without ever answering, or stream an endless 200 answer and count what
// the client took before it hung up. The behaviour can be changed between requests, so one agent
// run can meet a fault and then a working portal at the same address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnolt::testing {

class FaultPortal {
 public:
  enum class Mode { kAnswer, kSilent, kFlood };

  // The port is bound at once; connections are refused until Up() when up is false.
  explicit FaultPortal(bool up = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (up) Up();
  }
  ~FaultPortal() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns = std::move(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }
  FaultPortal(const FaultPortal&) = delete;
  FaultPortal& operator=(const FaultPortal&) = delete;

  // A socket that is bound but not listening refuses connections; listening turns the portal on.
  void Up() {
    if (acceptor_.joinable()) return;
    ::listen(fd_, 16);
    acceptor_ = std::thread([this] { Accept(); });
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every later request gets these bytes, then the connection is closed.
  void Answer(std::string raw) {
    std::lock_guard lock(mu_);
    mode_ = Mode::kAnswer;
    answer_ = std::move(raw);
  }
  // Every later request is read and then left unanswered until the client goes away.
  void Silent() {
    std::lock_guard lock(mu_);
    mode_ = Mode::kSilent;
  }
  // Every later request gets a 200 header announcing length bytes, then filler bytes until the
  // client hangs up or all were sent.
  void Flood(std::uint64_t length) {
    std::lock_guard lock(mu_);
    mode_ = Mode::kFlood;
    flood_length_ = length;
  }

  int Requests() const { return requests_; }
  // What the last flood sent of its body, and whether the client dropped the connection.
  std::uint64_t FloodSent() const { return flood_sent_; }
  bool FloodDropped() const { return flood_dropped_; }

  static std::string Response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c, mode = mode_, answer = answer_, length = flood_length_] {
        Serve(c, mode, answer, length);
        ::close(c);
      });
    }
  }

  // Waits until fd is ready for events; false when the portal stops or the wait fails.
  bool Ready(int fd, short events) const {
    while (!stop_) {
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, 20);
      if (r < 0) return false;
      if (r > 0) return true;
    }
    return false;
  }

  void Serve(int c, Mode mode, const std::string& answer, std::uint64_t length) {
    if (!ReadRequest(c)) return;
    ++requests_;
    switch (mode) {
      case Mode::kAnswer:
        SendAll(c, answer);
        return;
      case Mode::kSilent: {
        // Hold the connection until the client closes it (a read of 0 or an error).
        char buf[256];
        while (Ready(c, POLLIN) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
        return;
      }
      case Mode::kFlood: {
        flood_sent_ = 0;
        flood_dropped_ = false;
        // An envelope that never ends: a string that runs on for the whole body.
        const std::string opening = "{\"data\":\"";
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
            "\r\n\r\n" + opening;
        if (!SendAll(c, head)) return;
        flood_sent_ = opening.size();
        const std::string chunk(64 * 1024, 'A');
        while (flood_sent_ < length) {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - flood_sent_));
          if (!Ready(c, POLLOUT)) return;
          ssize_t sent = ::send(c, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (sent <= 0) {
            flood_dropped_ = true;
            return;
          }
          flood_sent_ += static_cast<std::uint64_t>(sent);
        }
        return;
      }
    }
  }

  // Reads the header and the Content-Length body of one request.
  bool ReadRequest(int c) const {
    std::string data;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      if (!Ready(c, POLLIN)) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t body = 0;
        auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) body = std::stoul(data.substr(cl + 16));
        need = end + 4 + body;
      }
    }
    return true;
  }

  bool SendAll(int c, const std::string& bytes) const {
    for (std::size_t off = 0; off < bytes.size();) {
      if (!Ready(c, POLLOUT)) return false;
      ssize_t n = ::send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::uint64_t> flood_sent_{0};
  std::atomic<bool> flood_dropped_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kAnswer;
  std::string answer_ = Response(503, "");
  std::uint64_t flood_length_ = 0;
  std::vector<std::thread> conns_;
};

}  // namespace varnolt::testing
