/*
 * Sends one blocking POST through a leased libcurl. Post checks the URL, sets up a fresh handle
 * and runs easy_perform, during which libcurl calls OnBody with pieces of the body and OnProgress
 * to ask whether to go on; both reach the request and the growing answer through one Transfer. The
 * result code, the truncated flag and the status then decide between an answer and a failure with
 * its stage.
 */
#include "src/portal/http_client.h"

#include <fmt/format.h>

#include <memory>

#include "src/base/text.h"
#include "src/platform/environment.h"
#include "src/portal/curl_api.h"
#include "src/portal/curl_library.h"

namespace varnolt::portal {
namespace {

struct Transfer {
  const HttpPost* request;
  HttpAnswer answer;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The body never grows past max_body, so this cannot wrap. With max_body 10 and 8 bytes held,
  // room is 2: a piece of 2 fits whole, while one of 5 gives up its first 2 and sets truncated.
  std::size_t room = t->request->max_body - t->answer.body.size();
  if (n > room) {
    // Keep what fits and stop the transfer; the remainder is deliberately never read.
    t->answer.body.append(data, room);
    t->answer.truncated = true;
    // Returning less than n makes libcurl stop with CURLE_WRITE_ERROR, which Post turns back into
    // success when truncated is set.
    return 0;
  }
  t->answer.body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->request->cancel.stop_requested() ? 1 : 0;
}

// A private portal, or a test portal with its own certificate, can be trusted without touching
// the system store, the way the curl tool allows it.
std::string ExtraCaBundle() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    auto v = platform::GetEnv(name);
    if (v && !v->empty()) return *v;
  }
  return {};
}

struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

std::expected<HttpAnswer, HttpFailure> Post(const HttpPost& request) {
  auto fail = [](HttpStage stage, std::string text) {
    return std::unexpected(HttpFailure{stage, Error(std::move(text))});
  };

  // Held until every curl object below is gone (declared first, destroyed last).
  auto lease = AcquireCurl();
  if (!lease) return std::unexpected(HttpFailure{HttpStage::kBuild, lease.error()});
  const CurlApi& api = **lease;

  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
  if (!curl) return fail(HttpStage::kBuild, "portal: could not create an HTTP client");
  CURL* c = curl.get();

  CURLU* parsed = api.url();
  CURLUcode uc = api.url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
  char* scheme = nullptr;
  if (uc == CURLUE_OK) uc = api.url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme ? scheme : "";
  api.free(scheme);
  api.url_cleanup(parsed);
  if (uc != CURLUE_OK)
    return fail(HttpStage::kBuild, fmt::format("parse {}: {}", base::QuoteString(request.url), api.url_strerror(uc)));
  if (scheme_text != "https" && scheme_text != "http") {
    return fail(HttpStage::kBuild, fmt::format("unsupported protocol scheme {}", base::QuoteString(scheme_text)));
  }

  Transfer transfer{&request, {}};
  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&api});
  for (const auto& [name, value] : request.headers) {
    // curl_slist_append returns the list's head, which is the same pointer once the list has an
    // entry; without release, reset would free the list it was just given. The text is copied, so
    // the temporary may go.
    headers.reset(api.slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
  }
  // No "Expect: 100-continue" round trip for our small bodies.
  headers.reset(api.slist_append(headers.release(), "Expect:"));

  // Rounds down to whole milliseconds, so 400 microseconds gives 0. libcurl reads 0 as no time
  // limit, which is why at least 1 is passed below.
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count();
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so request.body must stay unchanged until easy_perform
  // returns. The explicit size lets the body contain zero bytes.
  api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms > 0 ? timeout_ms : 1));
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this OnProgress would not run and a cancel would go
  // unnoticed.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  std::string ca = ExtraCaBundle();
  if (!ca.empty()) api.easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  char errbuf[CURL_ERROR_SIZE] = {};
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = api.easy_perform(c);
  // Read even after a failure: it stays 0 if no status line came, and the stage below depends on
  // it.
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.answer.status);

  if (rc == CURLE_WRITE_ERROR && transfer.answer.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string detail = rc == CURLE_ABORTED_BY_CALLBACK ? "request cancelled"
                         : errbuf[0] != '\0'             ? std::string(errbuf)
                                                         : std::string(api.easy_strerror(rc));
    // Once a status line has arrived the failure happened while the body was being read.
    HttpStage stage = transfer.answer.status != 0 ? HttpStage::kRead : HttpStage::kSend;
    return fail(stage, fmt::format("POST {}: {}", base::QuoteString(request.url), detail));
  }
  return std::move(transfer.answer);
}

}  // namespace varnolt::portal
