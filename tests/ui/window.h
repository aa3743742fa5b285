// A started window server on loopback with its state, log and state folder, and short ways to send
// it requests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/ui/server.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/http_client.h"

namespace varnolt::ui {

// A page with both placeholders, so that tests do not depend on the text of the real page.
inline constexpr std::string_view kTestPage =
    "<!doctype html><meta name=\"token\" content=\"%%TOKEN%%\"><script nonce=\"%%NONCE%%\">go()</script>";

struct Window {
  using Setup = std::function<void(Options&)>;

  explicit Window(const Setup& setup = {}, std::string page = std::string(kTestPage), Limits limits = {}) {
    opts.state = &state;
    opts.logger = &log;
    opts.terms_accepted_path = dir / "terms_accepted";
    opts.lang_path = dir / "lang";
    opts.browser_page_path = dir / "window.html";
    opts.agent_version = "1.1.0";
    opts.terms_version = "2026-09-27";
    if (setup) setup(opts);
    auto s = Server::NewWithIndex(opts, std::move(page), limits);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server = std::move(*s);
    if (auto started = server->Start(); !started) ADD_FAILURE() << started.error().Text();
    port = server->Port();
    host = "127.0.0.1:" + std::to_string(port);
  }

  const std::string& Token() const { return server->Token(); }

  // The response, or one with status 0 when none came.
  testing::HttpResponse Send(std::string_view raw, bool head = false) {
    return testing::Exchange(port, raw, head).value_or(testing::HttpResponse{});
  }
  testing::HttpResponse Get(std::string_view target, std::string_view method = "GET") {
    return Send(testing::RawRequest(method, target, host), method == "HEAD");
  }
  testing::HttpResponse Page() { return Get("/?t=" + Token()); }
  // An API call with the run's token unless another is given.
  testing::HttpResponse Api(std::string_view method, std::string_view name, std::string_view body = "",
                            std::optional<std::string> with_token = std::nullopt) {
    std::string header = "X-Varnolt-Token: " + with_token.value_or(Token()) + "\r\n";
    return Send(testing::RawRequest(method, "/api/" + std::string(name), host, header, body), method == "HEAD");
  }

  testing::TempDir dir;
  testing::CaptureLogger log;
  State state{"1.1.0", "ZORV-1A2B-3C4D-5E6F", "https://portal.example", "https://example.com/terms"};
  Options opts;
  std::unique_ptr<Server> server;
  int port = 0;
  std::string host;
};

}  // namespace varnolt::ui
