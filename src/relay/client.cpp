// The TURN client on Asio: one io_context and thread per allocation, every step a coroutine on it
// with a deadline (a watchdog timer that cancels the step's socket). The public calls start a
// coroutine there and wait for its result; the thread itself never blocks.
//
// A connection to the relay (a Link) is a TCP socket, optionally behind an HTTP proxy's CONNECT,
// optionally with a TLS engine between the socket and the plain bytes. The control link carries
// the allocation's requests and a reader that matches answers to their transactions and queues the
// relay's ConnectionAttempt indications; each data link carries one ConnectionBind and then the
// peer's bytes.
#include "src/relay/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/relay/credentials.h"
#include "src/relay/schedule.h"
#include "src/relay/tls_engine.h"

namespace varnolt::relay {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
template <class T>
using Awaitable = asio::awaitable<T>;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The proxy's answer to CONNECT: a status line and headers, no body; far below this in practice.
constexpr std::size_t kProxyAnswerLimit = 8192;
// One socket read.
constexpr std::size_t kReadChunk = 16384;
// Plain bytes handed to the TLS engine at a time by a write, so a time-out measures progress.
constexpr std::size_t kWriteChunk = 65536;
// What a data stream's writes may leave waiting to go before Write waits for the relay to take it.
constexpr std::uint64_t kWriteBacklog = 256 * 1024;
// How long a closed data stream still sends what was written before it.
constexpr std::chrono::milliseconds kCloseFlush{2000};
// ConnectionAttempts waiting for Accept; the relay gives up on a peer after 30 s anyway, so more
// than a handful only means a flood: the rest are dropped.
constexpr std::size_t kMaxPendingAttempts = 16;
// Messages one exchange skips (indications, stale answers) before the relay counts as faulty.
constexpr int kMaxSkipped = 32;
// How long a release (Refresh with lifetime 0) is waited for on Close.
constexpr std::chrono::milliseconds kReleaseWait{1000};

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The deadline a time-out from now gives; a very long one (milliseconds::max() for "no limit")
// saturates instead of wrapping into the past.
Clock::time_point In(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

Error TimedOut(std::string what) {
  return Error(fmt::format("relay: {} timed out", what), std::make_error_code(std::errc::timed_out));
}

Error Net(std::string_view what, const ErrorCode& ec) { return Error::FromCode(fmt::format("relay: {}", what), ec); }

std::string HostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Text from the network for a log line or an error: printable ASCII only, bounded.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

// Wakes coroutines waiting for something to change (an answer, a write done, an attempt queued).
// Waiters always re-check their condition: a wake-up says only "look again".
class Signal {
 public:
  void Notify() {
    for (auto* t : waiters_) t->cancel();
  }
  Awaitable<void> Wait(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiters_.push_back(&timer);
    co_await timer.async_wait(kUse);
    std::erase(waiters_, &timer);
  }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

// Cancels a step when its deadline passes (the step then fails with operation_aborted, and Fired
// tells the two apart). A wake-up left over after the step ended does nothing.
class Watchdog {
 public:
  template <class Cancel>
  Watchdog(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline, Cancel cancel)
      : timer_(ex), state_(std::make_shared<State>()) {
    if (!deadline) return;
    timer_.expires_at(*deadline);
    timer_.async_wait([state = state_, cancel = std::move(cancel)](const ErrorCode& ec) {
      if (ec || state->done) return;
      state->fired = true;
      cancel();
    });
  }
  ~Watchdog() {
    state_->done = true;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    bool fired = false;
    bool done = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// One connection to the relay. Touched only on the allocation's thread.
struct Link {
  explicit Link(asio::io_context& io) : socket(io), resolver(io) {}

  void Close() {
    if (closed) return;
    closed = true;
    ErrorCode ignored;
    resolver.cancel();
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    out.clear();
    progress.Notify();
  }

  Tcp::socket socket;
  Tcp::resolver resolver;
  std::unique_ptr<TlsEngine> tls;
  std::string early;  // bytes that came with the proxy's answer, for whatever speaks next
  std::string in;     // plain bytes received and not yet taken
  bool eof = false;   // nothing more will come
  bool closed = false;
  bool closing = false;  // Close asked for: the rest of it once what was queued is written
  // Writes, in order, by one writer coroutine at a time.
  std::deque<std::string> out;
  bool writing = false;
  std::uint64_t queued = 0;
  std::uint64_t written = 0;
  std::optional<Error> write_error;
  Signal progress;
};

using LinkPtr = std::shared_ptr<Link>;

Awaitable<void> WriteLoop(LinkPtr link) {
  while (!link->out.empty() && !link->closed) {
    std::string chunk = std::move(link->out.front());
    link->out.pop_front();
    auto [ec, n] = co_await asio::async_write(link->socket, asio::buffer(chunk), kUse);
    if (ec) {
      link->write_error = Net("sending to the relay", ec);
      link->out.clear();
      break;
    }
    link->written += n;
    link->progress.Notify();
  }
  link->writing = false;
  link->progress.Notify();
  if (link->closing) link->Close();
}

void Enqueue(const LinkPtr& link, std::string wire) {
  if (link->closed || wire.empty()) return;
  link->queued += wire.size();
  link->out.push_back(std::move(wire));
  if (!link->writing) {
    link->writing = true;
    asio::co_spawn(link->socket.get_executor(), WriteLoop(link), asio::detached);
  }
}

// Plain bytes onto the link (through TLS when it has it).
Result<void> SendPlain(const LinkPtr& link, std::string_view plain) {
  if (link->closed) return Fail("relay: the connection is closed");
  if (link->write_error) return Fail(*link->write_error);
  if (!link->tls) {
    Enqueue(link, std::string(plain));
    return {};
  }
  for (std::size_t at = 0; at < plain.size(); at += kWriteChunk) {
    if (auto r = link->tls->Send(Bytes(plain.substr(at, kWriteChunk))); !r) return r;
    Enqueue(link, link->tls->TakeOutgoing());
  }
  return {};
}

// Until everything queued so far is on the wire; timeout counts from the last progress.
Awaitable<Result<void>> WaitWritten(LinkPtr link, std::chrono::milliseconds timeout) {
  const std::uint64_t target = link->queued;
  std::uint64_t seen = link->written;
  auto deadline = In(timeout);
  for (;;) {
    if (link->write_error) co_return Fail(*link->write_error);
    if (link->written >= target) co_return Result<void>{};
    if (link->closed) co_return Fail("relay: the connection is closed");
    if (link->written != seen) {
      seen = link->written;
      deadline = In(timeout);
    }
    if (Clock::now() >= deadline) co_return Fail(TimedOut("sending to the relay"));
    co_await link->progress.Wait(deadline);
  }
}

// Writes bytes straight to the socket (the steps before the link's writer takes over).
Awaitable<Result<void>> RawWrite(LinkPtr link, std::string bytes, Clock::time_point deadline, std::string what) {
  Watchdog dog(link->socket.get_executor(), deadline, [link] { link->socket.cancel(); });
  auto [ec, n] = co_await asio::async_write(link->socket, asio::buffer(bytes), kUse);
  if (dog.Fired()) co_return Fail(TimedOut(what));
  if (ec) co_return Fail(Net(what, ec));
  co_return Result<void>{};
}

// One read from the socket, appended to into: how many bytes, 0 at the end of the stream.
Awaitable<Result<std::size_t>> ReadWire(LinkPtr link, std::optional<Clock::time_point> deadline, std::string& into,
                                        std::string what) {
  if (link->closed) co_return Fail("relay: the connection is closed");
  std::array<char, kReadChunk> chunk;
  // Only this read is cancelled at its deadline: a write in flight on the same socket goes on.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  Watchdog dog(link->socket.get_executor(), deadline, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  auto [ec, n] =
      co_await link->socket.async_read_some(asio::buffer(chunk), asio::bind_cancellation_slot(cancel->slot(), kUse));
  if (dog.Fired()) co_return Fail(TimedOut(what));
  if (link->closed) co_return Fail("relay: the connection is closed");
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Fail(Net(what, ec));
  into.append(chunk.data(), n);
  co_return n;
}

// Reads until plain bytes are in link->in, or the stream ended (link->eof).
Awaitable<Result<void>> Fill(LinkPtr link, std::optional<Clock::time_point> deadline, std::string what) {
  while (!link->eof) {
    std::string wire;
    auto n = co_await ReadWire(link, deadline, wire, what);
    if (!n) co_return Fail(n.error());
    if (*n == 0) {
      link->eof = true;
      break;
    }
    if (!link->tls) {
      link->in += wire;
      co_return Result<void>{};
    }
    if (auto r = link->tls->Received(Bytes(wire)); !r) co_return r;
    Enqueue(link, link->tls->TakeOutgoing());  // a key update's answer, say
    std::string plain = link->tls->TakePlain();
    if (link->tls->PeerClosed()) link->eof = true;
    if (!plain.empty()) {
      link->in += plain;
      co_return Result<void>{};
    }
  }
  co_return Result<void>{};
}

// The next whole STUN message from the link.
Awaitable<Result<std::vector<std::uint8_t>>> NextMessage(LinkPtr link, std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto size = FramedSize(Bytes(link->in));
    if (!size) co_return Fail(Error::Wrap("relay: the relay sent something other than STUN", size.error()));
    if (*size && link->in.size() >= **size) {
      std::vector<std::uint8_t> wire(link->in.begin(), link->in.begin() + static_cast<std::ptrdiff_t>(**size));
      link->in.erase(0, **size);
      co_return wire;
    }
    if (link->eof) co_return Fail("relay: the relay closed the connection");
    if (auto r = co_await Fill(link, deadline, "waiting for the relay's answer"); !r) co_return Fail(r.error());
  }
}

// "CONNECT relay:port" through the proxy, its answer read whole (bounded) and judged.
Awaitable<Result<void>> ProxyConnect(LinkPtr link, const ClientOptions& o) {
  const std::string target = HostPort(o.server.host, o.server.port);
  const auto deadline = In(o.step_timeout);
  auto sent = co_await RawWrite(link, fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target), deadline,
                                "asking the proxy to connect");
  if (!sent) co_return sent;
  std::string answer;
  std::size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() >= kProxyAnswerLimit) co_return Fail("relay: the proxy's answer to CONNECT is too long");
    auto n = co_await ReadWire(link, deadline, answer, "waiting for the proxy's answer");
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("relay: the proxy closed the connection without an answer");
  }
  if (end > kProxyAnswerLimit) co_return Fail("relay: the proxy's answer to CONNECT is too long");
  const std::string status = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.x 2xx reason"
  const bool ok = status.starts_with("HTTP/1.") && status.size() >= 12 && status[8] == ' ' && status[9] == '2' &&
                  std::isdigit(static_cast<unsigned char>(status[10])) &&
                  std::isdigit(static_cast<unsigned char>(status[11])) && (status.size() == 12 || status[12] == ' ');
  if (!ok) co_return Fail("relay: the proxy refused the connection: " + Printable(status));
  link->early = answer.substr(end + 4);
  co_return Result<void>{};
}

Awaitable<Result<void>> Handshake(LinkPtr link, const ClientOptions& o) {
  auto engine = NewTlsEngine({o.server.tls_name.empty() ? o.server.host : o.server.tls_name, o.ca_file});
  if (!engine) co_return Fail(engine.error());
  link->tls = std::move(*engine);
  const auto deadline = In(o.step_timeout);
  std::string wire = std::exchange(link->early, {});
  for (;;) {
    if (!wire.empty()) {
      if (auto r = link->tls->Received(Bytes(wire)); !r) co_return r;
      wire.clear();
    }
    if (std::string out = link->tls->TakeOutgoing(); !out.empty()) {
      auto r = co_await RawWrite(link, std::move(out), deadline, "the TLS handshake with the relay");
      if (!r) co_return r;
    }
    if (link->tls->HandshakeDone()) break;
    auto n = co_await ReadWire(link, deadline, wire, "the TLS handshake with the relay");
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("relay: the relay closed the connection during the TLS handshake");
  }
  link->in += link->tls->TakePlain();
  co_return Result<void>{};
}

// Connects a link to the relay: directly or through the proxy, then TLS unless plain is asked.
Awaitable<Result<void>> Dial(LinkPtr link, const ClientOptions& o) {
  const bool proxied = o.proxy.has_value();
  const std::string& host = proxied ? o.proxy->host : o.server.host;
  const std::uint16_t port = proxied ? o.proxy->port : o.server.port;
  const std::string where = proxied ? fmt::format("the proxy at {}", HostPort(host, port))
                                    : fmt::format("the relay at {}", HostPort(host, port));
  Tcp::resolver::results_type endpoints;
  {
    Watchdog dog(link->socket.get_executor(), In(o.step_timeout), [link] { link->resolver.cancel(); });
    auto [ec, results] = co_await link->resolver.async_resolve(host, std::to_string(port), kUse);
    if (dog.Fired()) co_return Fail(TimedOut("looking up " + host));
    if (link->closed) co_return Fail("relay: the connection is closed");
    if (ec) co_return Fail(Net(fmt::format("cannot find {}", where), ec));
    endpoints = std::move(results);
  }
  {
    Watchdog dog(link->socket.get_executor(), In(o.step_timeout), [link] {
      ErrorCode ignored;
      link->socket.close(ignored);
    });
    auto [ec, endpoint] = co_await asio::async_connect(link->socket, endpoints, kUse);
    if (dog.Fired()) co_return Fail(TimedOut("connecting to " + where));
    if (link->closed) co_return Fail("relay: the connection is closed");
    if (ec) co_return Fail(Net(fmt::format("cannot connect to {}", where), ec));
  }
  ErrorCode ignored;
  link->socket.set_option(Tcp::no_delay(true), ignored);
  if (proxied) {
    if (auto r = co_await ProxyConnect(link, o); !r) co_return r;
  }
  if (o.server.tls) {
    if (auto r = co_await Handshake(link, o); !r) co_return r;
  } else {
    link->in += std::exchange(link->early, {});
  }
  co_return Result<void>{};
}

std::string MethodName(Method m) {
  switch (m) {
    case Method::kAllocate:
      return "the allocation";
    case Method::kRefresh:
      return "the refresh";
    case Method::kCreatePermission:
      return "the permission";
    case Method::kConnect:
      return "the connection to the peer";
    case Method::kConnectionBind:
      return "the data connection's bind";
    default:
      return "the request";
  }
}

struct Answer {
  Message message;
  std::vector<std::uint8_t> wire;
};

Result<void> NewTransaction(Message& m) {
  if (auto r = base::RandomBytes(m.transaction); !r)
    return Fail(Error::Wrap("relay: no random transaction id", r.error()));
  return {};
}

// A request on a link that has no reader of its own yet: the answer with its transaction id.
Awaitable<Result<Answer>> Exchange(LinkPtr link, Message m, std::span<const std::uint8_t> key,
                                   Clock::time_point deadline) {
  if (auto r = NewTransaction(m); !r) co_return Fail(r.error());
  m.fingerprint = true;
  auto wire = WriteMessage(m, key);
  if (!wire) co_return Fail(wire.error());
  if (auto r = SendPlain(link, std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size())); !r) {
    co_return Fail(r.error());
  }
  for (int skipped = 0; skipped <= kMaxSkipped; ++skipped) {
    auto in = co_await NextMessage(link, deadline);
    if (!in) co_return Fail(in.error());
    auto message = ReadMessage(*in);
    if (!message || message->transaction != m.transaction || message->method != m.method ||
        (message->type_class != Class::kSuccess && message->type_class != Class::kError)) {
      continue;
    }
    co_return Answer{std::move(*message), std::move(*in)};
  }
  co_return Fail("relay: the relay did not answer the request");
}

