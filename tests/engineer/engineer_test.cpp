// The varnolt-engineer command against a node and a host service on 127.0.0.1, with keys and
// tokens from the varnolt-devportal command.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/base64.h"
#include "src/config/device_code.h"
#include "src/lan/node.h"
#include "src/lan/service.h"
#include "src/lan/wire.h"
#include "src/live/channel.h"
#include "src/live/lan_stream.h"
#include "tests/live/live_test_util.h"
#include "tests/support/agent_identity.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/devportal/keys.h"
#include "tools/devportal/portal.h"

namespace varnolt {
namespace {

const std::string kPortal = std::string(VARNOLT_BINARY_DIR) + "/varnolt-devportal";
const std::string kEngineer = std::string(VARNOLT_BINARY_DIR) + "/varnolt-engineer";

struct Outcome {
  int code;
  std::string out, err;
};

// Runs a program to its end and collects what it left. The directory is declared before the child
// so that it outlives it, and the output is copied into the result before either is gone.
Outcome RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  testing::TempDir out_dir;
  testing::Child child(program, args, {{"PATH", "/usr/bin:/bin"}}, out_dir.Path());
  const int code = child.Wait();
  return {code, child.Stdout(), child.Stderr()};
}

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// The device code and the vouch request are both derived from this one value, so that they
// describe the same machine.
constexpr std::string_view kMachine = "00112233445566778899aabbccddeeff";

// An agent key pair and the statement the development portal signed with the key file's key for it,
// as the agent with machine identity kMachine asks for it.
live::AgentIdentity VouchedAgent(const std::string& key_file) {
  // The portal runs inside the test, with no server. Because it is made from the same key file,
  // its statement verifies against the public key that keygen printed for that file.
  auto portal = devportal::Portal::Create(*devportal::ReadKeyFile(key_file), {});
  live::AgentIdentity me;
  me.keys = *live::GenerateEngineerKeyPair();
  me.device_code = config::DeviceCode(kMachine);
  const std::string body =
      json::Compact(json::Value::Object()
                        .Add("action", json::Value::String("vouch"))
                        .Add("agent_key", json::Value::String(base::Base64Encode(me.keys.public_key)))
                        .Add("device_code", json::Value::String(me.device_code))
                        .Add("machine_id", json::Value::String(std::string(kMachine))));
  devportal::Reply r = (*portal)->Handle("POST", "/api/v1/agent", "application/json", body);
  // An EXPECT, since an ASSERT cannot be used in a function that returns a value. The log line
  // shows that the body is a statement and not a refusal.
  EXPECT_EQ(r.log, "devportal: POST /api/v1/agent -> vouched for " + me.device_code);
  me.statement = r.body;
  return me;
}

// A scope word that names some engineer key: a token without one is refused before the customer is
// asked, whatever else the test is about.
std::string SomeKey() { return live::ScopeKeyWord(live::GenerateEngineerKeyPair()->public_key); }

TEST(EngineerCommandTest, ConnectPresentsAFreshTokenAndPrintsTheReply) {
  testing::TempDir dir;
  const std::string key_file = dir / "portal.key";
  Outcome keygen = RunToEnd(kPortal, {"keygen", "--key-file", key_file});
  ASSERT_EQ(keygen.code, 0) << keygen.err;

  lan::ServiceConfig cfg;
  cfg.listen_address = "127.0.0.1";
  // Drops the newline that keygen prints after the key. The same cut is made in the other tests
  // that configure a service.
  cfg.portal_public_key_b64 = keygen.out.substr(0, keygen.out.size() - 1);
  cfg.device_name = "desk-7";
  cfg.device_code = "ZORV-0000-0000-0007";
  cfg.unattended = true;
  auto service = lan::Service::NewService(cfg);
  ASSERT_TRUE(service->Start().has_value());
  const std::string port = PortOf(*service->Addr());
  // Only the role and the device vary, so a different reply can come from nothing else in the
  // command line.
  auto connect = [&](std::string role, std::string device) {
    return RunToEnd(kEngineer, {"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", role,
                                "--scope", "view " + SomeKey(), "--device", device});
  };

  // Each run mints its own nonce, so the second admission is not a replay.
  for (int i = 0; i < 2; ++i) {
    Outcome ok = connect("md", cfg.device_code);
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
    // An "ok" to the engineer must also give the host a session to take; the reply alone would not
    // show that.
    ASSERT_TRUE(service->TakeSession(std::chrono::seconds(5)).has_value());
  }
  // Each pair has one thing wrong: a role that is not admitted for the right device, then a good
  // role for another device.
  for (auto [role, device] :
       {std::pair{"guest", cfg.device_code}, std::pair{"md", std::string("ZORV-0000-0000-0008")}}) {
    Outcome denied = connect(role, device);
    // A denial still exits with 0, because the exchange itself was completed. A caller has to read
    // the printed reply to tell it from an admission.
    EXPECT_EQ(denied.code, 0) << denied.err;
    EXPECT_EQ(denied.out, "{\"type\":\"denied\"}\n") << role << " " << device;
  }

  // With the listener gone the same arguments give exit code 1, a failed connection. The code 2
  // expected below is for arguments that are refused, and since nothing listens any more, it also
  // shows that they are refused before connecting.
  service->Stop();
  Outcome refused = connect("md", cfg.device_code);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "engineer: connect: Connection refused\n");
  EXPECT_EQ(RunToEnd(kEngineer, {"connect", "--port", port, "--key-file", key_file, "--role", "md"}).code, 2);
  EXPECT_EQ(
      RunToEnd(kEngineer, {"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", "md"}).code,
      2)
      << "the engineer names the device it asks for";
  // A device code is one scope word in its one form; anything else could add words of its own.
  for (const std::string bad : {"ZORV-0000-0000-0007 key:AAAA", "zorv-0000-0000-0007", "ZORV-0000-0000-007"}) {
    // The three forms are a code with a second scope word behind it, one in lower case, and one
    // whose last group has three digits instead of four.
    EXPECT_EQ(RunToEnd(kEngineer, {"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role",
                                   "md", "--device", bad})
                  .code,
              2)
        << bad;
    // The portal's own mint-token keeps the same rule, so neither command can mint a token for
    // such a device.
    EXPECT_EQ(
        RunToEnd(kPortal, {"mint-token", "--key-file", key_file, "--subject", "eng", "--role", "md", "--device", bad})
            .code,
        2)
        << bad;
  }
}

