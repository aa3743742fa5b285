#include "tools/engineer/viewer.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/platform/files.h"
#include "tools/engineer/viewer_files.h"
#include "tools/engineer/viewer_rules.h"

namespace varnolt::engineer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;

// A page request is a request line and a few headers; the page sends no bodies.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 1024;
// A viewer whose socket answers no ping for this long is gone (its tab closed without a word).
constexpr std::chrono::seconds kSocketIdleLimit{30};
constexpr std::size_t kTokenBytes = 32;
constexpr std::string_view kTokenPlaceholder = "{{TOKEN}}";

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

class Socket;

// Everything the connections share. Only the viewer's thread touches it after Start.
struct Shared {
  ViewerOptions options;
  std::string token;
  std::uint16_t port = 0;
  std::string page;  // the page with its token filled in
  std::string policy;
  std::weak_ptr<Socket> viewer;
  std::optional<std::string> ended;  // why the session ended, once it has
  std::string pointer_shape;         // the latest notes about the pointer, for a page that joins
  std::string pointer_at;

  void Log(std::string_view line) const { options.log(line); }
};

std::string EndedNote(std::string_view reason) {
  return json::Compact(json::Value::Object()
                           .Add("type", json::Value::String("ended"))
                           .Add("reason", json::Value::String(std::string(reason))));
}

// The one viewer's WebSocket: updates and notes out, in order, input in.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(beast::tcp_stream stream, std::shared_ptr<Shared> shared)
      : ws_(std::move(stream)), shared_(std::move(shared)) {}

  void Accept(http::request<http::string_body> request) {
    // The socket keeps its own deadlines from here on.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = shared_->options.deadline;
    timeouts.idle_timeout = kSocketIdleLimit;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxViewerInputBytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "varnolt-engineer"); }));
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  void Update(std::string update) {
    if (!open_ || closing_) return;
    if (want_whole_ && !IsWholeFrameUpdate(update)) return;
    if (queued_updates_ >= kMaxQueuedUpdates || queued_bytes_ + update.size() > kMaxQueuedBytes) {
      // A viewer this far behind skips what waits: the next whole frame replaces all of it.
      DropQueuedUpdates();
      want_whole_ = true;
      if (shared_->options.on_key_frame) shared_->options.on_key_frame();
      if (!IsWholeFrameUpdate(update)) return;
    }
    want_whole_ = false;
    ++queued_updates_;
    queued_bytes_ += update.size();
    Queue({false, std::move(update)});
  }

  // A note about the pointer; a page that has not had its first whole picture gets it too (the
  // pointer is drawn over whatever the canvas shows).
  void Note(std::string note) {
    if (!open_ || closing_) return;
    Queue({true, std::move(note)});
  }

  // Tells the page why the session ended, then closes once everything queued is written.
  void Finish(std::string_view reason, std::shared_ptr<std::promise<bool>> told) {
    if (closing_) return;
    closing_ = true;
    told_ = std::move(told);
    if (!open_) return;  // OnAccept finishes
    Queue({true, EndedNote(reason)});
  }

 private:
  struct Outgoing {
    bool text = false;
    std::string data;
  };

  void OnAccept(beast::error_code ec) {
    if (ec) {
      shared_->Log(fmt::format("engineer: viewer socket refused ({})", ec.message()));
      return Gone();
    }
    open_ = true;
    if (shared_->ended) {
      // The session ended while this page was connecting: it is told so and closed.
      closing_ = true;
      Queue({true, EndedNote(*shared_->ended)});
      return Read();
    }
    Queue({true, R"({"type":"live"})"});
    if (!shared_->pointer_shape.empty()) Queue({true, shared_->pointer_shape});
    if (!shared_->pointer_at.empty()) Queue({true, shared_->pointer_at});
    if (shared_->options.on_viewer) shared_->options.on_viewer();
    Read();
  }

  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return Gone();
    if (!ws_.got_text()) return Refuse("not text");
    const std::string text = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    auto message = ParseViewerInput(text);
    if (!message) return Refuse(message.error().Text());
    if (*message && !closing_ && shared_->options.on_input) shared_->options.on_input(**message);
    Read();
  }

  // Our page sends nothing else: whatever did is closed, with a reason and without its bytes.
  void Refuse(std::string_view why) {
    shared_->Log(fmt::format("engineer: viewer closed: {}", why));
    DropQueuedUpdates();
    closing_ = true;
    close_code_ = websocket::close_code::policy_error;
    if (!writing_) Write();
  }

  void Queue(Outgoing out) {
    queue_.push_back(std::move(out));
    if (!writing_) Write();
  }

  void Write() {
    if (queue_.empty()) {
      if (closing_) Close();
      return;
    }
    writing_ = true;
    ws_.text(queue_.front().text);
    ws_.async_write(asio::buffer(queue_.front().data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      const Outgoing& done = self->queue_.front();
      if (!done.text) {
        --self->queued_updates_;
        self->queued_bytes_ -= done.data.size();
      }
      self->queue_.pop_front();
      if (ec) return self->Gone();
      self->Write();
    });
  }

  // Keeps the update being written (its bytes are in flight) and every note.
  void DropQueuedUpdates() {
    for (auto it = queue_.begin() + (writing_ ? 1 : 0); it != queue_.end();) {
      if (it->text) {
        ++it;
        continue;
      }
      --queued_updates_;
      queued_bytes_ -= it->data.size();
      it = queue_.erase(it);
    }
  }

  // Only once nothing is being written: a close is a write of its own.
  void Close() {
    if (close_sent_) return;
    close_sent_ = true;
    ws_.async_close(close_code_, [self = shared_from_this()](beast::error_code) {
      if (self->told_) std::exchange(self->told_, nullptr)->set_value(true);
      self->Gone();
    });
  }

  // The socket is done: the next page may connect, and the tool stops sending what nobody sees.
  void Gone() {
    if (gone_) return;
    gone_ = true;
    if (told_) std::exchange(told_, nullptr)->set_value(false);
    if (shared_->viewer.lock().get() == this) shared_->viewer.reset();
    if (open_ && !shared_->ended && shared_->options.on_viewer_gone) shared_->options.on_viewer_gone();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer in_;
  std::deque<Outgoing> queue_;
  std::size_t queued_updates_ = 0;
  std::size_t queued_bytes_ = 0;
  std::shared_ptr<std::promise<bool>> told_;
  websocket::close_code close_code_ = websocket::close_code::normal;
  bool writing_ = false;
  bool close_sent_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool gone_ = false;
  bool want_whole_ = true;
};

