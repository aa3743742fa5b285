// A loopback HTTP server for tests: reads each request whole (headers and Content-Length body) and
// answers with whatever bytes the handler returns, then closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnolt::testing {

// One background thread serves the connections in turn and runs the handler, so a handler that
// sleeps also holds up the next client, and state it shares with the test needs its own guarding.
class CannedServer {
 public:
  // Given the raw request, returns the raw response bytes to send (may sleep to play a slow portal).
  using Handler = std::function<std::string(const std::string& request)>;

  explicit CannedServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port was left at 0, so the kernel picked a free one, read back here. Listening starts
    // before the thread does, so a client may connect as soon as the constructor returns.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    // Joined before the close, so the loop can't poll a descriptor already closed or reused; this
    // waits for a running handler to finish.
    thread_.join();
    ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A complete response with the given status and body.
  static std::string Response(int status, const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ when no client comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request = ReadRequest(c);
      {
        // Recorded before the answer goes out, so a client holding its reply finds its request in
        // Requests(). The lock is dropped before the handler runs, so the handler may call
        // Requests() too.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      std::string response = handler_(request);
      for (std::size_t off = 0; off < response.size();) {
        // With MSG_NOSIGNAL a client that hung up gives an error here instead of a SIGPIPE that
        // would end the test.
        ssize_t n = ::send(c, response.data() + off, response.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  static std::string ReadRequest(int c) {
    std::string data;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      pollfd p{c, POLLIN, 0};
      // Two seconds of silence, or the client's close, ends the read; what came so far is still
      // recorded and answered.
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
        // With the blank line found at 76 and a length of 12, need becomes 76 + 4 + 12 = 92 bytes.
        need = end + 4 + length;
      }
    }
    return data;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace varnolt::testing
