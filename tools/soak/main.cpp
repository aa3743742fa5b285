// varnolt-soak: runs the agent for a long while under steady local traffic and watches whether it
// stays alive, answers, and keeps its memory and descriptors flat.
//
// The agent runs in place with its window served (a stand-in browser script writes the window's
// address down), the service profile and a portal key of our own, so that the host service runs,
// and its local network on 127.0.0.1 at ports picked here. Meanwhile:
//   - the window's state is polled with the run's token every 1.5 s, as the page does;
//   - 100 simulated peers beacon to the agent's UDP port, each every 5 s, spread over the interval;
//   - every second one message goes to the message port and one host-service attempt is made that
//     must be refused: in turn a token signed by a stranger's key, an expired token, and a valid
//     token (which no operator is there to allow); each must get the "denied" reply;
//   - the agent's VmRSS, open descriptors and CPU time are sampled at the start and once a minute.
// At the end the agent is stopped with SIGTERM and its log is checked for every message and every
// refusal. The exit code is 0 only when nothing failed and nothing grew (see verdict.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/base64.h"
#include "src/base/build_info.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/lan/node.h"
#include "src/lan/wire.h"
#include "src/platform/files.h"
#include "src/rbac/token.h"
#include "tools/soak/agent_process.h"
#include "tools/soak/net.h"
#include "tools/soak/probe.h"
#include "tools/soak/verdict.h"

namespace varnolt::soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPeers = 100;
constexpr auto kBeaconInterval = 5s;    // the agents' own rhythm
constexpr auto kPollInterval = 1500ms;  // the page's rhythm
constexpr auto kTrafficInterval = 1s;
constexpr auto kSampleInterval = 60s;
constexpr auto kStartLimit = 30s;
constexpr auto kExchangeLimit = 5s;
// A refusal is written at once after the check; the service gives up writing it after 10 s.
constexpr auto kDeniedLimit = 15s;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

struct Options {
  int minutes = 30;
  std::string agent;
  std::string csv = "soak.csv";
  std::string work;  // empty: a fresh folder under /tmp
};