// A success answer signed with the key, or the error the relay gave.
Result<void> Judge(const Answer& a, std::span<const std::uint8_t> key) {
  const std::string what = MethodName(a.message.method);
  if (a.message.type_class == Class::kError) {
    const auto e = a.message.Error();
    if (!e) return Fail(fmt::format("relay: the relay refused {} without saying why", what));
    if (e->code == 401)
      return Fail(fmt::format("relay: the relay refused the credential (401 {})", Printable(e->reason)));
    return Fail(fmt::format("relay: the relay refused {} ({} {})", what, e->code, Printable(e->reason)));
  }
  if (auto r = VerifyIntegrity(a.wire, key); !r) {
    return Fail(Error::Wrap(
        fmt::format("relay: the relay's answer to {} is not signed with the credential's key", what), r.error()));
  }
  return {};
}

bool IsStaleNonce(const Answer& a) {
  const auto e = a.message.Error();
  return a.message.type_class == Class::kError && e && e->code == 438 && a.message.Text(attr::kNonce).has_value();
}

struct Attempt {
  std::uint32_t id = 0;
  Address peer;
};

class Core;

class RelayStream final : public DataStream {
 public:
  RelayStream(std::shared_ptr<Core> core, LinkPtr link) : core_(std::move(core)), link_(std::move(link)) {}
  ~RelayStream() override { Close(); }
  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) override;
  Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) override;
  void Close() override;

 private:
  std::shared_ptr<Core> core_;  // first: the link's socket needs the core's io_context
  LinkPtr link_;
};

