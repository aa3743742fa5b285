// What of the agent's reply reaches the engineer's terminal: the reply line is the peer's to
// choose, so nothing in it may act on the terminal.
#include "tools/engineer/terminal_text.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt::engineer {
namespace {

TEST(ForTerminalTest, NothingThatActsOnATerminalIsLeft) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {R"({"type":"ok","device":"desk-7"})", R"({"type":"ok","device":"desk-7"})"},  // a reply reads as sent
      {R"({"type":"ok","device":"a\\b\"c"})", R"({"type":"ok","device":"a\\b\"c"})"},
      {"{\"type\":\"denied\"}\x1b]0;owned\x07\x1b[2J", "{\"type\":\"denied\"}\\x1b]0;owned\\x07\\x1b[2J"},
      {"ok\rdenied\n", "ok\\rdenied\\n"},
      {"\"\x1b[31m\"\\\x7f", "\"\\x1b[31m\"\\\\x7f"},  // an escape beside a quote or a backslash too
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // C1 CSI, which some terminals take
      {"a\xe2\x80\xae"
       "cba",
       "a\\u202ecba"},  // right-to-left override
      {"\xff\xfe"
       "x",
       "\\xff\\xfex"},  // not UTF-8
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForTerminal(c.text), c.shown) << c.shown;
}

// The command against a host service that answers with escape sequences in its reply line.
TEST(ForTerminalTest, TheConnectCommandPrintsTheReplyEscaped) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  testing::TempDir dir;
  const std::string portal = std::string(VARNOLT_BINARY_DIR) + "/varnolt-devportal";
  const std::string key_file = dir / "portal.key";
  {
    testing::Child keygen(portal, {"keygen", "--key-file", key_file}, {{"PATH", "/usr/bin:/bin"}}, dir.Path());
    ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // One connection: the auth line in, the reply out; given up after 30 s, so the test cannot hang.
  tcp::socket socket(io);
  std::string line;
  const std::string reply = "{\"type\":\"denied\"}\x1b]0;owned\x07\x1b[2J\r\n";
  acceptor.async_accept(socket, [&](const boost::system::error_code& ec) {
    if (ec) return;
    asio::async_read_until(
        socket, asio::dynamic_buffer(line), '\n', [&](const boost::system::error_code& r, std::size_t) {
          if (!r) asio::async_write(socket, asio::buffer(reply), [](const boost::system::error_code&, std::size_t) {});
        });
  });
  std::thread service([&] { io.run_for(std::chrono::seconds(30)); });
  testing::TempDir out;
  const std::string engineer = std::string(VARNOLT_BINARY_DIR) + "/varnolt-engineer";
  testing::Child connect(engineer,
                         {"connect", "--port", std::to_string(acceptor.local_endpoint().port()), "--key-file", key_file,
                          "--subject", "eng", "--role", "md", "--device", "ZORV-0000-0000-0001"},
                         {{"PATH", "/usr/bin:/bin"}}, out.Path());
  const int code = connect.Wait();
  io.stop();
  service.join();
  EXPECT_EQ(code, 0) << connect.Stderr();
  EXPECT_EQ(connect.Stdout(), "{\"type\":\"denied\"}\\x1b]0;owned\\x07\\x1b[2J\\r\n");
}

}  // namespace
}  // namespace varnolt::engineer
