// varnolt-lan-flood: starts the agent (headless, its local network on 127.0.0.1 at ports picked
// here) and floods it from loopback for a while, as a host on the network could:
//   - message connections, each one line of --line-bytes of text, from --senders loopback
//     addresses (127.0.0.1, 127.0.0.2, ...), --connections at a time, each awaited until the agent
//     closes it;
//   - beacons, each with a device code never used before, --beacons-per-second.
// With --refusals, the connections go to the host service instead (the agent then runs with the
// service profile and a portal key), each with a request line it refuses at once.
// It samples the agent's VmRSS every second, then stops it with SIGTERM and reports what the flood
// cost: bytes and lines of the log file (and of varnolt.log.1), the report lines of what was not
// logged, and memory. Every address it sends to is 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/base64.h"
#include "src/lan/node.h"
#include "src/lan/wire.h"
#include "src/platform/files.h"
#include "tools/soak/agent_process.h"
#include "tools/soak/net.h"
#include "tools/soak/probe.h"

namespace varnolt::flood {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using soak::Socket;

struct Options {
  std::string agent;
  std::string work;
  int seconds = 60;
  int line_bytes = 64 * 1024 - 64;  // text of each message; the whole line stays under 64 KiB
  int senders = 8;
  int connections = 4;
  int beacons_per_second = 2000;
  bool refusals = false;  // connections to the host service, each refused, instead of messages
};

std::optional<int> Number(std::string_view text, int low, int high) {
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n < low || n > high) return std::nullopt;
  return n;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  std::error_code ec;
  o.agent = (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "zorv-varnolt").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i], value = argv[i + 1];
    std::optional<int> n;
    if (name == "--agent") {
      o.agent = value;
      continue;
    }
    if (name == "--work") {
      o.work = value;
      continue;
    }
    if (name == "--refusals" && (n = Number(value, 0, 1))) {
      o.refusals = *n == 1;
      continue;
    }
    if (name == "--seconds" && (n = Number(value, 1, 3600))) {
      o.seconds = *n;
    } else if (name == "--line-bytes" && (n = Number(value, 1, 64 * 1024 - 64))) {
      o.line_bytes = *n;
    } else if (name == "--senders" && (n = Number(value, 1, 250))) {
      o.senders = *n;
    } else if (name == "--connections" && (n = Number(value, 1, 64))) {
      o.connections = *n;
    } else if (name == "--beacons-per-second" && (n = Number(value, 0, 100'000))) {
      o.beacons_per_second = *n;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return o;
}

// A free loopback port for type (UDP or TCP).
std::uint16_t FreePort(int type) {
  Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// One message connection from 127.0.0.<from> to 127.0.0.1:port: the line, then a wait until the
// agent closes it (at most 15 s). Whether the line was sent.
bool SendMessage(int from, std::uint16_t port, const std::string& line) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{15, 0};
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(from - 1));
  if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!soak::SendAll(s, line)) return false;
  char buf[256];
  while (::recv(s.Fd(), buf, sizeof buf, 0) > 0) {
  }
  return true;
}

std::uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

