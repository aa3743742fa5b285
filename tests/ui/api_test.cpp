// The page's JSON API over real loopback connections: the token, routes and methods, each call with
// its errors, the saved answers and their restoration, the join outcomes and the quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/ui/handler.h"
#include "src/ui/persisted.h"
#include "tests/ui/window.h"

namespace varnolt::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpConnection;
using testing::HttpResponse;
using ::testing::IsEmpty;
using testing::RawRequest;

// Takes the body without its closing newline, which the API puts after each reply, and compares
// byte for byte, so key order and spacing count. The frame and script headers are checked here
// too, which holds error replies to the same headers as good ones.
void ExpectJSON(const HttpResponse& res, int status, const std::string& body) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, body + "\n");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_THAT(res.Header("Content-Security-Policy").value_or(""), HasSubstr("script-src 'self' 'unsafe-inline';"));
}

// Keys stand in the order the API writes them. The message is pasted in with no JSON escaping, so
// this fits plain texts only: one with a quote or a "<" has to be compared after parsing, as
// JoinsThePortalTurnsDown does.
std::string Refusal(const std::string& message) { return R"({"message":")" + message + R"(","ok":false})"; }
// Join refusals carry a reason for the page to act on, and "reason" follows "ok" in the text.
std::string Refusal(const std::string& message, const std::string& reason) {
  return R"({"message":")" + message + R"(","ok":false,"reason":")" + reason + "\"}";
}
constexpr const char* kOk = R"({"ok":true})";

unsigned ModeOf(const std::string& path) {
  // Zeroed first, since the result of stat is not looked at: a missing file then reads as mode 0
  // and fails a comparison with 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits and keeps the permissions: 0100600 for a regular file becomes 0600.
  return st.st_mode & 0777;
}

