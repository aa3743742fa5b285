#include "src/lan/service.h"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "src/base/rfc3339.h"
#include "src/lan/wire.h"
#include "src/platform/socket_wait.h"
#include "src/platform/system_error.h"
#include "src/rbac/scope.h"

namespace varnolt::lan {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kAcceptRetry{100};

std::string RemoteText(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

std::string ReadErrorText(const error_code& ec, bool timed_out, bool evicted) {
  if (evicted) return "lan: read: closed to make room for newer connections";
  if (timed_out) return "lan: read: i/o timeout";
  if (ec == asio::error::eof) return "lan: read: EOF";
  if (ec == asio::error::not_found) return fmt::format("lan: read: line longer than {} bytes", kMaxLineBytes);
  return "lan: read: " + ec.message();
}

}  // namespace

// The socket stays with the service's io_context, which this keeps alive; the consumer uses it
// only in blocking calls, which need no loop running. (Moving it to a loop of its own would need
// the socket released from the service's, which Windows allows only from 8.1 on and Wine not at all.)
struct Connection::Impl {
  std::shared_ptr<const void> io_owner;
  tcp::socket socket;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<std::size_t> Connection::Read(std::span<char> into) {
  error_code ec;
  std::size_t n = impl_->socket.read_some(asio::buffer(into.data(), into.size()), ec);
  if (ec) return Fail(ec == asio::error::eof ? "lan: read: EOF" : "lan: read: " + ec.message());
  return n;
}

Result<void> Connection::Write(std::string_view bytes) {
  error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return Fail("lan: write: " + ec.message());
  return {};
}

void Connection::Close() {
  error_code ignored;
  impl_->socket.close(ignored);
}

namespace {

// One step of a timed call on a socket: waits until it would not block. Only the socket's native
// handle is read, so a Shutdown on another thread may run at the same time.
Result<void> WaitFor(tcp::socket& socket, platform::SocketDirection direction, std::chrono::milliseconds timeout,
                     std::string_view what) {
  auto ready = platform::WaitSocket(static_cast<std::uintptr_t>(socket.native_handle()), direction, timeout);
  if (!ready) return Fail(Error::FromCode(fmt::format("lan: {}", what), ready.error()));
  if (*ready == platform::SocketReady::kTimedOut) {
    return Fail(Error(fmt::format("lan: {}: i/o timeout", what), std::make_error_code(std::errc::timed_out)));
  }
  return {};
}

// A write step never hands the system more than this, so that on a socket in blocking mode the
// step that follows a "writable" answer has little to wait for.
constexpr std::size_t kWriteStepBytes = 64 * 1024;

}  // namespace

Result<std::size_t> Connection::Read(std::span<char> into, std::chrono::milliseconds timeout) {
  if (auto ready = WaitFor(impl_->socket, platform::SocketDirection::kRead, timeout, "read"); !ready) {
    return Fail(ready.error());
  }
  error_code ec;
  std::size_t n = impl_->socket.read_some(asio::buffer(into.data(), into.size()), ec);
  if (ec == asio::error::eof) return 0;
  if (ec) return Fail("lan: read: " + ec.message());
  return n;
}

Result<void> Connection::Write(std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    if (auto ready = WaitFor(impl_->socket, platform::SocketDirection::kWrite, timeout, "write"); !ready) {
      return Fail(ready.error());
    }
    error_code ec;
    const std::size_t step = std::min(bytes.size(), kWriteStepBytes);
    const std::size_t n = impl_->socket.write_some(asio::buffer(bytes.data(), step), ec);
    if (ec) return Fail("lan: write: " + ec.message());
    bytes.remove_prefix(n);
  }
  return {};
}

void Connection::Shutdown() {
  error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// Handlers hold the bare pointer: the service joins its network thread before the Impl goes; only
// an operator prompt still running holds it longer.
struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  ServiceConfig cfg;
  const std::function<void(Session)>* on_session = nullptr;
  NonceLedger ledger;

  asio::io_context io;
  tcp::acceptor listener{io};
  asio::steady_timer accept_retry{io};
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex mu;  // guards addr, closed and pending
  std::optional<std::string> addr;
  bool closed = false;
  std::condition_variable taken;
  std::deque<Session> pending;  // admitted, waiting for TakeSession

  struct Conn;
  // The connections still reading their request line, oldest first; only the network thread
  // touches it.
  std::list<std::shared_ptr<Conn>> reading;

  explicit Impl(ServiceConfig c) : cfg(std::move(c)), ledger(cfg.ledger_clock) {}

  void Audit(const std::string& event, const AuditFields& fields) const {
    if (cfg.audit) cfg.audit(event, fields);
  }
  void Indicator(bool on) const {
    if (cfg.indicator) cfg.indicator(on);
  }

  void Accept() {
    if (stop) return;
    listener.async_accept([self = this](const error_code& ec, tcp::socket socket) {
      if (self->stop) return;
      if (ec) {
        self->Audit("accept_error", {{"error", "lan: accept: " + ec.message()}});
        self->accept_retry.expires_after(kAcceptRetry);
        self->accept_retry.async_wait([self](const error_code& wait_ec) {
          if (!wait_ec) self->Accept();
        });
        return;
      }
      std::make_shared<Conn>(self, std::move(socket))->Run();
      self->Accept();
    });
  }

  // One engineer's connection through the admission steps.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Impl* s, tcp::socket sock) : service(s), socket(std::move(sock)), deadline(socket.get_executor()) {}
    Impl* service;
    tcp::socket socket;
    asio::steady_timer deadline;
    std::string buffer;
    std::string remote;
    bool timed_out = false;
    bool evicted = false;
    std::optional<std::list<std::shared_ptr<Conn>>::iterator> at;  // its place in reading

    // A deadline that fired just as its operation completed may already be queued when it is
    // cancelled; the generation keeps it from cutting short the next operation.
    unsigned generation = 0;
    void ArmDeadline(std::chrono::milliseconds after) {
      deadline.expires_after(after);
      deadline.async_wait([self = shared_from_this(), armed = ++generation](const error_code& ec) {
        if (ec || armed != self->generation) return;
        self->timed_out = true;
        error_code ignored;
        self->socket.cancel(ignored);
      });
    }

    void CancelDeadline() {
      ++generation;
      deadline.cancel();
    }

    void Run() {
      error_code ec;
      const auto peer = socket.remote_endpoint(ec);
      if (ec) return;  // already gone
      remote = RemoteText(peer);
      auto& reading = service->reading;
      if (reading.size() >= std::max<std::size_t>(1, service->cfg.max_reading)) {
        // Room for this one: the oldest reader stops and is refused.
        auto oldest = reading.front();
        oldest->StopReading();
        oldest->evicted = true;
        error_code ignored;
        oldest->socket.cancel(ignored);
      }
      at = reading.insert(reading.end(), shared_from_this());
      ArmDeadline(service->cfg.read_deadline);
      asio::async_read_until(
          socket, asio::dynamic_buffer(buffer, kMaxLineBytes), '\n',
          [self = shared_from_this()](const error_code& read_ec, std::size_t n) { self->OnLine(read_ec, n); });
    }

    void StopReading() {
      if (!at) return;
      service->reading.erase(*at);
      at.reset();
    }

    void OnLine(const error_code& ec, std::size_t n) {
      StopReading();
      if (ec) return Deny("read_error", ReadErrorText(ec, timed_out, evicted));
      CancelDeadline();
      timed_out = false;
      auto request = DecodeAuthRequest(std::string_view(buffer).substr(0, n));
      if (!request) return Deny("bad_request", "no auth token");
      auto token = rbac::Verify(service->cfg.portal_public_key_b64, true, *request);
      if (!token) return Deny("verify_failed", token.error().Text());
      // A token for another computer, or one that names no key the live channel could be bound to,
      // is refused before its nonce is spent or anybody is asked.
      if (auto device = rbac::CheckScopeDevice(token->scope, service->cfg.device_code); !device) {
        return Deny("wrong_device", device.error().Text());
      }
      if (auto key = rbac::ScopeEngineerKey(token->scope); !key) return Deny("no_key", key.error().Text());
      // Verify has read the expiry; the ledger keeps the nonce until a while after it. From here on
      // the nonce is spent, whatever follows: a token the operator refused cannot come back.
      auto expiry = base::ParseRfc3339(token->expires_at);
      const auto until =
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(expiry ? *expiry : base::SysNanos{});
      if (!service->ledger.Admit(token->nonce, until)) {
        return Deny("replay", "token nonce already used or missing");
      }
      if (service->cfg.unattended) return Admit(std::move(*token), false);
      if (service->cfg.unavailable) {
        if (auto why = service->cfg.unavailable(*token)) return Deny("unavailable", std::move(*why));
      }
      if (!service->cfg.on_connect) return Deny("prompt_denied", "operator denied");
      Prompt(std::move(*token));
    }

    // While the operator is asked, the connection is watched: the engineer sends nothing after its
    // request line until it has the reply, so the socket turning readable means it has gone (or
    // misbehaves). The request is then withdrawn: the prompt is told to stop asking, and whatever
    // it answers, the engineer is refused. Only the network thread touches these.
    bool prompting = false;
    std::optional<std::string> withdrawn;  // why, once the watch saw the engineer go
    std::stop_source withdraw;

    void Prompt(rbac::RoleToken token) {
      prompting = true;
      socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        if (ec || !self->prompting) return;
        error_code unread;
        const bool sent_more = self->socket.available(unread) > 0 && !unread;
        self->withdrawn = sent_more ? "lan: the engineer sent more before the operator answered"
                                    : "lan: the engineer closed the connection before the operator answered";
        self->withdraw.request_stop();
      });
      // The prompt may block for as long as the operator takes: never on the network thread.
      std::thread([keep = service->shared_from_this(), self = shared_from_this(), token = std::move(token),
                   stop = withdraw.get_token()]() mutable {
        const OperatorAnswer answer = keep->cfg.on_connect(token, self->remote, stop);
        asio::post(keep->io, [self = std::move(self), answer, token = std::move(token)]() mutable {
          self->prompting = false;
          error_code ignored;
          self->socket.cancel(ignored);  // the watch
          if (self->withdrawn) return self->Deny("withdrawn", std::move(*self->withdrawn));
          if (answer == OperatorAnswer::kDeny) return self->Deny("prompt_denied", "operator denied");
          self->Admit(std::move(token), answer == OperatorAnswer::kControl);
        });
      }).detach();
    }

    void Deny(std::string stage, std::string error) {
      AuditFields fields{{"remote", remote}, {"stage", std::move(stage)}};
      if (!error.empty()) fields.emplace("error", std::move(error));
      service->Audit("auth_denied", fields);
      timed_out = false;
      ArmDeadline(service->cfg.deny_deadline);
      auto reply = std::make_shared<std::string>(DeniedReply());
      asio::async_write(socket, asio::buffer(*reply),
                        [self = shared_from_this(), reply](const error_code&, std::size_t) {
                          // A refusal that cannot be written is not reported.
                          self->CancelDeadline();
                          error_code ignored;
                          self->socket.shutdown(tcp::socket::shutdown_both, ignored);
                          self->socket.close(ignored);
                        });
    }

    void Admit(rbac::RoleToken token, bool control) {
      service->Indicator(true);
      service->Audit("session_start", {{"role", token.role},
                                       {"subject", token.subject},
                                       {"remote", remote},
                                       {"unattended", service->cfg.unattended}});
      CancelDeadline();
      auto reply = std::make_shared<std::string>(OkReply(service->cfg.device_name));
      asio::async_write(socket, asio::buffer(*reply),
                        [self = shared_from_this(), reply, token = std::move(token), control](const error_code& ec,
                                                                                              std::size_t) mutable {
                          if (ec) {
                            self->service->Audit("session_write_error",
                                                 {{"remote", self->remote}, {"error", "lan: write: " + ec.message()}});
                            error_code ignored;
                            self->socket.close(ignored);
                            return;
                          }
                          self->HandOn(std::move(token), control);
                        });
    }

    void HandOn(rbac::RoleToken token, bool control) {
      // The connection leaves the network thread's loop: the consumer gets it as a blocking socket.
      auto impl = std::make_unique<Connection::Impl>(service->shared_from_this(), std::move(socket));
      std::string reply = OkReply(service->cfg.device_name);
      reply.pop_back();  // the line feed
      Session session{std::make_shared<Connection>(std::move(impl)),
                      token.role,
                      std::move(token),
                      remote,
                      std::move(reply),
                      control};
      if (*service->on_session) {
        std::thread([consume = *service->on_session, session = std::move(session)]() mutable {
          consume(std::move(session));
        }).detach();
        return;
      }
      std::lock_guard lock(service->mu);
      if (service->closed) {
        session.conn->Close();
        return;
      }
      service->pending.push_back(std::move(session));
      service->taken.notify_one();
    }
  };
};

