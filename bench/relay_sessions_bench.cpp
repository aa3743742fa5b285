// What one coturn node costs per relayed live session: N sessions at once (--sessions), each as the
// product runs it, through one coturn started here from a configuration written for the run, and
// coturn's CPU, memory and the bytes it relays over a fixed window once every session is up.
//
//   relay_sessions_bench [--sessions 1] [--seconds 20] [--relay-threads 2|auto] [--source recorded|live]
//                        [--fps 30] [--record-seconds 20] [--min-updates 20]
//                        [--settle 3]
//
// The node: TLS on one port of 127.0.0.1 with a certificate made for the run, TCP relays only
// (no UDP listener or relay, no DTLS), time-limited credentials against a secret of the run, a user
// database of its own, loopback peers allowed (both ends of every session are here), no CLI, and
// --relay-threads relay threads (2 by default: one per core of a 2-vCPU node; "auto" leaves the
// setting out, and coturn takes one per core of this machine).
//
// A session: the engineer's allocation (Open, Permit 127.0.0.1, Accept), the agent's allocation
// (Open, Permit, Connect to the engineer's relayed address), the agent's "ok" line on the data
// connection, then the live channel over it (AcceptChannel on the agent's side with a key the portal
// vouched for, OpenChannel on the engineer's side with the key the token names), with the agent's
// pacing on and the default keep-alive and silence limit. Every allocation and data connection
// speaks TLS to the node, as the agent and the engineer's console do.
//
// The traffic: the busy scene of live_share_bench (a smooth wallpaper, an 800x600 text view
// scrolling by 3 pixels a step, a 300x200 window moving by (7, 3) pixels a step, bouncing; one step
// between two captures) on a 1920x1080 screen drawn in memory, through the screen share at --fps
// with the tile encoder's defaults.
//   recorded (the default): one screen share runs for --record-seconds before the node starts and
//     its updates (their bytes and when each went) are kept; every session's agent side then sends
//     that recording, its first, whole frame once and the rest looped, at the times recorded (each
//     session starting at its own phase of the frame interval), a ping after each frame's updates
//     and waiting for room in the channel's window before each frame, as the screen share does.
//     Drawing and encoding (about a fifth of a core a session) stay off the machine the node
//     shares with 50 senders.
//   live: every session runs a screen share of its own on a screen of its own.
// The engineer's side reads every message, counts the frame updates it receives in each second of
// the window, and counts the bytes it reads off the relay; the agent's side reads the pongs and
// keep-alives, counted the same way.
//
// Measured over --seconds after every session is up and --settle seconds more: coturn's CPU
// (utime + stime of /proc/<pid>/stat) in total and per session, its VmRSS at the end and its
// highest sample (once a second) less the idle node's (measured before the first allocation), the
// bytes relayed a second both ways (the data connections' plaintext), and each session's slowest
// second of updates. Fails (exit 1) when a session ended or one of its seconds saw fewer than
// --min-updates updates; exit 2 when the node or a session could not be set up.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "src/live/channel.h"
#include "src/live/engineer_key.h"
#include "src/relay/client.h"
#include "src/relay/credentials.h"
#include "src/sharing/screen_share.h"
#include "tests/support/agent_identity.h"
#include "tests/support/coturn.h"
#include "tests/support/process.h"
#include "tests/support/signer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace live = varnolt::live;
namespace relay = varnolt::relay;
namespace sharing = varnolt::sharing;
namespace platform = varnolt::platform;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "relay_sessions_bench: %s\n", why.c_str());
  std::exit(2);
}

struct Options {
  int sessions = 1;
  int seconds = 20;
  int relay_threads = 2;
  bool recorded = true;
  int fps = 30;
  int record_seconds = 20;
  int min_updates = 20;
  int settle = 3;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value after " + a);
    const std::string v = argv[++i];
    auto number = [&](int low) {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < low || n > 100000) Die("bad value for " + a + ": " + v);
      return static_cast<int>(n);
    };
    if (a == "--sessions") {
      o.sessions = number(1);
    } else if (a == "--seconds") {
      o.seconds = number(1);
    } else if (a == "--relay-threads") {
      o.relay_threads = v == "auto" ? -1 : number(0);
    } else if (a == "--source") {
      if (v != "recorded" && v != "live") Die("--source is recorded or live");
      o.recorded = v == "recorded";
    } else if (a == "--fps") {
      o.fps = number(1);
    } else if (a == "--record-seconds") {
      o.record_seconds = number(2);
    } else if (a == "--min-updates") {
      o.min_updates = number(0);
    } else if (a == "--settle") {
      o.settle = number(0);
    } else {
      Die("unknown option " + a);
    }
  }
  return o;
}

