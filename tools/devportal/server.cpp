#include "tools/devportal/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

#include "src/platform/files.h"
#include "tools/devportal/tls_cert.h"

namespace varnolt::devportal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr std::chrono::seconds kCertificateValidity{24 * 3600};

// Not changed once Start has built it, so connections share it through a pointer to const without
// locking.
struct Shared {
  std::shared_ptr<Portal> portal;
  std::function<void(std::string_view)> log;
  std::chrono::milliseconds deadline;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Copies no characters: the result is valid only while the message it was taken from exists.
std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// One client connection: read a request, answer it, and again while the client keeps it alive.
// Every step runs under the deadline, so a stalled client costs one socket for a bounded time.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Connection(Stream stream, std::shared_ptr<const Shared> shared)
      : stream_(std::move(stream)), shared_(std::move(shared)) {}

  // If the handshake fails, the handler returns without starting another step, which drops the
  // last reference and closes the socket.
  void Start() {
    if constexpr (kTls) {
      Arm();
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    } else {
      Read();
    }
  }

 private:
  // Sets one expiry on the TCP layer, beneath TLS too. It is a point in time, not an allowance per
  // read: later steps without a new Arm share what is left.
  void Arm() { beast::get_lowest_layer(stream_).expires_after(shared_->deadline); }

  void Read() {
    // A parser serves one message, so each request gets a new one. buffer_ is kept, because it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // Covers the idle wait, the header, the go-ahead and the body together: with a 10 second
    // deadline, a header that arrives after 7 leaves 3 for the body.
    Arm();
    http::async_read_header(
        stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->OnRead(ec);
          // A client that asks first (libcurl does for larger bodies) gets its go-ahead, rather than
          // waiting out its own timer. An oversized Content-Length has already failed above.
          const auto& req = self->parser_->get();
          // is_done is already true for a request without a body, which needs no go-ahead.
          if (!self->parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            // Kept in a member because async_write refers to the message until the write
            // completes.
            self->continue_ = {http::status::continue_, req.version()};
            return http::async_write(self->stream_, self->continue_, [self](beast::error_code write_ec, std::size_t) {
              if (write_ec) return self->Close();
              self->ReadBody();
            });
          }
          self->ReadBody();
        });
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // A request that breaks the rules gets a status; a client that left or stalled gets nothing.
      const bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (!parse_error) return Close();
      const unsigned status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      shared_->log(fmt::format("devportal: unreadable request ({}) -> {}", ec.message(), status));
      const std::string_view text = status == 431   ? "request header too large\n"
                                    : status == 413 ? "request body too large\n"
                                                    : "bad request\n";
      return Send(Reply{status, "text/plain; charset=utf-8", std::string(text), {}, {}, {}}, 11, false);
    }
    const auto& req = parser_->get();
    Reply reply =
        shared_->portal->Handle(View(req.method_string()), View(req.target()), View(req[http::field::content_type]),
                                req.body(), View(req[http::field::authorization]));
    shared_->log(reply.log);
    Send(reply, req.version(), req.keep_alive());
  }

  void Send(const Reply& reply, unsigned version, bool keep_alive) {
    res_ = {};
    res_.version(version);
    res_.result(reply.status);
    res_.set(http::field::server, "varnolt-devportal");
    res_.set(http::field::content_type, reply.content_type);
    res_.set(http::field::cache_control, "no-store");
    if (!reply.allow.empty()) res_.set(http::field::allow, reply.allow);
    if (!reply.authenticate.empty()) res_.set(http::field::www_authenticate, reply.authenticate);
    res_.body() = reply.body;
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    Arm();
    http::async_write(stream_, res_, [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (keep_alive) return self->Read();
      self->Close();
    });
  }

  // Ends the connection under a new deadline. After a timeout Beast has already closed the socket,
  // so in plain mode the shutdown error is ignored and the first read fails, which ends the chain.
  void Close() {
    Arm();
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      // Send our end, then read and drop what the client still sends until it closes: closing
      // with unread bytes would reset the connection and could destroy the answer in flight.
      beast::error_code ignored;
      stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  // Bounded twice: by the single Arm in Close and by the byte count. The check comes before the
  // read, so 256 full reads of 4096 bytes reach the limit exactly and one more is still made.
  void Drain() {
    if (drained_ > kDrainLimit) return;
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (!ec) self->Drain();
                            });
  }

  Stream stream_;
  std::shared_ptr<const Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  http::response<http::empty_body> continue_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
};

}  // namespace