void PrintUsage() {
  std::fputs(
      "usage: varnolt-soak [--minutes N] [--agent PATH] [--csv PATH] [--work DIR]\n"
      "  --minutes N   length of the run (default 30)\n"
      "  --agent PATH  the agent binary (default: zorv-varnolt beside this program)\n"
      "  --csv PATH    where the samples go (default soak.csv)\n"
      "  --work DIR    folder for the agent's state and output (default: a new one under /tmp)\n",
      stderr);
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  o.agent = (self.parent_path() / "zorv-varnolt").string();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--minutes") {
      auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), o.minutes);
      if (err != std::errc() || p != value.data() + value.size() || o.minutes < 1 || o.minutes > 24 * 60) {
        return std::nullopt;
      }
    } else if (arg == "--agent") {
      o.agent = value;
    } else if (arg == "--csv") {
      o.csv = value;
    } else if (arg == "--work") {
      o.work = value;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// What went wrong, kept for the summary (the first few of each run are enough to act on).
class Failures {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    ++count_;
    if (kept_.size() < 20) kept_.push_back(std::move(what));
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::vector<std::string> Kept() const {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::vector<std::string> kept_;
};

struct Counters {
  std::atomic<long> polls{0}, polls_failed{0};
  std::atomic<long> beacons{0}, beacons_failed{0};
  std::atomic<long> messages{0}, messages_failed{0};
  // Refused attempts by kind: a stranger's signature, expired, valid but nobody to allow it.
  std::atomic<long> stranger{0}, expired{0}, unattended{0};
  std::atomic<long> denied{0}, denied_missing{0};
};

std::string Elapsed(Clock::time_point start) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// A port that was free a moment ago on 127.0.0.1 (for UDP or TCP).
Result<std::uint16_t> FreePort(int type) {
  Socket socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (socket.Fd() < 0 || ::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail("soak: no free port");
  }
  return ntohs(addr.sin_port);
}

Result<std::string> WaitForText(const std::string& path, const std::regex& pattern, AgentProcess& agent,
                                std::smatch* match) {
  const auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    if (auto ended = agent.Ended()) return Fail(fmt::format("soak: the agent ended at start-up ({})", *ended));
    if (auto text = platform::ReadFile(path)) {
      std::smatch m;
      if (std::regex_search(*text, m, pattern)) {
        *match = m;
        return *text;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return Fail(fmt::format("soak: nothing matching in {} after {} s", path, kStartLimit.count()));
}

// An auth line for the host service, signed with keys; its validity window [issued, expires].
// The scope names the agent's device and an engineer key, so a valid token gets as far as the
// operator's consent.
std::string AuthLine(const base::Ed25519KeyPair& keys, std::chrono::system_clock::time_point issued,
                     std::chrono::seconds lifetime, long n, const std::string& device_code) {
  std::array<std::uint8_t, 16> nonce{};
  (void)base::RandomBytes(nonce);
  rbac::SignedToken token;
  token.data.subject = fmt::format("soak-engineer-{}", n % 7);
  token.data.role = "admin";
  const auto at = std::chrono::floor<std::chrono::seconds>(issued);
  token.data.issued_at = base::FormatRfc3339(at);
  token.data.expires_at = base::FormatRfc3339(at + lifetime);
  token.data.scope = "view key:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= device:" + device_code;
  token.data.nonce = base::HexLower(nonce);
  auto text = rbac::Canonical(token.data);
  if (text) {
    const auto signature = base::Ed25519Sign(
        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), keys.secret_key);
    token.signature = base::Base64Encode(std::span<const std::uint8_t>(signature));
  }
  return lan::EncodeAuthRequest(token);
}

class Soak {
 public:
  explicit Soak(Options options) : o_(std::move(options)) {}
  int Run();

 private:
  Result<void> Prepare();
  Result<void> StartAgent();
  void PollLoop(std::stop_token stop);
  void BeaconLoop(std::stop_token stop);
  void TrafficLoop(std::stop_token stop);
  void Message(long n);
  void RefusedAttempt(long n);
  bool Sample(Clock::time_point start);
  int Finish(bool agent_died);

  Options o_;
  std::string work_;
  std::unique_ptr<base::Ed25519KeyPair> portal_key_, stranger_key_;
  std::string device_code_;  // the agent's, from its start line
  std::uint16_t udp_port_ = 0, tcp_port_ = 0, window_port_ = 0, service_port_ = 0;
  std::string token_;
  std::optional<AgentProcess> agent_;
  Counters counters_;
  Failures failures_;
  std::vector<Point> rss_, fds_;
  std::vector<std::string> csv_rows_;
  Clock::time_point start_;
};

Result<void> Soak::Prepare() {
  if (auto ok = base::EnsureSodium(); !ok) return Fail(ok.error());
  auto portal = base::Ed25519Generate();
  auto stranger = base::Ed25519Generate();
  if (!portal || !stranger) return Fail("soak: cannot make keys");
  portal_key_ = std::make_unique<base::Ed25519KeyPair>(*portal);
  stranger_key_ = std::make_unique<base::Ed25519KeyPair>(*stranger);

  if (o_.work.empty()) {
    std::string pattern = "/tmp/varnolt-soak-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return Fail("soak: cannot make a work folder");
    work_ = pattern;
  } else {
    // Absolute: the agent reads HOME and PROGRAMDATA only when they are.
    std::error_code ec;
    work_ = std::filesystem::absolute(o_.work, ec).lexically_normal().string();
    if (!ec) ec = platform::CreateFolders(work_);
    if (ec) return Fail(fmt::format("soak: {}: {}", o_.work, ec.message()));
  }
  // The agent's browser: a script that writes down the window's address, read from the page the
  // agent hands it (the address forwarded to by the page's script).
  if (auto ec =
          platform::WriteFileAtomic(work_ + "/browser",
                                    "#!/bin/sh\nsed -n 's/^<script>location.replace(\"\\(.*\\)\");<\\/script>$/\\1/p' "
                                    "\"${1#file://}\" | tr -d '\\n' > \"$(dirname \"$0\")/window.url\"\n",
                                    0700)) {
    return Fail(fmt::format("soak: browser script: {}", ec.message()));
  }
  // The per-user install folder's profile makes this a service-profile run.
  const std::string install = work_ + "/home/.local/share/zorv-varnolt";
  if (auto ec = platform::CreateFolders(install); ec) return Fail(fmt::format("soak: {}: {}", install, ec.message()));
  if (auto ec = platform::WriteFileAtomic(install + "/profile", "service\n", 0644)) {
    return Fail(fmt::format("soak: profile: {}", ec.message()));
  }
  auto udp = FreePort(SOCK_DGRAM);
  auto tcp = FreePort(SOCK_STREAM);
  if (!udp || !tcp) return Fail("soak: no free loopback ports");
  udp_port_ = *udp;
  tcp_port_ = *tcp;
  return {};
}

Result<void> Soak::StartAgent() {
  const std::map<std::string, std::string> env{
      {"PROGRAMDATA", work_ + "/state"},
      {"HOME", work_ + "/home"},
      {"PATH", "/usr/bin:/bin"},
      {"USER", "soak"},
      {"BROWSER", work_ + "/browser"},
      {"ZORV_AUTO_UPDATE", "0"},
      {"ZORV_PORTAL_PUBLIC_KEY", base::Base64Encode(std::span<const std::uint8_t>(portal_key_->public_key))},
      {"ZORV_LAN_TEST_PORTS", fmt::format("{},{}", udp_port_, tcp_port_)},
  };
  auto agent = AgentProcess::Start(o_.agent, {"-run"}, env, work_ + "/agent.out", work_ + "/agent.err");
  if (!agent) return Fail(agent.error());
  agent_.emplace(std::move(*agent));

  std::smatch m;
  auto url = WaitForText(work_ + "/window.url", std::regex(R"(^http://127\.0\.0\.1:(\d+)/\?t=([A-Za-z0-9_-]+)$)"),
                         *agent_, &m);
  if (!url) return Fail(url.error());
  window_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  token_ = m[2];
  // Both local-network lines, so that peers are not sending into a port nobody holds yet.
  auto log = WaitForText(work_ + "/agent.err",
                         std::regex(R"(main: RBAC host service listening on 127\.0\.0\.1:(\d+)\n)"), *agent_, &m);
  if (!log) return Fail(log.error());
  service_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::smatch device;
  if (!std::regex_search(*log, device, std::regex(R"(device=(ZORV-[0-9A-F-]{14}))"))) {
    return Fail("soak: the agent's start line names no device");
  }
  device_code_ = device[1];
  if (log->find(fmt::format("main: LAN discovery + messaging active on :{}\n", tcp_port_)) == std::string::npos) {
    return Fail("soak: the agent's node did not start on the chosen ports");
  }
  return {};
}

void Soak::PollLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    auto reply = HttpGet(window_port_, "/api/state", {"X-Varnolt-Token: " + token_}, kExchangeLimit);
    ++counters_.polls;
    std::string problem;
    if (!reply) {
      problem = reply.error().Text();
    } else if (reply->status != 200) {
      problem = fmt::format("status {}", reply->status);
    } else if (auto v = json::Parse(reply->body); !v || !v->IsObject()) {
      problem = "the body is not a JSON object";
    } else if (v->StringOr("version") != kAgentVersion || v->StringOr("session") != "idle") {
      problem = fmt::format("unexpected state {}", reply->body);
    }
    if (!problem.empty()) {
      ++counters_.polls_failed;
      failures_.Add(fmt::format("{} poll: {}", Elapsed(start_), problem));
    }
    next += kPollInterval;
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, next, [] { return false; });
  }
}

