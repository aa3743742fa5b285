// The support-code road on loopback: the engineer's console against the development portal (in
// this process, over HTTPS) and a coturn relay over TLS, with an agent side of the test's own that
// joins with the printed code, connects through the relay and serves the live channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/config/device_code.h"
#include "src/portal/signed_answer.h"
#include "tests/engineer/relay_agent.h"
#include "tests/support/coturn.h"
#include "tests/support/temp_dir.h"
#include "tools/devportal/portal.h"
#include "tools/devportal/server.h"
#include "tools/engineer/support.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The lines the console prints, as they come.
class Lines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The first line that starts with prefix, waiting for it at most wait; empty when none came.
  std::string WaitFor(std::string_view prefix, std::chrono::milliseconds wait = 30s) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, wait, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::deque<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

class SupportRoadTest : public ::testing::Test {
 protected:
  void StartPortal(std::chrono::seconds code_lifetime) {
    relay_ = std::make_unique<testing::Coturn>("relay-secret-of-this-run", testing::CoturnOptions{.tls = true});
    ASSERT_TRUE(relay_->Up()) << relay_->Log();
    devportal::PortalOptions o;
    o.engineer_secret = std::string(kSecret);
    o.relays = {{"127.0.0.1", relay_->Port(), testing::Coturn::kTlsName, relay_->Secret()}};
    o.engineer_code_lifetime = code_lifetime;
    auto created = devportal::Portal::Create(std::make_unique<base::Ed25519KeyPair>(*base::Ed25519Generate()), o);
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    portal_ = std::shared_ptr<devportal::Portal>(std::move(*created));
    auto server = devportal::Server::Start(portal_, {.tls = true, .log = [this](std::string_view line) {
                                                       std::lock_guard lock(log_mu_);
                                                       portal_log_.emplace_back(line);
                                                     }});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    // One bundle trusts both the portal's certificate and the relay's, as --ca-file does.
    trust_ = dir_ / "trust.pem";
    testing::WriteText(trust_, (*server_).CertificatePem() + testing::ReadText(relay_->CaFile()));
    ::setenv("CURL_CA_BUNDLE", trust_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }

  std::string PortalKey() const { return devportal::PublicKeyBase64(portal_->Keys()); }

  engineer::SupportOptions Options() {
    engineer::SupportOptions o;
    o.portal_url = server_->URL() + "/";
    o.portal_public_key = PortalKey();
    o.secret = std::string(kSecret);
    o.ca_file = trust_;
    o.keys = engineer_keys_;
    o.request = {"alice@zorv.example", "md", "C-1001", "Acme Ltd", "view"};
    o.watch = 60s;
    o.poll_interval = 200ms;
    o.print = [this](std::string_view line) { lines_.Add(line); };
    return o;
  }

  // The code the console printed, digits only.
  std::string PrintedCode() {
    const std::string line = lines_.WaitFor("engineer: support code ");
    EXPECT_FALSE(line.empty()) << "no code printed";
    std::string code;
    for (char c : line.substr(0, line.find(" for case"))) {
      if (c >= '0' && c <= '9') code += c;
    }
    return code;
  }

  // The agent's join with the code, as the portal answers it (verified).
  Result<json::Value> Join(const std::string& code) {
    devportal::Reply r = portal_->Handle("POST", "/api/v1/session", "application/json", testing::JoinBody(code));
    return portal::VerifyResponse(r.body, PortalKey());
  }

  // The agent after the customer's Allow, with its key and the portal's statement for it.
  std::string ServeAsAgent(const json::Value& joined, const std::function<void()>& before_end = {}) {
    live::AgentIdentity me;
    me.keys = *live::GenerateEngineerKeyPair();
    me.device_code = config::DeviceCode(testing::kRelayAgentMachine);
    me.statement = portal_->Handle("POST", "/api/v1/agent", "application/json", testing::VouchBody(me.keys)).body;
    return testing::ServeThroughRelay(joined, PortalKey(), me, trust_, before_end);
  }

  // Whether the portal logged the close of an engineer's session.
  bool PortalClosedASession() {
    std::lock_guard lock(log_mu_);
    return std::any_of(portal_log_.begin(), portal_log_.end(), [](const std::string& line) {
      return std::regex_match(line, std::regex("devportal: POST /api/v1/engineer -> session [0-9a-f]{32} closed"));
    });
  }

  testing::TempDir dir_;
  std::mutex log_mu_;
  std::vector<std::string> portal_log_;  // guarded by log_mu_
  std::unique_ptr<testing::Coturn> relay_;
  std::shared_ptr<devportal::Portal> portal_;
  std::unique_ptr<devportal::Server> server_;
  std::string trust_;
  live::EngineerKeyPair engineer_keys_ = *live::GenerateEngineerKeyPair();
  Lines lines_;
};

TEST_F(SupportRoadTest, TheCodeBringsTheAgentThroughTheRelayToAnOpenChannel) {
  ASSERT_NO_FATAL_FAILURE(StartPortal(600s));
  std::stop_source stop;
  auto engineer = std::async(std::launch::async, [&] { return engineer::RunSupport(Options(), stop.get_token()); });

  const std::string code = PrintedCode();
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(lines_.WaitFor("engineer: waiting"), "engineer: waiting for the customer to type the code");
  auto joined = Join(code);
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  ASSERT_EQ(joined->StringOr("state"), "joined");
  EXPECT_EQ(ServeAsAgent(*joined), "");

  ASSERT_EQ(engineer.wait_for(60s), std::future_status::ready);
  auto outcome = engineer.get();
  EXPECT_TRUE(outcome.has_value()) << outcome.error().Text();
  const auto all = lines_.All();
  const std::vector<std::string> tail(all.end() - 4, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      R"({"type":"ok","device":"CUSTOMER-PC"})", "live: frame of 7 bytes",
                      "live: end, reason " + std::to_string(static_cast<int>(live::EndReason::kCustomerEnded)),
                      "engineer: the session ended"}));
  EXPECT_TRUE(PortalClosedASession());
}

