// The caps on connections being read: at the cap a newcomer closes the oldest reader, on the
// message port and on the host service alike, so that a flood cannot spend the process's
// descriptors. The deadlines here are long: only making room can close a reader in time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/lan/node.h"
#include "src/lan/service.h"
#include "tests/lan/lan_test_util.h"

namespace varnolt::lan {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// A client of 127.0.0.1 whose reads are bounded in time.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::this_thread::sleep_for(20ms);  // accepted before the next one connects
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  void Send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives until the other side closes; nothing when it has not closed within the limit.
  std::optional<std::string> UntilClosed(std::chrono::milliseconds limit = 5s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(LanRoom, MessagePortAtItsCapClosesTheOldestConnection) {
  NodeSettings s;
  s.listen_address = "127.0.0.1";
  s.udp_port = 0;
  s.tcp_port = 0;
  s.beacon_address = "127.0.0.1";
  s.beacon_port = 0;
  s.message_deadline = 60s;
  s.max_connections = 2;
  auto node = Node::NewNode(Peer{"me", "ana", "full", "ZORV-0000-0000-0001", 45889, {}, {}}, std::move(s));
  std::mutex mu;
  std::vector<std::string> texts;
  node->on_message = [&](const std::string&, const Message& m) {
    std::lock_guard lock(mu);
    texts.push_back(m.text);
  };
  ASSERT_TRUE(node->Start().has_value());

  RawClient oldest(node->TcpPort()), older(node->TcpPort()), newcomer(node->TcpPort());
  ASSERT_TRUE(oldest.Connected() && older.Connected() && newcomer.Connected());
  EXPECT_EQ(oldest.UntilClosed(), "") << "the oldest made room";

  older.Send(R"({"from":"a","text":"older","at":"t"})"
             "\n");
  newcomer.Send(R"({"from":"a","text":"newcomer","at":"t"})"
                "\n");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return texts.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), (std::set<std::string>{"older", "newcomer"}));
}

TEST(LanRoom, HostServiceAtItsCapRefusesTheOldestReader) {
  ServiceConfig c;
  c.portal_public_key_b64 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  c.listen_address = "127.0.0.1";
  c.read_deadline = 60s;
  c.max_reading = 2;
  std::mutex mu;
  std::vector<std::string> denials;  // stage and error of each refusal
  c.audit = [&](const std::string& event, const AuditFields& fields) {
    if (event != "auth_denied") return;
    std::lock_guard lock(mu);
    denials.push_back(std::get<std::string>(fields.at("stage")) + ": " + std::get<std::string>(fields.at("error")));
  };
  auto service = Service::NewService(std::move(c));
  ASSERT_TRUE(service->Start().has_value());
  const std::string addr = service->Addr().value_or("");
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  RawClient oldest(port), older(port), newcomer(port);
  ASSERT_TRUE(oldest.Connected() && older.Connected() && newcomer.Connected());
  EXPECT_EQ(oldest.UntilClosed(), R"({"type":"denied"})"
                                  "\n");

  // The other two were still being read: each line is judged as usual.
  older.Send(R"({"type":"auth"})"
             "\n");
  EXPECT_EQ(older.UntilClosed(), R"({"type":"denied"})"
                                 "\n");
  newcomer.Send(R"({"type":"auth"})"
                "\n");
  EXPECT_EQ(newcomer.UntilClosed(), R"({"type":"denied"})"
                                    "\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(denials, (std::vector<std::string>{"read_error: lan: read: closed to make room for newer connections",
                                               "bad_request: no auth token", "bad_request: no auth token"}));
}

}  // namespace
}  // namespace varnolt::lan
