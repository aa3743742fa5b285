#include "src/ui/server.h"

// ThreadSanitizer does not model the fences in Asio's handler allocator, and GCC says so once per
// handler type; the sanitizer still checks everything else here.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/range/iterator_range_core.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/platform/browser.h"
#include "src/ui/gunzip.h"
#include "src/ui/handler.h"
#include "src/ui/room.h"
#include "src/ui/web_files.h"

namespace varnolt::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Browsers send a few hundred bytes of header; cookies that other local servers set on
// 127.0.0.1 can add some kilobytes. Far beyond that is not a browser.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Where a connection stands, for making room at the cap: the steady-clock time at which it began to
// wait for a request (or to drain after its last answer), kBusy while it reads, serves or answers a
// request, kEvicted once chosen to make room. The mark changes by compare-and-swap only, so a
// connection either starts its next request or is closed for room, never both.
constexpr Clock::rep kBusy = -1;
constexpr Clock::rep kEvicted = -2;
// After the response to a request whose body was not read: how long, and how much, the unread
// rest is taken and dropped before the socket is closed.
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

class Connection;

// What the listener and every connection share; it outlives them all.
struct Shared {
  std::shared_ptr<Handler> handler;
  Limits limits;

  std::mutex mu;
  std::condition_variable gone;  // a connection ended
  std::list<std::weak_ptr<Connection>> live;
  bool closing = false;  // Shutdown began: no new connections

  // False when the connection must not be served: shutting down, or at the cap with every other
  // connection busy. At the cap the connection idle the longest is closed to make room.
  bool Register(const std::shared_ptr<Connection>& c, std::list<std::weak_ptr<Connection>>::iterator& at);
  void Unregister(std::list<std::weak_ptr<Connection>>::iterator at) {
    std::lock_guard lock(mu);
    live.erase(at);
    gone.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> Live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& w : live) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

// One client connection: wait for a request, read it under its deadlines, hand it to the handler,
// write the answer, and again while the client keeps the connection alive. Everything runs on the
// connection's strand; the connection lives as long as an operation on it is pending.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Rep = Clock::rep;

