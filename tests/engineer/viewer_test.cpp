// The viewer over loopback: the page and its files behind the token and the Host check, and the
// socket that carries screen updates out and input back, one viewer at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <vector>

#include "src/screen/batch.h"
#include "tests/devportal/http_client.h"
#include "tools/engineer/viewer.h"

namespace varnolt::engineer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What the viewer reported through its callbacks, in order, from its own thread.
class Events {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Waits until the list holds want (count times); false after the deadline.
  bool WaitFor(const std::string& want, std::chrono::milliseconds limit = 10s, long count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::count(events_.begin(), events_.end(), want) >= count; });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

std::string Describe(const live::Message& m) {
  if (const auto* k = std::get_if<live::Key>(&m)) return "key " + std::to_string(k->code) + (k->down ? " down" : " up");
  if (const auto* p = std::get_if<live::PointerMove>(&m)) {
    return "move " + std::to_string(p->x) + "," + std::to_string(p->y);
  }
  return "other";
}

// A screen update's first bytes: the version, the "full" mark as asked, then a marker byte that
// tells the updates apart.
std::string Update(bool whole, char marker) {
  std::string s(screen::kBatchHeaderBytes, '\0');
  s[0] = static_cast<char>(screen::kBatchVersion);
  s[1] = whole ? 1 : 0;
  s[screen::kBatchHeaderBytes - 1] = marker;
  return s;
}

// A page's socket, blocking, every read bounded by a receive timeout.
class SocketClient {
 public:
  beast::error_code Connect(std::uint16_t port, const std::string& token, const std::string& origin) {
    beast::error_code ec;
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return ec;
    timeval limit{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/socket?t=" + token, ec);
    return ec;
  }

  struct Received {
    beast::error_code ec;
    bool text = false;
    std::string data;
  };
  Received Read() {
    Received r;
    beast::flat_buffer buffer;
    ws_.read(buffer, r.ec);
    r.text = ws_.got_text();
    r.data = beast::buffers_to_string(buffer.data());
    return r;
  }
  beast::error_code Write(const std::string& data, bool text = true) {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return ec;
  }
  unsigned Status() const { return response_.result_int(); }
  websocket::close_reason CloseReason() const { return ws_.reason(); }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  websocket::response_type response_;
};

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewerOptions o;
    o.on_viewer = [this] { events_.Add("viewer"); };
    o.on_viewer_gone = [this] { events_.Add("gone"); };
    o.on_key_frame = [this] { events_.Add("key frame"); };
    o.on_input = [this](const live::Message& m) { events_.Add(Describe(m)); };
    o.log = [this](std::string_view line) { events_.Add("log: " + std::string(line)); };
    auto v = Viewer::Start(std::move(o));
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    viewer_ = std::move(*v);
    std::smatch m;
    const std::string url = viewer_->URL();
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{64}))"))) << url;
    ASSERT_EQ(std::stoi(m[1]), viewer_->Port());
    token_ = m[2];
    base_ = "http://127.0.0.1:" + std::to_string(viewer_->Port());
    origin_ = base_;
  }

  testing::HttpReply Get(const std::string& path, std::vector<std::string> headers = {}) {
    testing::HttpClient client;
    testing::HttpRequest r;
    r.method = "GET";
    r.url = base_ + path;
    r.headers = std::move(headers);
    return client.Send(r);
  }

  Events events_;
  std::unique_ptr<Viewer> viewer_;
  std::string token_;
  std::string base_;
  std::string origin_;
};