// The allocation's state and thread; shared with the data streams, which may outlive the
// Allocation object (their calls then fail at once).
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(ClientOptions options) : options_(std::move(options)), work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Core() { Stop(); }

  // Runs body on the allocation's thread and waits for its result.
  template <class T, class F>
  Result<T> Run(F&& body) {
    // Shared with the handler: it may still be inside set_value when the waiter has returned.
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Fail("relay: the allocation is closed");
      asio::co_spawn(io_, body(), [done](std::exception_ptr failure, Result<T> r) {
        if (failure) {
          done->set_value(Fail("relay: the client failed unexpectedly"));
        } else {
          done->set_value(std::move(r));
        }
      });
    }
    return result.get();
  }

  // Runs f on the allocation's thread, unless it has stopped.
  template <class F>
  void Post(F&& f) {
    std::lock_guard lock(mu_);
    if (!stopped_) asio::post(io_, std::forward<F>(f));
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    (void)Run<void>([this] { return Release(); });
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Awaitable<Result<void>> Open();
  Awaitable<Result<void>> Permit(Address peer);
  Awaitable<Result<std::shared_ptr<DataStream>>> Connect(Address peer);
  Awaitable<Result<std::optional<Accepted>>> Accept(std::chrono::milliseconds wait, std::stop_token stop);
  void WakeAccept() { attempts_signal_.Notify(); }

  Address relayed;  // set by Open, then fixed

 private:
  LinkPtr NewLink() {
    auto link = std::make_shared<Link>(io_);
    std::erase_if(links_, [](const std::weak_ptr<Link>& l) { return l.expired(); });
    links_.push_back(link);
    return link;
  }
  void Log(std::string_view line) {
    if (options_.log != nullptr) options_.log->Write(line);
  }
  std::span<const std::uint8_t> Key() const { return key_; }
  void Sign(Message& m, std::string_view nonce) const {
    m.AddText(attr::kUsername, options_.username);
    m.AddText(attr::kRealm, realm_);
    m.AddText(attr::kNonce, nonce);
    m.integrity = true;
  }

  Awaitable<Result<Answer>> Transact(Message m, Clock::time_point deadline);
  Awaitable<Result<Answer>> Request(std::function<Message()> build);
  Awaitable<Result<void>> Refresh(std::uint32_t lifetime);
  Awaitable<Result<void>> CreatePermission(const Address& peer);
  Awaitable<Result<std::shared_ptr<DataStream>>> Bind(std::uint32_t id);
  Awaitable<void> ReadLoop();
  Awaitable<void> KeepLoop();
  Awaitable<Result<void>> Release();
  void Lose(Error why);
  Result<void> Usable() const {
    if (closing_) return Fail("relay: the allocation is closed");
    if (lost_) return Fail(Error::Wrap("relay: the allocation is lost", *lost_));
    return {};
  }

  ClientOptions options_;
  asio::io_context io_;  // first of the members that use it
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_: no more work is taken

  // The rest belongs to the allocation's thread.
  LinkPtr control_;
  std::vector<std::weak_ptr<Link>> links_;
  std::string realm_;
  std::string nonce_;
  Md5Digest key_{};
  bool allocated_ = false;
  std::chrono::seconds granted_{0};
  std::vector<Address> permitted_;
  struct Pending {
    Method method;
    std::optional<Answer> answer;
    Signal arrived;
  };
  std::map<TransactionId, Pending*> pending_;
  std::deque<Attempt> attempts_;
  Signal attempts_signal_;
  Signal keeper_;
  bool closing_ = false;
  std::optional<Error> lost_;
};

