// The window server over real loopback connections: the Host check, the security headers, the
// page with its token and nonce, methods, the built-in files, path cleaning, the connection limits,
// shutdown and the browser.
#include "src/ui/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "src/ui/gunzip.h"
#include "src/ui/web_files.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/window.h"

namespace varnolt::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpConnection;
using testing::HttpResponse;
using ::testing::Not;
using testing::RawRequest;

// The refusal page is searched for this text right after its opening paragraph tag, so the page
// may go on after it but may not put anything before it.
constexpr std::string_view kForbiddenPageText =
    "This window can only be opened by ZORV Varnolt itself. Close this tab and use the window the program opened. "
    "If it did not open one, start the program again.";

// The six headers every answer carries; the policy names the nonce only on a page.
void ExpectSecurityHeaders(const HttpResponse& res, const std::string& nonce = "") {
  // An empty nonce selects the inline rule. A nonce of abc expects 'self' 'nonce-abc' and no
  // 'unsafe-inline', so a caller that expects a nonce must first check that it is not empty, or
  // the weaker policy would pass.
  const std::string scripts = nonce.empty() ? "'self' 'unsafe-inline'" : "'self' 'nonce-" + nonce + "'";
  // The whole policy is compared as one string, so a directive that is added, dropped or moved
  // fails here. A missing header is an empty optional, which equals no string and fails the check
  // without throwing.
  EXPECT_EQ(res.Header("Content-Security-Policy"),
            "default-src 'self'; script-src " + scripts +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
                "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(res.Header("Pragma"), "no-cache");
}

// The message is given without its line end, which is added here. The headers are checked without
// a nonce, so a plain text answer is expected to carry the inline rule.
void ExpectPlain(const HttpResponse& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, message + "\n");
  ExpectSecurityHeaders(res);
}

// The nonce the policy names, or empty.
std::string PolicyNonce(const HttpResponse& res) {
  // A missing policy header becomes an empty string here, so it gives the same empty result as a
  // policy without a nonce.
  const std::string policy = res.Header("Content-Security-Policy").value_or("");
  const std::string mark = "'nonce-";
  std::size_t at = policy.find(mark);
  if (at == std::string::npos) return "";
  // Steps over the seven characters of the mark. In 'nonce-abc' the search for the closing quote
  // then starts at the a and finds it three characters on, so abc is returned.
  at += mark.size();
  return policy.substr(at, policy.find('\'', at) - at);
}

// The file as written in the source tree: what the window must send when it is not sent as gzip.
std::string BuiltIn(std::string_view name) {
  // Reads the file from disk when the test runs, so the source tree must be present. The expected
  // bytes thus do not depend on FindBuiltIn, whose data the Gunzip test compares with them.
  return testing::ReadText(std::string(VARNOLT_TESTDATA_DIR "/../../src/ui/") + std::string(name));
}

TEST(Server, BuildFailsWithoutStateOrTokenPlaceholder) {
  // The state is declared before the options that point to it, and the tests that build their own
  // server keep this order so that the state outlives the server.
  State state("v", "d", "p", "t");
  Options no_state;
  auto a = Server::NewWithIndex(no_state, std::string(kTestPage));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "ui: Options.State is required");

  Options opts;
  // With the state set, the first refusal no longer applies. The page has the nonce placeholder
  // but not the token's, so the error must be about the token.
  opts.state = &state;
  auto b = Server::NewWithIndex(opts, "<script nonce=\"%%NONCE%%\"></script>");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "ui: index.html carries no %%TOKEN%% placeholder");
}