void Soak::BeaconLoop(std::stop_token stop) {
  std::vector<Socket> sockets;
  std::vector<std::string> beacons;
  for (int i = 0; i < kPeers; ++i) {
    auto socket = OpenUdp();
    if (!socket) {
      failures_.Add(fmt::format("peer {}: {}", i, socket.error().Text()));
      return;
    }
    sockets.push_back(std::move(*socket));
    lan::Peer peer;
    peer.name = fmt::format("soak-peer-{:03}", i);
    peer.user = fmt::format("user{}", i);
    peer.role = i % 4 == 0 ? "service" : "full";
    peer.device_code = fmt::format("ZORV-50AC-{:04X}-{:04X}", 0xB000 + i, i * 37);
    peer.service_port = lan::kMessagePort;
    beacons.push_back(lan::EncodeBeacon(peer));
  }
  // Each peer keeps the 5-second rhythm; their turns are spread evenly over the interval.
  const auto step = std::chrono::duration_cast<Clock::duration>(kBeaconInterval) / kPeers;
  std::mutex mu;
  std::condition_variable_any wake;
  auto next = Clock::now();
  for (std::size_t turn = 0; !stop.stop_requested(); ++turn) {
    const std::size_t i = turn % beacons.size();
    if (auto sent = SendDatagram(sockets[i], udp_port_, beacons[i]); sent) {
      ++counters_.beacons;
    } else {
      ++counters_.beacons_failed;
      failures_.Add(fmt::format("{} beacon: {}", Elapsed(start_), sent.error().Text()));
    }
    next += step;
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, next, [] { return false; });
  }
}