Awaitable<Result<void>> Core::Open() {
  control_ = NewLink();
  if (options_.proxy) {
    Log(fmt::format("relay: connecting to {} through the proxy {}",
                    HostPort(options_.server.host, options_.server.port),
                    HostPort(options_.proxy->host, options_.proxy->port)));
  }
  if (auto r = co_await Dial(control_, options_); !r) co_return r;
  const auto lifetime = static_cast<std::uint32_t>(options_.lifetime.count());
  const auto allocate = [&] {
    Message m;
    m.method = Method::kAllocate;
    m.AddRequestedTransport(kTransportTcp);
    m.AddLifetime(lifetime);
    return m;
  };
  // Unsigned first: the relay answers with its realm and a nonce.
  auto challenge = co_await Exchange(control_, allocate(), {}, In(options_.step_timeout));
  if (!challenge) co_return Fail(challenge.error());
  const auto e = challenge->message.Error();
  if (challenge->message.type_class == Class::kSuccess) {
    co_return Fail("relay: the relay allocated without asking for the credential");
  }
  if (!e || e->code != 401) co_return Judge(*challenge, {});
  const auto realm = challenge->message.Text(attr::kRealm);
  const auto nonce = challenge->message.Text(attr::kNonce);
  if (!realm || !nonce) co_return Fail("relay: the relay's challenge has no realm and nonce");
  realm_ = *realm;
  nonce_ = *nonce;
  auto key = LongTermKey(options_.username, realm_, options_.password);
  if (!key) co_return Fail(key.error());
  key_ = *key;
  for (int attempt = 0;; ++attempt) {
    Message m = allocate();
    Sign(m, nonce_);
    auto answer = co_await Exchange(control_, m, Key(), In(options_.step_timeout));
    if (!answer) co_return Fail(answer.error());
    if (attempt == 0 && IsStaleNonce(*answer)) {
      nonce_ = *answer->message.Text(attr::kNonce);
      continue;
    }
    if (auto r = Judge(*answer, Key()); !r) co_return r;
    const auto address = answer->message.XorAddress(attr::kXorRelayedAddress);
    if (!address) co_return Fail("relay: the relay's answer has no relayed address");
    relayed = *address;
    granted_ = std::chrono::seconds(answer->message.Lifetime().value_or(lifetime));
    break;
  }
  allocated_ = true;
  Log(fmt::format("relay: allocated {} on {} for {} s", FormatAddress(relayed), options_.server.host,
                  granted_.count()));
  asio::co_spawn(io_, ReadLoop(), asio::detached);
  asio::co_spawn(io_, KeepLoop(), asio::detached);
  co_return Result<void>{};
}