// A host service whose operator takes a while to answer: the engineer waits and says so.
TEST(EngineerCommandTest, ConnectWaitsAsLongAsTheCustomerMayTakeAndSaysSo) {
  testing::TempDir dir;
  const std::string key_file = dir / "portal.key";
  Outcome keygen = RunToEnd(kPortal, {"keygen", "--key-file", key_file});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  lan::ServiceConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.portal_public_key_b64 = keygen.out.substr(0, keygen.out.size() - 1);
  cfg.device_code = "ZORV-0000-0000-0007";
  // The customer answers only after the engineer's tool said it is waiting, and later than the
  // tool's own 10-second exchange deadline used to allow.
  std::promise<void> asked;
  // Started as a task of its own so that the 11 seconds begin when the service asks, not when the
  // test starts. It waits on asked, then sleeps, and its end is what release reports.
  std::shared_future<void> release = std::async(std::launch::async, [&] {
                                       asked.get_future().wait();
                                       std::this_thread::sleep_for(std::chrono::seconds(11));
                                     }).share();
  // Stands in for the customer and blocks until release is ready. It may run only once in this
  // test, because a second set_value on the same promise throws. The promise and the future are
  // captured by reference and are declared before the service, so they outlive it.
  cfg.on_connect = [&](const rbac::RoleToken&, const std::string&, std::stop_token) {
    asked.set_value();
    release.wait();
    return lan::OperatorAnswer::kView;
  };
  auto service = lan::Service::NewService(cfg);
  ASSERT_TRUE(service->Start().has_value());
  Outcome ok =
      RunToEnd(kEngineer, {"connect", "--port", PortOf(*service->Addr()), "--key-file", key_file, "--subject", "eng",
                           "--role", "md", "--scope", "view " + SomeKey(), "--device", cfg.device_code});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // The waiting line must come first, before the reply. No device name was configured here, so the
  // "ok" carries no device member.
  EXPECT_EQ(ok.out, "engineer: waiting for the customer to answer (they have up to 60 s)\n{\"type\":\"ok\"}\n");
  ASSERT_TRUE(service->TakeSession(std::chrono::seconds(5)).has_value());
}

