// varnolt-devportal serve with relays and the engineer secret, as scripts start it: the usage
// errors for a relay it cannot use, and the banner that names the secret's file but never the secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "src/base/json.h"
#include "tests/devportal/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kPortal = std::string(VARNOLT_BINARY_DIR) + "/varnolt-devportal";

class ServeRelaysTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const { return {{"PATH", "/usr/bin:/bin"}}; }

  testing::TempDir dir_;
};

TEST_F(ServeRelaysTest, ARelayItCannotUseIsAUsageError) {
  const std::string secret = dir_ / "relay.secret";
  testing::WriteText(secret, "north-wind-42\n");
  const std::string missing = dir_ / "missing.secret";
  struct Case {
    std::string relay;
    std::string says;
  };
  for (const Case& c : {Case{"127.0.0.1:3478,tls-name=relay-1.varnolt.test,secret-file=" + missing, missing},
                        Case{"127.0.0.1:3478,secret-file=" + secret, "tls-name"},
                        Case{"127.0.0.1,tls-name=relay-1.varnolt.test,secret-file=" + secret, "HOST:PORT"}}) {
    SCOPED_TRACE(c.relay);
    testing::TempDir out;
    testing::Child portal(kPortal, {"serve", "--relay", c.relay}, Env(), out.Path());
    ASSERT_TRUE(portal.Started());
    EXPECT_EQ(portal.Wait(), 2);
    EXPECT_THAT(portal.Stderr(), HasSubstr(c.says));
    EXPECT_THAT(portal.Stderr(), HasSubstr("Usage:"));
    EXPECT_THAT(portal.Stderr(), Not(HasSubstr("north-wind")));
    EXPECT_EQ(portal.Stdout(), "");
  }
}

TEST_F(ServeRelaysTest, TheBannerNamesTheSecretFileAndTheRelaysAndTheSecretLetsTheConsoleIn) {
  const std::string relay_secret = dir_ / "relay.secret";
  testing::WriteText(relay_secret, "north-wind-42\n");
  const std::string engineer_secret = dir_ / "engineer.secret";
  const std::string port_file = dir_ / "port";
  testing::Child portal(
      kPortal,
      {"serve", "--port-file", port_file, "--engineer-secret-file", engineer_secret, "--relay",
       "127.0.0.1:3478,tls-name=relay-1.varnolt.test,secret-file=" + relay_secret, "--relay",
       "127.0.0.1:3479,tls-name=relay-2.varnolt.test,secret-file=" + relay_secret, "--live-lifetime", "120"},
      Env(), dir_.Path());
  ASSERT_TRUE(portal.Started());
  for (int i = 0; i < 3000 && !std::filesystem::exists(port_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(port_file)) << portal.Stderr();
  const std::string url = testing::ReadText(port_file);

  // Made for this run, owner-only, and named (not shown) in the banner.
  struct stat st {};
  ASSERT_EQ(::stat(engineer_secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string secret = testing::ReadText(engineer_secret);
  ASSERT_THAT(secret, MatchesRegex("[0-9a-f]{64}\n"));
  secret.pop_back();
  const std::string banner = portal.Stdout();
  EXPECT_THAT(banner, HasSubstr("Engineer secret file: " + engineer_secret + " (created)\n"));
  EXPECT_THAT(banner, HasSubstr("Relay: 127.0.0.1:3478 (relay-1.varnolt.test)\nRelay: 127.0.0.1:3479 "
                                "(relay-2.varnolt.test)\n"));
  EXPECT_THAT(banner, Not(HasSubstr(secret)));
  EXPECT_THAT(banner, Not(HasSubstr("north-wind")));

  testing::HttpClient client;
  const std::string open =
      R"({"action":"open","subject":"alice@zorv.example","role":"md","case_id":"C-1001","company":"Acme Ltd",)"
      R"("capability":"view","engineer_key":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI="})";
  const auto opened = client.Send({.url = url + "/api/v1/engineer",
                                   .body = open,
                                   .headers = {"Content-Type: application/json", "Authorization: Bearer " + secret}});
  ASSERT_EQ(opened.status, 200) << opened.error << opened.body;
  auto data = json::Parse(opened.body);
  ASSERT_TRUE(data && data->Find("data")) << opened.body;
  EXPECT_EQ(data->Find("data")->StringOr("state"), "opened");
  const std::string password = data->Find("data")->StringOr("password");
  EXPECT_FALSE(password.empty());

  ASSERT_TRUE(portal.WaitForStderr("devportal: POST /api/v1/engineer -> opened session"));
  portal.Signal(SIGTERM);
  EXPECT_EQ(portal.Wait(), 0);
  EXPECT_THAT(portal.Stderr(), Not(HasSubstr(secret)));
  EXPECT_THAT(portal.Stderr(), Not(HasSubstr(password)));
  EXPECT_THAT(portal.Stderr(), Not(HasSubstr(data->Find("data")->StringOr("code"))));

  // The next run reads the same secret back.
  const std::string port_file2 = dir_ / "port2";
  testing::TempDir out;
  testing::Child again(kPortal, {"serve", "--port-file", port_file2, "--engineer-secret-file", engineer_secret}, Env(),
                       out.Path());
  ASSERT_TRUE(again.Started());
  for (int i = 0; i < 3000 && !std::filesystem::exists(port_file2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(port_file2)) << again.Stderr();
  EXPECT_THAT(again.Stdout(), HasSubstr("Engineer secret file: " + engineer_secret + "\n"));
  EXPECT_EQ(testing::ReadText(engineer_secret), secret + "\n");
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

}  // namespace
}  // namespace varnolt