TEST(Api, TokenIsCheckedFirstOnEveryPath) {
  Window w;
  const std::string& t = w.Token();
  // With the right token these would differ: state answers 200, a GET of join 405, the other two
  // 404. Getting 403 for all four shows that a caller without the token cannot learn which routes
  // exist.
  for (const std::string name : {"state", "join", "nope", "STATE"}) {
    // Near misses of the real token: empty, its first character cut off, one character too many,
    // and the same length with the first character changed. The choice between "A" and "B" makes
    // sure that the last one really differs, whatever the token starts with.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(""), std::optional<std::string>(t.substr(1)), std::optional<std::string>(t + "x"),
          std::optional<std::string>((t[0] == 'A' ? "B" : "A") + t.substr(1))}) {
      SCOPED_TRACE(name + " with " + *token);
      ExpectJSON(w.Api("GET", name, "", token), 403, Refusal("forbidden"));
    }
  }
  // Without the header at all.
  ExpectJSON(w.Send(RawRequest("GET", "/api/state", w.host)), 403, Refusal("forbidden"));
  // A body over the cap does not get past the token either.
  ExpectJSON(w.Api("POST", "terms", std::string(70'000, ' '), "wrong"), 403, Refusal("forbidden"));
}

TEST(Api, RoutesAreExactAndMethodsNamedInAllow) {
  Window w;
  // The whole text is fixed here, with the values of a fresh run: idle, English, terms not
  // accepted, view only. The path variants below are compared with this same body, so nothing may
  // change the state in between.
  HttpResponse state = w.Api("GET", "state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body,
            R"({"version":"1.1.0","device":"ZORV-1A2B-3C4D-5E6F","session":"idle","message":"","reason":"",)"
            R"("portal":"https://portal.example","lang":"en","acceptedTerms":false,)"
            R"("termsUrl":"https://example.com/terms","capability":"view"})"
            "\n");
  // The path is tidied before the route is looked up: a trailing slash, a dot segment and a
  // doubled slash all lead to the same route.
  EXPECT_EQ(w.Api("GET", "state/").body, state.body);
  EXPECT_EQ(w.Api("GET", "x/../state").body, state.body);
  EXPECT_EQ(w.Api("GET", "/state").body, state.body);

  // Letter case counts in route names, and a known name followed by a further segment is not that
  // route.
  for (const char* name : {"STATE", "State", "states", "join/x", "v1/session"}) {
    SCOPED_TRACE(name);
    ExpectJSON(w.Api("GET", name), 404, Refusal("not found"));
  }
  struct Case {
    const char* method;
    const char* name;
    const char* allow;
  };
  // Methods are matched by letter case too, so "post" is turned away from join. HEAD is not taken
  // as a form of GET: state allows GET alone.
  for (const Case& c : {Case{"GET", "join", "POST"},
                        {"GET", "terms", "POST"},
                        {"GET", "lang", "POST"},
                        {"GET", "quit", "POST"},
                        {"post", "join", "POST"},
                        {"POST", "state", "GET"},
                        {"HEAD", "state", "GET"},
                        {"PUT", "state", "GET"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name);
    HttpResponse res = w.Api(c.method, c.name);
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.Header("Allow"), c.allow);
    // A reply to HEAD comes without a body, so the comparison in ExpectJSON could not hold; for
    // that row the status and the Allow header are the whole check.
    if (std::string_view(c.method) != "HEAD") ExpectJSON(res, 405, Refusal("method not allowed"));
  }
}

TEST(Api, TermsAreSavedPrivatelyAndAtomically) {
  Window w;
  ExpectJSON(w.Api("POST", "terms", R"({"accepted": true})"), 200, kOk);
  EXPECT_TRUE(w.state.Snapshot().accepted_terms);
  EXPECT_THAT(w.log.Lines(), ::testing::Contains("ui: terms accepted"));

  const std::string path = w.dir / "terms_accepted";
  const std::string text = testing::ReadText(path);
  const std::string mark = "\"accepted_at\": \"";
  // The time differs on each run, so it is cut out of the file, from the end of the mark to the
  // next quote, and pasted into the expected text. All the other bytes are thereby compared
  // exactly, and the time is checked by itself through ParseRfc3339.
  const std::size_t at = text.find(mark) + mark.size();
  const std::string stamp = text.substr(at, text.find('"', at) - at);
  EXPECT_EQ(text, "{\n  \"accepted\": true,\n  \"accepted_at\": \"" + stamp +
                      "\",\n  \"agent_version\": \"1.1.0\",\n  \"terms_version\": \"2026-09-27\"\n}\n");
  EXPECT_TRUE(base::ParseRfc3339(stamp)) << stamp;
  EXPECT_EQ(ModeOf(path), 0600u);
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(w.dir.Path())) names.push_back(e.path().filename());
  // An exact match of the folder's contents: no language is set in this test, so there is no lang
  // file either.
  EXPECT_THAT(names, ElementsAre("terms_accepted"));

  // The next run starts with the answer.
  State next("v", "d", "p", "t");
  // The second window reads the file in the first one's folder, so w has to stay alive until here:
  // its folder goes away with it. The state is declared before the window that holds a pointer to
  // it.
  Window again([&](Options& o) {
    o.state = &next;
    o.terms_accepted_path = path;
  });
  EXPECT_TRUE(next.Snapshot().accepted_terms);
}

TEST(Api, TermsBodies) {
  Window w;
  const std::string required = Refusal("The terms have to be accepted to continue.");
  const std::string bad = Refusal("bad request");
  // Two kinds of refusal. A body that parses but does not say true, with null and a missing name
  // counting as false, gets the sentence about the terms. One that is empty, cut short, not an
  // object or of the wrong type is a bad request.
  for (auto [body, reply] : {std::pair{R"({"accepted": false})", required},
                             {"{}", required},
                             {"null", required},
                             {R"({"accepted": "yes"})", bad},
                             {R"({"accepted": 1})", bad},
                             {"", bad},
                             {"   ", bad},
                             {"[true]", bad},
                             {R"({"accepted": tru)", bad}}) {
    SCOPED_TRACE(body);
    ExpectJSON(w.Api("POST", "terms", body), 400, reply);
    EXPECT_FALSE(w.state.Snapshot().accepted_terms);
  }
  // Checked after all the refused bodies and before the good one, which does write the file.
  EXPECT_FALSE(std::filesystem::exists(w.dir / "terms_accepted"));
  // Names in any letter case, and whatever follows the first value, are accepted.
  ExpectJSON(w.Api("POST", "terms", R"({"ACCEPTED": true} and then some)"), 200, kOk);
}

TEST(Api, BodyCapIsExactly64KiB) {
  Window w;
  const std::string json = R"({"lang":"de"})";
  // The object is 13 bytes long, so 65523 spaces bring the body to 65536, the largest size taken.
  // Blanks after the value do no harm to the parse, so only the size is being tested.
  ExpectJSON(w.Api("POST", "lang", json + std::string(65536 - json.size(), ' ')), 200, kOk);
  // One space more makes 65537 bytes. The language differs from the one just saved, so that a body
  // acted on in spite of the refusal would show in the state below.
  ExpectJSON(w.Api("POST", "lang", R"({"lang":"fr"})" + std::string(65536 - json.size() + 1, ' ')), 400,
             Refusal("bad request"));
  EXPECT_EQ(w.state.Snapshot().lang, "de");

  // The same cap on a chunked body, which announces no length.
  HttpConnection c(w.port);
  // Two chunks of 40000 bytes: the first, with the 13 bytes of JSON, comes to 40013 and stays
  // under the cap; the second brings 80013 and passes it. The cap therefore has to count the sum,
  // not the single chunk.
  std::string chunk(40'000, ' ');
  char size[16];
  // Chunk sizes are sent in hexadecimal: 40000 is written 9c40, and the "d" in the request stands
  // for the 13 bytes of the JSON object.
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  ASSERT_TRUE(c.Send("POST /api/lang HTTP/1.1\r\nHost: " + w.host + "\r\nX-Varnolt-Token: " + w.Token() +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n" + "d\r\n{\"lang\":\"fr\"}\r\n" + size + "\r\n" + chunk +
                     "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  ExpectJSON(*res, 400, Refusal("bad request"));
  // After refusing the oversized body the server ends the connection instead of keeping it for
  // another request.
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(w.state.Snapshot().lang, "de");
}

TEST(Api, TermsThatCannotBeSavedAreNotAccepted) {
  // The folder does not exist, so the write fails. An acceptance counts only once it is on disk:
  // the reply is a 500 and the state stays unaccepted, unlike the language, which applies even
  // when it cannot be saved.
  Window w([](Options& o) { o.terms_accepted_path = "/nonexistent-folder/terms_accepted"; });
  ExpectJSON(w.Api("POST", "terms", R"({"accepted":true})"), 500,
             Refusal("Your answer could not be saved on this computer. Check that the program may write to its own "
                     "folder, then try again."));
  EXPECT_FALSE(w.state.Snapshot().accepted_terms);
  EXPECT_EQ(w.log.Lines().back(), "ui: could not write /nonexistent-folder/terms_accepted: No such file or directory");
}

TEST(Api, LanguageIsTrimmedCheckedSavedAndRestored) {
  Window w;
  // The doubled backslashes send JSON escapes, which the parser turns into a no-break space and a
  // newline. Both are trimmed along with the plain space, and the file then gets the bare code
  // with one newline of its own.
  ExpectJSON(w.Api("POST", "lang", "{\"lang\": \" hi\\u00a0\\n\"}"), 200, kOk);
  EXPECT_EQ(w.state.Snapshot().lang, "hi");
  EXPECT_EQ(testing::ReadText(w.dir / "lang"), "hi\n");
  EXPECT_EQ(ModeOf(w.dir / "lang"), 0600u);

  // An empty or missing code gets the same answer as a badly formed one. A value of the wrong
  // type, as in the number below, already fails when the body is read and is a bad request
  // instead.
  for (const char* body : {R"({"lang":"Hindi"})", R"({"lang":"HI"})", R"({"lang":""})", R"({})"}) {
    SCOPED_TRACE(body);
    ExpectJSON(w.Api("POST", "lang", body), 400, Refusal("That is not a language code."));
  }
  ExpectJSON(w.Api("POST", "lang", R"({"lang":5})"), 400, Refusal("bad request"));
  // Any well-formed code is kept, offered by the page or not.
  ExpectJSON(w.Api("POST", "lang", R"({"lang":"zh-Hant-TW"})"), 200, kOk);
  EXPECT_EQ(testing::ReadText(w.dir / "lang"), "zh-Hant-TW\n");

  State next("v", "d", "p", "t");
  Window again([&](Options& o) {
    o.state = &next;
    o.lang_path = w.dir / "lang";
  });
  EXPECT_EQ(next.Snapshot().lang, "zh-Hant-TW");
}

TEST(Api, LanguageThatCannotBeSavedStillAppliesForThisRun) {
  // The failed write is only logged: the reply is still ok and the new language is in the state.
  // It is lost at the next start, when there is no file to read.
  Window w([](Options& o) { o.lang_path = "/nonexistent-folder/lang"; });
  ExpectJSON(w.Api("POST", "lang", R"({"lang":"fr"})"), 200, kOk);
  EXPECT_EQ(w.state.Snapshot().lang, "fr");
  EXPECT_EQ(w.log.Lines().back(), "ui: could not write /nonexistent-folder/lang: No such file or directory");
}

TEST(Api, SavedAnswersAreRestoredOnlyWhenWellFormed) {
  testing::TempDir dir;
  struct Case {
    const char* lang_file;  // null: no file
    const char* terms_file;
    const char* lang;
    bool accepted;
  };
  // Acceptance needs a true boolean in a file whose known fields have the right types: a numeric
  // agent_version voids the whole file even though accepted is true. An older terms_version or an
  // unreadable date does not. A language that is badly formed after trimming falls back to "en",
  // and each file is judged without regard to the other.
  for (const Case& c :
       {Case{"hi\n", R"({"accepted":true,"accepted_at":"x","agent_version":"0.1","terms_version":"old"})", "hi", true},
        {"  pt-BR \r\n", R"({"accepted": true})", "pt-BR", true},
        {"Hindi\n", R"({"accepted": false, "agent_version": "1.1.0"})", "en", false},
        {"HI", "not json", "en", false},
        {"", R"({"accepted": "true"})", "en", false},
        {"en-", R"({"accepted": true, "agent_version": 1})", "en", false},
        {nullptr, nullptr, "en", false}}) {
    SCOPED_TRACE(c.lang_file ? c.lang_file : "(none)");
    // All rows share one folder, so the files of the row before have to go first; otherwise the
    // last row, which writes none, would read its predecessor's.
    std::filesystem::remove(dir / "lang");
    std::filesystem::remove(dir / "terms");
    if (c.lang_file) testing::WriteText(dir / "lang", c.lang_file);
    if (c.terms_file) testing::WriteText(dir / "terms", c.terms_file);
    State state("v", "d", "p", "t");
    Options opts;
    opts.state = &state;
    opts.lang_path = dir / "lang";
    opts.terms_accepted_path = dir / "terms";
    // Creating the server is what restores the answers: no request is sent, and the server is
    // dropped again at once. What was read stays in the state, which outlives it.
    ASSERT_TRUE(Server::NewWithIndex(opts, std::string(kTestPage)));
    EXPECT_EQ(state.Snapshot().lang, c.lang);
    EXPECT_EQ(state.Snapshot().accepted_terms, c.accepted);
  }
}

// Sets the time zone of the whole process for one scope and puts the old one back at the end. The
// environment is shared by all threads, so use it only while no other thread reads or changes it;
// the test below runs no window for that reason.
struct ScopedTimeZone {
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may overwrite the memory that getenv points to. An unset TZ
    // leaves the optional empty, so the destructor can tell it from one set to an empty text and
    // remove the variable again.
    if (const char* prev = std::getenv("TZ")) old = prev;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old) {
      ::setenv("TZ", old->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> old;
};

TEST(Api, AcceptanceTimeIsLocalWithItsOffset) {
  // POSIX zone rules, so that no zone database is needed.
  for (auto [tz, suffix] : {std::pair{"UTC0", "Z"}, {"IST-5:30", "+05:30"}, {"NST3:30", "-03:30"}}) {
    SCOPED_TRACE(tz);
    ScopedTimeZone zone(tz);
    const std::string stamp = LocalTimestampNow();
    EXPECT_TRUE(stamp.ends_with(suffix)) << stamp;
    auto instant = base::ParseRfc3339(stamp);
    ASSERT_TRUE(instant) << stamp;
    // The ending alone could be right on a wrong clock time. UTC digits with +05:30 behind them
    // would name an instant 330 minutes off, far beyond the minute allowed here.
    const auto skew = std::chrono::abs(*instant - std::chrono::system_clock::now());
    EXPECT_LT(skew, std::chrono::minutes(1)) << stamp;
  }
}

// A join function that answers with a fixed outcome and keeps what it was given.
struct FakePortal {
  explicit FakePortal(portal::Outcome o) : outcome(std::move(o)) {}

  portal::Outcome outcome;
  std::vector<std::pair<std::string, std::string>> calls;  // (case number, code)

  // The function keeps a pointer to this object, so the portal must be declared before the window
  // that uses it. The two views are copied into strings, since they need not outlast the call.
  // There is no lock on the calls: the tests read them once the reply has come.
  JoinFunc Func() {
    return [this](std::stop_token, std::string_view case_number, std::string_view code) {
      calls.emplace_back(case_number, code);
      return outcome;
    };
  }
};

// The case number differs from the C-7 that the join test sends, so that the test can tell the
// portal's answer from what the customer typed.
portal::Outcome Accepted(const std::string& capability) {
  portal::Outcome o;
  o.ok = true;
  o.code = "123456789";
  o.case_number = "C-1001";
  o.company = "Acme";
  o.capability = capability;
  return o;
}

// Leaves ok alone and so relies on an Outcome starting out as not accepted.
portal::Outcome NotAccepted(std::string_view reason, std::string_view message) {
  portal::Outcome o;
  o.reason = reason;
  o.message = message;
  return o;
}

TEST(Api, AcceptedJoinRecordsTheGrantAndCallsTheSessionLink) {
  for (const std::string capability : {"control", "view"}) {
    SCOPED_TRACE(capability);
    FakePortal portal{Accepted(capability)};
    std::vector<portal::Outcome> joined;
    std::string session_during_link;
    Window w([&](Options& o) {
      o.join = portal.Func();
      o.on_joined = [&](const portal::Outcome& out) {
        // Read inside the callback, to show that the session is already "joining" when the link is
        // told. A link that fails at once can then set its own error without having it
        // overwritten.
        session_during_link = o.state->Session();
        joined.push_back(out);
      };
    });
    // Leftovers of an earlier failure: the accepted join has to replace the message and clear the
    // reason.
    w.state.SetSession("error", "earlier", "unreachable");
    // The case number is trimmed, the blank and the dash are taken out of the code, and the
    // unknown name is ignored, so the portal is given C-7 and 123456789.
    ExpectJSON(w.Api("POST", "join", R"({"caseNumber":" C-7 ","code":"123 456-789","extra":1})"), 200,
               R"({"ok":true,"session":"joining"})");
    EXPECT_THAT(portal.calls, ElementsAre(std::pair<std::string, std::string>{"C-7", "123456789"}));
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].case_number, "C-1001");
    EXPECT_EQ(session_during_link, "joining");
    Snapshot s = w.state.Snapshot();
    EXPECT_EQ(s.session, "joining");
    EXPECT_EQ(s.message, "Your engineer has been told. Waiting for them to connect.");
    EXPECT_EQ(s.reason, "");
    EXPECT_EQ(s.capability, capability);
    EXPECT_EQ(w.log.Lines().back(), "ui: code accepted by the portal for case C-1001 (Acme), capability=" + capability);
  }
}

TEST(Api, SessionThatFailsLocallyIsWhatTheReplySays) {
  FakePortal portal{Accepted("control")};
  Window w([&](Options& o) {
    o.join = portal.Func();
    o.on_joined = [&](const portal::Outcome&) {
      o.state->SetSession("error", "The session could not be started.", "local");
    };
  });
  // The reply reads the session after on_joined has run. ok stays true because the portal did
  // accept the code; "session" tells the page that the start failed.
  ExpectJSON(w.Api("POST", "join", R"({"code":"123456789"})"), 200, R"({"ok":true,"session":"error"})");
  EXPECT_EQ(w.state.Snapshot().reason, "local");
}

TEST(Api, JoinsTheServerDoesNotSendOn) {
  FakePortal portal{Accepted("view")};
  Window w([&](Options& o) { o.join = portal.Func(); });
  w.state.SetSession("refused", "old", "refused");
  // The first code holds nothing but blanks and dashes, so nothing is left once they are removed.
  // This is an answer for the customer, hence status 200 with a reason; a body of the wrong shape,
  // as in the next loop, gets 400.
  for (const char* body : {R"({"code":" - -\t"})", R"({"caseNumber":"C-1"})", R"({})"}) {
    ExpectJSON(w.Api("POST", "join", body), 200, Refusal("Type the code your engineer read out.", "empty"));
  }
  for (const char* body : {R"({"code":123456789})", "", "[]"}) {
    ExpectJSON(w.Api("POST", "join", body), 400, Refusal("bad request"));
  }
  EXPECT_THAT(portal.calls, IsEmpty());
  // Neither kind of refusal touched the state: the message of the earlier join still stands.
  EXPECT_EQ(w.state.Snapshot().message, "old");

  // Without a join function the code cannot be checked at all. The reply says so with a reason of
  // its own, and the session stays idle instead of turning to an error.
  Window no_join;
  ExpectJSON(no_join.Api("POST", "join", R"({"code":"123456789"})"), 200,
             Refusal("This build of the program cannot start a session. Ask your engineer for the latest version.",
                     "untrusted"));
  EXPECT_EQ(no_join.state.Snapshot().session, "idle");
}

TEST(Api, JoinsThePortalTurnsDown) {
  struct Case {
    portal::Outcome outcome;
    std::string session;
  };
  // Only the portal's refusal of the code makes the session "refused". Other reasons, even one the
  // program has no constant for such as "throttled", make it "error", while the reason and message
  // are passed on as they came.
  for (const Case& c :
       {Case{NotAccepted(portal::kRefused, "That code cannot be used. <Ask> for a fresh one."), "refused"},
        {NotAccepted(portal::kUntrusted, std::string(portal::kMsgUnverified)), "error"},
        {NotAccepted("throttled", "Slow down."), "error"}}) {
    SCOPED_TRACE(c.outcome.reason);
    FakePortal portal{c.outcome};
    Window w([&](Options& o) { o.join = portal.Func(); });
    HttpResponse res = w.Api("POST", "join", R"({"code":"123456789"})");
    EXPECT_EQ(res.status, 200);
    // Parsed instead of compared as text, because the first message holds "<" and ">", which the
    // API writes as escapes.
    auto doc = json::Parse(res.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->StringOr("message"), c.outcome.message);
    EXPECT_EQ(doc->StringOr("reason"), c.outcome.reason);
    Snapshot s = w.state.Snapshot();
    EXPECT_EQ(s.session, c.session);
    EXPECT_EQ(s.message, c.outcome.message);
    EXPECT_EQ(s.reason, c.outcome.reason);
    EXPECT_EQ(w.log.Lines().back(), "ui: join not accepted (" + c.outcome.reason + ")");
  }
}

TEST(Api, UnreachablePortalThroughTheRealClient) {
  // A port that was just free: nothing answers there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the system picks a free one at bind; getsockname then tells which,
  // and closing the socket leaves it with no listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);

  // Captured by reference in the join function, so it has to be declared before the window and
  // outlive it.
  portal::Client client;
  client.portal_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  client.public_key_b64 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  client.http_timeout = 5s;
  Window w([&](Options& o) {
    o.join = [&client](std::stop_token stop, std::string_view case_number, std::string_view code) {
      return client.Join(stop, case_number, code);
    };
  });
  ExpectJSON(w.Api("POST", "join", R"({"code":"123456789"})"), 200,
             Refusal(std::string(portal::kMsgUnreachable), "unreachable"));
  Snapshot s = w.state.Snapshot();
  EXPECT_EQ(s.session, "error");
  EXPECT_EQ(s.reason, "unreachable");
}

TEST(Api, SecondJoinIsBusyAndStatePollsAnswerDuringAJoin) {
  std::promise<void> entered, release;
  // Shared, because more than one call waits on it. Once released it stays ready, so the third
  // join passes straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  Window w(
      [&](Options& o) {
        o.join = [&](std::stop_token, std::string_view, std::string_view) {
          // Only the first call may fulfil the promise: setting it a second time throws.
          if (calls++ == 0) entered.set_value();
          released.wait();
          return Accepted("view");
        };
      },
      std::string(kTestPage), Limits{.io_threads = 1});  // one I/O thread: a join there would block it
  auto first = std::async(std::launch::async, [&] { return w.Api("POST", "join", R"({"code":"111111111"})"); });
  // Makes sure that the first join is inside the portal call before anything else is sent;
  // otherwise the join below could arrive first and take the turn itself.
  entered.get_future().wait();

  // The portal has not answered: the page still gets its state, showing the first join's progress.
  HttpResponse poll = w.Api("GET", "state");
  EXPECT_EQ(poll.status, 200);
  EXPECT_THAT(poll.body, HasSubstr(R"("session":"joining","message":"Checking the code with ZORV...","reason":"")"));
  ExpectJSON(w.Api("POST", "join", R"({"code":"222222222"})"), 200,
             Refusal("Still checking the last code. Wait a moment.", "busy"));
  // The busy reply went to its caller only: the state still shows the progress of the first join.
  EXPECT_EQ(w.state.Snapshot().message, "Checking the code with ZORV...");

  release.set_value();
  ExpectJSON(first.get(), 200, R"({"ok":true,"session":"joining"})");
  EXPECT_EQ(calls, 1);
  // The turn is over once the reply is written: the next join goes to the portal.
  ExpectJSON(w.Api("POST", "join", R"({"code":"333333333"})"), 200, R"({"ok":true,"session":"joining"})");
  EXPECT_EQ(calls, 2);
}

TEST(Api, TheJoinTurnEndsWithTheJoinNotWithItsReply) {
  // A client that stops reading: its reply is handed over but never written, and is kept.
  Window w;  // for its state, log and folder; the handler is driven without the server
  std::atomic<int> calls{0};
  w.opts.join = [&](std::stop_token, std::string_view, std::string_view) {
    ++calls;
    return NotAccepted("refused", "That code was not accepted.");
  };
  auto handler = Handler::NewWithIndex(w.opts, std::string(kTestPage));
  // The handler is called directly, with no socket behind it. It still checks the host and token,
  // so each request below carries the host set here and the handler's own token.
  ASSERT_TRUE(handler);
  (*handler)->SetHostWant("127.0.0.1:1");
  auto join = [&](std::string code) {
    // The reply arrives through a callback, and waiting on the future makes the call read like a
    // plain one. Nothing ever reports the reply as written, which is just the case of the client
    // that does not read.
    std::promise<Response> replied;
    Request req{.method = "POST",
                .target = "/api/join",
                .host = "127.0.0.1:1",
                .token = (*handler)->Token(),
                .body = R"({"code":")" + code + R"("})"};
    (*handler)->ServeHTTP(std::move(req), [&replied](Response res) { replied.set_value(std::move(res)); });
    return replied.get_future().get();
  };
  Response unread = join("111111111");
  EXPECT_THAT(unread.body, HasSubstr(R"("reason":"refused")"));
  // The customer retypes the code at once: it goes to the portal, not "busy".
  Response retyped = join("111111112");
  EXPECT_THAT(retyped.body, HasSubstr(R"("reason":"refused")"));
  EXPECT_EQ(calls, 2);
}

TEST(Api, QuitActsOnce) {
  // Counts the calls, while the promise only marks the first; setting it again on a second call
  // would throw and hide the miscount.
  std::atomic<int> quits{0};
  std::promise<void> quit;
  Window w([&](Options& o) {
    o.on_quit = [&] {
      if (quits++ == 0) quit.set_value();
    };
  });
  // Two requests at the same time, and a third after the quit has fired. Each is answered ok, but
  // the callback runs once and the log gets a single line.
  auto a = std::async(std::launch::async, [&] { return w.Api("POST", "quit", "ignored"); });
  auto b = std::async(std::launch::async, [&] { return w.Api("POST", "quit"); });
  ExpectJSON(a.get(), 200, kOk);
  ExpectJSON(b.get(), 200, kOk);
  // Waited for, because the callback runs after a delay and may come later than the replies.
  ASSERT_EQ(quit.get_future().wait_for(10s), std::future_status::ready);
  ExpectJSON(w.Api("POST", "quit"), 200, kOk);
  // Long past the delay a second timer would have had.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(quits, 1);
  int lines = 0;
  for (const auto& line : w.log.Lines()) lines += line == "ui: quit requested from the window";
  EXPECT_EQ(lines, 1);
}

TEST(Api, QuitWithoutCallbackIsStillAnswered) {
  Window w;
  ExpectJSON(w.Api("POST", "quit"), 200, kOk);
}

TEST(Api, AnEngineersRequestIsShownInTheStateAndAnsweredByItsId) {
  // Declared before the window, which is given a pointer to it.
  Consent consent;
  Window w([&](Options& o) { o.consent = &consent; });
  // Has to come before the poll below, as that poll is also what tells the desk that the window is
  // open; without either, Ask would refuse at once and nothing would be shown.
  w.state.SetAcceptedTerms(true);
  // Nobody asks: the state reads as it always did.
  EXPECT_THAT(w.Api("GET", "state").body, ::testing::Not(HasSubstr("request")));
  // Ask blocks until the request is settled, so it gets a thread of its own while this one plays
  // the page.
  auto asked = std::async(std::launch::async, [&] {
    return consent.Ask({"ana <eng>@portal", "admin", "192.0.2.7:50123", "desk-7"});
  });
  std::string body;
  // Polls for up to 4 seconds, 400 times 10 ms, since there is no telling when the other thread
  // has placed its request.
  for (int i = 0; i < 400 && body.find("\"request\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    body = w.Api("GET", "state").body;  // each poll also tells the desk the window is open
  }
  auto doc = json::Parse(body);
  ASSERT_TRUE(doc) << body;
  const json::Value* request = doc->Find("request");
  ASSERT_NE(request, nullptr) << body;
  // The parsed value has the name as given, while in the raw text below the angle brackets are
  // escaped, so that markup in an engineer's name is not taken as such by a page.
  EXPECT_EQ(request->Find("subject")->AsString(), "ana <eng>@portal");
  EXPECT_THAT(body, HasSubstr(R"("subject":"ana \u003ceng\u003e@portal")"));
  EXPECT_EQ(request->Find("role")->AsString(), "admin");
  EXPECT_EQ(request->Find("remote")->AsString(), "192.0.2.7:50123");
  EXPECT_EQ(request->Find("device")->AsString(), "desk-7");
  // Numbers are compared as their JSON text. A little time has passed since the request was made,
  // so 60 also shows that the rest is not cut down to whole seconds: 59.98 must not read as 59.
  EXPECT_EQ(request->Find("secondsLeft")->AsNumber(), "60");
  const std::string id = request->Find("id")->AsString();

  // An unknown word, a wrong id and a wrong method are each turned away without settling anything:
  // the request is still there for the valid answer that follows.
  ExpectJSON(w.Api("POST", "consent", R"({"id":")" + id + R"(","answer":"maybe"})"), 400,
             Refusal("The answer must be allow, control or deny."));
  ExpectJSON(w.Api("POST", "consent", R"({"id":"other","answer":"control"})"), 409,
             Refusal("That request is no longer waiting for an answer."));
  ExpectJSON(w.Api("GET", "consent"), 405, Refusal("method not allowed"));
  ExpectJSON(w.Api("POST", "consent", R"({"id":")" + id + R"(","answer":"control"})"), 200, kOk);
  EXPECT_EQ(asked.get(), Answer::kControl);
  EXPECT_THAT(w.Api("GET", "state").body, ::testing::Not(HasSubstr("request")));
  // Answered already.
  ExpectJSON(w.Api("POST", "consent", R"({"id":")" + id + R"(","answer":"deny"})"), 409,
             Refusal("That request is no longer waiting for an answer."));
}

// Until the customer has accepted the terms, an engineer is refused without being shown. An answer
// the page sends for a request whose engineer has gone meanwhile is told so (409), not taken.
TEST(Api, ARequestShowsOnlyPastTheTermsAndAnAnswerForAGoneOneIsRefused) {
  std::vector<std::string> why;
  // The list needs no lock, because it is read only after Ask has returned or its future has been
  // fetched. The 2 second limit ends the test soon if the withdrawal below does not work, with
  // "timeout" as the reason.
  Consent consent({.limit = 2s}, [&why](const AccessRequest&, Answer, std::string_view w) { why.emplace_back(w); });
  Window w([&](Options& o) { o.consent = &consent; });
  const AccessRequest ana{"ana@portal", "admin", "192.0.2.7:50123", "desk-7"};
  // This poll counts as an open window, so the refusal that follows is due to the terms and not to
  // a closed window.
  EXPECT_THAT(w.Api("GET", "state").body, HasSubstr(R"("acceptedTerms":false)"));
  EXPECT_EQ(consent.Ask(ana), Answer::kDeny);
  EXPECT_THAT(why, ElementsAre("terms not accepted"));
  EXPECT_THAT(w.Api("GET", "state").body, ::testing::Not(HasSubstr("request")));

  // No poll comes between this and the Ask below, so the test counts on the terms call itself
  // letting the desk know.
  ExpectJSON(w.Api("POST", "terms", R"({"accepted":true})"), 200, kOk);
  std::stop_source withdraw;
  auto asked = std::async(std::launch::async, [&] { return consent.Ask(ana, withdraw.get_token()); });
  std::string body;
  for (int i = 0; i < 400 && body.find("\"request\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    body = w.Api("GET", "state").body;
  }
  auto doc = json::Parse(body);
  ASSERT_TRUE(doc && doc->Find("request") != nullptr) << body;
  const std::string id = doc->Find("request")->Find("id")->AsString();
  // The very next poll must be without the request: there is no wait here, so the withdrawal has
  // to take effect before request_stop returns.
  withdraw.request_stop();
  EXPECT_THAT(w.Api("GET", "state").body, ::testing::Not(HasSubstr("request")));
  ExpectJSON(w.Api("POST", "consent", R"({"id":")" + id + R"(","answer":"allow"})"), 409,
             Refusal("That request is no longer waiting for an answer."));
  // Fetched before the reasons are read, so that the other thread has finished adding to them.
  EXPECT_EQ(asked.get(), Answer::kDeny);
  EXPECT_THAT(why, ElementsAre("terms not accepted", "withdrawn"));
}

TEST(Api, ConsentAndStopWithoutLiveSupportAreRefused) {
  // Neither a consent desk nor a stop callback is set. Both calls get 409 and not 404: the routes
  // exist, but there is nothing to act on, and an answer is refused in the same words as one that
  // comes too late.
  Window w;
  ExpectJSON(w.Api("POST", "consent", R"({"id":"r1","answer":"allow"})"), 409,
             Refusal("That request is no longer waiting for an answer."));
  ExpectJSON(w.Api("POST", "stop"), 409, Refusal("No live session to stop."));
}

TEST(Api, StopEndsTheLiveSession) {
  std::atomic<int> stops{0};
  Window w([&](Options& o) { o.on_stop_live = [&] { ++stops; }; });
  // Puts the state into a live session by hand; no engineer connects. The last argument grants
  // control, which the state then shows as its capability.
  w.state.SetLive("ana@portal at 192.0.2.7:50123", "2026-12-15T18:00:00Z", true);
  const std::string live = w.Api("GET", "state").body;
  EXPECT_THAT(live, HasSubstr(R"("session":"connected")"));
  EXPECT_THAT(live, HasSubstr(R"("capability":"control","engineer":"ana@portal at 192.0.2.7:50123",)"
                              R"("since":"2026-12-15T18:00:00Z"})"));
  ExpectJSON(w.Api("POST", "stop"), 200, kOk);
  // Read with no wait, so the callback has to have run by the time the reply arrives, unlike the
  // one for quit.
  EXPECT_EQ(stops, 1);
  EXPECT_THAT(w.log.Lines(), ::testing::Contains("ui: the customer stopped the live session"));
}

}  // namespace
}  // namespace varnolt::ui
