// A small libcurl client for the development portal tests: one handle, so connections are kept
// alive between requests the way the agent's client keeps them.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace varnolt::testing {

// Sends HTTP requests through one reusable libcurl handle and returns the outcome as plain values.
// Send resets the handle, applies the request's options, and lets one shared callback gather body
// and headers into the reply. The reset keeps live connections, so a later request to the same
// server can reuse one, and the reply's connection count shows it. All sends share the handle, so
// a client serves one request at a time.
struct HttpRequest {
  std::string method = "POST";
  std::string url{};
  std::string body{};
  std::vector<std::string> headers{"Content-Type: application/json"};
  std::string ca_file{};  // TLS: the only certificate trusted
  std::string resolve{};  // "host:port:address", as curl's --resolve
};

struct HttpReply {
  long status = 0;  // 0: the request failed, see error
  std::string body;
  std::string headers;
  std::string error;
  // Filled in only on success; 0 then means that an open connection was reused.
  long new_connections = 0;
};

class HttpClient {
 public:
  HttpClient() {
    // The static makes the process-wide setup run once, however many clients are made.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    curl_ = curl_easy_init();
  }
  ~HttpClient() { curl_easy_cleanup(curl_); }
  // A copy would clean up the same handle twice.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply Send(const HttpRequest& request) {
    HttpReply reply;
    char error[CURL_ERROR_SIZE] = "";
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_slist* resolve = request.resolve.empty() ? nullptr : curl_slist_append(nullptr, request.resolve.c_str());

    // Clears the previous request's options, such as its CA file.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
      // The explicit size lets a body contain NUL bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve);
    // Keeps proxy settings in the environment from diverting loopback requests.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    // Longer than the whole request may take: a server that never says "100 Continue" fails.
    curl_easy_setopt(curl_, CURLOPT_EXPECT_100_TIMEOUT_MS, 60'000L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
    if (!request.ca_file.empty()) {
      curl_easy_setopt(curl_, CURLOPT_CAINFO, request.ca_file.c_str());
      // Without this, a default certificate directory could add further trusted roots.
      curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);

    if (CURLcode rc = curl_easy_perform(curl_); rc != CURLE_OK) {
      // curl may leave the buffer empty, hence the fallback to the general text.
      reply.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
    } else {
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
      curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
    }
    // curl does not copy these lists, so they must outlive the transfer.
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    return reply;
  }

 private:
  static size_t Append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    // Any other count would make curl abort the transfer.
    return size * n;
  }

  CURL* curl_ = nullptr;
};

}  // namespace varnolt::testing