void Soak::Message(long n) {
  lan::Message message;
  message.from = fmt::format("soak-peer-{:03}", n % kPeers);
  message.text = fmt::format("soak message {}", n);
  message.at = base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  auto socket = ConnectLoopback(tcp_port_, kExchangeLimit);
  Result<void> sent = socket ? SendAll(*socket, lan::EncodeMessage(message)) : Fail(socket.error());
  if (sent) {
    ++counters_.messages;
  } else {
    ++counters_.messages_failed;
    failures_.Add(fmt::format("{} message: {}", Elapsed(start_), sent.error().Text()));
  }
}

void Soak::RefusedAttempt(long n) {
  const auto now = std::chrono::system_clock::now();
  std::string line;
  switch (n % 3) {
    case 0:  // signed by a key the agent does not trust
      line = AuthLine(*stranger_key_, now, 60s, n, device_code_);
      ++counters_.stranger;
      break;
    case 1:  // signed by the portal, but expired five minutes ago
      line = AuthLine(*portal_key_, now - 10min, 5min, n, device_code_);
      ++counters_.expired;
      break;
    default:  // valid and fresh: the ledger keeps its nonce; no operator is there to allow it
      line = AuthLine(*portal_key_, now, 60s, n, device_code_);
      ++counters_.unattended;
      break;
  }
  auto socket = ConnectLoopback(service_port_, kDeniedLimit);
  std::string problem;
  if (!socket) {
    problem = socket.error().Text();
  } else if (auto sent = SendAll(*socket, line); !sent) {
    problem = sent.error().Text();
  } else if (auto reply = ReadLine(*socket, 4096); !reply) {
    problem = reply.error().Text();
  } else if (*reply != lan::DeniedReply()) {
    problem = fmt::format("reply {:?} instead of the refusal", *reply);
  }
  if (problem.empty()) {
    ++counters_.denied;
  } else {
    ++counters_.denied_missing;
    failures_.Add(fmt::format("{} refused attempt {}: {}", Elapsed(start_), n, problem));
  }
}

void Soak::TrafficLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  auto next = Clock::now();
  for (long n = 0; !stop.stop_requested(); ++n) {
    Message(n);
    RefusedAttempt(n);
    next += kTrafficInterval;
    // An exchange that overran its second does not cause a burst of catching up.
    if (next < Clock::now()) next = Clock::now();
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, next, [] { return false; });
  }
}