Awaitable<Result<Answer>> Core::Transact(Message m, Clock::time_point deadline) {
  if (auto r = NewTransaction(m); !r) co_return Fail(r.error());
  m.fingerprint = true;
  auto wire = WriteMessage(m, Key());
  if (!wire) co_return Fail(wire.error());
  const LinkPtr link = control_;
  if (auto r = SendPlain(link, std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size())); !r) {
    co_return Fail(r.error());
  }
  Pending pending{m.method, std::nullopt, {}};
  pending_[m.transaction] = &pending;
  while (!pending.answer && !link->closed && Clock::now() < deadline) co_await pending.arrived.Wait(deadline);
  pending_.erase(m.transaction);
  if (pending.answer) co_return std::move(*pending.answer);
  if (lost_) co_return Fail(Error::Wrap("relay: the allocation is lost", *lost_));
  if (link->closed) co_return Fail("relay: the control connection is closed");
  co_return Fail(TimedOut("waiting for the relay's answer to " + MethodName(m.method)));
}

// A signed request on the control connection, sent again once with the new nonce when the relay
// says the old one is stale.
Awaitable<Result<Answer>> Core::Request(std::function<Message()> build) {
  for (int attempt = 0;; ++attempt) {
    Message m = build();
    Sign(m, nonce_);
    auto answer = co_await Transact(std::move(m), In(options_.step_timeout));
    if (!answer) co_return answer;
    if (attempt == 0 && IsStaleNonce(*answer)) {
      nonce_ = *answer->message.Text(attr::kNonce);
      continue;
    }
    if (auto r = Judge(*answer, Key()); !r) co_return Fail(r.error());
    co_return answer;
  }
}

