// An agent started the way our scripts start it (the demo, the browser tests, the benchmarks: through
// scripts/lan-loopback, on the network's own ports) sends nothing beyond this computer. A packet
// socket sees every interface; while the agent beacons, no datagram to the beacon port may go out of
// any interface but loopback. The beacons it does send on loopback show that the watch works.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "src/lan/node.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

using lan::kBeaconPort;
using lan::kMessagePort;

using Clock = std::chrono::steady_clock;

struct Seen {
  std::optional<Clock::time_point> first_beacon, last_beacon;  // on loopback
  int beyond_loopback = 0;   // anything to the agent's ports through another interface
  std::string first_beyond;  // "interface: a.b.c.d:port", for the failure message
};

// Reads one packet from fd (IPv4, link header removed) and counts it.
void Count(int fd, unsigned loopback, Seen& seen) {
  unsigned char packet[2048];
  sockaddr_ll from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < static_cast<ssize_t>(sizeof(iphdr))) return;
  iphdr ip{};
  std::memcpy(&ip, packet, sizeof ip);
  const std::size_t header = ip.ihl * 4u;
  if (ip.version != 4 || header < sizeof ip || static_cast<std::size_t>(n) < header + 4) return;
  if (ip.protocol != IPPROTO_UDP && ip.protocol != IPPROTO_TCP) return;
  std::uint16_t port_be = 0;  // the destination port sits at the same place in both headers
  std::memcpy(&port_be, packet + header + 2, sizeof port_be);
  const std::uint16_t port = ntohs(port_be);
  if (port != kBeaconPort && port != kMessagePort) return;
  if (from.sll_ifindex == static_cast<int>(loopback)) {
    // Some kernels show a loopback datagram twice (going out, coming in), some once: only the times count.
    if (ip.protocol == IPPROTO_UDP && port == kBeaconPort) {
      seen.last_beacon = Clock::now();
      if (!seen.first_beacon) seen.first_beacon = seen.last_beacon;
    }
    return;
  }
  if (seen.beyond_loopback++ == 0) {
    char name[IF_NAMESIZE] = "?";
    ::if_indextoname(static_cast<unsigned>(from.sll_ifindex), name);
    char to[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &ip.daddr, to, sizeof to);
    seen.first_beyond = std::string(name) + ": " + to + ":" + std::to_string(port);
  }
}

TEST(LanConfinement, AnAgentStartedAsTheDemoDoesSendsNothingBeyondLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "watching every interface needs a packet socket, which needs root";
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const unsigned loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);

  testing::TempDir dir;
  // As scripts/run starts it: in place, with its window and the live log, against a portal that is
  // not there; the browser it is given does nothing.
  testing::Child agent(std::string(VARNOLT_BINARY_DIR) + "/zorv-varnolt", {"-run", "-console"},
                       {{"PROGRAMDATA", dir / "state"},
                        {"HOME", dir / "home"},
                        {"PATH", "/usr/bin:/bin"},
                        {"BROWSER", "/bin/true"},
                        {"ZORV_AUTO_UPDATE", "0"},
                        {"ZORV_PORTAL_URL", "http://127.0.0.1:9"}},
                       dir.Path(), testing::LanPorts::kDefault);
  ASSERT_TRUE(agent.WaitForStderr("main: LAN discovery + messaging active on :45889"))
      << "the node must run on the network's ports for this watch to mean anything:\n"
      << agent.Stderr();

  // Beacons on loopback a whole beacon interval (5 s) apart: the interval watched, with the agent
  // beaconing through it.
  Seen seen;
  auto interval_watched = [&] {
    return seen.first_beacon && *seen.last_beacon - *seen.first_beacon >= std::chrono::milliseconds(4500);
  };
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!interval_watched() && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) Count(fd, loopback, seen);
  }
  ::close(fd);
  EXPECT_TRUE(interval_watched()) << "the agent's beacons on loopback were not seen:\n" << agent.Stderr();
  EXPECT_EQ(seen.beyond_loopback, 0) << "sent beyond loopback, first " << seen.first_beyond;
}

}  // namespace
}  // namespace varnolt