// Handlers hold a raw pointer to this object, so it must stay at one address and outlive the
// thread. Members are destroyed in reverse order, which removes the timer and acceptor before the
// io_context they refer to, even when Start fails halfway.
struct Server::Impl {
  std::optional<ssl::context> tls;  // outlives the io_context and so every connection using it
  std::optional<asio::io_context> io;
  std::optional<Tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::shared_ptr<const Shared> shared;
  std::string url;
  std::string certificate_pem;
  std::uint16_t port = 0;
  std::thread thread;

  // Keeps one accept pending: the handler queues the next one itself, or leaves that to the retry
  // timer after an error.
  void Accept() {
    acceptor->async_accept([this](beast::error_code ec, Tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, say: wait a little rather than spin.
        shared->log(fmt::format("devportal: accept failed ({})", ec.message()));
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      if (tls) {
        std::make_shared<Connection<TlsStream>>(TlsStream(std::move(socket), *tls), shared)->Start();
      } else {
        std::make_shared<Connection<PlainStream>>(PlainStream(std::move(socket)), shared)->Start();
      }
      // Start on a connection only queues work, so the listener is ready again without waiting for
      // that client.
      Accept();
    });
  }

  // A second call finds no joinable thread and empty optionals, so it does nothing. It must not be
  // called from the log callback during serving, because that runs on the thread being joined.
  void Stop() {
    if (thread.joinable()) {
      io->stop();
      thread.join();
    }
    // Destroying the io_context destroys the pending handlers and with them every connection.
    retry.reset();
    acceptor.reset();
    io.reset();
  }
};

Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<Portal> portal, ServerOptions options) {
  if (!portal) return Fail("devportal: no portal to serve");
  auto impl = std::make_unique<Impl>();
  std::function<void(std::string_view)> log = std::move(options.log);
  if (!log) log = [](std::string_view line) { platform::WriteStderr(std::string(line) + "\n"); };
  impl->shared = std::make_shared<const Shared>(Shared{std::move(portal), std::move(log), options.deadline});

  if (options.tls) {
    try {
      impl->tls.emplace(ssl::context::tls_server);
    } catch (const std::exception& e) {
      return Fail(fmt::format("tls: cannot make a server context: {}", e.what()));
    }
    SSL_CTX* ctx = impl->tls->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    auto pem = InstallSelfSignedCertificate(ctx, kCertificateValidity);
    if (!pem) return Fail(pem.error());
    impl->certificate_pem = std::move(*pem);
  }

  impl->io.emplace(1);
  impl->acceptor.emplace(*impl->io);
  impl->retry.emplace(*impl->io);
  // Loopback only: the development portal hands out codes to anyone who can reach it.
  const Tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure at
  // the check below.
  beast::error_code ec;
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // Asks the socket for its port, because with options.port 0 the system picks one during bind.
  if (!ec) impl->port = impl->acceptor->local_endpoint(ec).port();
  if (ec) return Fail(Error::FromCode(fmt::format("devportal: cannot listen on 127.0.0.1:{}", options.port), ec));

  impl->url = fmt::format("{}://127.0.0.1:{}", options.tls ? "https" : "http", impl->port);
  // Must come before the thread starts: run returns at once when the io_context has no work.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    // An exception leaving a thread function would terminate the process. Catching it here ends
    // serving, but the thread stays joinable for Stop.
    try {
      raw->io->run();
    } catch (const std::exception& e) {
      raw->shared->log(fmt::format("devportal: server stopped by an error: {}", e.what()));
    }
  });
  // The constructor is private, so make_unique cannot reach it. Moving impl leaves the Impl where
  // it is, and raw stays valid.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
const std::string& Server::URL() const { return impl_->url; }
std::uint16_t Server::Port() const { return impl_->port; }
const std::string& Server::CertificatePem() const { return impl_->certificate_pem; }
void Server::Stop() { impl_->Stop(); }

}  // namespace varnolt::devportal
