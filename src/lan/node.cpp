#include "src/lan/node.h"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "src/platform/system_error.h"

namespace varnolt::lan {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// A failed accept (out of descriptors, say) is retried after a pause rather than at once, so the
// loop cannot spin.
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::size_t kMaxDatagramBytes = 65536;  // what the length field of UDP can say

std::string RemoteText(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

Error ListenError(std::string_view what, const boost::system::error_code& ec) {
  return Error::FromCode(what, platform::SystemError(ec.value()));
}

}  // namespace

void ReapPeers(std::map<std::string, Peer>& peers, SteadyTime now) {
  std::erase_if(peers, [now](const auto& entry) { return now - entry.second.last_seen >= kPeerLifetime; });
}

// Handlers hold the bare pointer: the node joins its network thread before the Impl goes.
struct Node::Impl {
  Peer self;
  NodeSettings settings;
  const std::function<void(const std::string&, const Message&)>* on_message = nullptr;

  asio::io_context io;
  udp::socket listen_udp{io};
  tcp::acceptor listener{io};
  udp::socket beacon_socket{io};
  udp::endpoint beacon_to;
  asio::steady_timer beacon_timer{io};
  asio::steady_timer reap_timer{io};
  asio::steady_timer accept_retry{io};
  std::thread thread;

  std::atomic<bool> stopped{false};
  std::string beacon;  // the same bytes for the node's whole life
  // Room for the largest datagram there can be, though beacons are at most kMaxBeaconBytes: on
  // Windows a datagram longer than the buffer fails the receive and also completes it a second
  // time, which ends the process, so one oversized packet from anyone on the network would.
  std::array<char, kMaxDatagramBytes> datagram{};
  udp::endpoint sender;
  std::uint16_t udp_port = 0, tcp_port = 0;

  mutable std::mutex mu;  // guards peers
  std::map<std::string, Peer> peers;

  SteadyTime Now() const { return settings.now ? settings.now() : std::chrono::steady_clock::now(); }

  Result<void> Open() {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(settings.listen_address, ec);
    if (ec) return Fail(ListenError("lan: udp listen", ec));
    // No reuse options on either socket: holding the ports is how a second copy finds the first.
    listen_udp.open(udp::v4(), ec);
    if (!ec) listen_udp.bind(udp::endpoint(address, settings.udp_port), ec);
    if (ec) {
      listen_udp.close();
      return Fail(ListenError("lan: udp listen", ec));
    }
    listener.open(tcp::v4(), ec);
    if (!ec) listener.bind(tcp::endpoint(address, settings.tcp_port), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      listener.close();
      listen_udp.close();
      return Fail(ListenError("lan: tcp listen", ec));
    }
    udp_port = listen_udp.local_endpoint().port();
    tcp_port = listener.local_endpoint().port();
    return {};
  }

  void StartBeacons() {
    beacon = EncodeBeacon(self);
    boost::system::error_code ec;
    const auto to = asio::ip::make_address_v4(settings.beacon_address, ec);
    // The sender sits on the node's own address (a port of the system's choosing): a node kept to
    // 127.0.0.1 then holds nothing on any other interface, and one on 0.0.0.0 is as before.
    const auto from = asio::ip::make_address_v4(settings.listen_address);  // read by Open already
    if (!ec) beacon_socket.open(udp::v4(), ec);
    if (!ec) beacon_socket.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) beacon_socket.bind(udp::endpoint(from, 0), ec);
    if (ec) {  // no beacons; discovery and messages go on
      beacon_socket.close(ec);
      return;
    }
    beacon_to = udp::endpoint(to, settings.beacon_port != 0 ? settings.beacon_port : udp_port);
    beacon_timer.expires_at(std::chrono::steady_clock::now());
    SendBeacon();
  }

  void SendBeacon() {
    if (stopped) return;
    boost::system::error_code ignored;  // a lost beacon is sent again at the next tick
    beacon_socket.send_to(asio::buffer(beacon), beacon_to, 0, ignored);
    // Ticks on a fixed schedule from the start, not from the end of each send.
    beacon_timer.expires_at(beacon_timer.expiry() + settings.beacon_interval);
    beacon_timer.async_wait([self = this](const boost::system::error_code& ec) {
      if (!ec) self->SendBeacon();
    });
  }

  void Discover() {
    if (stopped) return;
    listen_udp.async_receive_from(asio::buffer(datagram), sender,
                                  [self = this](const boost::system::error_code& ec, std::size_t n) {
                                    if (!ec) self->OnDatagram(n);
                                    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                                      return;
                                    self->Discover();
                                  });
  }