// ---- The busy scene, drawn in memory ----

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kStride = kWidth * 4;
constexpr int kTextX = 200, kTextY = 150, kTextW = 800, kTextH = 600;
constexpr int kWinW = 300, kWinH = 200;

// Glyphs of a made-up 8x16 font: a fixed pseudo-random bitmap per character, ink on about a third
// of the cell, blank cells for spaces.
bool Ink(int column, int row_in_line, int line, int x_in_cell) {
  const unsigned character = static_cast<unsigned>(column * 7919 + line * 104729) % 97;
  if (character < 18 || row_in_line < 3 || row_in_line > 12 || x_in_cell == 7) return false;
  unsigned h = character * 2654435761U + static_cast<unsigned>(row_in_line * 31 + x_in_cell) * 40503U;
  h ^= h >> 13;
  return (h % 3) == 0;
}

int Bounce(int position, int range) {
  const int period = 2 * range;
  const int p = position % period;
  return p < range ? p : period - p;
}

// The screen at the next step of the script at every capture: a scene that changes at least as often
// as the screen share looks, so every frame has an update (steps tied to the clock instead would
// sometimes fall twice between two captures and sometimes not at all).
class BusyScreen final : public platform::ScreenCapture {
 public:
  BusyScreen() : background_(kStride * kHeight) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &background_[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4];
        p[0] = static_cast<std::uint8_t>(120 + x / 16);
        p[1] = static_cast<std::uint8_t>(60 + y / 10);
        p[2] = static_cast<std::uint8_t>(40 + (x + y) / 30);
        p[3] = 0;
      }
    }
  }
  platform::ScreenSize Size() const override { return {kWidth, kHeight}; }
  Method CaptureMethod() const override { return Method::kX11GetImage; }
  std::expected<void, platform::CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) override {
    const int t = step_++;
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(&pixels[static_cast<std::size_t>(y) * stride], &background_[static_cast<std::size_t>(y) * kStride],
                  kStride);
    }
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
      std::uint8_t* p = &pixels[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
    };
    const int scroll = 3 * t;
    for (int y = 0; y < kTextH; ++y) {
      const int doc_y = y + scroll;
      for (int x = 0; x < kTextW; ++x) {
        const bool ink = x >= 8 && Ink(x / 8, doc_y % 16, doc_y / 16, x % 8);
        put(kTextX + x, kTextY + y, ink ? 20 : 250, ink ? 20 : 250, ink ? 30 : 250);
      }
    }
    const int wx = Bounce(7 * t, kWidth - kWinW);
    const int wy = Bounce(3 * t + 300, kHeight - kWinH);
    for (int y = 0; y < kWinH; ++y) {
      for (int x = 0; x < kWinW; ++x) {
        if (y < 24) {
          put(wx + x, wy + y, 30, 90, 200);  // title bar
        } else {
          const bool ink = x >= 8 && Ink(x / 8 + 500, y % 16, y / 16, x % 8);
          put(wx + x, wy + y, ink ? 0 : 240, ink ? 0 : 240, ink ? 0 : 235);
        }
      }
    }
    return {};
  }

 private:
  int step_ = 0;
  std::vector<std::uint8_t> background_;
};

sharing::ScreenOpener BusyOpener() {
  return []() -> std::expected<std::unique_ptr<platform::ScreenCapture>, platform::CaptureError> {
    return std::make_unique<BusyScreen>();
  };
}

// ---- The recording ----

struct RecordedFrame {
  Clock::duration at;                // since the first frame
  std::vector<std::string> updates;  // one frame's updates, in order
};

struct Recording {
  std::vector<RecordedFrame> frames;
  Clock::duration loop{};  // the looped part's length (frames 1 onward, one frame interval more)
  std::uint64_t bytes = 0;
};

