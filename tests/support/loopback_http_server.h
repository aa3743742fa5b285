// A loopback HTTP server for client tests that runs on every platform (Boost.Asio, one thread):
// it reads each request whole (header and Content-Length body), keeps it, and sends the bytes the
// handler returns. The connection is then closed, or held open without another byte until the client
// leaves or the server goes (a portal that stalls). The handler runs on the server's thread and
// must not block.
#pragma once

#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnolt::testing {

class LoopbackHttpServer {
 public:
  struct Reply {
    std::string bytes;
    bool hold = false;  // after the bytes, keep the connection open and send nothing more
  };
  using Handler = std::function<Reply(const std::string& request)>;

  explicit LoopbackHttpServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackHttpServer() {
    io_.stop();  // held connections are closed as their pending handlers are destroyed
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A status line and headers (extra lines end in \r\n), then the body, then the end of the exchange.
  static std::string Response(int status, const std::string& body, const std::string& extra_headers = "") {
    return Head(status, body.size(), extra_headers) + body;
  }
  // The status line and headers announcing a body of length bytes.
  static std::string Head(int status, std::size_t length, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" +
           extra_headers + "\r\n";
  }

 private:
  using Tcp = boost::asio::ip::tcp;
  struct Connection {
    explicit Connection(Tcp::socket s) : socket(std::move(s)) {}
    Tcp::socket socket;
    std::array<char, 4096> chunk;
    std::string request;
    Reply reply;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
      if (ec) return;
      Read(std::make_shared<Connection>(std::move(socket)));
      Accept();
    });
  }

  void Read(ConnectionPtr c) {
    c->socket.async_read_some(boost::asio::buffer(c->chunk), [this, c](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      c->request.append(c->chunk.data(), n);
      if (!Whole(c->request)) return Read(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(c->request);
      }
      c->reply = handler_(c->request);
      boost::asio::async_write(c->socket, boost::asio::buffer(c->reply.bytes),
                               [this, c](boost::system::error_code write_ec, std::size_t) {
                                 if (!write_ec && c->reply.hold) Drain(c);
                                 // otherwise the socket closes with the last reference to c
                               });
    });
  }

  // Reads and drops whatever comes until the client closes.
  static void Drain(ConnectionPtr c) {
    c->socket.async_read_some(boost::asio::buffer(c->chunk), [c](boost::system::error_code ec, std::size_t) {
      if (!ec) Drain(c);
    });
  }

  // Whether the header and as much body as its Content-Length (any letter case) announces are in.
  static bool Whole(std::string_view data) {
    auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string head(data.substr(0, end));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::size_t length = 0;
    auto at = head.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    return data.size() >= end + 4 + length;
  }

  Handler handler_;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace varnolt::testing
