#include "src/ui/handler.h"

#include <string>

#include "src/ui/accept_encoding.h"
#include "src/ui/content_type.h"
#include "src/ui/gunzip.h"
#include "src/ui/persisted.h"
#include "src/ui/request_target.h"
#include "src/ui/token.h"
#include "src/ui/web_files.h"

namespace varnolt::ui {
namespace {

constexpr std::string_view kTokenPlaceholder = "%%TOKEN%%";
constexpr std::string_view kNoncePlaceholder = "%%NONCE%%";

// The page drops the token from its address once loaded and keeps it in the tab's session storage;
// a reload of that tab then lands here, without the token, and this script takes the tab back to
// the window. It never retries an address that carried a token: a token of an earlier run is
// forgotten instead.
constexpr std::string_view kForbiddenPage =
    "<!doctype html><meta charset=\"utf-8\"><title>ZORV Varnolt</title>"
    "<script nonce=\"%%NONCE%%\">try{var k=\"varnolt.token\",t=sessionStorage.getItem(k);"
    "if(t&&!new URLSearchParams(location.search).has(\"t\"))location.replace(\"/?t=\"+encodeURIComponent(t));"
    "else if(t)sessionStorage.removeItem(k)}catch(e){}</script>"
    "<p style=\"font:16px system-ui;margin:2em\">This window can only be opened by ZORV Varnolt itself. Close "
    "this tab and use the window the program opened. If it did not open one, start the program again.</p>";

// The search resumes behind the text just inserted, so a replacement that itself held the
// placeholder would not be expanded again.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// Names are compared byte for byte, so a different spelling of the same header adds a second
// entry; keep to one capitalization.
void Response::Set(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// The pointer leads into headers and is good only until that vector grows or the response ends;
// null when the name was not set.
const std::string* Response::Find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// The state is checked first because LoadPersisted dereferences it. A page without the token
// placeholder is refused, as it would have no way to learn the token.
Result<std::unique_ptr<Handler>> Handler::NewWithIndex(Options options, std::string page) {
  if (options.state == nullptr) return Fail("ui: Options.State is required");
  std::unique_ptr<Handler> h(new Handler(std::move(options)));
  if (h->opts_.logger != nullptr) h->log_ = h->opts_.logger;
  if (page.find(kTokenPlaceholder) == std::string::npos) {
    return Fail(fmt::format("ui: index.html carries no {} placeholder", kTokenPlaceholder));
  }
  auto token = RandomToken(kTokenBytes);
  if (!token) return Fail(Error::Wrap("ui: no random token", token.error()));
  h->token_ = std::move(*token);
  h->index_ = ReplaceAll(std::move(page), kTokenPlaceholder, h->token_);
  // Whether the page carries the nonce attribute, in either quoting.
  h->use_nonce_ = h->index_.find(fmt::format("nonce=\"{}\"", kNoncePlaceholder)) != std::string::npos ||
                  h->index_.find(fmt::format("nonce='{}'", kNoncePlaceholder)) != std::string::npos;
  h->LoadPersisted();
  return h;
}

Handler::~Handler() = default;

// An empty path turns that file off. A missing or unusable file leaves the state as it was:
// acceptance is only ever set here, not cleared.
void Handler::LoadPersisted() {
  if (!opts_.lang_path.empty()) {
    if (auto lang = ReadLangFile(opts_.lang_path)) opts_.state->SetLang(*lang);
  }
  if (!opts_.terms_accepted_path.empty() && ReadTermsAccepted(opts_.terms_accepted_path)) {
    opts_.state->SetAcceptedTerms(true);
  }
}

// The ui:: is needed: inside the class the plain name finds this one-argument member and hides the
// free function.
bool Handler::TokenMatches(std::string_view candidate) const { return ui::TokenMatches(token_, candidate); }

// A nonce given here must be the one written into the body, or the browser refuses the page's
// inline scripts.
void Handler::SecurityHeaders(Response& res, std::string_view nonce) {
  const std::string scripts =
      nonce.empty() ? std::string("'self' 'unsafe-inline'") : fmt::format("'self' 'nonce-{}'", nonce);
  res.Set("Content-Security-Policy",
          fmt::format("default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; "
                      "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
                      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
                      scripts));
  res.Set("X-Frame-Options", "DENY");
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Referrer-Policy", "no-referrer");
  res.Set("Cache-Control", "no-store");
  res.Set("Pragma", "no-cache");
}

// Never echoes anything of the request: the message is always one of ours.
void Handler::PlainError(Response& res, unsigned status, std::string_view message) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(message) + "\n";
}

Response Handler::Unreadable(unsigned status) const {
  Response res;
  SecurityHeaders(res, "");
  PlainError(res, status, status == 431 ? "request header too large" : "bad request");
  return res;
}

void Handler::ServeHTTP(Request req, const Reply& reply) {
  auto target = ParseTarget(req.target);
  if (!target) return reply(Unreadable(400));

  // Only our own address: a page elsewhere that resolves its name to 127.0.0.1 (DNS rebinding)
  // sends its own name here and is refused, the name localhost included.
  if (req.host_repeated || req.host != host_want_ || (!target->authority.empty() && target->authority != host_want_)) {
    Response res;
    SecurityHeaders(res, "");
    PlainError(res, 403, "forbidden");
    return reply(std::move(res));
  }

  // Routing works on the decoded, cleaned path, so "/x/../%61pi/lang" is an API call like
  // "/api/lang".
  const std::string path = CleanPath(target->path);
  if (path == "/" || path == "/index.html") return reply(ServeIndex(req, target->query));
  // The view passed on points into the local path and ends with this call; "/api" without a
  // further element is looked up as a file instead.
  if (path.starts_with("/api/")) return ServeAPI(req, reply, std::string_view(path).substr(5));
  if (path == "/favicon.ico") {
    // The page's icon is a data address inside the page; this only keeps browsers from asking again.
    Response res;
    SecurityHeaders(res, "");
    res.status = 204;
    res.no_body = true;
    return reply(std::move(res));
  }
  reply(ServeStatic(req, std::string_view(path).substr(1)));
}

Response Handler::ServeIndex(const Request& req, std::string_view query) const {
  Response res;
  if (!IsGetOrHead(req.method)) {
    SecurityHeaders(res, "");
    res.Set("Allow", "GET, HEAD");
    PlainError(res, 405, "method not allowed");
    return res;
  }
  std::string nonce;
  if (use_nonce_) {
    // Without randomness the placeholder stays and the policy falls back to 'unsafe-inline'.
    if (auto n = RandomToken(kNonceBytes)) nonce = std::move(*n);
  }
  if (!TokenMatches(QueryValue(query, "t"))) {
    SecurityHeaders(res, nonce);
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.status = 403;
    res.body = ReplaceAll(std::string(kForbiddenPage), kNoncePlaceholder, nonce);
    return res;
  }
  res.body = nonce.empty() ? index_ : ReplaceAll(index_, kNoncePlaceholder, nonce);
  SecurityHeaders(res, nonce);
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.status = 200;
  return res;
}

Response Handler::ServeStatic(const Request& req, std::string_view name) const {
  Response res;
  SecurityHeaders(res, "");
  if (!IsGetOrHead(req.method)) {
    res.Set("Allow", "GET, HEAD");
    PlainError(res, 405, "method not allowed");
    return res;
  }
  // Exact names from the built-in table only; the page template is never served raw, since its
  // placeholders are filled per response.
  const BuiltInFile* file = nullptr;
  if (!name.empty() && name != "index.html" && IsValidRelativePath(name)) {
    file = FindBuiltIn(fmt::format("web/{}", name));
  }
  if (file == nullptr) {
    PlainError(res, 404, "404 page not found");
    return res;
  }
  if (!file->gzip) {
    res.body = std::string(file->data);
  } else if (AcceptsGzip(req.accept_encoding)) {
    res.Set("Content-Encoding", "gzip");
    res.body = std::string(file->data);
  } else if (auto plain = Gunzip(file->data)) {
    res.body = std::move(*plain);
  } else {
    PlainError(res, 500, "internal server error");
    return res;
  }
  // Either form may be what a cache holds, so caches are told the answer depends on the header.
  if (file->gzip) res.Set("Vary", "Accept-Encoding");
  res.Set("Content-Type", std::string(ContentTypeFor(name)));
  res.status = 200;
  return res;
}

}  // namespace varnolt::ui
