// varnolt-engineer support as a script runs it: against the varnolt-devportal command serving
// HTTPS with a coturn relay over TLS, the engineer's secret from the file the portal made, one
// trust bundle for both certificates; and its usage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/portal/signed_answer.h"
#include "tests/devportal/http_client.h"
#include "tests/engineer/relay_agent.h"
#include "tests/support/coturn.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kPortal = std::string(VARNOLT_BINARY_DIR) + "/varnolt-devportal";
const std::string kEngineer = std::string(VARNOLT_BINARY_DIR) + "/varnolt-engineer";
const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/bin:/bin"}};

// Waits until the child's standard output holds text (or it ends, or 30 s pass).
bool WaitForStdout(testing::Child& child, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class SupportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key_file = dir_ / "portal.key";
    testing::Child keygen(kPortal, {"keygen", "--key-file", key_file}, kEnv, dir_.Path());
    ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
    portal_key_ = keygen.Stdout().substr(0, 44);
    testing::Child engineer_keygen(kEngineer, {"keygen-engineer", "--key-file", dir_ / "engineer.key"}, kEnv,
                                   dir_.Path());
    ASSERT_EQ(engineer_keygen.Wait(), 0) << engineer_keygen.Stderr();

    relay_ = std::make_unique<testing::Coturn>("relay-secret-of-this-run", testing::CoturnOptions{.tls = true});
    ASSERT_TRUE(relay_->Up()) << relay_->Log();
    testing::WriteText(dir_ / "relay.secret", relay_->Secret() + "\n");
    const std::string port_file = dir_ / "port";
    portal_ = std::make_unique<testing::Child>(
        kPortal,
        std::vector<std::string>{
            "serve", "--tls", "--cert-out", dir_ / "portal.pem", "--key-file", key_file, "--port-file", port_file,
            "--engineer-secret-file", dir_ / "engineer.secret", "--relay",
            "127.0.0.1:" + std::to_string(relay_->Port()) + ",tls-name=" + testing::Coturn::kTlsName +
                ",secret-file=" + (dir_ / "relay.secret")},
        kEnv, dir_.Path());
    for (int i = 0; i < 3000 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(port_file)) << portal_->Stderr();
    url_ = testing::ReadText(port_file);
    trust_ = dir_ / "trust.pem";
    testing::WriteText(trust_, testing::ReadText(dir_ / "portal.pem") + testing::ReadText(relay_->CaFile()));
  }

  std::vector<std::string> SupportArgs() const {
    const std::pair<std::string, std::string> options[] = {
        {"--portal", url_},
        {"--ca-file", trust_},
        {"--portal-public-key", portal_key_},
        {"--secret-file", dir_ / "engineer.secret"},
        {"--key-file", dir_ / "engineer.key"},
        {"--subject", "alice@zorv.example"},
        {"--case", "C-1001"},
        {"--company", "Acme Ltd"},
        {"--watch-seconds", "30"},
    };
    std::vector<std::string> args = {"support"};
    for (const auto& [name, value] : options) args.insert(args.end(), {name, value});
    return args;
  }

  // The code in the console's line, digits only.
  static std::string CodeIn(const std::string& out) {
    const auto at = out.find("engineer: support code ");
    std::string code;
    for (std::size_t i = at + 23; at != std::string::npos && i < out.size() && code.size() < 9; ++i) {
      if (out[i] >= '0' && out[i] <= '9') code += out[i];
    }
    return code;
  }

  // A POST to the portal as the agent makes it, its answer verified.
  Result<json::Value> AgentPost(const std::string& path, const std::string& body) {
    testing::HttpClient client;
    const auto reply = client.Send({.url = url_ + path, .body = body, .ca_file = dir_ / "portal.pem"});
    if (reply.status == 0) return Fail(reply.error);
    return portal::VerifyResponse(reply.body, portal_key_);
  }

  testing::TempDir dir_;
  std::string portal_key_, url_, trust_;
  std::unique_ptr<testing::Coturn> relay_;
  std::unique_ptr<testing::Child> portal_;
};

