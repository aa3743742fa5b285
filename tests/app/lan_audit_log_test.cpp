#include "src/app/lan_audit_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/capture_logger.h"

namespace varnolt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A flood of refusals from one address (3,000 at once, each from a new port) writes a few lines and
// one report an interval; another address still gets its own lines, and the records of who was let
// in are written whatever the flood.
TEST(LanAuditLog, RefusalsAreHeldToLimitsPerSourceAndAdmissionsNever) {
  testing::CaptureLogger log;
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  LanAuditLog audit(log, [&] { return now; });
  auto refusal = [](const std::string& remote) {
    return lan::AuditFields{{"remote", remote}, {"stage", "bad_request"}, {"error", "no auth token"}};
  };
  for (int i = 0; i < 3000; ++i) audit.Write("auth_denied", refusal("10.0.0.7:" + std::to_string(20000 + i)));
  audit.Write("session_start", {{"role", "md"}, {"subject", "eng"}, {"remote", "10.0.0.7:1"}, {"unattended", false}});
  audit.Write("auth_denied", refusal("10.0.0.8:40000"));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "audit: auth_denied map[error:no auth token remote:10.0.0.7:20000 stage:bad_request]");
  EXPECT_EQ(lines[4], "audit: auth_denied map[error:no auth token remote:10.0.0.7:20004 stage:bad_request]");
  EXPECT_EQ(lines[5], "audit: session_start map[remote:10.0.0.7:1 role:md subject:eng unattended:false]");
  EXPECT_EQ(lines[6], "audit: auth_denied map[error:no auth token remote:10.0.0.8:40000 stage:bad_request]");

  // The report comes with the first refusal after its interval, before that refusal's own line.
  now += 61s;
  audit.Write("auth_denied", refusal("10.0.0.7:30000"));
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[7], "lan: 2995 refusal(s) from 1 sender(s) not logged (rate limit)");
  EXPECT_EQ(lines[8], "audit: auth_denied map[error:no auth token remote:10.0.0.7:30000 stage:bad_request]");

  // The way out writes what is pending, once.
  for (int i = 0; i < 6; ++i) audit.Write("auth_denied", refusal("10.0.0.9:1"));
  audit.Close();
  audit.Close();
  lines = log.Lines();
  EXPECT_THAT(std::vector(lines.end() - 1, lines.end()),
              ElementsAre("lan: 1 refusal(s) from 1 sender(s) not logged (rate limit)"));
  EXPECT_EQ(lines.size(), 15u);
}

}  // namespace
}  // namespace varnolt::app