Awaitable<Result<void>> Core::Refresh(std::uint32_t lifetime) {
  auto answer = co_await Request([&] {
    Message m;
    m.method = Method::kRefresh;
    m.AddLifetime(lifetime);
    return m;
  });
  if (!answer) co_return Fail(answer.error());
  if (const auto granted = answer->message.Lifetime()) granted_ = std::chrono::seconds(*granted);
  co_return Result<void>{};
}

Awaitable<Result<void>> Core::CreatePermission(const Address& peer) {
  auto answer = co_await Request([&] {
    Message m;
    m.method = Method::kCreatePermission;
    m.AddXorAddress(attr::kXorPeerAddress, peer);
    return m;
  });
  if (!answer) co_return Fail(answer.error());
  co_return Result<void>{};
}

Awaitable<Result<void>> Core::Permit(Address peer) {
  if (auto r = Usable(); !r) co_return r;
  peer.port = 0;  // permissions are per IP address
  if (auto r = co_await CreatePermission(peer); !r) co_return r;
  if (std::find(permitted_.begin(), permitted_.end(), peer) == permitted_.end()) permitted_.push_back(peer);
  const std::string text = FormatAddress(peer);
  Log(fmt::format("relay: peers at {} permitted", text.substr(0, text.rfind(':'))));
  co_return Result<void>{};
}

Awaitable<Result<std::shared_ptr<DataStream>>> Core::Connect(Address peer) {
  if (auto r = Usable(); !r) co_return Fail(r.error());
  auto answer = co_await Request([&] {
    Message m;
    m.method = Method::kConnect;
    m.AddXorAddress(attr::kXorPeerAddress, peer);
    return m;
  });
  if (!answer) co_return Fail(answer.error());
  const auto id = answer->message.ConnectionId();
  if (!id) co_return Fail("relay: the relay's answer to the connection has no connection id");
  auto stream = co_await Bind(*id);
  if (stream) Log(fmt::format("relay: connected to {} through the relay", FormatAddress(peer)));
  co_return stream;
}