// The screen share's updates of one run; the updates one capture hands over all go within a
// millisecond, so a gap of more starts the next frame.
Recording Record(const Options& o) {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> sent;
  sharing::ScreenShare::Options so;
  so.open = BusyOpener();
  so.send = [&](std::span<const std::uint8_t> update) -> varnolt::Result<void> {
    std::lock_guard lock(mu);
    sent.emplace_back(Clock::now(), std::string(update.begin(), update.end()));
    return {};
  };
  so.max_update_bytes = live::kMaxFrameBytes;
  so.on_failed = [](const std::string& why) { Die("recording: " + why); };
  sharing::ScreenShare share(std::move(so));
  share.SetRate(o.fps, false);
  share.Start();
  std::this_thread::sleep_for(std::chrono::seconds(o.record_seconds));
  (void)share.Stop();

  Recording r;
  std::lock_guard lock(mu);
  if (sent.size() < 3) Die("recording: the screen share sent fewer than 3 updates");
  const auto first = sent.front().first;
  Clock::time_point last{};
  for (auto& [at, bytes] : sent) {
    if (r.frames.empty() || at - last > 1ms) r.frames.push_back({at - first, {}});
    last = at;
    r.bytes += bytes.size();
    r.frames.back().updates.push_back(std::move(bytes));
  }
  if (r.frames.size() < 3) Die("recording: fewer than 3 frames");
  r.loop = r.frames.back().at - r.frames[1].at + std::chrono::duration_cast<Clock::duration>(1s) / o.fps;
  return r;
}

// ---- The node ----

// One coturn of this run, configured as a node would be for relayed sessions (see the top).
class Node {
 public:
  Node(const std::string& secret, int relay_threads) : port_(varnolt::testing::FreeLoopbackPort()) {
    varnolt::testing::Child openssl(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
         "/CN=relay.varnolt.test", "-addext", "subjectAltName=DNS:relay.varnolt.test,IP:127.0.0.1", "-addext",
         "basicConstraints=critical,CA:TRUE", "-keyout", dir_ / "relay.key", "-out", CaFile()},
        {}, dir_.Path());
    openssl.Wait();
    const std::string conf = dir_ / "turnserver.conf";
    const std::string p = std::to_string(port_);
    varnolt::testing::WriteText(
        conf, "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" + p + "\ntls-listening-port=" + p +
                  "\ncert=" + CaFile() + "\npkey=" + (dir_ / "relay.key") +
                  "\nno-tlsv1\nno-tlsv1_1\nno-dtls\nno-udp\nno-udp-relay\n"
                  "use-auth-secret\nstatic-auth-secret=" +
                  secret + "\nrealm=relay.varnolt.test\nfingerprint\nallow-loopback-peers\nno-multicast-peers\n" +
                  "no-cli\n" + (relay_threads < 0 ? "" : "relay-threads=" + std::to_string(relay_threads) + "\n") +
                  "userdb=" + (dir_ / "turndb") +
                  "\npidfile=" + (dir_ / "turnserver.pid") + "\nsimple-log\nlog-file=" + (dir_ / "turn.log") + "\n");
    child_ = std::make_unique<varnolt::testing::Child>(varnolt::testing::kTurnServer, std::vector<std::string>{"-c", conf},
                                                       std::map<std::string, std::string>{}, dir_.Path());
    if (!child_->Started()) Die("coturn did not start");
    for (int i = 0; i < 200 && !varnolt::testing::Listening(port_); ++i) std::this_thread::sleep_for(25ms);
    if (!varnolt::testing::Listening(port_)) Die("coturn does not listen:\n" + Log());
  }
  ~Node() {
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(10));
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string CaFile() const { return dir_ / "relay.pem"; }
  pid_t Pid() const { return child_->Pid(); }
  std::string Log() const { return varnolt::testing::ReadText(dir_ / "turn.log"); }

 private:
  varnolt::testing::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<varnolt::testing::Child> child_;
};

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) Die("no /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> f;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status ("VmRSS", "Threads"), its number.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// ---- A session ----

constexpr std::string_view kSecret = "bench-relay-secret";
const relay::Address kLoopback{{127, 0, 0, 1}, 0};

relay::ClientOptions AllocationOptions(const Node& node, const std::string& id) {
  relay::ClientOptions o;
  o.server = {"127.0.0.1", node.Port(), "relay.varnolt.test", true};
  const auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + 1h).time_since_epoch())
          .count();
  auto c = relay::MintTimeLimitedCredential({reinterpret_cast<const std::uint8_t*>(kSecret.data()), kSecret.size()},
                                            expiry, id);
  if (!c) Die("credential: " + c.error().Text());
  o.username = c->username;
  o.password = c->password;
  o.ca_file = node.CaFile();
  o.step_timeout = 10s;
  return o;
}