TEST(EngineerCommandTest, ConnectWithAnEngineerKeyOpensTheLiveChannelAndPrintsWhatComes) {
  testing::TempDir dir;
  const std::string key_file = dir / "portal.key";
  const std::string engineer_file = dir / "engineer.key";
  Outcome keygen = RunToEnd(kPortal, {"keygen", "--key-file", key_file});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  ASSERT_EQ(RunToEnd(kEngineer, {"keygen-engineer", "--key-file", engineer_file}).code, 0);

  lan::ServiceConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.portal_public_key_b64 = keygen.out.substr(0, keygen.out.size() - 1);
  cfg.device_name = "desk-7";
  cfg.unattended = true;
  // The statement names the device code derived from kMachine, so the service has to take its code
  // from this identity; a made-up one like in the tests above would not match what the portal
  // signed.
  const live::AgentIdentity me = VouchedAgent(key_file);
  cfg.device_code = me.device_code;
  auto service = lan::Service::NewService(cfg);
  // The agent's side: a frame, then the customer ends the session.
  std::promise<std::string> agent;
  // Set before Start, so that the first admitted session already finds it. The reply line sent to
  // the engineer goes into AcceptChannel with the token and the identity.
  service->on_session = [&agent, &me](lan::Session s) {
    auto channel = live::AcceptChannel(std::make_shared<live::LanStream>(s.conn), s.token, me, s.reply);
    // The promise carries either the error text or "sent", so a failed handshake shows its reason
    // in the comparison at the end.
    if (!channel) return agent.set_value(channel.error().Text());
    (void)channel->Send(live::Frame{"0123456789"});
    channel->Close(live::EndReason::kCustomerEnded);
    agent.set_value("sent");
  };
  ASSERT_TRUE(service->Start().has_value());
  const std::string port = PortOf(*service->Addr());

  // No --scope is given: the engineer key file takes the place of the made-up key word that the
  // plain connects need.
  Outcome live =
      RunToEnd(kEngineer, {"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", "md",
                           "--device", me.device_code, "--engineer-key-file", engineer_file, "--watch-seconds", "20"});
  EXPECT_EQ(live.code, 0) << live.err;
  // The ten bytes are the frame "0123456789", and reason 1 is how the customer's end arrives. The
  // watch stops at that end and does not wait out its 20 seconds to succeed.
  EXPECT_EQ(live.out, "{\"type\":\"ok\",\"device\":\"desk-7\"}\nlive: frame of 10 bytes\nlive: end, reason 1\n");
  auto done = agent.get_future();
  // The bounded wait makes an agent side that never finishes fail here; get alone would block for
  // good.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), "sent");
  EXPECT_EQ(RunToEnd(kEngineer, {"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", "md",
                                 "--device", me.device_code, "--watch-seconds", "5"})
                .code,
            2)
      << "a watch needs an engineer key";
}