  Connection(Tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)), accepted_(Clock::now()) {}
  ~Connection() {
    if (registered_) shared_->Unregister(at_);
  }

  // Any thread.
  Clock::rep IdleSince() const { return idle_since_.load(); }
  // Any thread: true when the connection was still idle since then and is now marked for closing.
  bool ClaimForRoom(Clock::rep since) { return idle_since_.compare_exchange_strong(since, kEvicted); }

  bool Register() { return registered_ = shared_->Register(shared_from_this(), at_); }

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Shutdown: the request in hand is finished, then the connection closes; an idle one closes now.
  void BeginClose() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->idle_) self->Abort();
    });
  }

  void Abort() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().shutdown(Tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

 private:
  const Limits& GetLimits() const { return shared_->limits; }

  void WaitForRequest() {
    idle_ = true;
    if (closing_) return Abort();
    if (buffer_.size() > 0) return ReadHeader(Clock::now());  // the next request is already here
    // The first request's header clock starts at the accept; a kept-alive connection may then
    // sit idle for longer before its next request begins.
    stream_.expires_at(first_ ? accepted_ + GetLimits().header : Clock::now() + GetLimits().idle);
    MarkIdle(first_ ? accepted_ : Clock::now());
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;  // left, timed out or closed: nothing to answer
      self->buffer_.commit(n);
      self->ReadHeader(self->first_ ? self->accepted_ : Clock::now());
    });
  }

  void ReadHeader(Clock::time_point start) {
    if (!MarkBusy()) return;  // closed for room: the abort is on its way
    idle_ = false;
    first_ = false;
    start_ = start;
    too_large_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // the body's size is judged once the header is in
    stream_.expires_at(start_ + GetLimits().header);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto length = parser_->content_length();
    if (length && *length > kMaxBodyBytes) {
      // Not read at all: the handler answers, then the connection is closed.
      too_large_ = true;
      return Dispatch();
    }
    if (parser_->is_done()) return Dispatch();
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_at(start_ + GetLimits().request);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_ = {http::status::continue_, parser_->get().version()};
      return http::async_write(stream_, continue_,
                               [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                                 if (write_ec) return;
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) {  // a chunked body that grew past the cap
        self->too_large_ = true;
        return self->Dispatch();
      }
      if (ec) return self->OnReadError(ec);
      self->Dispatch();
    });
  }

  // A request that breaks the rules gets a status; a client that left or stalled gets nothing.
  void OnReadError(beast::error_code ec) {
    const bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!parse_error) return;
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    Write(shared_->handler->Unreadable(ec == http::error::header_limit ? 431 : 400));
  }

  void Dispatch() {
    stream_.expires_never();  // the handler's own time (a join's portal call) is not the client's
    auto& m = parser_->get();
    Request req;
    req.method = View(m.method_string());
    req.target = View(m.target());
    auto hosts = m.equal_range(http::field::host);
    if (hosts.first != hosts.second) {
      req.host = View(hosts.first->value());
      req.host_repeated = std::next(hosts.first) != hosts.second;
    }
    req.token = View(m["X-Varnolt-Token"]);
    for (const auto& field : boost::make_iterator_range(m.equal_range(http::field::accept_encoding))) {
      if (!req.accept_encoding.empty()) req.accept_encoding += ", ";
      req.accept_encoding += View(field.value());
    }
    req.body = std::move(m.body());
    req.body_too_large = too_large_;
    keep_alive_ = m.keep_alive() && !too_large_;
    head_ = req.method == "HEAD";
    version_ = m.version();
    shared_->handler->ServeHTTP(std::move(req), [self = shared_from_this()](Response res) {
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
    });
  }

  void Write(Response r) {
    res_ = {};
    res_.version(version_);
    res_.result(r.status);
    for (auto& [name, value] : r.headers) res_.set(name, value);
    const bool keep = keep_alive_ && !closing_;
    res_.keep_alive(keep);
    // A HEAD answer carries the length the GET body would have, and no body.
    if (!r.no_body) res_.content_length(r.body.size());
    if (!head_ && !r.no_body) res_.body() = std::move(r.body);
    stream_.expires_after(GetLimits().write);
    http::async_write(stream_, res_, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!keep) return self->Close();
      self->WaitForRequest();
    });
  }

  // Sends our end, then reads and drops what the client still sends until it closes: closing with
  // unread bytes would reset the connection and could destroy the answer in flight.
  void Close() {
    idle_ = true;
    if (closing_) return Abort();
    beast::error_code ignored;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    MarkIdle(Clock::now());
    Drain();
  }

  void MarkIdle(Clock::time_point since) {
    Clock::rep busy = kBusy;
    idle_since_.compare_exchange_strong(busy, since.time_since_epoch().count());
  }

  bool MarkBusy() {
    Clock::rep now = idle_since_.load();
    while (now != kEvicted) {
      if (idle_since_.compare_exchange_weak(now, kBusy)) return true;
    }
    return false;
  }

  void Drain() {
    if (drained_ > kDrainLimit) return;
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (!ec) self->Drain();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  std::list<std::weak_ptr<Connection>>::iterator at_;
  bool registered_ = false;
  const Clock::time_point accepted_;
  Clock::time_point start_;
  bool first_ = true;
  bool idle_ = true;
  bool closing_ = false;
  bool too_large_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> res_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
  std::atomic<Clock::rep> idle_since_{kBusy};
};

bool Shared::Register(const std::shared_ptr<Connection>& c, std::list<std::weak_ptr<Connection>>::iterator& at) {
  // Declared before the lock, so that they go after it: the last reference to a connection ends it,
  // and its end takes the lock.
  std::vector<std::shared_ptr<Connection>> keep;
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mu);
    if (closing) return false;
    const Room room = MakeRoom(live, limits.connections, kEvicted, keep, victim);
    if (room == Room::kNone) return false;
    at = live.insert(live.end(), c);
  }
  if (victim) victim->Abort();
  return true;
}

bool RetryableAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(io);
  Tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry{accept_strand};
  std::vector<std::thread> threads;
  bool started = false;
  std::uint16_t port = 0;
  std::string browser_page;  // Options::browser_page_path
  std::string page_written;  // where OpenBrowser put the page, for its removal

  Handler& GetHandler() { return *shared->handler; }

  // The forwarding page holds the token: it goes with the run.
  // (Through the platform layer: std::filesystem on Windows brings in the whole of locale.)
  void RemoveBrowserPage() { platform::RemoveForwardingPage(page_written); }

  void Accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, Tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        if (!RetryableAcceptError(ec)) {
          GetHandler().Log().Printf("ui: server stopped: {}", ec.message());
          return;
        }
        // Out of descriptors, say: wait a little rather than spin.
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      auto c = std::make_shared<Connection>(std::move(socket), shared);
      if (c->Register()) c->Run();
      Accept();
    });
  }

  void RunIo() {
    // A handler that throws loses its own connection, not the window.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
      }
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  // The join first, while the I/O threads still run its reply; then the I/O threads. The
  // connections go with the io_context, and the handler with the last reference to it.
  impl_->GetHandler().StopJoins();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->RemoveBrowserPage();
}