TEST_F(SupportRoadTest, ARelayThatDiesEndsTheSessionWithALine) {
  ASSERT_NO_FATAL_FAILURE(StartPortal(600s));
  auto engineer = std::async(std::launch::async, [&] { return engineer::RunSupport(Options(), {}); });
  auto joined = Join(PrintedCode());
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  std::future_status ended = std::future_status::timeout;
  EXPECT_EQ(ServeAsAgent(*joined,
                         [&] {
                           ASSERT_FALSE(lines_.WaitFor("live: frame of 7 bytes").empty());
                           relay_->Kill();
                           ended = engineer.wait_for(60s);
                         }),
            "");

  ASSERT_EQ(ended, std::future_status::ready) << "the console still waits on a dead relay";
  EXPECT_FALSE(engineer.get().has_value());
  EXPECT_THAT(lines_.All().back(), ::testing::StartsWith("engineer: the session ended: "));
  EXPECT_TRUE(PortalClosedASession());
}

TEST_F(SupportRoadTest, ACustomerWhoNeverAllowsEndsTheWaitWithAClearLine) {
  ASSERT_NO_FATAL_FAILURE(StartPortal(3s));
  engineer::SupportOptions o = Options();
  o.answer_wait = 1s;
  auto engineer = std::async(std::launch::async, [&] { return engineer::RunSupport(o, {}); });

  const std::string code = PrintedCode();
  auto joined = Join(code);  // and then nothing: the customer does not allow
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_EQ(lines_.WaitFor("engineer: the customer's computer"),
            "engineer: the customer's computer " + config::DeviceCode(testing::kRelayAgentMachine) +
                " joined; waiting for them to allow (they have up to 60 s)");

  ASSERT_EQ(engineer.wait_for(60s), std::future_status::ready);
  auto outcome = engineer.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().Text(),
            "engineer: the customer did not let you in: no answer within 60 s, or they declined");
  EXPECT_TRUE(PortalClosedASession());
}

TEST_F(SupportRoadTest, TheEngineersStopEndsTheWaitAndTheCodeWithIt) {
  ASSERT_NO_FATAL_FAILURE(StartPortal(600s));
  std::stop_source stop;
  auto engineer = std::async(std::launch::async, [&] { return engineer::RunSupport(Options(), stop.get_token()); });
  const std::string code = PrintedCode();
  ASSERT_FALSE(lines_.WaitFor("engineer: waiting").empty());
  stop.request_stop();

  ASSERT_EQ(engineer.wait_for(60s), std::future_status::ready);
  auto outcome = engineer.get();
  EXPECT_TRUE(outcome.has_value()) << outcome.error().Text();
  EXPECT_EQ(lines_.All().back(), "engineer: stopped before the customer let you in");
  auto joined = Join(code);
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_EQ(joined->StringOr("state"), "refused") << "the session was closed at the portal";
  EXPECT_TRUE(PortalClosedASession());
}

}  // namespace
}  // namespace varnolt
