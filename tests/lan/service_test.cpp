/*
 * Drives a host service over loopback TCP with hand-signed tokens and checks two things side by
 * side: the bytes the client gets back and the callbacks the service makes. The fixture's Config
 * routes audit events and indicator changes into one list under a lock, StartWith starts the
 * service and learns its port, and the tests then talk to it through a Client. A request passes
 * through reading, parsing, token check, nonce check and operator prompt, and the refusal table
 * pins outcomes for those stages. The last test runs the nonce ledger alone on a clock it moves by
 * hand.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "src/lan/service.h"
#include "src/lan/wire.h"
#include "tests/lan/lan_test_util.h"

namespace varnolt::lan {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::InSeconds;
using testing::WaitUntil;

// One callback record: an audit event with its fields, or the indicator ("indicator" with "on").
struct Record {
  std::string event;
  AuditFields fields;
};

// Tokens name this device and an engineer key, as the service requires before anything else.
constexpr const char* kDevice = "ZORV-0000-0000-0007";
// The device word repeats kDevice, which Config gives the service as its own code, so the two
// constants have to change together.
constexpr const char* kScope = "view key:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= device:ZORV-0000-0000-0007";

// service_ is declared after mu_ and records_, so it is destroyed before them. The callbacks from
// Config capture this and write to both, and so still find them while the service goes down.
class ServiceTest : public ::testing::Test {
 protected:
  // Leaves on_connect and unattended alone, so a test that wants an admission has to set one of
  // them; as it stands, a good token ends at the prompt with "operator denied".
  ServiceConfig Config() {
    ServiceConfig c;
    c.portal_public_key_b64 = signer_.PublicKey();
    c.device_name = "desk-7";
    c.device_code = kDevice;
    c.listen_address = "127.0.0.1";
    // The silent case waits this out in full, so it is short; yet a client's whole request line
    // has to arrive within it.
    c.read_deadline = 300ms;
    c.audit = [this](const std::string& event, const AuditFields& fields) {
      std::lock_guard lock(mu_);
      records_.push_back({event, fields});
    };
    c.indicator = [this](bool on) {
      std::lock_guard lock(mu_);
      // The indicator goes into the same list as the audit events, so that a test can check which
      // came first.
      records_.push_back({"indicator", {{"on", on}}});
    };
    return c;
  }

  // Sets on_session before Start, so no connection can be admitted without the handler in place.
  // Left empty, admitted sessions wait for TakeSession. A failed ASSERT here returns from this
  // helper alone, and the test body goes on.
  void StartWith(ServiceConfig c, std::function<void(Session)> on_session = {}) {
    service_ = Service::NewService(std::move(c));
    service_->on_session = std::move(on_session);
    ASSERT_TRUE(service_->Start().has_value());
    auto addr = service_->Addr();
    ASSERT_TRUE(addr.has_value());
    port_ = static_cast<std::uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  }

  // Signed by the key Config hands the service as the portal's, and good for two minutes from now.
  // A service accepts a nonce once, so a token meant to get past the ledger needs one of its own.
  rbac::SignedToken Token(std::string role = "admin", std::string nonce = "n-1") {
    return testing::Sign(signer_, {"eng@portal", role, InSeconds(0), InSeconds(120), kScope, nonce});
  }

  // A copy taken under the lock, so the caller can walk it while the service's callbacks add more.
  std::vector<Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

  // Sends bytes, then reads the reply until the service closes.
  std::string Exchange(std::string_view bytes, bool close_write = false) {
    Client c(port_);
    c.Send(bytes);
    // Ends the sending side alone: the service sees end of file and can still send its reply.
    if (close_write) c.CloseWrite();
    // Kept for the caller, as the client is gone on return; the refusal table compares it with the
    // audit's remote field.
    remote_ = c.LocalAddress();
    return c.ReadAll();
  }

  varnolt::testing::TestSigner signer_;
  std::mutex mu_;
  std::vector<Record> records_;
  std::unique_ptr<Service> service_;
  std::uint16_t port_ = 0;
  std::string remote_;
};

// One service takes the cases in turn, so records pile up and a case is measured against the count
// before it. Reading them straight after the connection closes counts on the refusal being audited
// before the close.
TEST_F(ServiceTest, EveryRefusalStageHasItsRecordAndTheDeniedReply) {
  StartWith(Config());
  // Signed first and changed afterwards: the signature still covers the old subject.
  rbac::SignedToken forged = Token("admin", "n-forged");
  forged.data.subject = "someone else";
  struct Case {
    const char* name;
    std::string bytes;
    bool close_write;
    std::string stage, error;
  };
  // Ordered by how far the request gets. The cut-off case sends 40 bytes of a valid line and then
  // end of file; the long one sends 65537 spaces, one over the limit. The guest token is signed
  // properly and falls to the role check, the empty nonce passes that and falls to the ledger, and
  // the last case passes everything up to a prompt with nobody to answer it.
  const Case cases[] = {
      {"silent", "", false, "read_error", "lan: read: i/o timeout"},
      {"no line feed", EncodeAuthRequest(Token("admin", "n-nolf")).substr(0, 40), true, "read_error", "lan: read: EOF"},
      {"too long", std::string(kMaxLineBytes + 1, ' ') + "\n", false, "read_error",
       "lan: read: line longer than 65536 bytes"},
      {"wrong type", "{\"type\":\"hello\",\"token\":null}\n", false, "bad_request", "no auth token"},
      {"no token", "{\"type\":\"auth\"}\n", false, "bad_request", "no auth token"},
      {"not JSON", "auth please\n", false, "bad_request", "no auth token"},
      {"bad signature", EncodeAuthRequest(forged), false, "verify_failed", "rbac: token signature invalid"},
      {"role", EncodeAuthRequest(Token("guest", "n-guest")), false, "verify_failed",
       "rbac: role not permitted to view"},
      {"empty nonce", EncodeAuthRequest(Token("md", "")), false, "replay", "token nonce already used or missing"},
      {"no operator", EncodeAuthRequest(Token("hr", "n-ok")), false, "prompt_denied", "operator denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Records().size();
    EXPECT_EQ(Exchange(c.bytes, c.close_write), "{\"type\":\"denied\"}\n");
    auto records = Records();
    // Exactly one more record: a refusal moves no indicator and is not audited twice.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().event, "auth_denied");
    EXPECT_EQ(records.back().fields, (AuditFields{{"remote", remote_}, {"stage", c.stage}, {"error", c.error}}));
  }
}

// Sends the same line twice. The first try is refused by the operator, the second by the ledger,
// so the nonce has to be recorded before the prompt and not on admission.
TEST_F(ServiceTest, ANonceIsSpentEvenWhenTheOperatorRefused) {
  int prompts = 0;
  auto c = Config();
  c.on_connect = [&prompts](const rbac::RoleToken& token, const std::string&, std::stop_token) {
    ++prompts;
    // Answering by role lets one service give both the refusal (admin) and the later yes (md).
    return token.role == "md" ? OperatorAnswer::kView : OperatorAnswer::kDeny;
  };
  StartWith(c);
  const std::string line = EncodeAuthRequest(Token("admin", "n-once"));
  EXPECT_EQ(Exchange(line), "{\"type\":\"denied\"}\n");
  EXPECT_EQ(std::get<std::string>(Records().back().fields.at("stage")), "prompt_denied");
  EXPECT_EQ(Exchange(line), "{\"type\":\"denied\"}\n");
  EXPECT_EQ(Records().back().fields.at("stage"), AuditValue("replay"));
  EXPECT_EQ(Records().back().fields.at("error"), AuditValue("token nonce already used or missing"));
  EXPECT_EQ(prompts, 1);  // the replay never reached the operator

  // The operator's yes admits, not unattended.
  Client client(port_);
  client.Send(EncodeAuthRequest(Token("md", "n-yes")));
  EXPECT_EQ(client.ReadLine(), "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
  // Reading the records right after the ok line counts on session_start being recorded before the
  // reply goes out.
  auto records = Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back().event, "session_start");
  EXPECT_EQ(records.back().fields.at("unattended"), AuditValue(false));
}

TEST_F(ServiceTest, UnattendedAdmissionTellsIndicatorAuditsRepliesAndHandsOn) {
  std::mutex mu;
  std::optional<Session> handed;
  auto c = Config();
  c.unattended = true;
  StartWith(c, [&](Session s) {
    // The consumer owns the connection: it answers on it.
    auto conn = s.conn;
    {
      // conn was copied out first because s is moved from here. The lock covers just the store,
      // not the write that follows.
      std::lock_guard lock(mu);
      handed = std::move(s);
    }
    (void)conn->Write("hello engineer\n");
  });
  Client client(port_);
  client.Send(EncodeAuthRequest(Token("admin", "n-admit")));
  EXPECT_EQ(client.ReadLine(), "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
  // The handler writes these 15 bytes after it has stored the session, so once they arrive handed
  // is known to be set.
  EXPECT_EQ(client.Read(15), "hello engineer\n");

  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, "indicator");
  EXPECT_EQ(records[0].fields.at("on"), AuditValue(true));
  EXPECT_EQ(records[1].event, "session_start");
  EXPECT_EQ(
      records[1].fields,
      (AuditFields{
          {"role", "admin"}, {"subject", "eng@portal"}, {"remote", client.LocalAddress()}, {"unattended", true}}));
  std::lock_guard lock(mu);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->role, "admin");
  EXPECT_EQ(handed->remote, client.LocalAddress());
  EXPECT_EQ(handed->token.nonce, "n-admit");
}

// The operator sees who asks, and what they allowed travels with the admitted session.
TEST_F(ServiceTest, TheOperatorsAnswerDecidesControl) {
  struct Case {
    OperatorAnswer answer;
    bool unattended;
    bool control;
  };
  int n = 0;
  // In the last case the operator would answer kControl, but unattended nobody is asked: asked
  // stays empty and the session gets no control.
  for (const Case& c : {Case{OperatorAnswer::kView, false, false}, Case{OperatorAnswer::kControl, false, true},
                        Case{OperatorAnswer::kControl, true, false}}) {
    SCOPED_TRACE(n);
    service_.reset();
    auto cfg = Config();
    cfg.unattended = c.unattended;
    std::string asked;
    cfg.on_connect = [&](const rbac::RoleToken& token, const std::string& remote, std::stop_token) {
      asked = token.subject + " " + token.role + " " + remote.substr(0, remote.find(':'));
      return c.answer;
    };
    StartWith(cfg);
    Client client(port_);
    client.Send(EncodeAuthRequest(Token("md", "n-answer-" + std::to_string(n++))));
    EXPECT_EQ(client.ReadLine(), "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
    // The ok line can arrive before the session is handed over, so this waits up to five seconds.
    auto session = service_->TakeSession(5s);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->control, c.control);
    EXPECT_EQ(asked, c.unattended ? "" : "eng@portal md 127.0.0.1");
  }
}

// The engineer goes while the operator is being asked: closes its connection, or sends more than its
// request line (which nothing it may do before the reply). The prompt is told at once, and even an
// operator's yes given afterwards admits nobody.
TEST_F(ServiceTest, AnEngineerWhoGoesWhileTheOperatorIsAskedIsWithdrawn) {
  struct Case {
    const char* name;
    bool close;
    std::string error;
  };
  int n = 0;
  for (const Case& k : {Case{"closed", true, "lan: the engineer closed the connection before the operator answered"},
                        Case{"sent more", false, "lan: the engineer sent more before the operator answered"}}) {
    SCOPED_TRACE(k.name);
    service_.reset();
    {
      // Cleared after the old service is gone, so it cannot add a late record and index 0 below
      // belongs to this round.
      std::lock_guard lock(mu_);
      records_.clear();
    }
    std::promise<void> asked;
    std::promise<bool> told;
    auto cfg = Config();
    cfg.on_connect = [&](const rbac::RoleToken&, const std::string&, std::stop_token withdrawn) {
      // Releases the test thread: the client has to go while this prompt is open.
      asked.set_value();
      std::mutex m;
      std::unique_lock lock(m);
      // The wait below wakes when a stop is requested. Nothing notifies cv and the predicate stays
      // false, so wait_for returns false either way, and stop_requested tells a withdrawal from
      // the ten seconds running out.
      std::condition_variable_any cv;
      // Bounded, so that without the withdrawal the test fails rather than hangs.
      told.set_value(cv.wait_for(lock, withdrawn, 10s, [] { return false; }) || withdrawn.stop_requested());
      return OperatorAnswer::kControl;
    };
    StartWith(cfg);
    auto client = std::make_unique<Client>(port_);
    // Read now, as the closed case destroys the client before the record is compared.
    const std::string remote = client->LocalAddress();
    client->Send(EncodeAuthRequest(Token("md", "n-gone-" + std::to_string(n++))));
    ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready) << "the operator was never asked";
    if (k.close) {
      client.reset();
    } else {
      client->Send("x");
      EXPECT_EQ(client->ReadAll(), "{\"type\":\"denied\"}\n");
    }
    EXPECT_TRUE(told.get_future().get()) << "the prompt was told the request is withdrawn";
    // In the closed case there is no reply to wait for, so the test polls for the record.
    ASSERT_TRUE(WaitUntil([&] { return !Records().empty(); }));
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u) << "no indicator, no session_start";
    EXPECT_EQ(records[0].event, "auth_denied");
    EXPECT_EQ(records[0].fields, (AuditFields{{"remote", remote}, {"stage", "withdrawn"}, {"error", k.error}}));
    EXPECT_FALSE(service_->TakeSession(0ms).has_value());
  }
}

// Without a device name the reply leaves the field out rather than sending it empty. The session
// taken afterwards carries on with the bytes that follow the request line.
TEST_F(ServiceTest, EmptyDeviceNameGivesTheBareOkAndTakeSessionGetsIt) {
  auto c = Config();
  c.unattended = true;
  c.device_name = "";
  StartWith(c);
  Client client(port_);
  client.Send(EncodeAuthRequest(Token("hr", "n-bare")));
  EXPECT_EQ(client.ReadLine(), "{\"type\":\"ok\"}\n");
  auto session = service_->TakeSession(5s);
  ASSERT_TRUE(session.has_value());
  client.Send("ping");
  char buf[8];
  auto n = session->conn->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf, *n), "ping");
}

TEST_F(ServiceTest, StopClosesAnAdmittedConnectionThatNobodyTook) {
  auto c = Config();
  c.unattended = true;
  StartWith(c);
  Client client(port_);
  client.Send(EncodeAuthRequest(Token("md", "n-wait")));
  EXPECT_EQ(client.ReadLine(), "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
  ASSERT_TRUE(WaitUntil([&] { return Records().size() == 2; }));
  std::this_thread::sleep_for(20ms);  // let the hand-over reach the waiting list
  // There is no handler and nobody has called TakeSession, so the connection is still the
  // service's to close.
  service_->Stop();
  EXPECT_EQ(client.ReadAll(), "");  // closed, not reset by a stray write
  EXPECT_FALSE(service_->TakeSession(0ms).has_value());
  service_->Stop();
}

TEST_F(ServiceTest, AddrOnlyAfterStartAndListenFailureIsWrapped) {
  auto idle = Service::NewService(Config());
  EXPECT_FALSE(idle->Addr().has_value());
  // Stop is allowed on a service that never started, and more than once.
  idle->Stop();
  idle->Stop();

  StartWith(Config());
  auto c = Config();
  // The running service holds this port, so a second listen on the same address fails.
  c.port = port_;
  auto taken = Service::NewService(c);
  auto started = taken->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Text().starts_with("lan: service listen: ")) << started.error().Text();
  // The added prefix keeps the system error underneath, so callers can still test for it by code.
  EXPECT_TRUE(started.error().Is(std::errc::address_in_use));
}

TEST(NonceLedgerTest, RemembersUntilFiveMinutesAfterExpiryThenForgetsOnTheNextAdmit) {
  using namespace std::chrono;
  const system_clock::time_point t0 = sys_days{2026y / 12 / 15} + 8h;
  // The ledger's clock reads this variable, so assigning to it moves time without waiting.
  system_clock::time_point now = t0;
  NonceLedger ledger([&now] { return now; });
  // Expiry is 08:02, so the nonce is remembered up to and including 08:07.
  const auto expiry = t0 + 2min;

  EXPECT_FALSE(ledger.Admit("", expiry));
  EXPECT_TRUE(ledger.Admit("a", expiry));
  EXPECT_FALSE(ledger.Admit("a", expiry));
  now = expiry + 5min;  // the remember-until moment itself: still known
  EXPECT_FALSE(ledger.Admit("a", expiry));
  now += 1ns;
  EXPECT_TRUE(ledger.Admit("b", expiry + 1h));  // any offer prunes
  // Admitting "b" dropped "a" on the way, so "b" is the one left.
  EXPECT_EQ(ledger.Size(), 1u);
  EXPECT_TRUE(ledger.Admit("a", expiry));  // forgotten, so new again

  // An expiry already past: remembered for 30 minutes from now.
  EXPECT_TRUE(ledger.Admit("late", now - 1h));
  // 29 minutes lie inside the 30; two more make 31 and the nonce is new again. The refused repeat
  // in between does not extend the time, although it offers a later expiry.
  now += 29min;
  EXPECT_FALSE(ledger.Admit("late", now));
  now += 2min;
  EXPECT_TRUE(ledger.Admit("late", now + 1h));
}

}  // namespace
}  // namespace varnolt::lan
