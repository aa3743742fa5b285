#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "src/lan/node.h"
#include "tests/lan/lan_test_util.h"

namespace varnolt::lan {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::SendDatagram;
using testing::WaitUntil;

struct Received {
  std::string remote;
  Message message;
};

// A node on 127.0.0.1 with free ports, beaconing to its own port, with a clock the test moves.
class NodeTest : public ::testing::Test {
 protected:
  NodeSettings Loopback() {
    NodeSettings s;
    s.listen_address = "127.0.0.1";
    s.udp_port = 0;
    s.tcp_port = 0;
    s.beacon_address = "127.0.0.1";
    s.beacon_port = 0;
    s.message_deadline = 300ms;
    s.now = [this] { return base_ + std::chrono::seconds(offset_s_.load()); };
    return s;
  }

  std::unique_ptr<Node> Make(NodeSettings s) {
    auto node = Node::NewNode(Peer{"me", "ana", "full", "ZORV-0000-0000-0001", 45889, {}, {}}, std::move(s));
    node->on_message = [this](const std::string& remote, const Message& m) {
      std::lock_guard lock(mu_);
      received_.push_back({remote, m});
    };
    return node;
  }

  void SetUp() override {
    node_ = Make(Loopback());
    ASSERT_TRUE(node_->Start().has_value());
  }

  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return received_;
  }

  static std::string Beacon(std::string_view code, std::string_view name = "pc") {
    return EncodeBeacon(Peer{std::string(name), "u", "full", std::string(code), 45889, {}, {}});
  }

  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int> offset_s_{0};
  std::mutex mu_;
  std::vector<Received> received_;
  std::unique_ptr<Node> node_;
};

TEST_F(NodeTest, MessageLineIsDeliveredWithTheSendersAddress) {
  Client c(node_->TcpPort());
  c.Send("{\"from\":\"a\",\"text\":\"hi\",\"at\":\"now\"}\n{\"text\":\"second line is never read\"}\n");
  EXPECT_EQ(c.ReadAll(), "");  // nothing is written back; the node closes after the first line
  auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].remote, c.LocalAddress());
  EXPECT_EQ(got[0].message.from, "a");
  EXPECT_EQ(got[0].message.text, "hi");
  EXPECT_EQ(got[0].message.at, "now");
}

TEST_F(NodeTest, NoCallWithoutACompleteMessageLine) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_write;
  };
  const Case cases[] = {
      {"no line feed, then closed", R"({"from":"a","text":"hi","at":"now"})", true},
      {"not JSON", "hello\n", false},
      {"silent until the deadline", "", false},
      {"longer than 64 KiB", std::string(kMaxLineBytes + 10, 'x') + "\n", false},
      {"JSON line just past the bound", R"({"text":")" + std::string(kMaxLineBytes, 'y') + "\"}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(node_->TcpPort());
    client.Send(c.bytes);
    if (c.close_write) client.CloseWrite();
    client.ReadAll();  // returns once the node has closed the connection
    EXPECT_TRUE(Got().empty());
  }
  // A line at the bound is still read.
  Client client(node_->TcpPort());
  std::string line = R"({"text":")" + std::string(kMaxLineBytes - 12, 'z') + "\"}\n";
  ASSERT_EQ(line.size(), kMaxLineBytes);
  client.Send(line);
  client.ReadAll();
  ASSERT_EQ(Got().size(), 1u);
  EXPECT_EQ(Got()[0].message.text.size(), kMaxLineBytes - 12);
}

TEST_F(NodeTest, BeaconsEnterTheTableByDeviceCodeOrAddress) {
  // Foreign and malformed datagrams first; the valid one last shows they were all handled.
  SendDatagram(node_->UdpPort(), R"({"magic":"ZORV-VARNOLT-LAN/2","device_code":"BAD-1"})");
  SendDatagram(node_->UdpPort(), "not json");
  SendDatagram(node_->UdpPort(), R"({"magic":"ZORV-VARNOLT-LAN/1","device_code":"BAD-2","service_port":"1"})");
  std::string oversize = Beacon("BAD-3");
  oversize.insert(oversize.size() - 1, ",\"pad\":\"" + std::string(kMaxBeaconBytes, 'p') + "\"");
  SendDatagram(node_->UdpPort(), oversize);
  SendDatagram(node_->UdpPort(), Beacon("ZORV-AAAA-0000-0000", "first"));
  ASSERT_TRUE(WaitUntil([&] { return node_->Peers().contains("ZORV-AAAA-0000-0000"); }));

  // Two senders with one device code share an entry that follows the latest beacon.
  SendDatagram(node_->UdpPort(), Beacon("ZORV-AAAA-0000-0000", "second"));
  ASSERT_TRUE(WaitUntil([&] { return node_->Peers().at("ZORV-AAAA-0000-0000").name == "second"; }));
  // Empty device codes are told apart by address (both from 127.0.0.1 here: one entry).
  SendDatagram(node_->UdpPort(), Beacon("", "anon"));
  ASSERT_TRUE(WaitUntil([&] { return node_->Peers().contains("127.0.0.1"); }));

  auto peers = node_->Peers();
  EXPECT_EQ(peers.size(), 2u);  // no foreign datagram, and not our own beacons, got in
  EXPECT_FALSE(peers.contains(node_->Self().device_code));
  const Peer& p = peers.at("127.0.0.1");
  EXPECT_EQ(p.name, "anon");
  EXPECT_EQ(p.ip, "127.0.0.1");
  EXPECT_EQ(p.service_port, 45889);
}

