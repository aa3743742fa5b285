// One HTTP(S) POST with a time-out covering connect, send, wait and body, cancellable through a stop
// token, the body read up to a cap. Only http and https are spoken and redirects are not followed (a
// 3xx is the answer). Certificate checks and proxies are the platform defaults: on Windows WinHTTP
// (http_client_winhttp.cpp) with the system's certificate store and proxy settings; elsewhere
// libcurl (http_client_curl.cpp), where a CA bundle named by CURL_CA_BUNDLE or SSL_CERT_FILE is
// trusted too.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace varnolt::portal {

struct HttpPost {
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::nanoseconds timeout{std::chrono::seconds(20)};
  std::size_t max_body = 1u << 20;  // the rest of a longer body is not read
  std::stop_token cancel;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than max_body
};

// Where an exchange failed: before the request could go out, before an answer arrived, or while
// the answer's body was being read.
enum class HttpStage { kBuild, kSend, kRead };

struct HttpFailure {
  HttpStage stage;
  Error error;
};

std::expected<HttpAnswer, HttpFailure> Post(const HttpPost& request);

}  // namespace varnolt::portal
