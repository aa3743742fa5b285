// The window's connection cap: a newcomer makes room by closing the connection idle the longest;
// connections busy with a request or a join are never closed for room.
#include <gtest/gtest.h>

#include <future>

#include "src/ui/server.h"
#include "tests/ui/window.h"

namespace varnolt::ui {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::RawRequest;

Limits Cap(std::size_t connections) {
  Limits limits;
  limits.connections = connections;
  return limits;
}

TEST(ServerRoom, NewcomerAtTheCapClosesTheLongestIdleConnection) {
  Window w({}, std::string(kTestPage), Cap(3));
  const std::string css = RawRequest("GET", "/app.css", w.host);

  HttpConnection silent(w.port);  // waiting for its first byte since it was accepted
  ASSERT_TRUE(silent.Connected());
  std::this_thread::sleep_for(20ms);
  HttpConnection kept(w.port);  // waiting for its next request since its first answer
  ASSERT_TRUE(kept.Send(css));
  ASSERT_TRUE(kept.Read());
  HttpConnection half(w.port);  // in the middle of a request
  ASSERT_TRUE(half.Send("GET /app.js HTTP/1.1\r\nHost: " + w.host + "\r\n"));
  std::this_thread::sleep_for(50ms);

  auto newcomer = w.Get("/app.css");
  EXPECT_EQ(newcomer.status, 200) << "the newcomer is served at the cap";
  EXPECT_TRUE(silent.ClosedByPeer(2s)) << "the longest idle made room";

  // The others were left alone: each still finishes its exchange.
  ASSERT_TRUE(half.Send("\r\n"));
  auto finished = half.Read();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);
  ASSERT_TRUE(kept.Send(css));
  auto again = kept.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(ServerRoom, BusyConnectionsAreNeverClosedForRoom) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Window w(
      [&](Options& o) {
        o.join = [&](std::stop_token, std::string_view, std::string_view) {
          entered.set_value();
          released.wait();
          portal::Outcome out;
          out.ok = true;
          return out;
        };
      },
      std::string(kTestPage), Cap(2));
  HttpConnection join(w.port);
  ASSERT_TRUE(join.Send(
      RawRequest("POST", "/api/join", w.host, "X-Varnolt-Token: " + w.Token() + "\r\n", R"({"code":"123456789"})")));
  entered.get_future().wait();
  HttpConnection half(w.port);
  ASSERT_TRUE(half.Send("GET /app.js HTTP/1.1\r\nHost: " + w.host + "\r\n"));
  std::this_thread::sleep_for(50ms);

  // Nothing idle to close: the newcomer is the one turned away.
  HttpConnection refused(w.port);
  ASSERT_TRUE(refused.Send(RawRequest("GET", "/app.css", w.host)));
  EXPECT_FALSE(refused.Read());

  release.set_value();
  auto joined = join.Read();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->body, R"({"ok":true,"session":"joining"})"
                          "\n");
  ASSERT_TRUE(half.Send("\r\n"));
  auto finished = half.Read();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);
}

}  // namespace
}  // namespace varnolt::ui