// A host that answers at the agent's address with no portal key and no engineer key: it says "ok"
// for a device of its own making, runs the agent's side of the channel with the token it never
// checked and a key it vouched for itself, and would show a forged screen and read the keys typed.
TEST(EngineerCommandTest, AFakeAgentGetsNoEngineerAndShowsNoScreen) {
  testing::TempDir dir;
  const std::string key_file = dir / "portal.key";
  const std::string engineer_file = dir / "engineer.key";
  ASSERT_EQ(RunToEnd(kPortal, {"keygen", "--key-file", key_file}).code, 0);
  ASSERT_EQ(RunToEnd(kEngineer, {"keygen-engineer", "--key-file", engineer_file}).code, 0);
  const live::AgentIdentity real = VouchedAgent(key_file);
  // A signer with a key of its own, unrelated to the key file the engineer's command is given.
  varnolt::testing::TestSigner its_own_portal;

  struct Case {
    const char* name;
    live::AgentIdentity posing;
    std::string error;
  };
  // The statement stays as the portal signed it, but the key pair is replaced, since a copied
  // statement does not bring the private key with it.
  live::AgentIdentity copied = real;  // the real agent's statement, copied off the network
  copied.keys = *live::GenerateEngineerKeyPair();
  // The two cases need different checks. The first statement names the right device but has the
  // wrong signer; the second has a good signature but vouches for a key other than the one
  // presented.
  const std::vector<Case> cases = {
      {"it vouches for itself", varnolt::testing::AgentIdentityFor(its_own_portal, real.device_code),
       "rbac: agent statement: signature invalid"},
      {"it shows the real agent's statement", copied, "rbac: agent statement: it vouches for another agent key"},
  };
  // The raw string needs its x delimiter because the text contains a closing parenthesis followed
  // by a quote, which would end a plain one. It has no newline: one is added when it is written,
  // and the channel gets the line without it.
  const std::string forged_ok = R"x({"type":"ok","device":"CUSTOMER-PC (forged)"})x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = std::make_shared<boost::asio::io_context>();
    // Port 0 lets the system choose a free port. The acceptor listens from here on, so the
    // engineer's connection is queued even if the task below has not reached accept yet.
    boost::asio::ip::tcp::acceptor acceptor(*io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    // Runs beside the test because RunToEnd blocks until the command ends. Each way out returns
    // its own text, so the final comparison tells how far the fake got.
    auto fake = std::async(std::launch::async, [&]() -> std::string {
      auto socket = acceptor.accept();
      auto stream = std::make_shared<live::testing::SocketStream>(io, std::move(socket));
      const std::string line = live::testing::ReadLine(*stream);
      if (!stream->Write(forged_ok + "\n", std::chrono::seconds(2))) return "no write";
      // Only decodes the request; the signature is not verified, as the fake has no portal key to
      // do it with.
      auto token = lan::DecodeAuthRequest(line);
      if (!token) return "no token: " + token.error().Text();
      auto channel = live::AcceptChannel(stream, token->data, c.posing, forged_ok);
      if (!channel) return channel.error().Text();
      (void)channel->Send(live::Frame{"forged screen"});
      auto input = channel->Receive();
      return input ? "it read the engineer's input" : input.error().Text();
    });
    Outcome out = RunToEnd(kEngineer, {"connect", "--port", std::to_string(acceptor.local_endpoint().port()),
                                       "--key-file", key_file, "--subject", "eng", "--role", "md", "--device",
                                       real.device_code, "--engineer-key-file", engineer_file, "--watch-seconds", "5"});
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.err, "live: handshake: this is not the computer asked for: " + c.error + "\n");
    // The "ok" line is printed before the handshake, so the forged name does appear; what must be
    // absent is a "live: frame" line after it.
    EXPECT_EQ(out.out, forged_ok + "\n") << "no frame was shown";
    ASSERT_EQ(fake.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fake.get(), "live: handshake: the peer closed the connection") << "nothing keyed reached it";
  }
}

TEST(EngineerCommandTest, SendMessageWritesOneMessageLine) {
  lan::NodeSettings s;
  // The node listens and beacons on loopback only, and port 0 leaves the choice of ports to the
  // system, so a running agent is not in the way. The port to send to is read back with TcpPort.
  s.listen_address = s.beacon_address = "127.0.0.1";
  s.udp_port = s.tcp_port = s.beacon_port = 0;
  auto node = lan::Node::NewNode(lan::Peer{"me", "", "full", "ZORV-0000-0000-0001", 45889, {}, {}}, s);
  std::mutex mu;
  std::vector<lan::Message> got;
  node->on_message = [&](const std::string&, const lan::Message& m) {
    // The handler and the test reach got from different threads, so both take the lock.
    std::lock_guard lock(mu);
    got.push_back(m);
  };
  ASSERT_TRUE(node->Start().has_value());
  Outcome sent = RunToEnd(
      kEngineer, {"send-message", "--port", std::to_string(node->TcpPort()), "--from", "eng", "--text", "two\nlines"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  // Waits up to about 5 s. The inner block releases the lock before the sleep, so that the handler
  // can add the message meanwhile.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  // The text holds a newline, yet it must arrive as one message with the newline intact and not be
  // split in two.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "eng");
  EXPECT_EQ(got[0].text, "two\nlines");
  // The command was given no time, so the field has to be filled in on the way.
  EXPECT_FALSE(got[0].at.empty());
}

}  // namespace
}  // namespace varnolt