// One page request: answered and closed, or handed to the socket when it is the viewer's upgrade.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  void Start() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(shared_->options.deadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return;  // the client left or stalled
      }
      return Send(ec == http::error::header_limit ? 431
                  : ec == http::error::body_limit ? 413
                                                  : 400,
                  "bad request\n", 11);
    }
    auto& req = parser_->get();
    int hosts = 0;
    for (auto it = req.find(http::field::host); it != req.end() && it->name() == http::field::host; ++it) ++hosts;
    ViewerRequest r;
    r.method = View(req.method_string());
    r.target = View(req.target());
    r.host = View(req[http::field::host]);
    r.host_count = hosts;
    r.origin = View(req[http::field::origin]);
    r.upgrade = websocket::is_upgrade(req);
    const ViewerRoute route = RouteViewerRequest(r, shared_->port, shared_->token);
    const unsigned version = req.version();
    switch (route) {
      case ViewerRoute::kPage:
        return Send(200, shared_->page, version, "text/html; charset=utf-8");
      case ViewerRoute::kScript:
        return SendFile("viewer/viewer.js", "text/javascript; charset=utf-8", version);
      case ViewerRoute::kStyle:
        return SendFile("viewer/viewer.css", "text/css; charset=utf-8", version);
      case ViewerRoute::kSocket:
        return Upgrade();
      case ViewerRoute::kForbidden:
        shared_->Log("engineer: viewer request refused (host, token or origin)");
        return Send(403, "forbidden\n", version);
      case ViewerRoute::kNotFound:
        return Send(404, "not found\n", version);
      case ViewerRoute::kMethodNotAllowed:
        return Send(405, "method not allowed\n", version);
    }
  }

  void Upgrade() {
    // After the end every page is let in to be told so; before it, only one at a time.
    if (!shared_->ended && !shared_->viewer.expired())
      return Send(409, "another viewer is connected\n", parser_->get().version());
    auto socket = std::make_shared<Socket>(std::move(stream_), shared_);
    if (!shared_->ended) shared_->viewer = socket;
    socket->Accept(parser_->release());
  }

  void SendFile(std::string_view name, std::string_view type, unsigned version) {
    auto file = FindViewerFile(name);
    if (!file) return Send(404, "not found\n", version);
    Send(200, std::string(*file), version, type);
  }

  void Send(unsigned status, std::string body, unsigned version, std::string_view type = "text/plain; charset=utf-8") {
    const bool head = parser_ && parser_->is_done() && parser_->get().method() == http::verb::head;
    res_ = {};
    res_.version(version);
    res_.result(status);
    res_.set(http::field::server, "varnolt-engineer");
    res_.set(http::field::content_type, type);
    res_.set("Content-Security-Policy", shared_->policy);
    res_.set("X-Frame-Options", "DENY");
    res_.set("X-Content-Type-Options", "nosniff");
    // The address holds the token: never pass it on.
    res_.set("Referrer-Policy", "no-referrer");
    res_.set("Cross-Origin-Opener-Policy", "same-origin");
    res_.set("Cross-Origin-Resource-Policy", "same-origin");
    res_.set(http::field::cache_control, "no-store");
    if (status == 405) res_.set(http::field::allow, "GET, HEAD");
    res_.body() = std::move(body);
    res_.keep_alive(false);
    res_.prepare_payload();
    if (head) res_.body().clear();
    stream_.expires_after(shared_->options.deadline);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

std::string FillToken(std::string_view page, std::string_view token) {
  std::string out;
  for (;;) {
    const auto at = page.find(kTokenPlaceholder);
    out += page.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += token;
    page.remove_prefix(at + kTokenPlaceholder.size());
  }
}

}  // namespace