Service::Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->on_session = &on_session; }

std::unique_ptr<Service> Service::NewService(ServiceConfig config) {
  return std::unique_ptr<Service>(new Service(std::make_shared<Impl>(std::move(config))));
}

Service::~Service() {
  Stop();
  if (impl_->thread.joinable()) {
    impl_->io.stop();
    impl_->thread.join();
  }
}

Result<void> Service::Start() {
  Impl& s = *impl_;
  error_code ec;
  const auto address = asio::ip::make_address_v4(s.cfg.listen_address, ec);
  if (!ec && (s.cfg.port < 0 || s.cfg.port > 65535)) ec = asio::error::invalid_argument;
  if (!ec) s.listener.open(tcp::v4(), ec);
  if (!ec) s.listener.bind(tcp::endpoint(address, static_cast<std::uint16_t>(s.cfg.port)), ec);
  if (!ec) s.listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    s.listener.close(ignored);
    return Fail(Error::FromCode("lan: service listen", platform::SystemError(ec.value())));
  }
  {
    std::lock_guard lock(s.mu);
    s.addr = RemoteText(s.listener.local_endpoint());
  }
  asio::post(s.io, [&s] { s.Accept(); });
  s.thread = std::thread([&s] { s.io.run(); });
  return {};
}

void Service::Stop() {
  std::deque<Session> left;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    left.swap(impl_->pending);
  }
  impl_->stop = true;
  impl_->taken.notify_all();
  for (auto& session : left) session.conn->Close();
  if (!impl_->thread.joinable()) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl_->io, [s = impl_.get(), closed] {
    error_code ignored;
    s->listener.close(ignored);
    s->accept_retry.cancel();
    closed->set_value();
  });
  done.wait_for(std::chrono::seconds(2));
}

std::optional<std::string> Service::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

std::optional<Session> Service::TakeSession(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  impl_->taken.wait_for(lock, wait, [this] { return impl_->closed || !impl_->pending.empty(); });
  if (impl_->closed || impl_->pending.empty()) return std::nullopt;
  Session s = std::move(impl_->pending.front());
  impl_->pending.pop_front();
  return s;
}

}  // namespace varnolt::lan