int Run(const Options& o) {
  std::string work = o.work;
  if (work.empty()) {
    std::string pattern = "/tmp/varnolt-flood-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    work = pattern;
  }
  (void)platform::CreateFolders(work + "/home");
  const std::uint16_t udp = FreePort(SOCK_DGRAM), tcp = FreePort(SOCK_STREAM);
  if (udp == 0 || tcp == 0) return 1;
  const std::string log_path = work + "/state/ZORV/zorv-varnolt/varnolt.log";
  std::map<std::string, std::string> env{
      {"PROGRAMDATA", work + "/state"}, {"HOME", work + "/home"},
      {"PATH", "/usr/bin:/bin"},        {"USER", "flood"},
      {"ZORV_AUTO_UPDATE", "0"},        {"ZORV_LAN_TEST_PORTS", fmt::format("{},{}", udp, tcp)},
  };
  if (o.refusals) {
    // The service profile and a portal key start the host service; its refusals here come before
    // any token is looked at, so any key does.
    const std::string install = work + "/home/.local/share/zorv-varnolt";
    if (platform::CreateFolders(install) || platform::WriteFileAtomic(install + "/profile", "service\n", 0644)) {
      return 1;
    }
    env["ZORV_PORTAL_PUBLIC_KEY"] = base::Base64Encode(std::string(32, 'k'));
  }
  // Standard error repeats the log: it goes nowhere, so the disk holds the log once.
  auto agent = soak::AgentProcess::Start(o.agent, {"-run", "-headless"}, env, work + "/agent.out", "/dev/null");
  if (!agent) {
    fmt::print(stderr, "{}\n", agent.error().Text());
    return 1;
  }
  const std::string ready = fmt::format("main: LAN discovery + messaging active on :{}\n", tcp);
  const std::regex service_ready(R"(main: RBAC host service listening on 127\.0\.0\.1:(\d+)\n)");
  std::uint16_t target = tcp;
  for (auto deadline = Clock::now() + 30s;;) {
    const std::string log = platform::ReadFile(log_path).value_or("");
    std::smatch m;
    if (o.refusals && std::regex_search(log, m, service_ready)) {
      target = static_cast<std::uint16_t>(std::stoi(m[1]));
      break;
    }
    if (!o.refusals && log.find(ready) != std::string::npos) break;
    if (Clock::now() > deadline || agent->Ended()) {
      fmt::print(stderr, "lan-flood: the agent did not start its node ({})\n", log_path);
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  const std::uint64_t log_before = SizeOf(log_path);
  const auto usage_before = soak::ReadUsage(agent->Pid());
  fmt::print(
      "lan-flood: agent {} pid {}, udp {}, tcp {}, {} s, lines of {} bytes from {} senders ({} at a time), "
      "{} beacons/s; work folder {}\n",
      o.agent, agent->Pid(), udp, tcp, o.seconds, o.line_bytes, o.senders, o.connections, o.beacons_per_second, work);

  lan::Message message{"flood", std::string(static_cast<std::size_t>(o.line_bytes), 'x'), "now"};
  const std::string line = o.refusals ? std::string("auth please\n") : lan::EncodeMessage(message);
  std::atomic<long> sent{0}, failed{0}, beacons{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<std::jthread> workers;
  for (int w = 0; w < o.connections; ++w) {
    workers.emplace_back([&, w] {
      for (long n = w; Clock::now() < end; n += o.connections) {
        (SendMessage(static_cast<int>(n % o.senders) + 1, target, line) ? sent : failed)++;
      }
    });
  }
  if (o.beacons_per_second > 0) {
    workers.emplace_back([&] {
      auto socket = soak::OpenUdp();
      if (!socket) return;
      const auto step = std::chrono::duration_cast<Clock::duration>(1s) / o.beacons_per_second;
      auto next = Clock::now();
      for (long n = 0; Clock::now() < end; ++n) {
        lan::Peer peer{"flood", "flood", "full", fmt::format("FLOOD-{:08X}", n), lan::kMessagePort, {}, {}};
        if (soak::SendDatagram(*socket, udp, lan::EncodeBeacon(peer))) ++beacons;
        next += step;
        if (next > Clock::now()) std::this_thread::sleep_until(next);
      }
    });
  }
  std::int64_t peak_rss = usage_before ? usage_before->rss_kib : 0, last_rss = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    if (auto usage = soak::ReadUsage(agent->Pid())) {
      peak_rss = std::max(peak_rss, usage->rss_kib);
      last_rss = usage->rss_kib;
      fmt::print("t={:>3}s rss_kib={} messages={} beacons={} log_bytes={}\n",
                 std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), usage->rss_kib,
                 sent.load(), beacons.load(), SizeOf(log_path) + SizeOf(log_path + ".1"));
      std::fflush(stdout);
    }
  }
  workers.clear();
  const auto code = agent->Terminate(10s);

  // Lines read one at a time: before the limits, the log of a flood does not fit in memory.
  std::size_t message_lines = 0, refusal_lines = 0;
  std::string reports;
  for (const std::string& path : {log_path + ".1", log_path}) {
    std::ifstream in(path, std::ios::binary);
    for (std::string one; std::getline(in, one);) {
      const std::string_view text = std::string_view(one).substr(std::min<std::size_t>(20, one.size()));
      if (text.starts_with("lan message from ")) ++message_lines;
      if (text.starts_with("audit: auth_denied ")) ++refusal_lines;
      if (text.starts_with("lan: ")) reports += fmt::format("  {}\n", one);
    }
  }
  fmt::print("{} sent {} (failed {}), beacons sent {}\n", o.refusals ? "refused requests" : "messages", sent.load(),
             failed.load(), beacons.load());
  fmt::print(
      "log: {} bytes written during the flood; varnolt.log {} bytes, varnolt.log.1 {} bytes; "
      "\"lan message from\" lines {}, \"audit: auth_denied\" lines {}\n",
      SizeOf(log_path) + SizeOf(log_path + ".1") - log_before, SizeOf(log_path), SizeOf(log_path + ".1"), message_lines,
      refusal_lines);
  fmt::print("report lines:\n{}", reports.empty() ? "  none\n" : reports);
  fmt::print("rss_kib: {} before, {} peak, {} at the end of the flood\n", usage_before ? usage_before->rss_kib : 0,
             peak_rss, last_rss);
  fmt::print("agent exit on SIGTERM: {}\n", code ? std::to_string(*code) : "killed after 10 s");
  return 0;
}

}  // namespace
}  // namespace varnolt::flood

int main(int argc, char** argv) {
  auto options = varnolt::flood::Parse(argc, argv);
  if (!options) {
    std::fputs(
        "usage: varnolt-lan-flood [--agent PATH] [--work DIR] [--seconds N] [--line-bytes N] [--senders N]\n"
        "                         [--connections N] [--beacons-per-second N] [--refusals 0|1]\n",
        stderr);
    return 2;
  }
  return varnolt::flood::Run(*options);
}
