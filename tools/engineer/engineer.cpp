#include "tools/engineer/engineer.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "src/base/rfc3339.h"
#include "src/lan/wire.h"
#include "src/live/channel.h"
#include "src/platform/socket_wait.h"

namespace varnolt::engineer {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connects and writes request within the deadline, and reads one reply line when want_reply within
// the consent wait after that.
Result<std::string> Exchange(const Peer& to, std::string_view request, bool want_reply) {
  error_code ec;
  const auto address = asio::ip::make_address_v4(to.host, ec);
  if (ec) return Fail("engineer: bad host " + to.host + ": " + ec.message());
  asio::io_context io;
  tcp::socket socket(io);
  std::string reply;
  std::optional<std::string> failure;
  asio::steady_timer limit(io), note(io);
  bool replied = false;
  auto fail = [&](std::string what, const error_code& e) {
    failure = what + ": " + e.message();
    limit.cancel();
    note.cancel();
  };

  auto give_up = [&](std::chrono::milliseconds after, std::string why) {
    limit.expires_after(after);
    limit.async_wait([&, why = std::move(why)](const error_code& e) {
      if (e) return;
      failure = why;
      error_code ignored;
      socket.close(ignored);
      note.cancel();
    });
  };
  give_up(to.deadline, "no answer within the deadline");
  socket.async_connect(tcp::endpoint(address, to.port), [&](const error_code& c) {
    if (c) return fail("connect", c);
    asio::async_write(socket, asio::buffer(request.data(), request.size()), [&](const error_code& w, std::size_t) {
      if (w) return fail("write", w);
      if (!want_reply) {
        limit.cancel();
        return;
      }
      // The customer is being asked now: as long as they may take, and a word when it takes a while.
      give_up(to.consent_wait, "the customer did not answer in time");
      note.expires_after(kWaitingNote);
      note.async_wait([&](const error_code& e) {
        if (!e && !replied && to.on_waiting) to.on_waiting();
      });
      asio::async_read_until(socket, asio::dynamic_buffer(reply, lan::kMaxLineBytes), '\n',
                             [&](const error_code& r, std::size_t n) {
                               replied = true;
                               limit.cancel();
                               note.cancel();
                               if (failure) return;
                               if (r) return fail("read", r);
                               reply.resize(n - 1);
                             });
    });
  });
  io.run();
  if (failure) return Fail("engineer: " + *failure);
  return reply;
}

// The engineer's connection as the live channel's byte stream: blocking calls on a connected socket,
// each bounded by a wait for readiness.
class EngineerStream final : public live::ByteStream {
 public:
  EngineerStream(std::unique_ptr<asio::io_context> io, tcp::socket socket)
      : io_(std::move(io)), socket_(std::move(socket)) {}

  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) override {
    if (auto ready = Wait(platform::SocketDirection::kRead, timeout); !ready) return Fail(ready.error());
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    if (ec == asio::error::eof) return 0;
    if (ec) return Fail("engineer: read: " + ec.message());
    return n;
  }

  Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) override {
    while (!bytes.empty()) {
      if (auto ready = Wait(platform::SocketDirection::kWrite, timeout); !ready) return Fail(ready.error());
      error_code ec;
      const std::size_t n =
          socket_.write_some(asio::buffer(bytes.data(), std::min<std::size_t>(bytes.size(), 64 * 1024)), ec);
      if (ec) return Fail("engineer: write: " + ec.message());
      bytes.remove_prefix(n);
    }
    return {};
  }

  void Close() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  Result<void> Wait(platform::SocketDirection direction, std::chrono::milliseconds timeout) {
    auto ready = platform::WaitSocket(static_cast<std::uintptr_t>(socket_.native_handle()), direction, timeout);
    if (!ready) return Fail(Error::FromCode("engineer: wait", ready.error()));
    if (*ready == platform::SocketReady::kTimedOut) {
      return Fail(Error("engineer: i/o timeout", std::make_error_code(std::errc::timed_out)));
    }
    return {};
  }

  std::unique_ptr<asio::io_context> io_;
  tcp::socket socket_;
};

}  // namespace

Result<void> SendLanMessage(const Peer& to, std::string_view from, std::string_view text) {
  const std::string line =
      lan::EncodeMessage({std::string(from), std::string(text), base::FormatRfc3339(std::chrono::system_clock::now())});
  auto done = Exchange(to, line, false);
  if (!done) return Fail(done.error());
  return {};
}

Result<std::string> PresentToken(const Peer& to, std::string_view auth_line) { return Exchange(to, auth_line, true); }

Result<std::string> PresentToken(const Peer& to, std::string_view auth_line, const std::function<void()>& on_waiting) {
  Peer with_note = to;
  with_note.on_waiting = on_waiting;
  return Exchange(with_note, auth_line, true);
}

}  // namespace varnolt::engineer

