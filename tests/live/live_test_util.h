// Loopback sockets for the live channel's tests: a connected TCP pair whose ends are byte streams
// with real deadlines, and a relay that sits between an engineer and an agent, forwarding (or
// rewriting) what passes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/live/byte_stream.h"
#include "src/live/record.h"
#include "src/platform/socket_wait.h"

namespace varnolt::live::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// One end of a loopback connection.
class SocketStream final : public ByteStream {
 public:
  SocketStream(std::shared_ptr<asio::io_context> io, tcp::socket socket)
      : io_(std::move(io)), socket_(std::move(socket)) {}

  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) override {
    auto ready = platform::WaitSocket(static_cast<std::uintptr_t>(socket_.native_handle()),
                                      platform::SocketDirection::kRead, timeout);
    if (!ready) return Fail(Error::FromCode("test: read", ready.error()));
    if (*ready == platform::SocketReady::kTimedOut) {
      return Fail(Error("test: read: timeout", std::make_error_code(std::errc::timed_out)));
    }
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    if (ec == asio::error::eof) return 0;
    if (ec) return Fail("test: read: " + ec.message());
    return n;
  }

  Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) override {
    while (!bytes.empty()) {
      auto ready = platform::WaitSocket(static_cast<std::uintptr_t>(socket_.native_handle()),
                                        platform::SocketDirection::kWrite, timeout);
      if (!ready) return Fail(Error::FromCode("test: write", ready.error()));
      if (*ready == platform::SocketReady::kTimedOut) {
        return Fail(Error("test: write: timeout", std::make_error_code(std::errc::timed_out)));
      }
      error_code ec;
      const std::size_t n =
          socket_.write_some(asio::buffer(bytes.data(), std::min<std::size_t>(bytes.size(), 65536)), ec);
      if (ec) return Fail("test: write: " + ec.message());
      bytes.remove_prefix(n);
    }
    return {};
  }

  void Close() override {
    closes_++;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

  int Closes() const { return closes_; }

  // Everything until the peer closes or timeout passes.
  std::string Drain(std::chrono::milliseconds timeout) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string chunk(65536, '\0');
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto n = Read(chunk, left);
      if (!n || *n == 0) break;
      got.append(chunk.data(), *n);
    }
    return got;
  }

 private:
  std::shared_ptr<asio::io_context> io_;
  tcp::socket socket_;
  std::atomic<int> closes_{0};
};

struct StreamPair {
  std::shared_ptr<SocketStream> engineer;
  std::shared_ptr<SocketStream> agent;
};

// A fresh connection on 127.0.0.1.
inline StreamPair LoopbackPair() {
  auto io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor(*io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  tcp::socket client(*io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::make_shared<SocketStream>(io, std::move(client)), std::make_shared<SocketStream>(io, std::move(server))};
}

// A connection to 127.0.0.1:port.
inline std::shared_ptr<SocketStream> ConnectTo(std::uint16_t port) {
  auto io = std::make_shared<asio::io_context>();
  tcp::socket socket(*io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  return std::make_shared<SocketStream>(io, std::move(socket));
}

// The bytes up to and including the first line feed (or all until the peer closes or 2 s pass):
// the host service's reply line, read byte by byte so nothing after it is taken.
inline std::string ReadLine(ByteStream& stream) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    auto n = stream.Read(std::span(&c, 1), std::chrono::seconds(2));
    if (!n || *n == 0) break;
    line += c;
  }
  return line;
}

// Bytes the relay writes for one record it read from the engineer, or none to cut the connection
// there. index counts the engineer's records from 0 (its key confirmation).
using RecordEdit = std::function<std::optional<std::string>(std::size_t index, const std::string& record)>;

inline std::string Framed(const std::string& record) { return RecordHeader(record.size()) + record; }

// Sits between an engineer (who connects to its left end) and an agent (its right end): forwards
// the agent's bytes as they come and the engineer's record by record through edit, and keeps a
// copy of everything that passed.
class Relay {
 public:
  static constexpr std::size_t kEngineerHelloBytes = 68;
  static constexpr std::size_t kStreamHeaderBytes = 24;

  explicit Relay(RecordEdit edit = {}) : edit_(std::move(edit)) {
    auto left = LoopbackPair();
    auto right = LoopbackPair();
    engineer_end = left.engineer;
    agent_end = right.agent;
    from_engineer_ = left.agent;
    to_agent_ = right.engineer;
    down_ = std::thread([this] { EngineerToAgent(); });
    up_ = std::thread([this] { Pump(*to_agent_, *from_engineer_); });
  }
  ~Relay() {
    for (auto* s : {from_engineer_.get(), to_agent_.get()}) s->Close();
    down_.join();
    up_.join();
  }

  std::string Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::shared_ptr<SocketStream> engineer_end;  // the engineer's socket
  std::shared_ptr<SocketStream> agent_end;     // the agent's socket

 private:
  void Keep(std::string_view bytes) {
    std::lock_guard lock(mu_);
    seen_ += bytes;
  }

  void Pump(SocketStream& from, SocketStream& to) {
    std::string chunk(65536, '\0');
    for (;;) {
      auto n = from.Read(chunk, std::chrono::seconds(10));
      if (!n || *n == 0) break;
      Keep(std::string_view(chunk.data(), *n));
      if (!to.Write(std::string_view(chunk.data(), *n), std::chrono::seconds(5))) break;
    }
    to.Close();
    from.Close();
  }

  void EngineerToAgent() {
    RecordReader reader;
    std::string chunk(65536, '\0');
    std::size_t raw_left = kEngineerHelloBytes;  // the hello, then the stream header, pass as they are
    bool header_done = false;
    std::size_t index = 0;
    for (;;) {
      auto n = from_engineer_->Read(chunk, std::chrono::seconds(10));
      if (!n || *n == 0) break;
      Keep(std::string_view(chunk.data(), *n));
      reader.Append(std::string_view(chunk.data(), *n));
      std::string out;
      bool cut = false;
      while (!cut) {
        if (raw_left > 0) {
          auto raw = reader.TakeRaw(raw_left);
          if (!raw) break;
          out += *raw;
          raw_left = header_done ? 0 : kStreamHeaderBytes;
          header_done = true;
          continue;
        }
        auto record = reader.Next();
        if (!record) cut = true;  // a length out of bounds: nothing sensible to pass on
        if (!record || !*record) break;
        auto edited = edit_ ? edit_(index++, **record) : std::optional<std::string>(Framed(**record));
        if (!edited) {
          cut = true;
          break;
        }
        out += *edited;
      }
      if (!out.empty() && !to_agent_->Write(out, std::chrono::seconds(5))) break;
      if (cut) break;
    }
    to_agent_->Close();
    from_engineer_->Close();
  }

  RecordEdit edit_;
  std::shared_ptr<SocketStream> from_engineer_, to_agent_;
  std::thread down_, up_;
  std::mutex mu_;
  std::string seen_;
};

}  // namespace varnolt::live::testing