std::optional<std::string_view> FindViewerFile(std::string_view name) {
  for (const BuiltInFile& f : BuiltInFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

struct Viewer::Impl {
  std::optional<asio::io_context> io;
  std::optional<Tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::shared_ptr<Shared> shared;
  std::string url;
  std::thread thread;

  void Accept() {
    acceptor->async_accept([this](beast::error_code ec, Tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        shared->Log(fmt::format("engineer: viewer accept failed ({})", ec.message()));
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      std::make_shared<Connection>(std::move(socket), shared)->Start();
      Accept();
    });
  }

  void Stop() {
    if (thread.joinable()) {
      io->stop();
      thread.join();
    }
    retry.reset();
    acceptor.reset();
    io.reset();
  }
};

Result<std::unique_ptr<Viewer>> Viewer::Start(ViewerOptions options) {
  auto impl = std::make_unique<Impl>();
  if (!options.log) options.log = [](std::string_view line) { platform::WriteStderr(std::string(line) + "\n"); };
  std::array<std::uint8_t, kTokenBytes> random{};
  if (auto r = base::RandomBytes(random); !r) return Fail(Error::Wrap("engineer: viewer token", r.error()));
  auto page = FindViewerFile("viewer/index.html");
  if (!page) return Fail("engineer: the viewer page is not built in");

  impl->io.emplace(1);
  impl->acceptor.emplace(*impl->io);
  impl->retry.emplace(*impl->io);
  // Loopback only: the page shows the customer's screen and drives its input.
  const Tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  beast::error_code ec;
  std::uint16_t port = 0;
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port = impl->acceptor->local_endpoint(ec).port();
  if (ec) return Fail(Error::FromCode("engineer: viewer cannot listen on 127.0.0.1", ec));

  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->token = base::HexLower(random);
  shared->port = port;
  shared->page = FillToken(*page, shared->token);
  shared->policy = fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self' ws://127.0.0.1:{}; "
      "img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      port);
  impl->shared = shared;
  impl->url = fmt::format("http://127.0.0.1:{}/?t={}", port, shared->token);
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->io->run();
    } catch (const std::exception& e) {
      raw->shared->Log(fmt::format("engineer: viewer stopped by an error: {}", e.what()));
    }
  });
  return std::unique_ptr<Viewer>(new Viewer(std::move(impl)));
}

Viewer::Viewer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Viewer::~Viewer() { Stop(); }
const std::string& Viewer::URL() const { return impl_->url; }
std::uint16_t Viewer::Port() const { return impl_->shared->port; }

void Viewer::SendUpdate(std::string update) {
  if (!impl_->io) return;
  asio::post(*impl_->io, [shared = impl_->shared, update = std::move(update)]() mutable {
    if (auto viewer = shared->viewer.lock()) viewer->Update(std::move(update));
  });
}

void Viewer::SendPointer(std::string note, bool shape) {
  if (!impl_->io) return;
  asio::post(*impl_->io, [shared = impl_->shared, note = std::move(note), shape]() mutable {
    (shape ? shared->pointer_shape : shared->pointer_at) = note;
    if (auto viewer = shared->viewer.lock()) viewer->Note(std::move(note));
  });
}

bool Viewer::End(std::string_view reason, std::chrono::milliseconds wait) {
  if (!impl_->io) return false;
  auto told = std::make_shared<std::promise<bool>>();
  auto result = told->get_future();
  asio::post(*impl_->io, [shared = impl_->shared, reason = std::string(reason), told]() mutable {
    if (shared->ended) return told->set_value(false);
    shared->ended = reason;
    auto viewer = shared->viewer.lock();
    if (!viewer) return told->set_value(false);
    viewer->Finish(reason, told);
  });
  if (result.wait_for(wait) != std::future_status::ready) return false;
  return result.get();
}

void Viewer::Stop() { impl_->Stop(); }

}  // namespace varnolt::engineer