namespace varnolt::engineer {

Result<LiveOpening> OpenLive(const Peer& to, std::string_view auth_line, const live::EngineerKeyPair& keys,
                             std::string_view nonce, const AgentWanted& wanted,
                             const std::function<void(std::string_view reply)>& on_reply) {
  error_code ec;
  const auto address = asio::ip::make_address_v4(to.host, ec);
  if (ec) return Fail("engineer: bad host " + to.host + ": " + ec.message());
  auto io = std::make_unique<asio::io_context>();
  tcp::socket socket(*io);
  std::optional<error_code> connected;
  socket.async_connect(tcp::endpoint(address, to.port), [&](const error_code& c) { connected = c; });
  io->run_for(to.deadline);
  if (!connected) return Fail("engineer: no answer within the deadline");
  if (*connected) return Fail("engineer: connect: " + connected->message());
  auto stream = std::make_shared<EngineerStream>(std::move(io), std::move(socket));

  // The auth line, and the reply line read byte by byte: the channel's first bytes follow it. The
  // reply waits for the customer's answer, as long as they may take.
  using Clock = std::chrono::steady_clock;
  auto until = [](Clock::time_point t) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()), std::chrono::milliseconds(0));
  };
  if (auto w = stream->Write(auth_line, to.deadline); !w) return Fail(w.error());
  const auto deadline = Clock::now() + to.consent_wait;
  const auto note_at = Clock::now() + kWaitingNote;
  bool noted = false;
  std::string reply;
  for (char c = 0; c != '\n';) {
    const auto wait = until(noted ? deadline : std::min(deadline, note_at));
    auto n = stream->Read(std::span(&c, 1), wait);
    if (!n && n.error().Is(std::errc::timed_out) && !noted && Clock::now() < deadline) {
      noted = true;
      if (reply.empty() && to.on_waiting) to.on_waiting();
      c = 0;
      continue;
    }
    if (!n && n.error().Is(std::errc::timed_out)) return Fail("engineer: the customer did not answer in time");
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("engineer: the agent closed the connection before its reply");
    if (reply.size() == lan::kMaxLineBytes) return Fail("engineer: reply line too long");
    reply += c;
  }
  reply.pop_back();
  on_reply(reply);
  if (!reply.starts_with("{\"type\":\"ok\"")) return LiveOpening{std::move(reply), std::nullopt};

  live::Settings settings;
  settings.handshake_timeout = to.deadline;
  const live::AgentExpectation expect{wanted.portal_public_key_b64, wanted.device_code, reply};
  auto channel = live::OpenChannel(stream, keys, nonce, expect, settings);
  if (!channel) return Fail(channel.error());
  return LiveOpening{std::move(reply), std::move(*channel)};
}

Result<void> WatchChannel(live::SecureChannel& channel, std::chrono::milliseconds watch,
                          const std::function<void(const live::Message&)>& on_message) {
  // The watch ends with Close from a timer thread, which makes the waiting Receive return.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, watch, [&] { return done; })) {
      timed_out = true;
      lock.unlock();
      channel.Close(live::EndReason::kNormal);
    }
  });
  Result<void> outcome;
  for (;;) {
    auto message = channel.Receive();
    if (!message) {
      std::lock_guard lock(mu);
      if (!timed_out) outcome = Fail(message.error());
      break;
    }
    on_message(*message);
    if (std::holds_alternative<live::End>(*message)) break;
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  timer.join();
  channel.Close(live::EndReason::kNormal);
  return outcome;
}

Result<std::string> ConnectLive(const Peer& to, std::string_view auth_line, const live::EngineerKeyPair& keys,
                                std::string_view nonce, const AgentWanted& wanted, std::chrono::milliseconds watch,
                                const std::function<void(std::string_view reply)>& on_reply,
                                const std::function<void(const live::Message&)>& on_message) {
  auto opened = OpenLive(to, auth_line, keys, nonce, wanted, on_reply);
  if (!opened) return Fail(opened.error());
  if (!opened->channel) return std::move(opened->reply);
  if (auto watched = WatchChannel(*opened->channel, watch, on_message); !watched) return Fail(watched.error());
  return std::move(opened->reply);
}

std::string DescribeMessage(const live::Message& m) {
  if (const auto* f = std::get_if<live::Frame>(&m)) return fmt::format("live: frame of {} bytes", f->data.size());
  if (const auto* e = std::get_if<live::End>(&m)) {
    return fmt::format("live: end, reason {}", static_cast<int>(e->reason));
  }
  return fmt::format("live: message of type 0x{:02x}", static_cast<int>(live::TypeOf(m)));
}

}  // namespace varnolt::engineer
