// The engineer's side of the varnolt-devportal command against a node and a host service on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/base64.h"
#include "src/lan/node.h"
#include "src/lan/service.h"
#include "src/live/channel.h"
#include "src/live/lan_stream.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

// Runs the built command as a child process and checks its exit code and printed text against
// services living inside the test. Each test starts a host service or a node on loopback, reads
// back the port it got, passes that port on the command line and waits for the child to end. What
// the service side saw comes back through a session queue, a promise or a list under a mutex, so
// both ends of an exchange are checked.
const std::string kPortal = std::string(VARNOLT_BINARY_DIR) + "/varnolt-devportal";

struct Outcome {
  int code;
  std::string out, err;
};

// The output is read after Wait, when the child can write no more, and copied into the result
// before the temporary directory goes away.
Outcome RunToEnd(const std::vector<std::string>& args) {
  testing::TempDir out_dir;
  testing::Child child(kPortal, args, {{"PATH", "/usr/bin:/bin"}}, out_dir.Path());
  const int code = child.Wait();
  return {code, child.Stdout(), child.Stderr()};
}

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST(EngineerCommandTest, ConnectPresentsAFreshTokenAndPrintsTheReply) {
  testing::TempDir dir;
  const std::string key_file = dir / "portal.key";
  Outcome keygen = RunToEnd({"keygen", "--key-file", key_file});
  ASSERT_EQ(keygen.code, 0) << keygen.err;

  lan::ServiceConfig cfg;
  cfg.listen_address = "127.0.0.1";
  // keygen prints the public key and a newline; the service wants the key alone.
  cfg.portal_public_key_b64 = keygen.out.substr(0, keygen.out.size() - 1);
  cfg.device_name = "desk-7";
  cfg.unattended = true;
  auto service = lan::Service::NewService(cfg);
  ASSERT_TRUE(service->Start().has_value());
  const std::string port = PortOf(*service->Addr());

  // Each run mints its own nonce, so the second admission is not a replay.
  for (int i = 0; i < 2; ++i) {
    Outcome ok = RunToEnd({"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", "md"});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
    // The printed reply is only the engineer's view. Taking the session shows that the service
    // admitted the connection as well.
    ASSERT_TRUE(service->TakeSession(std::chrono::seconds(5)).has_value());
  }
  Outcome denied = RunToEnd({"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", "guest"});
  // A denial still exits with 0: the exit code says that a reply arrived, and the printed line
  // carries the verdict.
  EXPECT_EQ(denied.code, 0) << denied.err;
  EXPECT_EQ(denied.out, "{\"type\":\"denied\"}\n");

  service->Stop();
  Outcome refused = RunToEnd({"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", "md"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "devportal: connect: Connection refused\n");
  // The subject is missing here. The service is already stopped, so exit code 2 instead of 1 shows
  // that the arguments are checked before a connection is tried.
  EXPECT_EQ(RunToEnd({"connect", "--port", port, "--key-file", key_file, "--role", "md"}).code, 2);
}

TEST(EngineerCommandTest, ConnectWithAnEngineerKeyOpensTheLiveChannelAndPrintsWhatComes) {
  testing::TempDir dir;
  const std::string key_file = dir / "portal.key";
  const std::string engineer_file = dir / "engineer.key";
  Outcome keygen = RunToEnd({"keygen", "--key-file", key_file});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  ASSERT_EQ(RunToEnd({"keygen-engineer", "--key-file", engineer_file}).code, 0);

  lan::ServiceConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.portal_public_key_b64 = keygen.out.substr(0, keygen.out.size() - 1);
  cfg.device_name = "desk-7";
  cfg.unattended = true;
  auto service = lan::Service::NewService(cfg);
  // The agent's side: a frame, then the customer ends the session.
  std::promise<std::string> agent;
  // Set before Start, so the callback is in place for the first admitted connection. The test
  // thread is blocked in RunToEnd meanwhile, and the promise carries the result back to it.
  service->on_session = [&agent](lan::Session s) {
    auto channel = live::AcceptChannel(std::make_shared<live::LanStream>(s.conn), s.token);
    // The error text becomes the promise's value, so the final comparison with "sent" shows why
    // the channel failed.
    if (!channel) return agent.set_value(channel.error().Text());
    (void)channel->Send(live::Frame{"0123456789"});
    channel->Close(live::EndReason::kCustomerEnded);
    // Set last, so "sent" means that the frame and the close are both behind us. A promise takes
    // one value, so only one session may reach this callback.
    agent.set_value("sent");
  };
  ASSERT_TRUE(service->Start().has_value());
  const std::string port = PortOf(*service->Addr());

  Outcome live = RunToEnd({"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", "md",
                           "--engineer-key-file", engineer_file, "--watch-seconds", "20"});
  EXPECT_EQ(live.code, 0) << live.err;
  // The frame line gives the length of "0123456789", and the end line gives the number of the
  // reason passed to Close.
  EXPECT_EQ(live.out, "{\"type\":\"ok\",\"device\":\"desk-7\"}\nlive: frame of 10 bytes\nlive: end, reason 1\n");
  auto done = agent.get_future();
  // The bounded wait turns a callback that never ran into a failure; get() alone would block
  // forever.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), "sent");
  EXPECT_EQ(RunToEnd({"connect", "--port", port, "--key-file", key_file, "--subject", "eng", "--role", "md",
                      "--watch-seconds", "5"})
                .code,
            2)
      << "a watch needs an engineer key";
}

TEST(EngineerCommandTest, SendMessageWritesOneMessageLine) {
  lan::NodeSettings s;
  s.listen_address = s.beacon_address = "127.0.0.1";
  // Port 0 lets the system pick free ports, so the real one is known only after Start, through
  // TcpPort().
  s.udp_port = s.tcp_port = s.beacon_port = 0;
  auto node = lan::Node::NewNode(lan::Peer{"me", "", "full", "ZORV-0000-0000-0001", 45889, {}, {}}, s);
  std::mutex mu;
  std::vector<lan::Message> got;
  node->on_message = [&](const std::string&, const lan::Message& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
  };
  ASSERT_TRUE(node->Start().has_value());
  Outcome sent =
      RunToEnd({"send-message", "--port", std::to_string(node->TcpPort()), "--from", "eng", "--text", "two\nlines"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  // Polls for up to 500 x 10 ms, about five seconds, because the command may exit before the node
  // has delivered the message.
  for (int i = 0; i < 500; ++i) {
    {
      // The inner scope drops the lock before the sleep, so the callback can add its message.
      std::lock_guard lock(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  // The text holds a newline of its own; exactly one message shows that it was not split in two.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "eng");
  EXPECT_EQ(got[0].text, "two\nlines");
  EXPECT_FALSE(got[0].at.empty());
}

}  // namespace
}  // namespace varnolt