Result<std::unique_ptr<Server>> Server::New(Options options) {
  const BuiltInFile* page = FindBuiltIn("web/index.html");
  if (page == nullptr) {
    return Fail(Error::Wrap("ui: the window's page is missing from this build",
                            Error("web/index.html: not among the built-in files")));
  }
  std::optional<std::string> text = page->gzip ? Gunzip(page->data) : std::string(page->data);
  if (!text) {
    return Fail(Error::Wrap("ui: the window's page is missing from this build",
                            Error("web/index.html: its built-in form cannot be unpacked")));
  }
  return NewWithIndex(std::move(options), std::move(*text));
}

Result<std::unique_ptr<Server>> Server::NewWithIndex(Options options, std::string page, Limits limits) {
  std::string browser_page = options.browser_page_path;
  auto handler = Handler::NewWithIndex(std::move(options), std::move(page));
  if (!handler) return Fail(std::move(handler.error()));
  auto impl = std::make_unique<Impl>();
  impl->browser_page = std::move(browser_page);
  impl->shared->handler = std::move(*handler);
  impl->shared->limits = limits;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::Start() {
  Impl& s = *impl_;
  if (s.started) return Fail("ui: listen: the window is already being served");
  beast::error_code ec;
  const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  s.acceptor.open(loopback.protocol(), ec);
  if (!ec) s.acceptor.bind(loopback, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  Tcp::endpoint local;
  if (!ec) local = s.acceptor.local_endpoint(ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Fail(Error::FromCode("ui: listen", ec));
  }
  s.port = local.port();
  s.GetHandler().SetHostWant(fmt::format("127.0.0.1:{}", s.port));
  s.Accept();
  try {
    for (int i = 0; i < std::max(1, s.shared->limits.io_threads); ++i) s.threads.emplace_back([&s] { s.RunIo(); });
  } catch (const std::system_error& e) {
    if (s.threads.empty()) {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      return Fail(Error::FromCode("ui: listen", e.code()));
    }
    // One thread serves too, a little more slowly.
  }
  s.started = true;
  s.GetHandler().Log().Printf("ui: window served at http://{}/ (token in the address the browser was given)",
                              s.GetHandler().HostWant());
  return {};
}

void Server::OpenBrowser() {
  const std::string url = URL();
  std::error_code ec = impl_->started ? platform::OpenBrowser(url, impl_->browser_page, &impl_->page_written)
                                      : std::make_error_code(std::errc::not_connected);
  if (ec) {
    // The customer needs the token to open the window by hand, so this one line carries it.
    impl_->GetHandler().Log().Printf("ui: could not open the browser ({}). Open this address yourself: {}",
                                     ec.message(), url);
    return;
  }
  impl_->GetHandler().Log().Printf("ui: browser opened at http://{}/", impl_->GetHandler().HostWant());
}

Result<void> Server::Shutdown(std::chrono::milliseconds bound) {
  Impl& s = *impl_;
  if (!s.started) return {};
  s.RemoveBrowserPage();
  const auto deadline = Clock::now() + bound;
  // Once the listener is closed no connection is accepted any more; the wait is part of the bound.
  auto stopped_accepting = std::make_shared<std::promise<void>>();
  asio::dispatch(s.accept_strand, [&s, stopped_accepting] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.retry.cancel();
    stopped_accepting->set_value();
  });
  stopped_accepting->get_future().wait_until(deadline);
  {
    std::lock_guard lock(s.shared->mu);
    s.shared->closing = true;
  }
  for (auto& c : s.shared->Live()) c->BeginClose();

  std::unique_lock lock(s.shared->mu);
  if (s.shared->gone.wait_until(lock, deadline, [&s] { return s.shared->live.empty(); })) return {};
  const std::size_t left = s.shared->live.size();
  lock.unlock();
  for (auto& c : s.shared->Live()) c->Abort();
  return Fail(fmt::format("ui: shutdown: {} connection(s) still busy after {} ms; closed", left, bound.count()));
}

std::uint16_t Server::Port() const { return impl_->port; }

const std::string& Server::Token() const { return impl_->shared->handler->Token(); }

std::string Server::URL() const {
  if (!impl_->started) return {};
  return fmt::format("http://{}/?t={}", impl_->shared->handler->HostWant(), impl_->shared->handler->Token());
}

}  // namespace varnolt::ui
