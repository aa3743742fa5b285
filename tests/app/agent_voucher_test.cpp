// The agent's key and the portal's statement for it: made once and kept, asked for when missing,
// taken only when it names this device and key, and read back on the next start.
#include "src/app/agent_voucher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "src/platform/files.h"
#include "src/rbac/agent_statement.h"
#include "src/rbac/token.h"
#include "tests/support/agent_identity.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace varnolt::app {
namespace {

using namespace std::chrono_literals;
using varnolt::testing::AgentStatementFor;
using varnolt::testing::kTestDevice;

class AgentVoucherTest : public ::testing::Test {
 protected:
  AgentVoucherTest() {
    cfg_.state_dir = dir_.Path();
    cfg_.portal_public_key = portal_.PublicKey();
  }

  // A voucher whose portal answers with what answer makes of the key it is asked about.
  std::unique_ptr<AgentVoucher> Voucher(std::function<Result<std::string>(const live::PublicKey&)> answer) {
    return std::make_unique<AgentVoucher>(
        log_, cfg_, std::string(kTestDevice),
        [this, answer](std::stop_token, const std::string& device, const live::PublicKey& key) -> Result<std::string> {
          ++asked_;
          EXPECT_EQ(device, kTestDevice);
          return answer(key);
        });
  }

  // Waits (bounded) until the voucher has an identity.
  static std::optional<live::AgentIdentity> IdentityOf(AgentVoucher& v) {
    for (int i = 0; i < 500; ++i) {
      if (auto id = v.Identity()) return id;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  varnolt::testing::TempDir dir_;
  varnolt::testing::TestSigner portal_;
  varnolt::testing::CaptureLogger log_;
  config::Config cfg_;
  std::atomic<int> asked_{0};
};

TEST_F(AgentVoucherTest, TheKeyIsMadeOnceAndTheStatementIsAskedForThenReadBack) {
  live::PublicKey first{};
  {
    auto v = Voucher([&](const live::PublicKey& key) { return AgentStatementFor(portal_, key); });
    EXPECT_FALSE(v->Identity().has_value()) << "nothing before it started";
    ASSERT_TRUE(v->Start().has_value());
    auto id = IdentityOf(*v);
    ASSERT_TRUE(id.has_value());
    first = id->keys.public_key;
    EXPECT_EQ(id->device_code, kTestDevice);
    EXPECT_TRUE(rbac::CheckAgentStatement(portal_.PublicKey(), id->statement, kTestDevice, first, rbac::SystemNow()));
  }
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.AgentKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key is the user's alone";
  EXPECT_EQ(asked_, 1);

  // The next start: the same key and the stored statement, without asking the portal.
  auto again = Voucher([&](const live::PublicKey&) -> Result<std::string> { return Fail("not reached"); });
  ASSERT_TRUE(again->Start().has_value());
  auto id = again->Identity();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->keys.public_key, first);
  EXPECT_EQ(asked_, 1);
}

TEST_F(AgentVoucherTest, AStatementForAnotherKeyIsNotTakenAndADamagedKeyIsReplaced) {
  ASSERT_FALSE(platform::WriteFileAtomic(cfg_.AgentKeyPath(), "not a key\n", platform::kPrivateFileMode));
  const auto other = live::GenerateEngineerKeyPair()->public_key;
  auto v = Voucher([&](const live::PublicKey&) { return AgentStatementFor(portal_, other); });
  ASSERT_TRUE(v->Start().has_value());
  for (int i = 0; i < 500 && log_.Lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(v->Identity().has_value());
  ASSERT_GE(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[0], "main: the agent key in " + cfg_.AgentKeyPath() + " is damaged; a new one replaces it");
  EXPECT_EQ(log_.Lines()[1],
            "main: the portal's statement for this computer was not taken: rbac: agent statement: it vouches for "
            "another agent key");
}

}  // namespace
}  // namespace varnolt::app
