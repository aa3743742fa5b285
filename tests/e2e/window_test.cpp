// The whole join through the agent binary: a development portal over HTTPS, the agent run in place
// against it, the window's address taken from the browser it starts, and the page's API driven
// over real HTTP until the quit ends the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/devportal/http_client.h"
#include "tests/support/browser_stand_in.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

using ::testing::HasSubstr;

const std::string kBin = std::string(VARNOLT_BINARY_DIR);

// Polls every 10 ms until the file exists and holds at least one byte, or the limit passes. For a
// missing file file_size reports an error and returns the largest uintmax_t, which is above zero,
// so the check of ec is what keeps a missing file from counting as ready.
bool WaitForFile(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Window : public ::testing::Test {
 protected:
  // Each step feeds the next: the key pair gives the portal its key and the agent its public key,
  // the portal gives its address, certificate and support code, and the agent's browser call gives
  // the window's address and token. The ASSERTs stop the setup at the first step that fails, with
  // that process's stderr where it has one to show.
  void SetUp() override {
    // The browser the agent opens is a script that writes down the address it was forwarded to.
    testing::WriteBrowserStandIn(dir_ / "browser", dir_ / "window.url");

    testing::Child keygen(kBin + "/varnolt-devportal", {"keygen", "--key-file", dir_ / "portal.key"}, {}, dir_.Path());
    ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
    // The key is printed as a line of its own; the newline must go before the key is passed on in
    // an environment variable.
    public_key_ = keygen.Stdout();
    while (!public_key_.empty() && public_key_.back() == '\n') public_key_.pop_back();

    std::filesystem::create_directories(dir_ / "portal");
    portal_ = std::make_unique<testing::Child>(
        kBin + "/varnolt-devportal",
        std::vector<std::string>{"serve", "--tls", "--cert-out", dir_ / "portal.pem", "--key-file", dir_ / "portal.key",
                                 "--port-file", dir_ / "portal.url", "--capability", "control", "--case", "C-4242"},
        std::map<std::string, std::string>{}, dir_ / "portal");
    ASSERT_TRUE(WaitForFile(dir_ / "portal.url")) << portal_->Stderr();
    std::string out;
    // The address file can be there before the support code is printed, so stdout is polled too,
    // for about 5 s (500 rounds of 10 ms). If the code never comes, the match below fails and
    // shows the output.
    for (int i = 0; i < 500 && out.find("Support code") == std::string::npos; ++i) {
      out = portal_->Stdout();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::smatch m;
    // The code is captured with its spaces, in the form "123 456 789", and is typed into the join
    // that way. The match refers into out, so out must stay unchanged until code_ is copied.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\(control\): (\d{3} \d{3} \d{3}))"))) << out;
    code_ = m[1];

    std::filesystem::create_directories(dir_ / "agent");
    // PROGRAMDATA decides where the log read at the end of the first test lies, and CURL_CA_BUNDLE
    // lets the agent accept the certificate the portal wrote with --cert-out.
    agent_ = std::make_unique<testing::Child>(
        kBin + "/zorv-varnolt", std::vector<std::string>{"-run"},
        std::map<std::string, std::string>{{"PROGRAMDATA", dir_ / "state"},
                                           {"HOME", dir_ / "home"},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"BROWSER", dir_ / "browser"},
                                           {"ZORV_AUTO_UPDATE", "0"},
                                           {"ZORV_PORTAL_URL", testing::ReadText(dir_ / "portal.url")},
                                           {"ZORV_PORTAL_PUBLIC_KEY", public_key_},
                                           {"CURL_CA_BUNDLE", dir_ / "portal.pem"}},
        dir_ / "agent");
    ASSERT_TRUE(WaitForFile(dir_ / "window.url")) << agent_->Stderr();
    std::smatch w;
    std::string url = testing::ReadText(dir_ / "window.url");
    // The whole address must match, with a token of exactly 32 characters. The base is kept
    // without its final slash because the paths given to Api start with one.
    ASSERT_TRUE(std::regex_match(url, w, std::regex(R"((http://127\.0\.0\.1:\d+)/\?t=([A-Za-z0-9_-]{32}))"))) << url;
    base_ = w[1];
    token_ = w[2];
  }

  // Sends the token in a header, unlike the page itself, which takes it in the query. Newlines at
  // the end of the reply are dropped so that tests can compare whole bodies.
  testing::HttpReply Api(const std::string& method, const std::string& path, const std::string& body = "") {
    testing::HttpRequest r;
    r.method = method;
    r.url = base_ + path;
    r.body = body;
    r.headers = {"Content-Type: application/json", "X-Varnolt-Token: " + token_};
    testing::HttpReply reply = http_.Send(r);
    while (!reply.body.empty() && reply.body.back() == '\n') reply.body.pop_back();
    return reply;
  }

  // Declared first so that it is destroyed last: both processes work inside this directory, and
  // members go in reverse order, the agent before the portal.
  testing::TempDir dir_;
  std::string public_key_, code_, base_, token_;
  std::unique_ptr<testing::Child> portal_, agent_;
  testing::HttpClient http_;
};

TEST_F(Window, ACustomerJoinsWithTheEngineersCodeAndQuits) {
  auto page = http_.Send(testing::HttpRequest{"GET", base_ + "/?t=" + token_, "", {}});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(token_));

  EXPECT_EQ(Api("POST", "/api/terms", R"({"accepted":true})").body, R"({"ok":true})");
  auto joined = Api("POST", "/api/join", R"({"code":")" + code_ + R"(","case":""})");
  EXPECT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body, R"({"ok":true,"session":"joining"})");

  auto state = Api("GET", "/api/state");
  EXPECT_THAT(state.body, HasSubstr(R"("session":"joining")"));
  // The capability was not sent by the window; it comes from the --capability the portal was
  // started with.
  EXPECT_THAT(state.body, HasSubstr(R"("capability":"control")"));
  EXPECT_THAT(state.body, HasSubstr(R"("acceptedTerms":true)"));

  // The same code again: the portal refuses it, in its own words.
  auto again = Api("POST", "/api/join", R"({"code":")" + code_ + R"("})");
  EXPECT_THAT(again.body, HasSubstr(R"("reason":"refused")"));
  EXPECT_THAT(again.body, HasSubstr("already been used"));

  EXPECT_EQ(Api("POST", "/api/quit").body, R"({"ok":true})");
  // Waiting comes before reading the log, since the shutdown line is written while the agent is
  // ending.
  EXPECT_EQ(agent_->Wait(), 0);
  std::string log = testing::ReadText(dir_ / "state/ZORV/zorv-varnolt/varnolt.log");
  EXPECT_THAT(log, HasSubstr(" registered for case C-4242 (Acme Ltd); waiting for the engineer's side\n"));
  EXPECT_THAT(log, HasSubstr("main: shutdown requested; stopping agent\n"));
}

TEST_F(Window, AnUnknownCodeIsRefusedAndATerminationSignalEndsTheRun) {
  // The fixture is built anew for each test, so this agent has its own portal and state and has
  // not joined anything.
  auto state_before = Api("GET", "/api/state");
  EXPECT_THAT(state_before.body, HasSubstr(R"("session":"idle")"));
  auto wrong = Api("POST", "/api/join", R"({"code":"000000000"})");
  EXPECT_THAT(wrong.body, HasSubstr(R"("reason":"refused")")) << "an unknown code is refused by the real portal";
  // An exit code of 0 means that the agent handled the signal and ended in order after a refused
  // join.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

}  // namespace
}  // namespace varnolt
