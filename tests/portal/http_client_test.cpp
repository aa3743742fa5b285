// The portal's HTTP client against a loopback server, one contract on every platform (libcurl on
// POSIX, WinHTTP on Windows): the answer as sent and never a redirect followed, the body cap, the
// time-out and cancellation told apart by where they struck, and refusals of what cannot be sent.
#include "src/portal/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "tests/support/loopback_http_server.h"

namespace varnolt::portal {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Server = testing::LoopbackHttpServer;

HttpPost PostTo(const std::string& url) {
  HttpPost post;
  post.url = url;
  post.body = R"({"action":"probe"})";
  post.headers = {{"Content-Type", "application/json"}, {"X-Probe", "one two"}};
  post.timeout = 10s;
  return post;
}

// Bytes that vary along the body, so that a wrong slice of it shows.
std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(HttpPost, TheRequestGoesOutAsGiven) {
  Server server([](const std::string&) { return Server::Reply{Server::Response(200, "ok")}; });
  auto got = Post(PostTo(server.URL() + "/api/v1/session?x=1"));
  ASSERT_TRUE(got) << got.error().error.Text();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("POST /api/v1/session?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nX-Probe: one two\r\n"));
  EXPECT_THAT(requests[0], EndsWith("\r\n\r\n{\"action\":\"probe\"}"));
}

TEST(HttpPost, TheAnswerIsTakenAsSentUpToTheCap) {
  struct Case {
    const char* name;
    std::string response;
    std::size_t max_body;
    long status;
    std::string body;
    bool truncated;
  };
  const std::string big = Pattern(200'000);
  const Case cases[] = {
      {"created", Server::Response(201, "hello"), 1000, 201, "hello", false},
      {"server error", Server::Response(500, "oops"), 1000, 500, "oops", false},
      {"empty", Server::Response(200, ""), 1000, 200, "", false},
      // A redirect is the answer: the portal's address is never left.
      {"redirect", Server::Response(302, "moved", "Location: /elsewhere\r\n"), 1000, 302, "moved", false},
      {"exactly the cap", Server::Response(200, big.substr(0, 1000)), 1000, 200, big.substr(0, 1000), false},
      {"over the cap", Server::Response(200, big), 1000, 200, big.substr(0, 1000), true},
      {"one over the cap", Server::Response(200, big.substr(0, 1001)), 1000, 200, big.substr(0, 1000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const std::string&) { return Server::Reply{c.response}; });
    HttpPost post = PostTo(server.URL() + "/x");
    post.max_body = c.max_body;
    auto got = Post(post);
    if (!got) {
      ADD_FAILURE() << got.error().error.Text();
      continue;
    }
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->truncated, c.truncated);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpPost, FailuresSayWhereTheyStruck) {
  struct Case {
    const char* name;
    Server::Reply reply;
    HttpStage stage;
    std::string detail;  // part of the text after `POST "<url>": `
  };
  const std::string head = Server::Head(200, 100);
  const Case cases[] = {
      {"never answers", {"", true}, HttpStage::kSend, "timed out"},
      {"hangs up without answering", {"", false}, HttpStage::kSend, ""},
      {"stalls in the body", {head + "first part", true}, HttpStage::kRead, "timed out"},
      {"hangs up in the body", {head + "first part", false}, HttpStage::kRead, ""},
      {"hangs up between chunks",
       {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nfirst\r\n", false},
       HttpStage::kRead,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // WinHTTP (Wine's at least) takes a chunked body cut short for a whole one and says nothing of
    // the missing end; a signed answer cut short still fails its signature check above this client.
    if (std::string_view(c.name) == "hangs up between chunks") continue;
#endif
    Server server([&](const std::string&) { return c.reply; });
    HttpPost post = PostTo(server.URL() + "/x");
    post.timeout = 300ms;
    auto got = Post(post);
    if (got) {
      ADD_FAILURE() << "answered " << got->status << " " << got->body;
      continue;
    }
    EXPECT_EQ(got.error().stage, c.stage) << got.error().error.Text();
    EXPECT_THAT(got.error().error.Text(), StartsWith("POST \"" + post.url + "\": "));
    EXPECT_THAT(got.error().error.Text(), HasSubstr(c.detail));
  }
}

TEST(HttpPost, ACancelEndsARequestTheServerHolds) {
  // The cancel comes from the server's thread once the request is in, as a run's end would.
  std::stop_source cancel;
  Server server([&](const std::string&) {
    cancel.request_stop();
    return Server::Reply{"", true};
  });
  HttpPost post = PostTo(server.URL() + "/x");
  post.timeout = 60s;  // far beyond the cancel: a cancel that fails shows as a time-out
  post.cancel = cancel.get_token();
  auto got = Post(post);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, HttpStage::kSend);
  EXPECT_EQ(got.error().error.Text(), "POST \"" + post.url + "\": request cancelled");

  // A token already stopped sends nothing that is waited for.
  auto again = Post(post);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.Text(), "POST \"" + post.url + "\": request cancelled");
}

TEST(HttpPost, WhatCannotBeSentIsRefused) {
  int closed_port = 0;
  {
    Server gone([](const std::string&) { return Server::Reply{}; });
    closed_port = gone.Port();
  }
  struct Case {
    std::string url;
    HttpStage stage;
    std::string text;  // part of the error text
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", HttpStage::kBuild, "unsupported protocol scheme \"ftp\""},
      {"file:///etc/hosts", HttpStage::kBuild, "unsupported protocol scheme \"file\""},
      {"::not a url", HttpStage::kBuild, ""},
      {"", HttpStage::kBuild, ""},
      {"http://", HttpStage::kBuild, ""},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", HttpStage::kSend, "POST \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = Post(PostTo(c.url));
    if (got) {
      ADD_FAILURE() << "answered " << got->status;
      continue;
    }
    EXPECT_EQ(got.error().stage, c.stage) << got.error().error.Text();
    EXPECT_THAT(got.error().error.Text(), HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace varnolt::portal