// A relay data connection as the channel's byte stream, counting the bytes read off it.
class CountedStream final : public live::ByteStream {
 public:
  CountedStream(std::shared_ptr<relay::DataStream> s, std::atomic<std::uint64_t>* read)
      : s_(std::move(s)), read_(read) {}
  varnolt::Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds t) override {
    auto got = s_->Read(into, t);
    if (got) read_->fetch_add(*got, std::memory_order_relaxed);
    return got;
  }
  varnolt::Result<void> Write(std::string_view b, std::chrono::milliseconds t) override { return s_->Write(b, t); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<relay::DataStream> s_;
  std::atomic<std::uint64_t>* read_;
};

// When the window began (0: not yet), in steady-clock nanoseconds; set once for every session.
std::atomic<std::int64_t> g_window_start{0};

struct Session {
  int index = 0;
  std::unique_ptr<relay::Allocation> engineer_allocation;
  std::unique_ptr<relay::Allocation> agent_allocation;
  std::optional<live::SecureChannel> engineer;
  std::optional<live::SecureChannel> agent;
  std::unique_ptr<sharing::ScreenShare> share;  // live only
  std::atomic<std::uint64_t> engineer_read{0};  // bytes the relay carried to the engineer
  std::atomic<std::uint64_t> agent_read{0};     // and to the agent
  std::vector<std::atomic<int>> per_second;     // updates the engineer received in each second of the window
  std::atomic<std::uint64_t> updates{0};
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::string why;  // what ended it early
  std::jthread engineer_reader, agent_reader, sender;

  void Ended(const std::string& what) {
    std::lock_guard lock(mu);
    if (why.empty()) why = what;
    ended = true;
  }
};

void Establish(Session& s, const Node& node, const varnolt::testing::TestSigner& portal) {
  const std::string n = std::to_string(s.index);
  auto engineer = relay::Allocation::Open(AllocationOptions(node, "S-engineer-" + n));
  if (!engineer) Die("session " + n + ": engineer's allocation: " + engineer.error().Text() + "\n" + node.Log());
  s.engineer_allocation = std::move(*engineer);
  if (auto p = s.engineer_allocation->Permit(kLoopback); !p) Die("session " + n + ": permit: " + p.error().Text());
  auto agent = relay::Allocation::Open(AllocationOptions(node, "S-agent-" + n));
  if (!agent) Die("session " + n + ": agent's allocation: " + agent.error().Text());
  s.agent_allocation = std::move(*agent);
  if (auto p = s.agent_allocation->Permit(kLoopback); !p) Die("session " + n + ": permit: " + p.error().Text());

  auto accepted = std::async(std::launch::async, [&] { return s.engineer_allocation->Accept(15s); });
  auto connected = s.agent_allocation->Connect(s.engineer_allocation->Relayed());
  if (!connected) Die("session " + n + ": connect: " + connected.error().Text());
  auto got = accepted.get();
  if (!got || !got->has_value()) Die("session " + n + ": no connection reached the engineer");
  auto agent_stream = std::make_shared<CountedStream>(*connected, &s.agent_read);
  auto engineer_stream = std::make_shared<CountedStream>((*got)->stream, &s.engineer_read);

  // The agent's "ok" line, then the channel from both ends at once.
  const std::string ok_line = R"({"type":"ok","device":"desk-)" + n + R"("})";
  if (auto w = agent_stream->Write(ok_line + "\n", 10s); !w) Die("session " + n + ": ok line: " + w.error().Text());
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    auto r = engineer_stream->Read({&c, 1}, 10s);
    if (!r || *r == 0) Die("session " + n + ": no ok line");
    if (c == '\n') break;
    line += c;
  }
  const auto keys = *live::GenerateEngineerKeyPair();
  const auto me = varnolt::testing::AgentIdentityFor(portal);
  const std::string nonce = "bench-nonce-" + n;
  const varnolt::rbac::RoleToken token{"bench@127.0.0.1",
                                       "admin",
                                       "2026-01-01T00:00:00Z",
                                       "2026-01-01T00:05:00Z",
                                       "view " + live::ScopeKeyWord(keys.public_key) + " device:" +
                                           std::string(varnolt::testing::kTestDevice),
                                       nonce};
  auto agent_side = std::async(std::launch::async, [&] { return live::AcceptChannel(agent_stream, token, me, ok_line); });
  auto engineer_side = live::OpenChannel(engineer_stream, keys, nonce,
                                         varnolt::testing::ExpectAgent(portal, varnolt::testing::kTestDevice, line));
  auto agent_channel = agent_side.get();
  if (!engineer_side) Die("session " + n + ": engineer's channel: " + engineer_side.error().Text());
  if (!agent_channel) Die("session " + n + ": agent's channel: " + agent_channel.error().Text());
  s.engineer.emplace(std::move(*engineer_side));
  s.agent.emplace(std::move(*agent_channel));
}