TEST_F(NodeTest, OwnBeaconsAreHeardAndIgnored) {
  // The node beacons to its own port at once; a beacon of another sent after it proves the
  // receive loop has passed the node's own.
  SendDatagram(node_->UdpPort(), Beacon("ZORV-BBBB-0000-0000"));
  ASSERT_TRUE(WaitUntil([&] { return !node_->Peers().empty(); }));
  EXPECT_FALSE(node_->Peers().contains(node_->Self().device_code));
}

TEST(ReapTest, PeersHeardFifteenSecondsAgoOrMoreAreForgotten) {
  const auto now = std::chrono::steady_clock::now();
  std::map<std::string, Peer> peers;
  for (auto [key, age] : {std::pair{"fresh", 0ms}, {"almost", 14'999ms}, {"limit", 15'000ms}, {"old", 40'000ms}}) {
    peers[key].last_seen = now - age;
  }
  ReapPeers(peers, now);
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers.contains("fresh"));
  EXPECT_TRUE(peers.contains("almost"));
  EXPECT_TRUE(peers.at("almost").Online(now));
}

TEST_F(NodeTest, ReapLoopSweepsWithTheNodesClock) {
  auto s = Loopback();
  s.reap_interval = 20ms;
  node_.reset();
  node_ = Make(s);
  ASSERT_TRUE(node_->Start().has_value());
  SendDatagram(node_->UdpPort(), Beacon("ZORV-CCCC-0000-0000"));
  ASSERT_TRUE(WaitUntil([&] { return node_->Peers().contains("ZORV-CCCC-0000-0000"); }));
  offset_s_ = 14;
  std::this_thread::sleep_for(100ms);  // several sweeps at 14 s of age
  EXPECT_TRUE(node_->Peers().contains("ZORV-CCCC-0000-0000"));
  offset_s_ = 15;
  EXPECT_TRUE(WaitUntil([&] { return node_->Peers().empty(); }));
}

TEST_F(NodeTest, AtTheCapNewcomersAreTurnedAwayAndKnownPeersStay) {
  auto s = Loopback();
  s.max_peers = 3;
  s.reap_interval = 20ms;
  node_.reset();
  node_ = Make(s);
  ASSERT_TRUE(node_->Start().has_value());
  for (const char* code : {"ZORV-0000-0000-000A", "ZORV-0000-0000-000B", "ZORV-0000-0000-000C"}) {
    SendDatagram(node_->UdpPort(), Beacon(code));
  }
  ASSERT_TRUE(WaitUntil([&] { return node_->Peers().size() == 3; }));

  // Newcomers, by device code and by address, then a known peer's next beacon: datagrams are
  // handled in order, so once the last shows, the newcomers have been handled.
  SendDatagram(node_->UdpPort(), Beacon("ZORV-0000-0000-000D"));
  SendDatagram(node_->UdpPort(), Beacon(""));
  SendDatagram(node_->UdpPort(), Beacon("ZORV-0000-0000-000A", "again"));
  ASSERT_TRUE(WaitUntil([&] { return node_->Peers().at("ZORV-0000-0000-000A").name == "again"; }));
  auto peers = node_->Peers();
  EXPECT_EQ(peers.size(), 3u);
  EXPECT_FALSE(peers.contains("ZORV-0000-0000-000D"));
  EXPECT_FALSE(peers.contains("127.0.0.1"));

  // Swept, the places are free again.
  offset_s_ = 15;
  ASSERT_TRUE(WaitUntil([&] { return node_->Peers().empty(); }));
  SendDatagram(node_->UdpPort(), Beacon("ZORV-0000-0000-000D"));
  EXPECT_TRUE(WaitUntil([&] { return node_->Peers().contains("ZORV-0000-0000-000D"); }));
}

TEST_F(NodeTest, PortsAreExclusive) {
  // Another node on this node's beacon port, then on its message port.
  auto same_udp = Loopback();
  same_udp.udp_port = node_->UdpPort();
  auto a = Make(same_udp)->Start();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Text().starts_with("lan: udp listen: ")) << a.error().Text();
  EXPECT_TRUE(a.error().Is(std::errc::address_in_use));

  auto same_tcp = Loopback();
  same_tcp.tcp_port = node_->TcpPort();
  auto second = Make(same_tcp);
  auto b = second->Start();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Text().starts_with("lan: tcp listen: ")) << b.error().Text();
  EXPECT_TRUE(b.error().Is(std::errc::address_in_use));

  // Stop frees both ports at once.
  const auto udp = node_->UdpPort(), tcp = node_->TcpPort();
  node_->Stop();
  node_->Stop();
  auto again = Loopback();
  again.udp_port = udp;
  again.tcp_port = tcp;
  auto third = Make(again);
  EXPECT_TRUE(third->Start().has_value());
}

}  // namespace
}  // namespace varnolt::lan
