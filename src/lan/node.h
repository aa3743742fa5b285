// Peer discovery and messaging: the node announces this computer by UDP beacons, keeps a table of
// the agents it hears, and accepts one-line text messages over TCP.
//
// All network work runs on one Asio thread with deadlines; an idle connection costs a socket and a
// timer, not a thread. The Asio types stay in node.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/lan/wire.h"

namespace varnolt::lan {

inline constexpr std::uint16_t kBeaconPort = 45888;
inline constexpr std::uint16_t kMessagePort = 45889;

// Peers kept at once. Device codes in beacons are the sender's to choose, and each made-up one
// would hold an entry until it is swept (up to 30 s), so the table is capped far above any office
// network. At the cap a newcomer is turned away rather than the stalest replaced: a peer already
// known keeps its place while it beacons, so a flood cannot push the real agents out, and made-up
// entries are swept once the flood stops.
inline constexpr std::size_t kMaxPeers = 1024;

// Where the node listens and sends, and its rhythm. The defaults are the network's; tests use
// 127.0.0.1, free ports and short intervals.
struct NodeSettings {
  std::string listen_address = "0.0.0.0";  // the beacon sender is bound to it too
  std::uint16_t udp_port = kBeaconPort;    // 0: the system picks one
  std::uint16_t tcp_port = kMessagePort;   // 0: the system picks one
  std::string beacon_address = "255.255.255.255";
  std::uint16_t beacon_port = kBeaconPort;  // 0: the node's own beacon port
  std::chrono::milliseconds beacon_interval{5'000};
  std::chrono::milliseconds reap_interval{15'000};
  std::chrono::milliseconds message_deadline{10'000};  // a message connection's whole life
  // Message connections being read at once. Each holds a descriptor until its line or its
  // deadline, and the process shares its descriptors with the window: at the cap a newcomer
  // closes the oldest, so a flood from the network cannot spend them all.
  std::size_t max_connections = 256;
  std::size_t max_peers = kMaxPeers;
  // The clock of last_seen and of reaping; absent, the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// A peer heard from 15 seconds or more before now is forgotten.
inline constexpr std::chrono::seconds kPeerLifetime{15};
void ReapPeers(std::map<std::string, Peer>& peers, std::chrono::steady_clock::time_point now);

class Node {
 public:
  static std::unique_ptr<Node> NewNode(Peer self, NodeSettings settings = {});
  ~Node();  // stops, and waits for the network thread
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Called once per message received, with the sender's address ("a.b.c.d:port"), on the node's
  // network thread: keep it short. Set before Start.
  std::function<void(const std::string& remote, const Message& message)> on_message;

  // Opens both listening sockets (exclusive: no address reuse, so a second copy on this computer
  // fails with the address in use) and starts beacons, discovery, reaping and accepting.
  // Errors: "lan: udp listen: <cause>", "lan: tcp listen: <cause>" (the cause kept). Called once.
  Result<void> Start();
  // Stops beacons, discovery, reaping and accepting and closes both listening sockets. Message
  // connections being read finish by their deadline. A second call does nothing.
  void Stop();

  // The peer table, ordered by key: the device code, or the sender's address when it is empty. At
  // most max_peers entries.
  std::map<std::string, Peer> Peers() const;
  // The bound ports (after Start).
  std::uint16_t UdpPort() const;
  std::uint16_t TcpPort() const;

  const Peer& Self() const;

 private:
  struct Impl;
  explicit Node(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace varnolt::lan