TEST_F(ViewerTest, PageAndFilesOnlyWithTheTokenAndTheOwnHost) {
  auto page = Get("/?t=" + token_);
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_THAT(page.headers, HasSubstr("Content-Type: text/html; charset=utf-8"));
  EXPECT_THAT(page.body, HasSubstr("<canvas"));
  // The page names its files with the token, which the built-in template leaves as a placeholder.
  EXPECT_THAT(page.body, HasSubstr("viewer.js?t=" + token_));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("{{")));
  for (const char* header : {"Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self';",
                             "frame-ancestors 'none'", "X-Frame-Options: DENY", "X-Content-Type-Options: nosniff",
                             "Referrer-Policy: no-referrer", "Cache-Control: no-store"}) {
    EXPECT_THAT(page.headers, HasSubstr(header));
  }
  auto script = Get("/viewer.js?t=" + token_);
  EXPECT_EQ(script.status, 200);
  EXPECT_THAT(script.headers, HasSubstr("Content-Type: text/javascript"));
  EXPECT_THAT(script.body, HasSubstr("new WebSocket("));
  EXPECT_EQ(Get("/viewer.css?t=" + token_).status, 200);

  // Without the token, or to a name other than our address, nothing but the refusal.
  for (const std::string& path :
       std::vector<std::string>{"/", "/?t=", "/?t=" + token_.substr(1), "/viewer.js", "/viewer.css?t=x"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "forbidden\n") << path;
    EXPECT_THAT(r.headers, HasSubstr("Content-Security-Policy: default-src 'none'")) << path;
  }
  EXPECT_EQ(Get("/?t=" + token_, {"Host: localhost:" + std::to_string(viewer_->Port())}).status, 403);
  EXPECT_EQ(Get("/?t=" + token_, {"Host: attacker.example"}).status, 403);
  EXPECT_EQ(Get("/app.js?t=" + token_).status, 404);

  // Each viewer has a token of its own.
  auto other = Viewer::Start({});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->URL().substr((*other)->URL().find("?t=")), "?t=" + token_);
}

TEST_F(ViewerTest, SocketStartsWithAWholeFrameTakesInputAndIsToldTheEnd) {
  SocketClient page;
  ASSERT_FALSE(page.Connect(viewer_->Port(), token_, origin_));
  auto live = page.Read();
  ASSERT_FALSE(live.ec) << live.ec.message();
  EXPECT_TRUE(live.text);
  EXPECT_EQ(live.data, R"({"type":"live"})");
  ASSERT_TRUE(events_.WaitFor("viewer"));

  // A part of a frame means nothing to a page that has no picture yet: it starts with a whole one.
  viewer_->SendUpdate(Update(false, 'a'));
  viewer_->SendUpdate(Update(true, 'b'));
  viewer_->SendUpdate(Update(false, 'c'));
  for (char want : {'b', 'c'}) {
    auto got = page.Read();
    ASSERT_FALSE(got.ec) << got.ec.message();
    EXPECT_FALSE(got.text);
    EXPECT_EQ(got.data, Update(want == 'b', want));
  }

  // Input comes back checked and translated.
  ASSERT_FALSE(page.Write(R"({"type":"key","code":"KeyA","down":true})"));
  ASSERT_FALSE(page.Write(R"({"type":"key","code":"LaunchMail","down":true})"));
  ASSERT_FALSE(page.Write(R"({"type":"move","x":12,"y":34})"));
  ASSERT_TRUE(events_.WaitFor("move 12,34"));

  // One viewer at a time.
  SocketClient second;
  EXPECT_TRUE(second.Connect(viewer_->Port(), token_, origin_));
  EXPECT_EQ(second.Status(), 409);

  // The end: the reason, then a normal close; the tool learns that the page was told.
  // The end waits for the page's answer to the close, so the page reads meanwhile.
  auto told = std::async(std::launch::async, [this] { return viewer_->End("the customer ended the session", 10s); });
  auto ended = page.Read();
  ASSERT_FALSE(ended.ec) << ended.ec.message();
  EXPECT_EQ(ended.data, R"({"type":"ended","reason":"the customer ended the session"})");
  auto closed = page.Read();
  EXPECT_EQ(closed.ec, websocket::error::closed);
  EXPECT_EQ(page.CloseReason().code, websocket::close_code::normal);
  EXPECT_TRUE(told.get());

  const std::vector<std::string> want = {"viewer", "key 4 down", "move 12,34"};
  std::vector<std::string> got;
  for (const auto& e : events_.All()) {
    if (!e.starts_with("log: ")) got.push_back(e);
  }
  EXPECT_EQ(got, want) << "no gone after the end, nothing for an unknown key";

  // A page that comes after the end is told so and closed.
  SocketClient late;
  ASSERT_FALSE(late.Connect(viewer_->Port(), token_, origin_));
  EXPECT_THAT(late.Read().data, HasSubstr(R"("type":"ended")"));
  EXPECT_EQ(late.Read().ec, websocket::error::closed);
}