bool Soak::Sample(Clock::time_point start) {
  auto usage = ReadUsage(agent_->Pid());
  if (!usage) return false;
  const double minute = std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
  rss_.push_back({minute, usage->rss_kib});
  fds_.push_back({minute, usage->fds});
  const long refused = counters_.stranger + counters_.expired + counters_.unattended;
  fmt::print("sample minute={:.2f} rss_kib={} fds={} cpu_ms={} polls={} beacons={} messages={} refused={}\n", minute,
             usage->rss_kib, usage->fds, usage->cpu_ms, counters_.polls.load(), counters_.beacons.load(),
             counters_.messages.load(), refused);
  std::fflush(stdout);
  csv_rows_.push_back(fmt::format("{:.2f},{},{},{},{},{},{},{}", minute, usage->rss_kib, usage->fds, usage->cpu_ms,
                                  counters_.polls.load(), counters_.beacons.load(), counters_.messages.load(),
                                  refused));
  return true;
}

std::size_t CountOf(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

int Soak::Run() {
  if (auto ok = Prepare(); !ok) {
    fmt::print(stderr, "{}\n", ok.error().Text());
    return 1;
  }
  fmt::print("soak: work folder {}, agent {}, {} minute(s)\n", work_, o_.agent, o_.minutes);
  if (auto ok = StartAgent(); !ok) {
    fmt::print(stderr, "{}\nsoak: see {}/agent.err\n", ok.error().Text(), work_);
    return 1;
  }
  fmt::print("soak: agent pid {}, window 127.0.0.1:{}, beacons udp {}, messages tcp {}, host service tcp {}\n",
             agent_->Pid(), window_port_, udp_port_, tcp_port_, service_port_);

  start_ = Clock::now();
  Sample(start_);
  bool agent_died = false;
  {
    std::jthread poller([this](std::stop_token s) { PollLoop(s); });
    std::jthread beacons([this](std::stop_token s) { BeaconLoop(s); });
    std::jthread traffic([this](std::stop_token s) { TrafficLoop(s); });
    const auto end = start_ + std::chrono::minutes(o_.minutes);
    auto next_sample = start_ + kSampleInterval;
    while (Clock::now() < end + 1s) {
      if (auto ended = agent_->Ended()) {
        failures_.Add(fmt::format("{} the agent ended ({})", Elapsed(start_), *ended));
        agent_died = true;
        break;
      }
      if (g_interrupted) {
        failures_.Add(fmt::format("{} interrupted", Elapsed(start_)));
        break;
      }
      if (Clock::now() >= next_sample) {
        if (!Sample(start_)) {
          agent_died = true;
          failures_.Add(fmt::format("{} the agent's /proc entry is gone", Elapsed(start_)));
          break;
        }
        next_sample += kSampleInterval;
      }
      std::this_thread::sleep_for(200ms);
    }
  }  // the traffic threads stop and are joined here
  return Finish(agent_died);
}

int Soak::Finish(bool agent_died) {
  // Let the last message and refusal reach the log before the agent is asked to stop.
  std::this_thread::sleep_for(1s);
  std::optional<int> code;
  if (!agent_died) {
    code = agent_->Terminate(10s);
    if (!code) {
      failures_.Add("the agent did not end within 10 s of SIGTERM");
    } else if (*code != 0) {
      failures_.Add(fmt::format("the agent ended with code {} after SIGTERM", *code));
    }
  }

  // Every message and every refusal is in the agent's log, one line each.
  const std::string log = platform::ReadFile(work_ + "/agent.err", 1u << 30).value_or("");
  const std::size_t logged_messages = CountOf(log, "lan message from 127.0.0.1:");
  const std::size_t logged_verify = CountOf(log, " stage:verify_failed]");
  const std::size_t logged_prompt = CountOf(log, " stage:prompt_denied]");
  const std::size_t logged_other = CountOf(log, "audit: auth_denied ") - logged_verify - logged_prompt;
  const auto messages = static_cast<std::size_t>(counters_.messages.load());
  const auto verify = static_cast<std::size_t>(counters_.stranger + counters_.expired);
  const auto prompt = static_cast<std::size_t>(counters_.unattended.load());
  if (!agent_died && logged_messages != messages) {
    failures_.Add(fmt::format("{} messages sent, {} logged", messages, logged_messages));
  }
  if (!agent_died && (logged_verify != verify || logged_prompt != prompt || logged_other != 0)) {
    failures_.Add(fmt::format("refusals logged: verify_failed {} of {}, prompt_denied {} of {}, other {}",
                              logged_verify, verify, logged_prompt, prompt, logged_other));
  }

  std::string csv = "minute,rss_kib,fds,cpu_ms,polls,beacons,messages,refused\n";
  for (const std::string& row : csv_rows_) csv += row + "\n";
  if (auto ec = platform::WriteFileAtomic(o_.csv, csv, 0644)) {
    failures_.Add(fmt::format("cannot write {}: {}", o_.csv, ec.message()));
  }

  const Trend rss = Judge(rss_, kRssSlopeLimitKiBPerMinute);
  const Trend fds = Judge(fds_, kFdSlopeLimitPerMinute);
  if (rss.growing) failures_.Add("resident memory grows steadily");
  if (fds.growing) failures_.Add("open descriptors grow steadily");

  fmt::print("\nsummary after {}\n", Elapsed(start_));
  fmt::print("  polls of /api/state: {} ({} failed)\n", counters_.polls.load(), counters_.polls_failed.load());
  fmt::print("  beacons from {} peers: {} ({} failed)\n", kPeers, counters_.beacons.load(),
             counters_.beacons_failed.load());
  fmt::print("  messages: {} sent ({} failed), {} in the agent's log\n", messages, counters_.messages_failed.load(),
             logged_messages);
  fmt::print(
      "  refused attempts: {} stranger's key, {} expired, {} valid without an operator; {} denied replies, "
      "{} missing; log: {} verify_failed, {} prompt_denied\n",
      counters_.stranger.load(), counters_.expired.load(), counters_.unattended.load(), counters_.denied.load(),
      counters_.denied_missing.load(), logged_verify, logged_prompt);
  const auto first_after =
      std::find_if(rss_.begin(), rss_.end(), [](const Point& p) { return p.minute >= kWarmUpMinutes; });
  if (first_after != rss_.end()) {
    const auto i = static_cast<std::size_t>(first_after - rss_.begin());
    fmt::print("  rss KiB: start {}, after warm-up {}, last {}, max {}\n", rss_.front().value, rss_[i].value,
               rss_.back().value,
               std::max_element(rss_.begin(), rss_.end(), [](auto& a, auto& b) { return a.value < b.value; })->value);
    fmt::print("  fds: start {}, after warm-up {}, last {}, max {}\n", fds_.front().value, fds_[i].value,
               fds_.back().value,
               std::max_element(fds_.begin(), fds_.end(), [](auto& a, auto& b) { return a.value < b.value; })->value);
  }
  fmt::print("  rss: {}\n", Describe(rss, "KiB"));
  fmt::print("  fds: {}\n", Describe(fds, "fds"));
  fmt::print("  agent: {}\n", agent_died ? "DIED during the run"
                              : code     ? fmt::format("ended with code {} on SIGTERM", *code)
                                         : "killed");
  fmt::print("  samples: {}; agent output: {}/agent.err\n", o_.csv, work_);
  const auto failures = failures_.Kept();
  for (const std::string& f : failures) fmt::print("  FAIL: {}\n", f);
  if (failures_.Count() > static_cast<int>(failures.size())) {
    fmt::print("  ... {} failures in all\n", failures_.Count());
  }
  fmt::print("verdict: {}\n", failures_.Count() == 0 ? "PASS" : "FAIL");
  return failures_.Count() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace varnolt::soak

int main(int argc, char** argv) {
  auto options = varnolt::soak::ParseOptions(argc, argv);
  if (!options) {
    varnolt::soak::PrintUsage();
    return 2;
  }
  std::signal(SIGINT, varnolt::soak::OnInterrupt);
  std::signal(SIGTERM, varnolt::soak::OnInterrupt);
  std::signal(SIGPIPE, SIG_IGN);
  return varnolt::soak::Soak(std::move(*options)).Run();
}