  void OnDatagram(std::size_t n) {
    if (n > kMaxBeaconBytes) return;  // a foreign datagram, or a beacon too long to be read
    auto peer = DecodeBeacon(std::string_view(datagram.data(), n));
    if (!peer) return;
    if (peer->device_code == self.device_code) return;  // our own beacon, heard back
    peer->ip = sender.address().to_string();
    peer->last_seen = Now();
    std::string key = peer->device_code.empty() ? peer->ip : peer->device_code;
    std::lock_guard lock(mu);
    if (auto known = peers.find(key); known != peers.end()) {
      known->second = std::move(*peer);
    } else if (peers.size() < settings.max_peers) {
      peers.emplace(std::move(key), std::move(*peer));
    }  // else a newcomer at the cap: turned away, silently like any foreign datagram
  }

  void Reap() {
    reap_timer.expires_after(settings.reap_interval);
    reap_timer.async_wait([self = this](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      {
        std::lock_guard lock(self->mu);
        ReapPeers(self->peers, self->Now());
      }
      self->Reap();
    });
  }

  void Accept() {
    if (stopped) return;
    listener.async_accept([self = this](const boost::system::error_code& ec, tcp::socket socket) {
      if (self->stopped) return;
      if (ec) {
        self->accept_retry.expires_after(kAcceptRetry);
        self->accept_retry.async_wait([self](const boost::system::error_code& wait_ec) {
          if (!wait_ec) self->Accept();
        });
        return;
      }
      self->HandleConn(std::move(socket));
      self->Accept();
    });
  }

  // One message connection: one line within the deadline, then closed. Nothing is written back.
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer deadline;
    std::string buffer;
    std::optional<std::list<std::shared_ptr<Conn>>::iterator> at;  // its place in reading
  };
  // The connections being read, oldest first; only the network thread touches it.
  std::list<std::shared_ptr<Conn>> reading;

  void Forget(Conn& conn) {
    if (!conn.at) return;
    reading.erase(*conn.at);
    conn.at.reset();
  }

  void HandleConn(tcp::socket socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    auto conn = std::make_shared<Conn>(std::move(socket));
    if (reading.size() >= std::max<std::size_t>(1, settings.max_connections)) {
      // Room for the newcomer: the oldest is closed, and its read ends without a call.
      auto oldest = reading.front();
      Forget(*oldest);
      boost::system::error_code ignored;
      oldest->socket.close(ignored);
      oldest->deadline.cancel();
    }
    conn->at = reading.insert(reading.end(), conn);
    conn->deadline.expires_after(settings.message_deadline);
    conn->deadline.async_wait([conn](const boost::system::error_code& wait_ec) {
      boost::system::error_code ignored;
      if (!wait_ec) conn->socket.close(ignored);
    });
    asio::async_read_until(
        conn->socket, asio::dynamic_buffer(conn->buffer, kMaxLineBytes), '\n',
        [self = this, conn, remote = RemoteText(peer)](const boost::system::error_code& read_ec, std::size_t n) {
          self->Forget(*conn);
          conn->deadline.cancel();
          boost::system::error_code ignored;
          // A failed read (deadline, end of stream, a line past the bound) ends without a call.
          if (!read_ec) {
            auto message = DecodeMessage(std::string_view(conn->buffer).substr(0, n));
            if (message && *self->on_message) (*self->on_message)(remote, *message);
          }
          conn->socket.close(ignored);
        });
  }

  void CloseAll() {
    boost::system::error_code ignored;
    listen_udp.close(ignored);
    listener.close(ignored);
    beacon_timer.cancel();
    reap_timer.cancel();
    accept_retry.cancel();
    beacon_socket.close(ignored);
  }
};

Node::Node(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->on_message = &on_message; }

std::unique_ptr<Node> Node::NewNode(Peer self, NodeSettings settings) {
  auto impl = std::make_shared<Impl>();
  impl->self = std::move(self);
  impl->settings = std::move(settings);
  return std::unique_ptr<Node>(new Node(std::move(impl)));
}

Node::~Node() {
  Stop();
  if (impl_->thread.joinable()) {
    // Connections still being read are dropped with the node.
    impl_->io.stop();
    impl_->thread.join();
  }
}

Result<void> Node::Start() {
  if (auto opened = impl_->Open(); !opened) return opened;
  Impl& s = *impl_;
  asio::post(s.io, [&s] {
    s.StartBeacons();
    s.Discover();
    s.Reap();
    s.Accept();
  });
  s.thread = std::thread([&s] { s.io.run(); });
  return {};
}

void Node::Stop() {
  if (impl_->stopped.exchange(true)) return;
  if (!impl_->thread.joinable()) {
    impl_->CloseAll();
    return;
  }
  // The sockets belong to the network thread; close them there, and return once they are closed
  // so that the ports are free for whoever comes next.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl_->io, [s = impl_.get(), closed] {
    s->CloseAll();
    closed->set_value();
  });
  done.wait_for(std::chrono::seconds(2));
}

std::map<std::string, Peer> Node::Peers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peers;
}

std::uint16_t Node::UdpPort() const { return impl_->udp_port; }
std::uint16_t Node::TcpPort() const { return impl_->tcp_port; }
const Peer& Node::Self() const { return impl_->self; }

}  // namespace varnolt::lan
