// The join and the update check against the development portal, over HTTP and over TLS with the
// portal's own certificate trusted through CURL_CA_BUNDLE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/config/device_code.h"
#include "src/live/engineer_key.h"
#include "src/portal/join.h"
#include "src/portal/vouch.h"
#include "src/rbac/agent_statement.h"
#include "src/rbac/token.h"
#include "src/updater/updater.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"
#include "tools/devportal/portal.h"
#include "tools/devportal/server.h"

namespace varnolt::portal {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One portal and the server in front of it, built together so that each test has its own signing
// key and its own issued codes.
struct DevPortal {
  explicit DevPortal(bool tls, std::string update_version = "1.1.0") {
    devportal::PortalOptions options;
    options.update_version = std::move(update_version);
    auto created = devportal::Portal::Create(std::make_unique<base::Ed25519KeyPair>(*base::Ed25519Generate()), options);
    portal = std::shared_ptr<devportal::Portal>(std::move(*created));
    // Base64 of the portal's own public key, which ClientFor hands on so that the client checks
    // answers against the key that signed them.
    key = devportal::PublicKeyBase64(portal->Keys());
    devportal::ServerOptions server_options;
    server_options.tls = tls;
    // The sink drops every line, which keeps the server's log out of the test output.
    server_options.log = [](std::string_view) {};
    server = std::move(*devportal::Server::Start(portal, server_options));
  }
  std::string Code(const std::string& capability, std::chrono::seconds lifetime = std::chrono::seconds(600)) {
    devportal::CodeGrant grant;
    grant.capability = capability;
    grant.lifetime = lifetime;
    return *portal->IssueCode(grant);
  }
  // The client keeps the log pointer as given, so the logger must outlive it; the vouch test
  // passes null.
  Client ClientFor(Logger* log) const { return Client{server->URL(), key, "machine-1", std::chrono::seconds(20), log}; }

  // Shared with the server. Members go in reverse order, so the server is destroyed before this
  // reference is dropped.
  std::shared_ptr<devportal::Portal> portal;
  std::string key;
  std::unique_ptr<devportal::Server> server;
};

// Trusts a certificate for libcurl for the life of the object.
class TrustedCertificate {
 public:
  // The variable holds a path, not the certificate, so the file is written first and dir_ has to
  // live as long as the variable is set. It is process-wide: a second object would replace the
  // first one's path.
  explicit TrustedCertificate(const std::string& pem) {
    testing::WriteText(dir_ / "portal.pem", pem);
    ::setenv("CURL_CA_BUNDLE", (dir_ / "portal.pem").c_str(), 1);
  }
  // Runs before dir_ is destroyed, so the variable does not outlast the directory it points into.
  // It is removed, not put back to an earlier value.
  ~TrustedCertificate() { ::unsetenv("CURL_CA_BUNDLE"); }

 private:
  testing::TempDir dir_;
};

TEST(JoinWithDevPortal, AcceptedViewAndControlThenTheCodeIsUsed) {
  DevPortal dev(false);
  testing::CaptureLogger log;
  Client client = dev.ClientFor(&log);
  for (std::string capability : {"view", "control"}) {
    std::string code = dev.Code(capability);
    // The code is sent the way a person might type it: "123456789" would go in as "123 456-789".
    // The outcome has to give back the bare digits.
    Outcome o = client.Join({}, "", code.substr(0, 3) + " " + code.substr(3, 3) + "-" + code.substr(6));
    EXPECT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.capability, capability);
    EXPECT_EQ(o.code, code);
    EXPECT_EQ(o.case_number, "C-1001");
    EXPECT_FALSE(o.session_id.empty());

    // The bare form of the code just accepted in its grouped form. The portal must see both as one
    // code, and so report it as used rather than unknown.
    Outcome again = client.Join({}, "", code);
    EXPECT_EQ(again.reason, "refused");
    EXPECT_EQ(again.message, devportal::kUsedCode);
  }
  EXPECT_EQ(client.Join({}, "", "000000000").message, devportal::kUnknownCode);
  // A refusal is a proper signed answer, so it reaches the caller in the outcome and leaves no log
  // line, unlike the transport and signature failures in the tests below.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(JoinWithDevPortal, OverTLSWithTheTrustedCertificate) {
  DevPortal dev(true);
  ASSERT_THAT(dev.server->URL(), StartsWith("https://"));
  testing::CaptureLogger log;
  {
    // The inner block ends the trust, so the join after it runs with the variable unset against
    // the same running server.
    TrustedCertificate trust(dev.server->CertificatePem());
    Outcome o = dev.ClientFor(&log).Join({}, "C-7", dev.Code("control"));
    EXPECT_TRUE(o.ok) << o.message << " " << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(o.capability, "control");
  }
  // Without trusting that certificate the same portal is unreachable.
  Outcome o = dev.ClientFor(&log).Join({}, "", dev.Code("view"));
  EXPECT_EQ(o.reason, "unreachable");
  // Stops the test here if nothing was logged, since back() on an empty list is undefined.
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_THAT(log.Lines().back(), StartsWith("portal: join request failed: "));
}

