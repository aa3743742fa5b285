#include "tools/devportal/engineer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>

#include "src/base/rfc3339.h"
#include "src/lan/wire.h"

namespace varnolt::devportal {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connects, writes request, and reads one reply line when want_reply, all within the deadline.
Result<std::string> Exchange(const Peer& to, std::string_view request, bool want_reply) {
  error_code ec;
  const auto address = asio::ip::make_address_v4(to.host, ec);
  if (ec) return Fail("devportal: bad host " + to.host + ": " + ec.message());
  asio::io_context io;
  tcp::socket socket(io);
  std::string reply;
  std::optional<std::string> failure;
  auto fail = [&](std::string what, const error_code& e) { failure = what + ": " + e.message(); };

  // Each handler starts the next step, so a failed step queues nothing more and the io_context
  // runs out of work. The handlers refer to locals, which works because they run only inside
  // run_for below.
  socket.async_connect(tcp::endpoint(address, to.port), [&](const error_code& c) {
    if (c) return fail("connect", c);
    asio::async_write(socket, asio::buffer(request.data(), request.size()), [&](const error_code& w, std::size_t) {
      if (w) return fail("write", w);
      if (!want_reply) return;
      asio::async_read_until(socket, asio::dynamic_buffer(reply, lan::kMaxLineBytes), '\n',
                             [&](const error_code& r, std::size_t n) {
                               if (r) return fail("read", r);
                               // n counts up to and including the line feed, and reply may already
                               // hold bytes after it: for "ok", a line feed and "xy", n is 3 and
                               // reply becomes "ok".
                               reply.resize(n - 1);
                             });
    });
  });
  io.run_for(to.deadline);
  // A stopped context means the chain finished, well or not; otherwise a step was still pending
  // when time ran out.
  if (!io.stopped()) return Fail("devportal: no answer within the deadline");
  if (failure) return Fail("devportal: " + *failure);
  return reply;
}

}  // namespace

// Success means the line was written, not that the node accepted it, since no reply is read.
Result<void> SendLanMessage(const Peer& to, std::string_view from, std::string_view text) {
  const std::string line =
      lan::EncodeMessage({std::string(from), std::string(text), base::FormatRfc3339(std::chrono::system_clock::now())});
  auto done = Exchange(to, line, false);
  if (!done) return Fail(done.error());
  return {};
}

Result<std::string> PresentToken(const Peer& to, std::string_view auth_line) { return Exchange(to, auth_line, true); }

}  // namespace varnolt::devportal