// A data connection of its own for the relay's connection id: ConnectionBind, then raw bytes.
Awaitable<Result<std::shared_ptr<DataStream>>> Core::Bind(std::uint32_t id) {
  LinkPtr link = NewLink();
  if (auto r = co_await Dial(link, options_); !r) {
    link->Close();
    co_return Fail(Error::Wrap("relay: the data connection", r.error()));
  }
  // The data connection is a session of its own on the relay, with a nonce of its own: a stale
  // or unknown nonce is answered with a fresh one, which is tried once.
  std::string nonce = nonce_;
  for (int attempt = 0;; ++attempt) {
    Message m;
    m.method = Method::kConnectionBind;
    m.AddConnectionId(id);
    Sign(m, nonce);
    auto answer = co_await Exchange(link, m, Key(), In(options_.step_timeout));
    if (!answer) {
      link->Close();
      co_return Fail(Error::Wrap("relay: the data connection", answer.error()));
    }
    const auto e = answer->message.Error();
    const auto fresh = answer->message.Text(attr::kNonce);
    if (attempt == 0 && e && (e->code == 438 || e->code == 401) && fresh && *fresh != nonce) {
      nonce = *fresh;
      continue;
    }
    if (auto r = Judge(*answer, Key()); !r) {
      link->Close();
      co_return Fail(r.error());
    }
    break;
  }
  // Whatever came after the answer (the peer's first bytes) stays in link->in for the first Read.
  co_return std::shared_ptr<DataStream>(std::make_shared<RelayStream>(shared_from_this(), link));
}

Awaitable<Result<std::optional<Accepted>>> Core::Accept(std::chrono::milliseconds wait, std::stop_token stop) {
  const auto deadline = In(wait);
  while (attempts_.empty()) {
    if (auto r = Usable(); !r) co_return Fail(r.error());
    if (stop.stop_requested() || Clock::now() >= deadline) co_return std::optional<Accepted>();
    co_await attempts_signal_.Wait(deadline);
  }
  if (auto r = Usable(); !r) co_return Fail(r.error());
  const Attempt attempt = attempts_.front();
  attempts_.pop_front();
  auto stream = co_await Bind(attempt.id);
  if (!stream) co_return Fail(stream.error());
  Log(fmt::format("relay: accepted a connection from {}", FormatAddress(attempt.peer)));
  co_return std::optional<Accepted>(Accepted{std::move(*stream), attempt.peer});
}

Awaitable<void> Core::ReadLoop() {
  const LinkPtr link = control_;
  for (;;) {
    auto wire = co_await NextMessage(link, std::nullopt);
    if (!wire) {
      Lose(Error::Wrap("relay: the control connection to the relay ended", wire.error()));
      co_return;
    }
    auto m = ReadMessage(*wire);
    if (!m) continue;  // framed but ill-formed: dropped, the stream stays in step
    if (m->type_class == Class::kSuccess || m->type_class == Class::kError) {
      // An answer nobody waits for (its request timed out) is dropped.
      const auto it = pending_.find(m->transaction);
      if (it != pending_.end() && it->second->method == m->method && !it->second->answer) {
        it->second->answer = Answer{std::move(*m), std::move(*wire)};
        it->second->arrived.Notify();
      }
    } else if (m->type_class == Class::kIndication && m->method == Method::kConnectionAttempt) {
      const auto id = m->ConnectionId();
      const auto peer = m->XorAddress(attr::kXorPeerAddress);
      if (id && peer && attempts_.size() < kMaxPendingAttempts) {
        attempts_.push_back({*id, *peer});
        attempts_signal_.Notify();
      }
    }
  }
}

// Refreshes the allocation at half its granted lifetime and the permissions before they lapse.
Awaitable<void> Core::KeepLoop() {
  const auto refresh_after = [&] {
    return options_.refresh_interval.count() > 0 ? options_.refresh_interval : RefreshAfter(granted_);
  };
  const auto permission_after = [&] {
    return options_.refresh_interval.count() > 0 ? options_.refresh_interval
                                                 : std::chrono::milliseconds(kPermissionRefresh);
  };
  auto next_refresh = In(refresh_after());
  auto next_permission = In(permission_after());
  while (!closing_ && !lost_) {
    co_await keeper_.Wait(std::min(next_refresh, next_permission));
    if (closing_ || lost_) break;
    const auto now = Clock::now();
    if (now >= next_refresh) {
      if (auto r = co_await Refresh(static_cast<std::uint32_t>(options_.lifetime.count())); !r) {
        if (!closing_) Lose(r.error());
        break;
      }
      Log(fmt::format("relay: refreshed the allocation {} for {} s", FormatAddress(relayed), granted_.count()));
      next_refresh = now + refresh_after();
    }
    if (now >= next_permission && !closing_) {
      for (const Address& peer : std::vector<Address>(permitted_)) {
        if (auto r = co_await CreatePermission(peer); !r) {
          if (!closing_) Lose(r.error());
          co_return;
        }
      }
      next_permission = now + permission_after();
    }
  }
}