TEST(JoinWithDevPortal, AnswerSignedWithAnotherKeyIsUntrusted) {
  DevPortal dev(false);
  DevPortal other(false);
  testing::CaptureLogger log;
  Client client = dev.ClientFor(&log);
  // The address stays that of the first portal, which answers normally; just the key to check
  // against is swapped, so the signature is the one thing that can fail.
  client.public_key_b64 = other.key;
  EXPECT_EQ(client.Join({}, "", dev.Code("view")).reason, "untrusted");
  EXPECT_THAT(log.Lines().at(0), HasSubstr("signature invalid"));
}

TEST(UpdateWithDevPortal, OfferedVersionIsReportedOnlyWhenNewer) {
  DevPortal newer(true, "1.2.0");
  TrustedCertificate trust(newer.server->CertificatePem());
  // The updater runs as 1.1.0 against an offer of 1.2.0, here over TLS, so the certificate has to
  // be trusted before Check is called.
  auto found = updater::Updater{newer.server->URL(), newer.key, "1.1.0", {}}.Check();
  ASSERT_TRUE(found) << found.error().Text();
  // Two layers: the outer result says whether the check itself worked, the inner optional whether
  // there is something to install.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.2.0");

  // The default offer is 1.1.0, equal to the running version. That must come back as a successful
  // check with an empty optional, not as an error.
  DevPortal same(false);
  auto none = updater::Updater{same.server->URL(), same.key, "1.1.0", {}}.Check();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace varnolt::portal

namespace varnolt::portal {
namespace {

// The agent's own request for the portal's word on its key, against the development portal: a
// statement that passes the engineer's whole check for this device and key, and a refusal that says
// why when the device code is not the machine's.
TEST(VouchWithDevPortal, TheStatementBindsTheKeyToTheMachinesDeviceCode) {
  DevPortal dev(false);
  Client client = dev.ClientFor(nullptr);
  // Derived from the same machine id the client sends, so the portal can match the two; the fixed
  // code further down fails that match.
  const std::string device = config::DeviceCode(client.machine_id);
  const auto key = live::GenerateEngineerKeyPair()->public_key;
  auto statement = RequestAgentStatement(client, {}, device, key);
  ASSERT_TRUE(statement.has_value()) << statement.error().Text();
  auto checked = rbac::CheckAgentStatement(dev.key, *statement, device, key, rbac::SystemNow());
  ASSERT_TRUE(checked.has_value()) << checked.error().Text();
  // Measured a little after the portal issued the statement, so a 24-hour lifetime shows as
  // slightly less, such as 23:59:59. The lower bound leaves an hour of slack for that.
  const auto lifetime = checked->expires_at - rbac::SystemNow();
  EXPECT_GT(lifetime, std::chrono::hours(23));
  EXPECT_LE(lifetime, std::chrono::hours(24));

  auto refused = RequestAgentStatement(client, {}, "ZORV-0000-0000-0000", key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "portal: vouch: the portal refused (\"refused\": \"the device code does not belong to the machine\")");

  // An answer signed by another portal is not taken.
  Client other = client;
  // The second portal lives just for this statement; its key is all that is needed, as the request
  // still goes to the first one.
  other.public_key_b64 = DevPortal(false).key;
  auto untrusted = RequestAgentStatement(other, {}, device, key);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().Text(), StartsWith("portal: vouch: answer not trusted"));
}

}  // namespace
}  // namespace varnolt::portal