TEST(Server, BuiltInPageIsServedWithTheToken) {
  State state("v", "d", "p", "t");
  Options opts;
  opts.state = &state;
  auto server = Server::New(opts);
  ASSERT_TRUE(server) << server.error().Text();
  // There is no port and no address until Start has run, so both are read again after it.
  EXPECT_EQ((*server)->Port(), 0);
  EXPECT_EQ((*server)->URL(), "");
  ASSERT_TRUE((*server)->Start());
  const int port = (*server)->Port();
  EXPECT_EQ((*server)->URL(), "http://127.0.0.1:" + std::to_string(port) + "/?t=" + (*server)->Token());

  // The Host header must name the port as well, and the port is known only once the server has
  // started.
  auto res =
      testing::Exchange(port, RawRequest("GET", "/?t=" + (*server)->Token(), "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr((*server)->Token()));
  EXPECT_THAT(res->body, Not(HasSubstr("%%TOKEN%%")));
  EXPECT_THAT(res->body, Not(HasSubstr("%%NONCE%%")));
}

TEST(Server, StartLogsTheAddressWithoutTheToken) {
  Window w;
  const auto lines = w.log.Lines();
  // Stops the test unless there is exactly one line, since the next check indexes the vector and
  // must not do so when it is empty.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ui: window served at http://" + w.host + "/ (token in the address the browser was given)");
}

TEST(Server, OnlyItsOwnHostIsServed) {
  Window w;
  const std::string port = std::to_string(w.port);
  // Each wrong host comes with the right token, so a 403 can only be due to the host.
  const std::string token_header = "X-Varnolt-Token: " + w.Token() + "\r\n";
  struct Case {
    std::string name, host, extra;
  };
  // The other port stays within the valid range: 40000 gives 39999, and 1 gives 2 instead of 0. An
  // empty host makes RawRequest leave the header out. In the last case the first Host is right and
  // the request is still refused because of the second.
  const std::vector<Case> hosts = {
      {"localhost", "localhost:" + port, ""},
      {"no port", "127.0.0.1", ""},
      {"other port", "127.0.0.1:" + std::to_string(w.port == 1 ? 2 : w.port - 1), ""},
      {"rebinding name", "attacker.example:" + port, ""},
      {"padded port", "127.0.0.1:0" + port, ""},
      {"IPv6 form", "[::ffff:127.0.0.1]:" + port, ""},
      {"absent", "", ""},
      {"a second Host", "127.0.0.1:" + port, "Host: attacker.example\r\n"},
  };
  for (const auto& c : hosts) {
    // A page, a built-in file and an API path must all give the same plain 403, so the host is
    // checked before the path decides the kind of answer.
    for (const std::string& target : {"/?t=" + w.Token(), std::string("/app.js"), std::string("/api/state")}) {
      SCOPED_TRACE(c.name + " " + target);
      ExpectPlain(w.Send(RawRequest("GET", target, c.host, c.extra + token_header)), 403, "forbidden");
    }
  }
  SCOPED_TRACE("absolute form naming another host");
  // The Host header is right here and the address in the request line is wrong, so both have to
  // match. The next check shows that the absolute form itself is accepted.
  ExpectPlain(w.Send(RawRequest("GET", "http://attacker.example/app.js", w.host)), 403, "forbidden");
  EXPECT_EQ(w.Send(RawRequest("GET", "http://" + w.host + "/app.js", w.host)).status, 200);
}

TEST(Server, PageNeedsTheTokenAndGetsAFreshNonceEachTime) {
  Window w;
  HttpResponse first = w.Page();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/html; charset=utf-8");
  const std::string nonce = PolicyNonce(first);
  // An empty nonce must end the test here, because ExpectSecurityHeaders would take it to mean
  // that the inline rule is expected.
  ASSERT_EQ(nonce.size(), 22u);
  ExpectSecurityHeaders(first, nonce);
  // Compares the whole body, so both placeholders must be filled in, and the nonce in the script
  // must be the one the policy names.
  EXPECT_EQ(first.body, "<!doctype html><meta name=\"token\" content=\"" + w.Token() + "\"><script nonce=\"" + nonce +
                            "\">go()</script>");
  EXPECT_EQ(first.Header("Content-Length"), std::to_string(first.body.size()));

  // The other name of the page, with the token as the second parameter: its position in the query
  // does not matter.
  HttpResponse second = w.Get("/index.html?x=1&t=" + w.Token());
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(PolicyNonce(second), nonce);
  EXPECT_THAT(second.body, HasSubstr("nonce=\"" + PolicyNonce(second) + "\""));

  HttpResponse head = w.Get("/?t=" + w.Token(), "HEAD");
  EXPECT_EQ(head.status, 200);
  // This answer may have a nonce of its own, but the length still equals that of the first page
  // because each nonce has the same 22 characters.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(first.body.size()));

  const std::string& t = w.Token();
  // The near misses are a token without its first character, one with a character too many, and
  // one whose character at index 31 is changed: A becomes B and anything else becomes A, so it
  // cannot match by chance. With two t parameters the right second one does not help, and the
  // parameter's name is case-sensitive.
  for (const std::string& query :
       {std::string(""), std::string("?t="), "?t=" + t.substr(1), "?t=" + t + "A",
        "?t=" + t.substr(0, 31) + (t[31] == 'A' ? "B" : "A"), "?t=wrong&t=" + t, "?T=" + t}) {
    SCOPED_TRACE(query);
    HttpResponse res = w.Get("/" + query);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(res.body, HasSubstr("<!doctype html>"));
    EXPECT_THAT(res.body, HasSubstr("<meta charset=\"utf-8\">"));
    EXPECT_THAT(res.body, HasSubstr("<title>ZORV Varnolt</title>"));
    EXPECT_THAT(res.body, HasSubstr("<p style=\"font:16px system-ui;margin:2em\">" + std::string(kForbiddenPageText)));
    // The refusal goes to a client that has not shown the token, so the token must not appear in
    // it.
    EXPECT_THAT(res.body, Not(HasSubstr(t)));
    // Its one script (back to the window after a reload, with the token the page kept) runs by a
    // nonce of its own.
    const std::string page_nonce = PolicyNonce(res);
    ASSERT_EQ(page_nonce.size(), 22u);
    EXPECT_THAT(res.body, HasSubstr("<script nonce=\"" + page_nonce + "\">"));
    ExpectSecurityHeaders(res, page_nonce);
  }
}

TEST(Server, NonceAttributeInEitherQuotingOrNone) {
  Window single({}, "<meta content=\"%%TOKEN%%\"><script nonce='%%NONCE%%'></script>");
  HttpResponse res = single.Page();
  const std::string nonce = PolicyNonce(res);
  // An empty nonce would reduce the next check to a search for empty quotes, which a page with a
  // blank attribute would pass.
  ASSERT_FALSE(nonce.empty());
  EXPECT_THAT(res.body, HasSubstr("nonce='" + nonce + "'"));

  // A page without the attribute is served as prepared, and the policy falls back to the inline rule.
  Window none({}, "<meta content=\"%%TOKEN%%\"><p>%%NONCE%%</p>");
  HttpResponse plain = none.Page();
  EXPECT_EQ(plain.status, 200);
  // The token is filled in, but the nonce placeholder stays as it is in running text: it is
  // replaced only as the value of a nonce attribute.
  EXPECT_EQ(plain.body, "<meta content=\"" + none.Token() + "\"><p>%%NONCE%%</p>");
  ExpectSecurityHeaders(plain);
}

TEST(Server, MethodsOtherThanGetAndHeadAreRefused) {
  Window w;
  // The unknown file also gives 405 and not 404, so the method is checked before the file is
  // looked up.
  for (const std::string& target : {"/?t=" + w.Token(), std::string("/app.js"), std::string("/nope.js")}) {
    // Method names are case-sensitive in HTTP, so the lower-case get is refused like any other
    // unknown method.
    for (const char* method : {"POST", "PUT", "DELETE", "get", "OPTIONS"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      HttpResponse res = w.Get(target, method);
      ExpectPlain(res, 405, "method not allowed");
      EXPECT_EQ(res.Header("Allow"), "GET, HEAD");
    }
  }
}

TEST(Server, BuiltInFilesAreServedWithoutTokenAndNothingElseIs) {
  Window w;
  HttpResponse js = w.Get("/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, BuiltIn("web/app.js"));
  ExpectSecurityHeaders(js);

  // HEAD: the headers of the GET, and no body: the next answer on the connection follows at once.
  HttpConnection c(w.port);
  // Both requests go out in one write. Read leaves a body that wrongly follows the HEAD answer in
  // its buffer, where the next Read would take it for a status line and return nothing.
  ASSERT_TRUE(c.Send(RawRequest("HEAD", "/app.css", w.host) + RawRequest("GET", "/favicon.ico", w.host)));
  auto css = c.Read(/*head=*/true);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->Header("Content-Type"), "text/css; charset=utf-8");
  // The request has no Accept-Encoding, so the length is that of the unpacked file.
  EXPECT_EQ(css->Header("Content-Length"), std::to_string(BuiltIn("web/app.css").size()));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 204);

  // The names under which the files are stored are not paths of their own, and case matters. The
  // last target decodes to a name with a zero byte at its end, which must not be cut back to
  // app.js.
  for (const char* target : {"/web/app.js", "/nope.js", "/api", "/api/", "/app.js.map", "/APP.JS", "/app.js%00"}) {
    SCOPED_TRACE(target);
    ExpectPlain(w.Get(target), 404, "404 page not found");
  }
  // The template is never served raw: both names lead to the page logic, which wants the token.
  EXPECT_EQ(w.Get("/index.html").status, 403);
  // This cleans to /index.html, and the 403 in place of a 404 shows that it reached the page.
  EXPECT_EQ(w.Get("/web/../index.html").status, 403);

  HttpResponse icon = w.Get("/favicon.ico");
  EXPECT_EQ(icon.status, 204);
  EXPECT_EQ(icon.body, "");
  // An answer with status 204 has no body and must not state a length, not even zero.
  EXPECT_FALSE(icon.Header("Content-Length"));
  ExpectSecurityHeaders(icon);
}

TEST(Server, BuiltInFilesGoAsGzipToClientsThatTakeItAndUnpackedToOthers) {
  Window w;
  for (const std::string name : {"app.js", "app.css", "i18n.json"}) {
    SCOPED_TRACE(name);
    const std::string file = BuiltIn("web/" + name);
    ASSERT_FALSE(file.empty());

    HttpResponse gz = w.Send(RawRequest("GET", "/" + name, w.host, "Accept-Encoding: gzip, deflate, br\r\n"));
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(gz.Header("Content-Length"), std::to_string(gz.body.size()));
    EXPECT_LT(gz.body.size(), file.size());
    // Unpacking gives back the exact source file, so the smaller size checked above is not due to
    // lost content.
    EXPECT_EQ(Gunzip(gz.body), file);
    ExpectSecurityHeaders(gz);

    // HEAD: the length of what a GET with the same header gets.
    HttpResponse head = w.Send(RawRequest("HEAD", "/" + name, w.host, "Accept-Encoding: gzip\r\n"), true);
    EXPECT_EQ(head.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(gz.body.size()));

    // A quality of zero refuses gzip although the header names it. The empty entry sends no
    // Accept-Encoding at all.
    for (const char* header :
         {"", "Accept-Encoding: br, deflate\r\n", "Accept-Encoding: gzip;q=0\r\n", "Accept-Encoding: identity\r\n"}) {
      SCOPED_TRACE(header);
      HttpResponse plain = w.Send(RawRequest("GET", "/" + name, w.host, header));
      EXPECT_EQ(plain.status, 200);
      EXPECT_FALSE(plain.Header("Content-Encoding"));
      // Vary is sent with the unpacked form too, since a cache that stored this answer must not
      // hand it to a client with another Accept-Encoding.
      EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(plain.Header("Content-Length"), std::to_string(file.size()));
      EXPECT_EQ(plain.body, file);
      ExpectSecurityHeaders(plain);
    }
  }
  // Two Accept-Encoding headers are one list.
  HttpResponse split = w.Send(RawRequest("GET", "/app.js", w.host, "Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n"));
  EXPECT_EQ(split.Header("Content-Encoding"), "gzip");

  // The page is filled in per answer and goes as it is, whatever the client takes.
  HttpResponse page = w.Send(RawRequest("GET", "/?t=" + w.Token(), w.host, "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.Header("Content-Encoding"));
  EXPECT_FALSE(page.Header("Vary"));
}

TEST(Gunzip, TakesOnlyAWholeMember) {
  const BuiltInFile* js = FindBuiltIn("web/app.js");
  ASSERT_NE(js, nullptr);
  // The checks below cut and change the stored bytes as a gzip member, so they mean nothing unless
  // the file is kept packed.
  ASSERT_TRUE(js->gzip);
  const std::string file = BuiltIn("web/app.js");
  EXPECT_EQ(GunzippedSize(js->data), file.size());
  EXPECT_EQ(Gunzip(js->data), file);
  // Only the last byte of the trailer is gone and the compressed data is still whole, so the
  // trailer itself must be checked for completeness.
  EXPECT_FALSE(Gunzip(js->data.substr(0, js->data.size() - 1)));  // cut short
  std::string wrong_size(js->data);
  // The last four bytes of a gzip member hold the unpacked size, lowest byte first. Adding one to
  // the lowest makes the size wrong while data and CRC stay right, so only the size check can
  // refuse it.
  wrong_size[wrong_size.size() - 4] = static_cast<char>(wrong_size[wrong_size.size() - 4] + 1);
  EXPECT_FALSE(Gunzip(wrong_size));
  std::string flipped(js->data);
  // An exclusive or with a value other than zero changes the byte whatever it was, so the damage
  // is certain.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  EXPECT_FALSE(Gunzip(flipped));  // its CRC no longer matches, if it inflates at all
  EXPECT_FALSE(Gunzip(file));     // not gzip
  EXPECT_FALSE(Gunzip(""));
  // The page is kept as written: it is filled in at start and in every answer.
  const BuiltInFile* page = FindBuiltIn("web/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->gzip);
  EXPECT_EQ(page->data, BuiltIn("web/index.html"));
}

TEST(Server, PathsAreDecodedAndCleanedBeforeRouting) {
  Window w;
  // Decoding has to come before cleaning: /x%2F..%2Fapp.js becomes /x/../app.js and then /app.js.
  // Going up from the root stays at the root, a slash at the end is dropped, and the query plays
  // no part in finding the file.
  for (const char* target : {"//app.js", "/./app.js", "/x/../app.js", "/../../app.js", "/app.js/", "/%61pp.js",
                             "/app.js?v=2", "/x%2F..%2Fapp.js"}) {
    SCOPED_TRACE(target);
    HttpResponse res = w.Get(target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, BuiltIn("web/app.js"));
  }
  // The two characters after the percent sign are not hex digits, so the path cannot be decoded
  // and the answer is 400 instead of 404.
  ExpectPlain(w.Get("/%zz"), 400, "bad request");
}

TEST(Server, UnreadableRequestsGetAStatusAndTheHeaders) {
  Window w;
  HttpConnection garbage(w.port);
  ASSERT_TRUE(garbage.Send("NOT HTTP AT ALL\r\n\r\n"));
  auto bad = garbage.Read();
  ASSERT_TRUE(bad);
  ExpectPlain(*bad, 400, "bad request");
  // The connection is not kept for another request after one that could not be parsed.
  EXPECT_TRUE(garbage.ClosedByPeer());

  HttpConnection huge(w.port);
  // The cookie is 71,680 bytes long. The rest of the request is well formed and names the right
  // host, so the size of the header is what gets it refused.
  ASSERT_TRUE(
      huge.Send("GET / HTTP/1.1\r\nHost: " + w.host + "\r\nCookie: " + std::string(70 * 1024, 'a') + "\r\n\r\n"));
  auto too_large = huge.Read();
  ASSERT_TRUE(too_large);
  ExpectPlain(*too_large, 431, "request header too large");
}

TEST(Server, KeptAliveConnectionAnswersPipelinedRequestsInOrder) {
  Window w;
  HttpConnection c(w.port);
  // The three requests go out in one write before any answer is read, so the server must keep the
  // bytes that follow a request for the next one. Only the last asks for the connection to be
  // closed.
  ASSERT_TRUE(c.Send(RawRequest("GET", "/app.css", w.host) + RawRequest("GET", "/favicon.ico", w.host) +
                     RawRequest("GET", "/app.js", w.host, "Connection: close\r\n")));
  // The initialisers in one declaration run from left to right, so a, b and d hold the answers in
  // the order in which they arrived.
  auto a = c.Read(), b = c.Read(), d = c.Read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, BuiltIn("web/app.css"));
  EXPECT_EQ(b->status, 204);
  EXPECT_EQ(d->body, BuiltIn("web/app.js"));
  EXPECT_EQ(d->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(Server, ClientThatAsksBeforeSendingItsBodyIsToldToGoOn) {
  Window w;
  HttpConnection c(w.port);
  const std::string body = R"({"lang":"de"})";
  // Only the header goes out, and the body waits for the interim answer. Without that answer, this
  // client and the server would each wait for the other.
  ASSERT_TRUE(c.Send("POST /api/lang HTTP/1.1\r\nHost: " + w.host + "\r\nX-Varnolt-Token: " + w.Token() +
                     "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  auto go_on = c.Read();
  ASSERT_TRUE(go_on);
  // Read returns at once for status 100 without looking for a body, which leaves the final answer
  // for the next Read.
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(w.state.Snapshot().lang, "de");
}

// Short limits, so that each stalled client is seen to be cut off.
TEST(Server, StalledClientsAreDisconnected) {
  // The limits not named here, such as the number of connections, keep their defaults.
  Limits limits{.header = 300ms, .request = 600ms, .write = 1s, .idle = 300ms};
  Window w({}, std::string(kTestPage), limits);

  HttpConnection silent(w.port);
  HttpConnection half_header(w.port);
  ASSERT_TRUE(half_header.Send("GET /app.js HTTP/1.1\r\nHost: " + w.host + "\r\n"));
  HttpConnection half_body(w.port);
  const std::string request =
      RawRequest("POST", "/api/lang", w.host, "X-Varnolt-Token: " + w.Token() + "\r\n", R"({"lang":"de"})");
  // The header is complete and the body is four bytes short: 9 of the 13 announced bytes are sent,
  // so the server is left waiting in the middle of the body.
  ASSERT_TRUE(half_body.Send(request.substr(0, request.size() - 4)));
  HttpConnection idle(w.port);
  ASSERT_TRUE(idle.Send(RawRequest("GET", "/app.css", w.host)));
  // The answer is read in full first, so that this client stalls between two requests and not
  // within one.
  ASSERT_TRUE(idle.Read());

  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_TRUE(half_header.ClosedByPeer());
  EXPECT_TRUE(half_body.ClosedByPeer());
  EXPECT_TRUE(idle.ClosedByPeer());
  // The language still has its starting value, so the unfinished body was not applied.
  EXPECT_EQ(w.state.Snapshot().lang, "en");
}

TEST(Server, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  State state("v", "d", "p", "t");
  Options opts;
  opts.state = &state;
  auto server = *Server::NewWithIndex(opts, std::string(kTestPage));
  EXPECT_TRUE(server->Shutdown(1s));  // before Start: nothing to do

  ASSERT_TRUE(server->Start());
  const int port = server->Port();
  HttpConnection idle(port);
  ASSERT_TRUE(idle.Send(RawRequest("GET", "/app.css", "127.0.0.1:" + std::to_string(port))));
  ASSERT_TRUE(idle.Read());

  auto done = server->Shutdown(5s);
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds no error.
  EXPECT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(idle.ClosedByPeer());
  HttpConnection late(port);
  // The listening socket is closed by now, so the connection is refused outright instead of being
  // accepted and then dropped.
  EXPECT_FALSE(late.Connected());
  EXPECT_TRUE(server->Shutdown(1s));  // again: nothing left
}

TEST(Server, ShutdownGivesUpAtItsBoundAndClosesWhatIsLeft) {
  // The handler sets entered once it is running and then blocks until release is set. Both are
  // declared before the window, whose handler refers to them, so they outlive it. A promise can be
  // set only once, so the test may send just one join.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Window w([&](Options& o) {
    o.join = [&](std::stop_token, std::string_view, std::string_view) {
      entered.set_value();
      released.wait();
      portal::Outcome out;
      out.ok = true;
      return out;
    };
  });
  HttpConnection join(w.port);
  ASSERT_TRUE(join.Send(
      RawRequest("POST", "/api/join", w.host, "X-Varnolt-Token: " + w.Token() + "\r\n", R"({"code":"123456789"})")));
  // Waits until the handler is running. A shutdown begun earlier could find the connection not yet
  // busy, and then it would have nothing to give up on.
  entered.get_future().wait();

  // A bound too short for the join: the shutdown gives up and says so.
  auto early = w.server->Shutdown(50ms);
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().Text(), HasSubstr("ui: shutdown: 1 connection(s) still busy"));
  // The handler has been blocked up to here, so the shutdown above could not have seen the join
  // finish.
  release.set_value();
  // Any answer still sent is read and dropped: what counts is that the connection ends after the
  // shutdown gave up.
  EXPECT_TRUE(join.ClosedByPeer());
}

TEST(Server, ShutdownWaitsForTheRequestInHand) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Window w([&](Options& o) {
    o.join = [&](std::stop_token, std::string_view, std::string_view) {
      entered.set_value();
      released.wait();
      portal::Outcome out;
      out.ok = true;
      return out;
    };
  });
  HttpConnection join(w.port);
  ASSERT_TRUE(join.Send(
      RawRequest("POST", "/api/join", w.host, "X-Varnolt-Token: " + w.Token() + "\r\n", R"({"code":"123456789"})")));
  entered.get_future().wait();
  // The shutdown runs on a thread of its own because it waits for the join, which this thread has
  // yet to release. The release may even come before the shutdown starts; the client must get its
  // full answer either way.
  auto shutdown = std::async(std::launch::async, [&] { return w.server->Shutdown(30s); });
  release.set_value();
  auto res = join.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"session":"joining"})"
                       "\n");
  EXPECT_TRUE(join.ClosedByPeer());
  // Success means that the join ended within the bound. If a check above ends the test early, the
  // destructor of the future still waits for the shutdown, while the window exists.
  EXPECT_TRUE(shutdown.get());
}

// A stand-in browser that writes the number of its arguments and each argument to a file.
struct FakeBrowser {
  explicit FakeBrowser(const testing::TempDir& dir) : script(dir / "browser"), out(dir / "browser.out") {
    testing::WriteText(
        script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n");
    ::chmod(script.c_str(), 0700);
  }
  // What the browser was given, once it has run.
  std::string Seen() {
    // Looks for the file every 10 ms, up to 1000 times, so a browser that was not started delays
    // the test by about ten seconds instead of hanging it.
    for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
    return testing::ReadText(out);
  }
  // Both paths are set before the constructor's body runs, which builds the script from them.
  std::string script, out;
};

// Sets an environment variable for the length of a scope. The environment belongs to the whole
// process, so without the restore a later test would start this test's browser.
struct ScopedEnv {
  ScopedEnv(const char* variable, const std::string& value) : name(variable) {
    // The old value is copied into a string before the variable is set, because the pointer from
    // getenv may no longer be valid afterwards.
    if (const char* prev = std::getenv(variable)) old = prev;
    ::setenv(variable, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, which is not the same as leaving it
    // empty.
    if (old) {
      ::setenv(name, old->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Only the pointer is kept, so the name must outlive this object. The tests pass string
  // literals.
  const char* name;
  std::optional<std::string> old;
};

TEST(Server, OpenBrowserHandsOverAPageThatForwardsAndLogsWithoutTheToken) {
  Window w;
  FakeBrowser browser(w.dir);
  ScopedEnv env("BROWSER", browser.script);
  w.server->OpenBrowser();
  // The browser gets exactly one argument, the path of a local page, so the token is not on its
  // command line.
  EXPECT_EQ(browser.Seen(), "1\nfile://" + w.dir / "window.html" + "\n");
  // The address with the token is inside the page, which sends the browser on to it.
  EXPECT_THAT(testing::ReadText(w.dir / "window.html"), HasSubstr("location.replace(\"" + w.server->URL() + "\")"));
  EXPECT_EQ(w.log.Lines().back(), "ui: browser opened at http://" + w.host + "/");
  // The page holds the token: it goes with the window.
  EXPECT_TRUE(w.server->Shutdown(std::chrono::seconds(2)).has_value());
  EXPECT_FALSE(std::filesystem::exists(w.dir / "window.html"));
}

TEST(Server, BrowserThatCannotStartIsLoggedWithTheAddressToOpenByHand) {
  Window w;
  // The path lies in the test's own directory, where nothing has this name, so the start fails
  // with the system's text for a missing file, as the log line expects.
  ScopedEnv env("BROWSER", w.dir / "no-such-browser");
  w.server->OpenBrowser();
  // Here the logged address does include the token, unlike after a successful start, because
  // without it the page would answer 403 to someone who opens it by hand.
  EXPECT_EQ(w.log.Lines().back(),
            "ui: could not open the browser (No such file or directory). Open this address "
            "yourself: http://" +
                w.host + "/?t=" + w.Token());
}

}  // namespace
}  // namespace varnolt::ui