TEST_F(SupportCommandTest, TheCodeItPrintsBringsTheAgentToTheChannel) {
  testing::Child engineer(kEngineer, SupportArgs(), kEnv, dir_.Path());
  ASSERT_TRUE(WaitForStdout(engineer, "engineer: waiting for the customer to type the code\n")) << engineer.Stderr();
  const std::string code = CodeIn(engineer.Stdout());
  ASSERT_EQ(code.size(), 9u) << engineer.Stdout();

  live::AgentIdentity me;
  me.keys = *live::GenerateEngineerKeyPair();
  me.device_code = config::DeviceCode(testing::kRelayAgentMachine);
  {
    testing::HttpClient client;
    me.statement =
        client
            .Send({.url = url_ + "/api/v1/agent", .body = testing::VouchBody(me.keys), .ca_file = dir_ / "portal.pem"})
            .body;
  }
  auto joined = AgentPost("/api/v1/session", testing::JoinBody(code));
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_EQ(testing::ServeThroughRelay(*joined, portal_key_, me, relay_->CaFile()), "");

  EXPECT_EQ(engineer.Wait(std::chrono::seconds(60)), 0) << engineer.Stderr();
  const std::string out = engineer.Stdout();
  EXPECT_THAT(out, MatchesRegex("engineer: support code [0-9]{3} [0-9]{3} [0-9]{3} for case C-1001 \\(valid until "
                                "[0-9T:Z-]+\\); read it out to the customer\n"
                                "engineer: waiting for the customer to type the code\n"
                                "(engineer: the customer's computer ZORV-[0-9A-F-]+ joined; waiting for them to allow "
                                "\\(they have up to 60 s\\)\n)?"
                                "\\{\"type\":\"ok\",\"device\":\"CUSTOMER-PC\"\\}\n"
                                "live: frame of 7 bytes\n"
                                "live: end, reason [0-9]+\n"
                                "engineer: the session ended\n"));
  // Neither the secret nor the code's credential reaches the engineer's screen or log.
  const std::string secret = testing::ReadText(dir_ / "engineer.secret").substr(0, 16);
  EXPECT_THAT(out + engineer.Stderr(), ::testing::Not(HasSubstr(secret)));
  ASSERT_TRUE(portal_->WaitForStderr("closed\n")) << portal_->Stderr();
}

TEST_F(SupportCommandTest, CtrlCWhileWaitingStopsAndClosesTheSession) {
  // Without --company too: the portal needs one, and the console names the default.
  std::vector<std::string> args = SupportArgs();
  args.erase(std::find(args.begin(), args.end(), "--company"), std::find(args.begin(), args.end(), "--company") + 2);
  testing::Child engineer(kEngineer, args, kEnv, dir_.Path());
  ASSERT_TRUE(WaitForStdout(engineer, "engineer: waiting for the customer to type the code\n")) << engineer.Stderr();
  const std::string code = CodeIn(engineer.Stdout());
  engineer.Signal(SIGINT);
  EXPECT_EQ(engineer.Wait(), 0) << engineer.Stderr();
  EXPECT_THAT(engineer.Stdout(), HasSubstr("engineer: stopped before the customer let you in\n"));
  auto joined = AgentPost("/api/v1/session", testing::JoinBody(code));
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_EQ(joined->StringOr("state"), "refused") << "the session was closed at the portal";
}

TEST_F(SupportCommandTest, BadUsageAndAWrongSecretEndWithTheirCodes) {
  const std::string open_secret = dir_ / "open.secret";
  testing::WriteText(open_secret, "0123456789abcdef\n");
  ::chmod(open_secret.c_str(), 0644);
  const std::string wrong_secret = dir_ / "wrong.secret";
  testing::WriteText(wrong_secret, "0123456789abcdef\n");
  ::chmod(wrong_secret.c_str(), 0600);
  // The working arguments without one option, or with one option's value changed (or added).
  auto without = [&](const std::string& name) {
    std::vector<std::string> args = SupportArgs();
    auto it = std::find(args.begin(), args.end(), name);
    if (it != args.end()) args.erase(it, it + 2);
    return args;
  };
  auto with = [&](const std::string& name, const std::string& value) {
    std::vector<std::string> args = SupportArgs();
    auto it = std::find(args.begin(), args.end(), name);
    if (it != args.end()) {
      *(it + 1) = value;
    } else {
      args.insert(args.end(), {name, value});
    }
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {without("--case"), 2, "support needs --case"},
      {without("--portal-public-key"), 2, "support needs one of --portal-public-key and --portal-key-file"},
      {with("--portal-key-file", dir_ / "portal.key"), 2, "support needs one of"},
      {with("--portal-public-key", "AAAA"), 2, "--portal-public-key takes the standard base64 of 32 bytes"},
      {with("--capability", "admin"), 2, "--capability is view or control"},
      {with("--url-file", dir_ / "url"), 2, "--url-file only goes with --view"},
      {with("--secret-file", dir_ / "none.secret"), 1, "engineer: cannot open secret file"},
      {with("--secret-file", open_secret), 1, "must be a regular file only its owner may use"},
      {with("--secret-file", wrong_secret), 1, "engineer: portal open: the portal refused the engineer secret (401)"},
      // Answers signed with another key than the one given are not acted on.
      {with("--portal-public-key", base::Base64Encode(base::Ed25519Generate()->public_key)), 1,
       "engineer: portal open: untrusted answer"},
  };
  for (const auto& c : cases) {
    testing::Child run(kEngineer, c.args, kEnv, dir_.Path());
    EXPECT_EQ(run.Wait(), c.code) << c.says << "\n" << run.Stderr();
    EXPECT_THAT(run.Stderr(), HasSubstr(c.says));
  }
  // The portal key read from its key file instead does as well as the text.
  std::vector<std::string> from_file = without("--portal-public-key");
  from_file.insert(from_file.end(), {"--portal-key-file", dir_ / "portal.key", "--secret-file", wrong_secret});
  testing::Child run(kEngineer, from_file, kEnv, dir_.Path());
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_THAT(run.Stderr(), HasSubstr("(401)"));
}

}  // namespace
}  // namespace varnolt