void Core::Lose(Error why) {
  if (closing_ || lost_) return;
  Log(fmt::format("relay: the allocation on {} is lost: {}", options_.server.host, why.Text()));
  lost_ = why;
  if (control_) control_->Close();
  keeper_.Notify();
  attempts_signal_.Notify();
  for (auto& [id, p] : pending_) p->arrived.Notify();
  if (options_.on_lost) options_.on_lost(why);
}

Awaitable<Result<void>> Core::Release() {
  if (closing_) co_return Result<void>{};
  closing_ = true;
  keeper_.Notify();
  attempts_signal_.Notify();
  if (allocated_ && !lost_ && control_ && !control_->closed) {
    Message m;
    m.method = Method::kRefresh;
    m.AddLifetime(0);
    Sign(m, nonce_);
    auto answer =
        co_await Transact(std::move(m), In(std::min<std::chrono::milliseconds>(kReleaseWait, options_.step_timeout)));
    Log(answer ? fmt::format("relay: released the allocation {}", FormatAddress(relayed))
               : fmt::format("relay: the allocation {} was left to expire: {}", FormatAddress(relayed),
                             answer.error().Text()));
  }
  for (auto& weak : links_) {
    if (auto link = weak.lock()) link->Close();
  }
  for (auto& [id, p] : pending_) p->arrived.Notify();
  co_return Result<void>{};
}

Result<std::size_t> RelayStream::Read(std::span<char> into, std::chrono::milliseconds timeout) {
  if (into.empty()) return std::size_t{0};
  return core_->Run<std::size_t>([&]() -> Awaitable<Result<std::size_t>> {
    const LinkPtr link = link_;
    if (link->in.empty() && !link->eof) {
      auto r = co_await Fill(link, In(timeout), "waiting for the peer's data");
      if (!r) co_return Fail(r.error());
    }
    const std::size_t n = std::min(into.size(), link->in.size());
    std::copy_n(link->in.data(), n, into.data());
    link->in.erase(0, n);
    co_return n;
  });
}

Result<void> RelayStream::Write(std::string_view bytes, std::chrono::milliseconds timeout) {
  return core_->Run<void>([&]() -> Awaitable<Result<void>> {
    const LinkPtr link = link_;
    if (link->closing) co_return Fail("relay: the connection is closed");
    if (auto r = SendPlain(link, bytes); !r) co_return r;
    // Like a socket's send buffer: the caller goes on while little waits to go, and waits for the
    // relay to take it only past that. Waiting for every record to reach the wire held the screen
    // share's thread between frames and moved its captures against the screen's own changes.
    if (link->queued - link->written <= kWriteBacklog) co_return Result<void>{};
    co_return co_await WaitWritten(link, timeout);
  });
}

void RelayStream::Close() {
  core_->Post([link = link_] {
    // What was handed over still goes before the end, as a socket sends its buffer before its FIN
    // (the channel's last record, say), but not for longer than kCloseFlush.
    if (!link->writing) {
      link->Close();
      return;
    }
    link->closing = true;
    auto timer = std::make_shared<asio::steady_timer>(link->socket.get_executor(), kCloseFlush);
    timer->async_wait([link, timer](const ErrorCode&) { link->Close(); });
  });
}

}  // namespace

struct Allocation::Impl {
  std::shared_ptr<Core> core;
};

Allocation::Allocation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Allocation::~Allocation() { Close(); }

Result<std::unique_ptr<Allocation>> Allocation::Open(ClientOptions options) {
  if (options.server.host.empty() || options.server.port == 0) return Fail("relay: no relay address");
  auto core = std::make_shared<Core>(std::move(options));
  auto opened = core->Run<void>([&] { return core->Open(); });
  if (!opened) {
    core->Stop();
    return Fail(opened.error());
  }
  return std::make_unique<Allocation>(std::make_unique<Impl>(Impl{std::move(core)}));
}

Address Allocation::Relayed() const { return impl_->core->relayed; }

Result<void> Allocation::Permit(const Address& peer) {
  return impl_->core->Run<void>([&] { return impl_->core->Permit(peer); });
}

Result<std::shared_ptr<DataStream>> Allocation::Connect(const Address& peer) {
  return impl_->core->Run<std::shared_ptr<DataStream>>([&] { return impl_->core->Connect(peer); });
}

Result<std::optional<Accepted>> Allocation::Accept(std::chrono::milliseconds wait, std::stop_token stop) {
  Core* core = impl_->core.get();
  std::stop_callback wake(stop, [core] { core->Post([core] { core->WakeAccept(); }); });
  return core->Run<std::optional<Accepted>>([&] { return core->Accept(wait, stop); });
}

void Allocation::Close() {
  if (impl_ && impl_->core) impl_->core->Stop();
}

}  // namespace varnolt::relay