// The engineer's reader: every message, the frame updates counted in their second of the window.
void ReadAsEngineer(Session& s, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto m = s.engineer->Receive();
    if (!m) {
      if (!stop.stop_requested()) s.Ended("engineer: " + m.error().Text());
      return;
    }
    if (std::holds_alternative<live::End>(*m)) {
      if (!stop.stop_requested()) s.Ended("engineer: the agent ended the channel");
      return;
    }
    if (!std::holds_alternative<live::Frame>(*m)) continue;
    const auto start = g_window_start.load();
    if (start == 0) continue;
    const auto since = Clock::now().time_since_epoch().count() - start;
    if (since < 0) continue;
    const auto second = static_cast<std::size_t>(since / 1'000'000'000);
    if (second < s.per_second.size()) {
      s.per_second[second].fetch_add(1, std::memory_order_relaxed);
      s.updates.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// The agent's reader, as the agent has one: the pongs and keep-alives are taken within Receive.
void ReadAsAgent(Session& s, std::stop_token stop) {
  for (;;) {
    auto m = s.agent->Receive();
    if (!m || std::holds_alternative<live::End>(*m)) {
      if (!stop.stop_requested()) s.Ended("agent: " + (m ? std::string("the engineer ended the channel") : m.error().Text()));
      return;
    }
  }
}

// The recording, looped, from phase on: waits for room before each frame, pings after it.
void SendRecording(Session& s, const Recording& r, Clock::duration phase, std::stop_token stop) {
  const auto window = s.agent->Pacing();
  const auto start = Clock::now() + phase;
  auto send_frame = [&](const RecordedFrame& f, Clock::time_point at) {
    while (Clock::now() < at) {
      if (stop.stop_requested()) return false;
      std::this_thread::sleep_until(std::min(at, Clock::now() + 50ms));
    }
    if (window && !window->WaitForRoom(stop)) return false;
    for (const auto& u : f.updates) {
      if (auto sent = s.agent->Send(live::Frame{u}); !sent) {
        if (!stop.stop_requested()) s.Ended("agent: send: " + sent.error().Text());
        return false;
      }
    }
    if (window) {
      if (auto pinged = s.agent->SendPing(); !pinged) {
        if (!stop.stop_requested()) s.Ended("agent: ping: " + pinged.error().Text());
        return false;
      }
    }
    return true;
  };
  if (!send_frame(r.frames[0], start)) return;
  for (std::int64_t cycle = 0;; ++cycle) {
    for (std::size_t i = 1; i < r.frames.size(); ++i) {
      if (!send_frame(r.frames[i], start + r.frames[i].at + cycle * r.loop)) return;
    }
  }
}

void StartTraffic(Session& s, const Options& o, const Recording* r) {
  s.engineer_reader = std::jthread([&s](std::stop_token st) { ReadAsEngineer(s, st); });
  s.agent_reader = std::jthread([&s](std::stop_token st) { ReadAsAgent(s, st); });
  if (r) {
    // Sessions start at phases spread over one frame interval, as unrelated sessions would.
    const auto interval = std::chrono::duration_cast<Clock::duration>(1s) / o.fps;
    const auto phase = interval * s.index / o.sessions;
    s.sender = std::jthread([&s, r, phase](std::stop_token st) { SendRecording(s, *r, phase, st); });
    return;
  }
  sharing::ScreenShare::Options so;
  so.open = BusyOpener();
  so.send = [&s](std::span<const std::uint8_t> update) {
    return s.agent->Send(live::Frame{std::string(update.begin(), update.end())});
  };
  so.send_pointer = [&s](const live::Message& m) { return s.agent->Send(m); };
  so.pacing = s.agent->Pacing();
  if (so.pacing) so.ping = [&s] { return s.agent->SendPing(); };
  so.max_update_bytes = live::kMaxFrameBytes;
  so.on_failed = [&s](const std::string& why) { s.Ended("agent: screen share: " + why); };
  s.share = std::make_unique<sharing::ScreenShare>(std::move(so));
  s.share->SetRate(o.fps, false);
  s.share->Start();
}

void StopTraffic(Session& s) {
  s.engineer_reader.request_stop();
  s.agent_reader.request_stop();
  if (s.sender.joinable()) {
    s.sender.request_stop();
    s.sender.join();
  }
  if (s.share) (void)s.share->Stop();
  s.engineer->Close();
  s.agent->Close();
  s.engineer_reader.join();
  s.agent_reader.join();
}

double ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<Recording> recording;
  if (o.recorded) {
    recording = Record(o);
    std::uint64_t looped = 0;
    for (std::size_t i = 1; i < recording->frames.size(); ++i) {
      for (const auto& u : recording->frames[i].updates) looped += u.size();
    }
    const double secs = std::chrono::duration<double>(recording->loop).count();
    std::printf("recording: %zu frames, the first (whole) %zu bytes; the looped %.1f s %.1f frames/s, %.2f Mbit/s\n",
                recording->frames.size(), recording->frames[0].updates.empty() ? 0 : recording->frames[0].updates[0].size(),
                secs, static_cast<double>(recording->frames.size() - 1) / secs,
                static_cast<double>(looped) * 8 / secs / 1e6);
  }

  Node node(std::string(kSecret), o.relay_threads);
  std::this_thread::sleep_for(1s);
  const long idle_rss = StatusField(node.Pid(), "VmRSS");
  const long idle_threads = StatusField(node.Pid(), "Threads");

  varnolt::testing::TestSigner portal;
  std::vector<std::unique_ptr<Session>> sessions;
  const auto setup_start = Clock::now();
  for (int i = 0; i < o.sessions; ++i) {
    auto s = std::make_unique<Session>();
    s->index = i;
    s->per_second = std::vector<std::atomic<int>>(static_cast<std::size_t>(o.seconds));
    Establish(*s, node, portal);
    StartTraffic(*s, o, recording ? &*recording : nullptr);
    sessions.push_back(std::move(s));
  }
  const double setup_seconds = std::chrono::duration<double>(Clock::now() - setup_start).count();
  std::this_thread::sleep_for(std::chrono::seconds(o.settle));

  auto bytes_now = [&] {
    std::uint64_t to_engineer = 0, to_agent = 0;
    for (const auto& s : sessions) {
      to_engineer += s->engineer_read.load();
      to_agent += s->agent_read.load();
    }
    return std::pair{to_engineer, to_agent};
  };
  const auto [eng0, agent0] = bytes_now();
  const double cpu0 = CpuSeconds(node.Pid());
  const double own0 = ProcessCpu();
  const auto t0 = Clock::now();
  g_window_start = t0.time_since_epoch().count();
  long peak_rss = StatusField(node.Pid(), "VmRSS");
  for (int i = 1; i <= o.seconds; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(i));
    peak_rss = std::max(peak_rss, StatusField(node.Pid(), "VmRSS"));
  }
  const double cpu1 = CpuSeconds(node.Pid());
  const double own1 = ProcessCpu();
  const auto [eng1, agent1] = bytes_now();
  const double window = std::chrono::duration<double>(Clock::now() - t0).count();
  const long end_rss = StatusField(node.Pid(), "VmRSS");
  const long threads = StatusField(node.Pid(), "Threads");
  // The last second may still be counting in a reader; the window's figures are taken already.
  std::this_thread::sleep_for(200ms);

  for (auto& s : sessions) StopTraffic(*s);

  // Each session's slowest second, the slowest session first.
  struct Worst {
    int index, slowest_second, slowest_updates;
    double mean;
    std::string why;
  };
  std::vector<Worst> worst;
  for (const auto& s : sessions) {
    int lo = 1 << 30, at = 0;
    for (std::size_t k = 0; k < s->per_second.size(); ++k) {
      if (s->per_second[k].load() < lo) {
        lo = s->per_second[k].load();
        at = static_cast<int>(k);
      }
    }
    std::lock_guard lock(s->mu);
    worst.push_back({s->index, at, lo, static_cast<double>(s->updates.load()) / o.seconds, s->why});
  }
  std::sort(worst.begin(), worst.end(), [](const Worst& a, const Worst& b) { return a.slowest_updates < b.slowest_updates; });

  const double cpu = (cpu1 - cpu0) / window;
  const double mb_engineer = static_cast<double>(eng1 - eng0) / window / 1e6;
  const double mb_agent = static_cast<double>(agent1 - agent0) / window / 1e6;
  double mean_updates = 0;
  for (const auto& w : worst) mean_updates += w.mean;
  mean_updates /= static_cast<double>(worst.size());

  std::printf("\ncoturn: relay-threads=%s, TLS, TCP relays; %d session(s) (%s traffic) set up in %.1f s; window %.1f s\n",
              o.relay_threads < 0 ? "auto" : std::to_string(o.relay_threads).c_str(), o.sessions, o.recorded ? "recorded" : "live", setup_seconds,
              window);
  std::printf("| figure | total | per session |\n|---|---|---|\n");
  std::printf("| coturn CPU (cores) | %.3f | %.4f |\n", cpu, cpu / o.sessions);
  std::printf("| coturn RSS at the end, less idle %ld KiB (KiB) | %ld | %.0f |\n", idle_rss, end_rss - idle_rss,
              static_cast<double>(end_rss - idle_rss) / o.sessions);
  std::printf("| coturn RSS, highest sample, less idle (KiB) | %ld | %.0f |\n", peak_rss - idle_rss,
              static_cast<double>(peak_rss - idle_rss) / o.sessions);
  std::printf("| relayed to the engineers (MB/s) | %.3f | %.4f |\n", mb_engineer, mb_engineer / o.sessions);
  std::printf("| relayed to the agents (MB/s) | %.4f | %.5f |\n", mb_agent, mb_agent / o.sessions);
  std::printf("| coturn CPU per relayed MB/s (cores) | %.3f | |\n", cpu / (mb_engineer + mb_agent));
  std::printf("| updates received a second (mean) | | %.1f |\n", mean_updates);
  std::printf("coturn threads: %ld idle, %ld with the sessions; this process (both ends): %.2f cores\n", idle_threads,
              threads, (own1 - own0) / window);
  const auto& slow = worst.front();
  std::printf("slowest session: #%d, %d updates in second %d of the window (its mean %.1f a second)\n", slow.index,
              slow.slowest_updates, slow.slowest_second, slow.mean);

  // The sessions that stopped flowing, the slowest first (ten of them at most).
  int failed = 0;
  for (const auto& w : worst) {
    if (w.why.empty() && w.slowest_updates >= o.min_updates) continue;
    if (++failed > 10) continue;
    if (!w.why.empty()) {
      std::printf("FAIL: session %d ended: %s\n", w.index, w.why.c_str());
    } else {
      std::printf("FAIL: session %d had %d updates in second %d (at least %d a second asked)\n", w.index,
                  w.slowest_updates, w.slowest_second, o.min_updates);
    }
  }
  if (failed == 0) {
    std::printf("every session kept flowing (at least %d updates in every second)\n", o.min_updates);
  } else {
    std::printf("%d of %d sessions did not keep flowing\n", failed, o.sessions);
  }
  return failed == 0 ? 0 : 1;
}