TEST_F(ViewerTest, SocketNeedsTheTokenAndThePagesOrigin) {
  for (const auto& [token, origin] : std::vector<std::pair<std::string, std::string>>{
           {"", origin_}, {token_ + "0", origin_}, {token_, ""}, {token_, "http://attacker.example"}}) {
    SocketClient page;
    EXPECT_TRUE(page.Connect(viewer_->Port(), token, origin));
    EXPECT_EQ(page.Status(), 403) << token << " from " << origin;
  }
  EXPECT_FALSE(events_.WaitFor("viewer", 100ms));
}

TEST_F(ViewerTest, BadInputClosesTheSocketAndTheNextPageMayConnect) {
  long pages = 0;
  for (const auto& [bad, binary] :
       std::vector<std::pair<std::string, bool>>{{R"({"type":"key","code":"KeyA","down":true})", true},
                                                 {R"({"type":"move","x":-1,"y":0})", false},
                                                 {std::string(4096, 'x'), false}}) {
    SocketClient page;
    ASSERT_FALSE(page.Connect(viewer_->Port(), token_, origin_));
    ASSERT_EQ(page.Read().data, R"({"type":"live"})");
    ASSERT_FALSE(page.Write(bad, !binary));
    auto r = page.Read();
    // The close frame arrives first; the answer to it may then find the socket gone (too big: the
    // server ends the connection at once).
    EXPECT_TRUE(r.ec) << bad.substr(0, 40);
    EXPECT_TRUE(page.CloseReason().code == websocket::close_code::policy_error ||
                page.CloseReason().code == websocket::close_code::too_big)
        << bad.substr(0, 40);
    ASSERT_TRUE(events_.WaitFor("gone", 10s, ++pages));
  }
  const auto all = events_.All();
  EXPECT_EQ(std::count(all.begin(), all.end(), "viewer"), 3);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("key"); }), 0);
}

TEST_F(ViewerTest, AViewerThatFallsBehindSkipsToTheNextWholeFrame) {
  SocketClient page;
  ASSERT_FALSE(page.Connect(viewer_->Port(), token_, origin_));
  ASSERT_EQ(page.Read().data, R"({"type":"live"})");
  // The page reads nothing while far more than the queue holds arrives: big updates fill the
  // socket's buffers, then the queue; the viewer then asks for a whole frame and drops parts.
  const std::string big(1u << 20, 'x');
  viewer_->SendUpdate(Update(true, 'w') + big);
  for (int i = 0; i < 64; ++i) viewer_->SendUpdate(Update(false, 'p') + big);
  ASSERT_TRUE(events_.WaitFor("key frame", 20s));
  viewer_->SendUpdate(Update(true, 'k'));
  viewer_->SendUpdate(Update(false, 'z'));

  // What arrives: the first whole frame, some parts in their order, the new whole frame, then what
  // follows it; never more parts than were queued.
  std::vector<char> markers;
  for (;;) {
    auto r = page.Read();
    ASSERT_FALSE(r.ec) << r.ec.message();
    ASSERT_GE(r.data.size(), screen::kBatchHeaderBytes);
    const char marker = r.data[screen::kBatchHeaderBytes - 1];
    markers.push_back(marker);
    if (marker == 'z') break;
  }
  ASSERT_GE(markers.size(), 3u);
  EXPECT_EQ(markers.front(), 'w');
  EXPECT_EQ(markers[markers.size() - 2], 'k');
  EXPECT_LT(markers.size(), 64u);
}

}  // namespace
}  // namespace varnolt::engineer
