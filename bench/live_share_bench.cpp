// Live support side by side with x11vnc and TigerVNC's scraping server on one screen, in one run: the
// same scripted changes on one private Xvfb (1920x1080x24), shown through our screen share, x11vnc
// and X0tigervnc (twice: drawing the pointer into the picture, its default, and with the pointer
// beside it) in turn (--rounds), with what each costs its sender (CPU, from /proc/<pid>/stat), the
// bytes it sends, the updates per second that reach the client and how current the client's picture
// of the scrolling view is; then the time from a change on the screen to its decoded tile on the
// engineer's side; and, optionally, what an idle agent with its window costs while no engineer is
// connected.
//
//   live_share_bench [--seconds 20] [--fps 30] [--change-rate 30] [--rounds 1] [--samples 200]
//                    [--rfb-quality 6] [--rfb-compress 2] [--only ours|x11vnc|tigervnc|tigervnc-cursor]
//                    [--agent PATH --idle-seconds 60] [--pointer beside|drawn|none]
//                    [--x11vnc-option OPT]... [--tigervnc-option OPT]...
//                    [--pacing on|off] [--listen ADDRESS] [--sender-netns NAME] [--probe-wait 2]
//
// Across a path of its own (bench/shaped_path runs it so): --listen is the address the engineer's
// side listens on (127.0.0.1 by default) and the sender connects to; --sender-netns starts the
// sender's connection in that network namespace (the sender opens the screen first, where the X
// server is, then enters the namespace and connects), so its bytes cross whatever joins the two; --pacing off takes the
// window out of our sender (the channel sends no pings, every frame goes at the rate), as it was before the window;
// --probe-wait is how long a latency sample may take.
//
// The scene (the driver below, on its own X connection): a smooth wallpaper, an 800x600 text view
// scrolling by 3 pixels a step (lines of 8x16 glyph blocks, dark on white, copied from a pixmap of
// the whole document), a 300x200 window with a title bar moving by (7, 3) pixels a step, bouncing;
// steps at a steady rate, each a function of its number only, so both contenders see the same.
//
// Ours: a child process of this program (run with --sender) holds the agent's side: the screen share
// (the X11 capture with the pointer kept beside the picture and sent as its own messages, as the
// agent does, or drawn into the picture, or left out; the tile encoder's defaults) at --fps, sending each update
// through the encrypted channel over a loopback TCP connection; this process holds the engineer's side and counts the
// bytes it reads off the socket. The child's CPU is the sender's whole cost: capture, comparison, JPEG, encryption, the
// socket writes.
//
// x11vnc: started on the same display, on 127.0.0.1 only, polling the screen every 33 ms with no
// help from the X server's damage reports or its record of other clients' drawing, no cursor. A small
// RFB client here (3.8, no authentication, shared, 32-bit true colour) asks for Tight with a JPEG
// quality level (6 by default: x11vnc then makes JPEGs of quality 79, 4:4:4, the nearest to our
// quality 80, 4:2:0; the client reads the quality back from the first JPEG's tables and prints it),
// ZRLE, CopyRect and Raw, requests an incremental update at --fps at most (one outstanding at a
// time, the next request at the next tick after the update arrived), decodes every rectangle into
// its picture of the screen and counts the bytes it reads.
//
// X0tigervnc (TigerVNC's scraping server, run directly: the x0vncserver command is a wrapper that
// forks): on 127.0.0.1 only, no authentication, otherwise its defaults (it polls the screen every
// 30 ms, within 35 % of a core). The same client: as for x11vnc, so the server draws the pointer
// into the picture ("tigervnc"); then also offering the pointer's shape and position as
// pseudo-encodings (RichCursor, PointerPos), which asks it for the pointer beside the picture
// ("tigervnc-cursor").
//
// How current each client's picture is: the text view's document has a unique pattern of ink on
// most rows, so the client's decoded picture of the view says which step of the script it shows
// (the rows the window or the pointer covers are outvoted). Every 10 ms the measurement notes how
// long ago the first step that picture lacks was drawn (0 when it shows the latest): the picture's
// age. "view updates" are the updates after which the picture showed a later step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/busy_scene.h"
#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/live/channel.h"
#include "src/live/engineer_key.h"
#include "src/platform/screen_capture.h"
#include "src/screen/batch.h"
#include "src/sharing/screen_share.h"
#include "tests/live/live_test_util.h"
#include "tests/support/agent_identity.h"
#include "tools/lan_loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::string_view kNonce = "live-share-bench-nonce";
constexpr std::string_view kOkLine = R"({"type":"ok","device":"bench"})";

struct Options {
  int seconds = 20;
  int fps = 30;
  int change_rate = 30;
  int samples = 200;
  int rounds = 1;
  int warmup_seconds = 2;
  int rfb_quality = 6;   // Tight's JPEG quality level, 0..9: 6 is JPEG quality 79, nearest our 80
  int rfb_compress = 2;  // Tight's compression level, 0..9 (2: a common viewer's default)
  std::string only;      // "", "ours", "x11vnc", "tigervnc" (both of its modes) or "tigervnc-cursor"
  std::string agent;
  int idle_seconds = 60;
  std::vector<std::string> x11vnc_extra;    // more x11vnc options, for trying its settings
  std::vector<std::string> tigervnc_extra;  // more X0tigervnc options
  std::string pacing = "on";
  std::string listen = "127.0.0.1";
  std::string sender_netns;
  int probe_wait_seconds = 2;
  // "beside": ours sends the pointer beside the picture, as the agent does; "drawn": draws it into
  // the picture (Xvfb keeps it in the screen's middle, over the scrolling text view); "none": no
  // pointer, like x11vnc's -nocursor.
  std::string pointer = "beside";
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "live_share_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// Processes

struct Child {
  pid_t pid = -1;
};

// Starts args[0] (looked up in PATH) with exactly env, standard input from /dev/null and both outputs
// into log.
Child Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& log) {
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) Die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

void StopChild(Child& c) {
  if (c.pid <= 0) return;
  ::kill(c.pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// utime + stime of every thread the process ever had, in seconds (clock ticks of 10 ms).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time on a CPU of the live threads, from the scheduler's account (nanoseconds, finer than the
// 10 ms ticks of /proc/<pid>/stat): for the idle agent's few milliseconds a minute.
double ThreadsCpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  return total / 1e9;
}

int SocketCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    if (fs::read_symlink(fd.path(), ec2).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

long StatusValue(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// A private X server: display number of its own choosing, no TCP.
struct XServer {
  Child child;
  std::string display;
  int listening = 0;  // its sockets before any client connects

  // Clients connected now (each holds one socket of the server's).
  int Clients() const { return SocketCount(child.pid) - listening; }
};

XServer StartXvfb(const fs::path& work) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe");
  XServer x;
  x.child = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                   std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp", "-noreset"},
                  {{"PATH", "/usr/bin:/bin"}}, work / "xvfb.log");
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1) {
    char b[16];
    const ssize_t n = ::read(fds[0], b, sizeof b);
    if (n <= 0) break;
    number.append(b, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) Die("Xvfb did not start");
  x.display = ":" + number.substr(0, number.find('\n'));
  x.listening = SocketCount(x.child.pid);
  return x;
}

// ---------------------------------------------------------------------------------------------
// The scene

using busy_scene::Ink;
using busy_scene::Scene;
using busy_scene::XConnection;

// Which step of the script a client's picture shows of the text view: each inked row of the
// document, read as ink or paper per pixel (so JPEG's losses do not matter), is looked up in a table
// of the document's rows; each row of the view found votes for the document's offset.
class ViewReader {
 public:
  ViewReader() {
    for (int d = 0; d < Scene::kDocPeriod; ++d) {
      std::uint64_t h = kSeed;
      for (int x = 0; x < Scene::kTextW; ++x) h = Fold(h, x >= 8 && Ink(x / 8, d % 16, d / 16, x % 8));
      auto [it, added] = rows_.emplace(h, d);
      if (!added) it->second = -1;  // found more than once (blank rows): says nothing
    }
  }

  // The document's offset the picture (RGB, width pixels a row) shows in the text view, if enough
  // of its rows agree.
  std::optional<int> Offset(const std::vector<std::uint8_t>& rgb, int width) const {
    std::map<int, int> votes;
    for (int v = 0; v < Scene::kTextH; v += 3) {
      const std::uint8_t* p = &rgb[(static_cast<std::size_t>(Scene::kTextY + v) * width + Scene::kTextX) * 3];
      std::uint64_t h = kSeed;
      for (int x = 0; x < Scene::kTextW; ++x, p += 3) h = Fold(h, p[0] + p[1] + p[2] < 3 * 128);
      const auto it = rows_.find(h);
      if (it != rows_.end() && it->second >= 0) {
        ++votes[((it->second - v) % Scene::kDocPeriod + Scene::kDocPeriod) % Scene::kDocPeriod];
      }
    }
    int best = -1, most = 0, all = 0;
    for (const auto& [offset, n] : votes) {
      all += n;
      if (n > most) {
        best = offset;
        most = n;
      }
    }
    if (most < 8 || 2 * most <= all) return std::nullopt;
    return best;
  }

 private:
  static constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ULL;
  static std::uint64_t Fold(std::uint64_t h, bool ink) { return (h ^ (ink ? 1 : 2)) * 0x100000001b3ULL; }
  std::map<std::uint64_t, int> rows_;
};

// How current one client's picture of the text view is: the latest step of the script it has shown
// since the play began (steps repeat every kDocPeriod / kScrollStep, so a step read off the picture is
// the first one at or after the last shown that has its offset), and the updates that advanced it.
class Currency {
 public:
  explicit Currency(const ViewReader& reader) : reader_(reader) {}

  // The play starts again from step 0, which the picture shows.
  void Restart() {
    std::lock_guard lock(mu_);
    shown_.store(0);
    view_updates_.store(0);
  }
  // The client's picture after an update.
  void Saw(const std::vector<std::uint8_t>& rgb, int width) {
    const auto offset = reader_.Offset(rgb, width);
    if (!offset || *offset % Scene::kScrollStep != 0) return;
    constexpr long kPeriod = Scene::kDocPeriod / Scene::kScrollStep;
    std::lock_guard lock(mu_);
    const long last = shown_.load();
    const long step = last + ((*offset / Scene::kScrollStep - last % kPeriod) % kPeriod + kPeriod) % kPeriod;
    if (step != last) {
      shown_.store(step);
      ++view_updates_;
    }
  }
  long Shown() const { return shown_.load(); }
  std::uint64_t ViewUpdates() const { return view_updates_.load(); }

 private:
  const ViewReader& reader_;
  std::mutex mu_;
  std::atomic<long> shown_{0};
  std::atomic<std::uint64_t> view_updates_{0};
};

// ---------------------------------------------------------------------------------------------
// Ours: the sender (child process) and the engineer's side

// What the engineer's side reads off its socket, counted.
class CountingStream final : public varnolt::live::ByteStream {
 public:
  explicit CountingStream(std::shared_ptr<varnolt::live::ByteStream> inner) : inner_(std::move(inner)) {}
  varnolt::Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) override {
    auto n = inner_->Read(into, timeout);
    if (n) bytes_ += *n;
    return n;
  }
  varnolt::Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) override {
    return inner_->Write(bytes, timeout);
  }
  void Close() override { inner_->Close(); }
  std::uint64_t Bytes() const { return bytes_.load(); }

 private:
  std::shared_ptr<varnolt::live::ByteStream> inner_;
  std::atomic<std::uint64_t> bytes_{0};
};

varnolt::rbac::RoleToken SenderToken(const std::string& scope_key) {
  return {"bench@127.0.0.1",  "admin", "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z", "view " + scope_key,
          std::string(kNonce)};
}

// The agent's side, in its own process: connects, accepts the channel, shares the screen until the
// engineer's side closes; paced by the channel's window as the agent is, unless pacing is off.
// identity is the agent's secret key (base64), a space, and the portal's statement for it.
int RunSender(const std::string& display, const std::string& host, std::uint16_t port, const std::string& scope_key,
              int fps, varnolt::platform::ScreenCaptureOptions::Cursor pointer, const std::string& identity,
              bool pacing, const std::string& netns) {
  auto open = [display, pointer] {
    varnolt::platform::ScreenCaptureOptions screen;
    screen.display = display;
    screen.cursor = pointer;
    return varnolt::platform::ScreenCapture::Open(screen);
  };
  // The X server's socket is in our namespace (and its file in /tmp may be another server's): the
  // screen is opened here, the connection to the engineer made from the other namespace.
  std::unique_ptr<varnolt::platform::ScreenCapture> opened;
  if (!netns.empty()) {
    auto screen = open();
    if (!screen) Die("sender: " + screen.error().text);
    opened = std::move(*screen);
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) Die("sender: cannot enter network namespace " + netns);
    ::close(ns);
  }
  auto secret = varnolt::base::Base64Decode(identity.substr(0, identity.find(' ')));
  if (!secret || secret->size() != 32) Die("sender: no agent key");
  varnolt::live::AgentIdentity me;
  me.keys = *varnolt::live::EngineerKeyFromSecret(std::span<const std::uint8_t, 32>(secret->data(), 32));
  me.device_code = std::string(varnolt::testing::kTestDevice);
  me.statement = identity.substr(identity.find(' ') + 1);
  auto io = std::make_shared<boost::asio::io_context>();
  boost::asio::ip::tcp::socket socket(*io);
  socket.connect({boost::asio::ip::make_address_v4(host), port});
  // As the agent's relayed connection has it: a ping right behind a frame is not held back for an
  // acknowledgement.
  socket.set_option(boost::asio::ip::tcp::no_delay(true));
  auto stream = std::make_shared<varnolt::live::testing::SocketStream>(io, std::move(socket));
  varnolt::live::Settings settings;
  settings.pacing = pacing;
  auto channel = varnolt::live::AcceptChannel(stream, SenderToken(scope_key), me, kOkLine, settings);
  if (!channel) Die("sender: " + channel.error().Text());
  varnolt::sharing::ScreenShare::Options o;
  o.open = [&opened, open]() -> decltype(open()) {
    if (opened) return std::move(opened);
    return open();
  };
  o.send = [&](std::span<const std::uint8_t> update) {
    return channel->Send(varnolt::live::Frame{std::string(update.begin(), update.end())});
  };
  o.send_pointer = [&](const varnolt::live::Message& message) { return channel->Send(message); };
  const auto window = channel->Pacing();
  o.pacing = window;
  if (window) o.ping = [&] { return channel->SendPing(); };
  o.max_update_bytes = varnolt::live::kMaxFrameBytes;
  o.on_failed = [](const std::string& why) { std::fprintf(stderr, "sender: %s\n", why.c_str()); };
  varnolt::sharing::ScreenShare share(std::move(o));
  share.SetRate(fps, false);
  share.Start();
  // As the agent does: a reader of the engineer's messages (which also keeps the channel alive).
  for (;;) {
    auto m = channel->Receive();
    if (!m || std::holds_alternative<varnolt::live::End>(*m)) break;
  }
  (void)share.Stop();
  const auto& c = share.Counters();
  std::fprintf(stderr, "sender: %llu frames, %llu updates, %llu bytes, %llu frames put off for room\n",
               static_cast<unsigned long long>(c.frames.load()), static_cast<unsigned long long>(c.updates.load()),
               static_cast<unsigned long long>(c.bytes.load()), static_cast<unsigned long long>(c.waits.load()));
  if (window) {
    const auto f = window->Now();
    std::fprintf(
        stderr, "sender: window %llu bytes, base RTT %.1f ms, smoothed RTT %.1f ms, %llu pings answered\n",
        static_cast<unsigned long long>(f.window), std::chrono::duration<double, std::milli>(f.base_rtt).count(),
        std::chrono::duration<double, std::milli>(f.smoothed_rtt).count(), static_cast<unsigned long long>(f.answered));
  }
  return 0;
}

// The latency probe's expectations, shared between the marker's painter and the engineer's side.
struct Probe {
  static constexpr int kX = 1840, kY = 1000, kSide = 32;  // inside one 64x64 tile
  std::mutex mu;
  std::condition_variable seen;
  bool pending = false;
  std::uint32_t colour = 0;
  Clock::time_point painted;
  std::vector<double> ms;
};

class Engineer {
 public:
  Engineer(std::shared_ptr<CountingStream> stream, varnolt::live::SecureChannel channel, const ViewReader& reader)
      : stream_(std::move(stream)), channel_(std::move(channel)), currency_(reader) {
    fb_.assign(static_cast<std::size_t>(kWidth) * kHeight * 3, 0);
    tj_ = tjInitDecompress();
    thread_ = std::thread([this] { Run(); });
  }
  ~Engineer() {
    channel_.Close();
    thread_.join();
    tjDestroy(tj_);
  }

  std::uint64_t Bytes() const { return stream_->Bytes(); }
  std::uint64_t Updates() const { return updates_.load(); }
  Currency& View() { return currency_; }
  void Decode(Probe* probe) { probe_.store(probe); }

 private:
  // A palette tile's pixels as RGB into tile_.
  void DecodePalette(const varnolt::screen::Batch& batch, const varnolt::screen::Tile& tile) {
    const auto colours = batch.Colours(tile);
    const auto indices = batch.Indices(tile);
    const int bits = varnolt::screen::PaletteIndexBits(tile.colours);
    const std::size_t row_bytes = varnolt::screen::PaletteRowBytes(tile.width, tile.colours);
    for (int y = 0; y < tile.height; ++y) {
      for (int x = 0; x < tile.width; ++x) {
        int index = 0;
        if (bits > 0) {
          const int bit = x * bits;
          index = (indices[static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(bit / 8)] >>
                   (8 - bits - bit % 8)) &
                  ((1 << bits) - 1);
        }
        std::uint8_t* out = &tile_[(static_cast<std::size_t>(y) * tile.width + x) * 3];
        out[0] = colours[static_cast<std::size_t>(index) * 3 + 2];
        out[1] = colours[static_cast<std::size_t>(index) * 3 + 1];
        out[2] = colours[static_cast<std::size_t>(index) * 3];
      }
    }
  }

  void Run() {
    varnolt::screen::Batch batch;
    for (;;) {
      auto m = channel_.Receive();
      if (!m) break;
      auto* frame = std::get_if<varnolt::live::Frame>(&*m);
      if (!frame) {
        if (std::holds_alternative<varnolt::live::End>(*m)) break;
        continue;
      }
      ++updates_;
      // A viewer: the copies applied to the picture and every tile decoded into it; then how current
      // its text view is, and the latency marker looked at.
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame->data.data()),
                                          frame->data.size());
      if (!varnolt::screen::ReadBatch(bytes, batch)) Die("engineer: an update that does not read");
      for (const auto& copy : batch.copies) {
        // The whole source first, as a canvas drawn onto itself.
        const std::size_t row = static_cast<std::size_t>(copy.width) * 3;
        tile_.resize(row * static_cast<std::size_t>(copy.height));
        for (int r = 0; r < copy.height; ++r) {
          std::memcpy(&tile_[static_cast<std::size_t>(r) * row],
                      &fb_[(static_cast<std::size_t>(copy.src_y + r) * kWidth + copy.src_x) * 3], row);
        }
        for (int r = 0; r < copy.height; ++r) {
          std::memcpy(&fb_[(static_cast<std::size_t>(copy.dst_y + r) * kWidth + copy.dst_x) * 3],
                      &tile_[static_cast<std::size_t>(r) * row], row);
        }
      }
      for (const auto& tile : batch.tiles) {
        tile_.resize(static_cast<std::size_t>(tile.width) * tile.height * 3);
        if (tile.encoding == varnolt::screen::TileEncoding::kPalette) {
          DecodePalette(batch, tile);
        } else if (const auto jpeg = batch.Data(tile);
                   tjDecompress2(tj_, jpeg.data(), jpeg.size(), tile_.data(), tile.width, tile.width * 3, tile.height,
                                 TJPF_RGB, 0) != 0) {
          Die("engineer: a tile that does not decode");
        }
        for (int r = 0; r < tile.height; ++r) {
          std::memcpy(&fb_[(static_cast<std::size_t>(tile.y + r) * kWidth + tile.x) * 3],
                      &tile_[static_cast<std::size_t>(r) * tile.width * 3], static_cast<std::size_t>(tile.width) * 3);
        }
      }
      const auto now = Clock::now();
      currency_.Saw(fb_, kWidth);
      Probe* probe = probe_.load();
      if (!probe) continue;
      const std::uint8_t* p =
          &fb_[(static_cast<std::size_t>(Probe::kY + Probe::kSide / 2) * kWidth + Probe::kX + Probe::kSide / 2) * 3];
      std::lock_guard lock(probe->mu);
      if (probe->pending && std::abs(p[0] - static_cast<int>(probe->colour >> 16 & 255)) < 48 &&
          std::abs(p[1] - static_cast<int>(probe->colour >> 8 & 255)) < 48 &&
          std::abs(p[2] - static_cast<int>(probe->colour & 255)) < 48) {
        probe->ms.push_back(std::chrono::duration<double, std::milli>(now - probe->painted).count());
        probe->pending = false;
        probe->seen.notify_all();
      }
    }
  }

  std::shared_ptr<CountingStream> stream_;
  varnolt::live::SecureChannel channel_;
  std::atomic<std::uint64_t> updates_{0};
  Currency currency_;
  std::atomic<Probe*> probe_{nullptr};
  std::vector<std::uint8_t> fb_, tile_;
  tjhandle tj_;
  std::thread thread_;
};

struct Ours {
  Child sender;
  fs::path log;
  std::unique_ptr<Engineer> engineer;
};

// Ends our round: the engineer's side closes the channel, the sender ends by itself (or is made
// to), and what it said of its frames and its window is shown.
void EndOurs(Ours& ours) {
  ours.engineer.reset();
  for (int i = 0; i < 100 && ::waitpid(ours.sender.pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  StopChild(ours.sender);
  std::ifstream in(ours.log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("sender: ")) std::printf("%s\n", line.c_str());
  }
}

Ours StartOurs(const std::string& display, const Options& o, const fs::path& work, const ViewReader& reader) {
  namespace asio = boost::asio;
  auto keys = varnolt::live::GenerateEngineerKeyPair();
  if (!keys) Die(keys.error().Text());
  auto io = std::make_shared<asio::io_context>();
  asio::ip::tcp::acceptor acceptor(*io, {asio::ip::make_address_v4(o.listen), 0});
  Ours ours;
  // The agent's key and the statement of a portal made for this run.
  const varnolt::testing::TestSigner portal;
  const varnolt::live::AgentIdentity me = varnolt::testing::AgentIdentityFor(portal);
  std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(),
                                   "--sender",
                                   display,
                                   o.listen,
                                   std::to_string(acceptor.local_endpoint().port()),
                                   varnolt::live::ScopeKeyWord(keys->public_key),
                                   std::to_string(o.fps),
                                   o.pointer,
                                   varnolt::base::Base64Encode(me.keys.secret_key) + " " + me.statement,
                                   o.pacing,
                                   o.sender_netns};
  static int started = 0;
  ours.log = work / ("sender-" + std::to_string(++started) + ".log");
  ours.sender = Spawn(args, {{"PATH", "/usr/bin:/bin"}}, ours.log);
  asio::ip::tcp::socket socket = acceptor.accept();
  socket.set_option(asio::ip::tcp::no_delay(true));
  auto counted =
      std::make_shared<CountingStream>(std::make_shared<varnolt::live::testing::SocketStream>(io, std::move(socket)));
  auto channel = varnolt::live::OpenChannel(
      counted, *keys, kNonce, varnolt::testing::ExpectAgent(portal, varnolt::testing::kTestDevice, kOkLine));
  if (!channel) Die("engineer: " + channel.error().Text());
  ours.engineer = std::make_unique<Engineer>(counted, std::move(*channel), reader);
  return ours;
}

// ---------------------------------------------------------------------------------------------
// x11vnc, X0tigervnc and a headless RFB client

// One zlib stream that lasts across rectangles, as RFB's Tight (four of them) and ZRLE (one) have it.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&z_) != Z_OK) Die("rfb: inflateInit");
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  void Reset() { inflateReset(&z_); }
  // Inflates the whole of in into out (replacing what it held).
  void Inflate(std::string_view in, std::vector<std::uint8_t>& out) {
    out.clear();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::uint8_t chunk[65536];
    do {
      z_.next_out = chunk;
      z_.avail_out = sizeof chunk;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
      const std::size_t made = sizeof chunk - z_.avail_out;
      out.insert(out.end(), chunk, chunk + made);
      if (made == 0 && rc == Z_BUF_ERROR) break;
    } while (z_.avail_in > 0 || z_.avail_out == 0);
  }

 private:
  z_stream z_{};
};

class RfbClient {
 public:
  // cursor: offer the pointer's shape and position as pseudo-encodings, so a server that can sends
  // the pointer beside the picture instead of drawing it in.
  RfbClient(std::uint16_t port, int fps, int quality, int compress, bool cursor, const ViewReader& reader)
      : fps_(fps), cursor_(cursor), currency_(reader) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("rfb: cannot connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Handshake(quality, compress);
    thread_ = std::thread([this] {
      try {
        Run();
      } catch (const std::exception& e) {
        if (!stop_) Die(std::string("rfb: ") + e.what());
      }
    });
  }
  ~RfbClient() {
    Stop();
    ::close(fd_);
    tjDestroy(tj_);
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t Bytes() const { return bytes_.load(); }
  std::uint64_t Updates() const { return updates_.load(); }
  Currency& View() { return currency_; }
  // What the server sent, once the client has stopped: rectangles by encoding, the bytes of Tight's
  // JPEG and zlib-compressed rectangles, the quality of its first JPEG.
  std::string Summary() const {
    std::string s = "rectangles by encoding:";
    for (const auto& [e, n] : rects_) s += " " + std::to_string(e) + "=" + std::to_string(n);
    s += "; Tight JPEG " + std::to_string(kind_bytes_[kJpeg] / 1000) + " KB, Tight zlib/plain " +
         std::to_string(kind_bytes_[kZlib] / 1000) + " KB";
    if (jpeg_quality_ >= 0) {
      s += "; its JPEG at quality about " + std::to_string(jpeg_quality_) + ", subsampling " + jpeg_subsampling_;
    }
    return s;
  }

 private:
  void Fill(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      if (pos_ >= 65536) {  // drop what was read; views into the buffer end here
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        bytes_ += static_cast<std::uint64_t>(got);
        buf_.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0) {
        throw std::runtime_error("the server closed the connection");
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
      } else if (stop_) {
        throw std::runtime_error("stopped");
      }
    }
  }
  std::string_view Take(std::size_t n) {
    Fill(n);
    std::string_view v(buf_.data() + pos_, n);
    pos_ += n;
    return v;
  }
  void Skip(std::size_t n) {
    while (n > 0) {
      Fill(1);
      const std::size_t k = std::min(n, buf_.size() - pos_);
      pos_ += k;
      n -= k;
    }
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Take(1)[0]); }
  std::uint16_t U16() {
    auto v = Take(2);
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(v[0]) << 8 | static_cast<std::uint8_t>(v[1]));
  }
  std::uint32_t U32() {
    const std::uint32_t hi = U16();
    return hi << 16 | U16();
  }
  void Send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send");
    }
  }
  static void Put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 255);
  }
  static void Put32(std::string& s, std::uint32_t v) {
    Put16(s, static_cast<std::uint16_t>(v >> 16));
    Put16(s, static_cast<std::uint16_t>(v & 0xffff));
  }

  void Handshake(int quality, int compress) {
    if (Take(12) != "RFB 003.008\n") throw std::runtime_error("not RFB 3.8");
    Send("RFB 003.008\n");
    const std::uint8_t n = U8();
    if (n == 0) throw std::runtime_error("the server refused the connection");
    bool none = false;
    for (char t : Take(n)) none = none || t == 1;
    if (!none) throw std::runtime_error("no security type None");
    Send(std::string(1, '\x01'));
    if (U32() != 0) throw std::runtime_error("security failed");
    Send(std::string(1, '\x01'));  // shared
    width_ = U16();
    height_ = U16();
    picture_.assign(static_cast<std::size_t>(width_) * height_ * 3, 0);
    Skip(16);     // the server's pixel format
    Skip(U32());  // its name
    std::string m;
    // SetPixelFormat: 32 bits, depth 24, little-endian, true colour, 8 bits each, red at 16.
    m += '\x00';
    m.append(3, '\0');
    m += '\x20';
    m += '\x18';
    m += '\x00';
    m += '\x01';
    Put16(m, 255);
    Put16(m, 255);
    Put16(m, 255);
    m += '\x10';
    m += '\x08';
    m += '\x00';
    m.append(3, '\0');
    // SetEncodings: Tight, ZRLE, CopyRect, Raw; a JPEG quality level and a compression level; the
    // screen's size changing, the last-rectangle marker; with cursor_, the pointer's shape
    // (RichCursor) and position (PointerPos).
    std::vector<std::int32_t> encodings{7, 16, 1, 0, -32 + quality, -256 + compress, -223, -224};
    if (cursor_) encodings.insert(encodings.end(), {-239, -232});
    m += '\x02';
    m += '\0';
    Put16(m, static_cast<std::uint16_t>(encodings.size()));
    for (std::int32_t e : encodings) Put32(m, static_cast<std::uint32_t>(e));
    Send(m);
  }

  void Request(bool incremental) {
    std::string m;
    m += '\x03';
    m += incremental ? '\x01' : '\x00';
    Put16(m, 0);
    Put16(m, 0);
    Put16(m, static_cast<std::uint16_t>(width_));
    Put16(m, static_cast<std::uint16_t>(height_));
    Send(m);
  }

  std::size_t CompactLength() {
    std::size_t len = 0;
    for (int i = 0; i < 3; ++i) {
      const std::uint8_t b = U8();
      len |= static_cast<std::size_t>(i == 2 ? b : (b & 0x7f)) << (7 * i);
      if (i == 2 || !(b & 0x80)) break;
    }
    return len;
  }

  // The picture's pixel at (x, y), RGB.
  std::uint8_t* At(int x, int y) { return &picture_[(static_cast<std::size_t>(y) * width_ + x) * 3]; }

  // One Tight rectangle, pixels of 3 bytes (TPIXEL: red, green, blue; 32 bits, depth 24, 8 bits a
  // colour), decoded into the picture.
  void DecodeTight(int x, int y, int w, int h) {
    const std::uint8_t control = U8();
    for (int i = 0; i < 4; ++i) {
      if (control & (1 << i)) tight_[i].Reset();
    }
    const int kind = control >> 4;
    if (kind == 0x08) {  // fill
      const auto c = Take(3);
      for (int r = 0; r < h; ++r) {
        for (int i = 0; i < w; ++i) std::memcpy(At(x + i, y + r), c.data(), 3);
      }
      return;
    }
    if (kind == 0x09) {  // JPEG
      const std::size_t n = CompactLength();
      kind_bytes_[kJpeg] += n;
      const auto jpeg = Take(n);
      if (jpeg_quality_ < 0) jpeg_quality_ = JpegQuality(jpeg, &jpeg_subsampling_);
      if (tjDecompress2(tj_, reinterpret_cast<const unsigned char*>(jpeg.data()), n, At(x, y), w, width_ * 3, h,
                        TJPF_RGB, 0) != 0) {
        throw std::runtime_error("tight: a JPEG that does not decode");
      }
      return;
    }
    if (kind & 0x08) throw std::runtime_error("tight: unknown compression");
    int filter = 0;
    std::vector<std::uint8_t> palette;
    std::size_t row_bytes = static_cast<std::size_t>(w) * 3;
    if (control & 0x40) {
      filter = U8();
      if (filter == 1) {
        const int colours = U8() + 1;
        const auto p = Take(static_cast<std::size_t>(colours) * 3);
        palette.assign(p.begin(), p.end());
        row_bytes = colours == 2 ? (static_cast<std::size_t>(w) + 7) / 8 : static_cast<std::size_t>(w);
      } else if (filter > 2) {
        throw std::runtime_error("tight: unknown filter");
      }
    }
    const std::size_t raw = row_bytes * static_cast<std::size_t>(h);
    if (raw < 12) {
      const auto d = Take(raw);
      data_.assign(d.begin(), d.end());
      kind_bytes_[kZlib] += raw;
    } else {
      const std::size_t n = CompactLength();
      kind_bytes_[kZlib] += n;
      tight_[(control >> 4) & 3].Inflate(Take(n), data_);
    }
    if (data_.size() < raw) throw std::runtime_error("tight: short data");
    for (int r = 0; r < h; ++r) {
      const std::uint8_t* in = &data_[static_cast<std::size_t>(r) * row_bytes];
      for (int i = 0; i < w; ++i) {
        std::uint8_t* out = At(x + i, y + r);
        if (filter == 1) {
          const int index = palette.size() == 6 ? (in[i / 8] >> (7 - i % 8)) & 1 : in[i];
          if (static_cast<std::size_t>(index) * 3 + 3 > palette.size()) throw std::runtime_error("tight: bad index");
          std::memcpy(out, &palette[static_cast<std::size_t>(index) * 3], 3);
        } else if (filter == 2) {
          // Gradient: each colour predicted from the left, upper and upper-left neighbours.
          for (int c = 0; c < 3; ++c) {
            const int left = i > 0 ? out[c - 3] : 0;
            const int up = r > 0 ? At(x + i, y + r - 1)[c] : 0;
            const int up_left = i > 0 && r > 0 ? At(x + i - 1, y + r - 1)[c] : 0;
            const int predicted = std::clamp(left + up - up_left, 0, 255);
            out[c] = static_cast<std::uint8_t>(predicted + in[i * 3 + c]);
          }
        } else {
          std::memcpy(out, in + i * 3, 3);
        }
      }
    }
  }

  // One ZRLE rectangle: 64x64 tiles of CPIXELs (3 bytes: blue, green, red for this pixel format).
  void DecodeZrle(int x, int y, int w, int h) {
    const std::uint32_t n = U32();
    zrle_.Inflate(Take(n), data_);
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t {
      if (at >= data_.size()) throw std::runtime_error("zrle: short data");
      return data_[at++];
    };
    auto pixel = [&](std::uint8_t* out) {
      const std::uint8_t b = byte(), g = byte(), r = byte();
      out[0] = r;
      out[1] = g;
      out[2] = b;
    };
    auto run = [&] {
      int length = 1;
      for (std::uint8_t b = 255; b == 255;) length += (b = byte());
      return length;
    };
    for (int ty = 0; ty < h; ty += 64) {
      for (int tx = 0; tx < w; tx += 64) {
        const int tw = std::min(64, w - tx), th = std::min(64, h - ty);
        const int sub = byte();
        std::uint8_t palette[128][3];
        const int colours = sub >= 2 && sub <= 16 ? sub : sub >= 130 ? sub - 128 : 0;
        for (int i = 0; i < colours; ++i) pixel(palette[i]);
        int done = 0;
        auto put = [&](const std::uint8_t* c, int count) {
          for (; count > 0 && done < tw * th; --count, ++done)
            std::memcpy(At(x + tx + done % tw, y + ty + done / tw), c, 3);
        };
        if (sub == 0) {
          for (int i = 0; i < tw * th; ++i) {
            std::uint8_t c[3];
            pixel(c);
            put(c, 1);
          }
        } else if (sub == 1) {
          std::uint8_t c[3];
          pixel(c);
          put(c, tw * th);
        } else if (sub <= 16) {
          const int bits = colours == 2 ? 1 : colours <= 4 ? 2 : 4;
          for (int r = 0; r < th; ++r) {
            std::uint8_t b = 0;
            for (int i = 0; i < tw; ++i) {
              if ((i * bits) % 8 == 0) b = byte();
              const int index = (b >> (8 - bits - (i * bits) % 8)) & ((1 << bits) - 1);
              if (index >= colours) throw std::runtime_error("zrle: bad index");
              put(palette[index], 1);
            }
          }
        } else if (sub == 128) {
          while (done < tw * th) {
            std::uint8_t c[3];
            pixel(c);
            put(c, run());
          }
        } else if (sub >= 130) {
          while (done < tw * th) {
            const std::uint8_t b = byte();
            if ((b & 127) >= colours) throw std::runtime_error("zrle: bad index");
            put(palette[b & 127], b & 128 ? run() : 1);
          }
        } else {
          throw std::runtime_error("zrle: unknown subencoding " + std::to_string(sub));
        }
      }
    }
  }

  void ReadUpdate() {
    Skip(1);
    const int rects = U16();
    for (int i = 0; i < rects; ++i) {
      const int x = U16();
      const int y = U16();
      const int w = U16();
      const int h = U16();
      const auto encoding = static_cast<std::int32_t>(U32());
      ++rects_[encoding];
      if (encoding >= 0 && (x + w > width_ || y + h > height_)) throw std::runtime_error("a rectangle off the screen");
      switch (encoding) {
        case 0: {  // Raw: blue, green, red and a byte unused
          const auto d = Take(static_cast<std::size_t>(w) * h * 4);
          for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
              const char* p = d.data() + (static_cast<std::size_t>(r) * w + c) * 4;
              std::uint8_t* out = At(x + c, y + r);
              out[0] = static_cast<std::uint8_t>(p[2]);
              out[1] = static_cast<std::uint8_t>(p[1]);
              out[2] = static_cast<std::uint8_t>(p[0]);
            }
          }
          break;
        }
        case 1: {  // CopyRect: the whole source read first
          const int sx = U16();
          const int sy = U16();
          if (sx + w > width_ || sy + h > height_) throw std::runtime_error("a copy from off the screen");
          const std::size_t row = static_cast<std::size_t>(w) * 3;
          data_.resize(row * static_cast<std::size_t>(h));
          for (int r = 0; r < h; ++r) std::memcpy(&data_[static_cast<std::size_t>(r) * row], At(sx, sy + r), row);
          for (int r = 0; r < h; ++r) std::memcpy(At(x, y + r), &data_[static_cast<std::size_t>(r) * row], row);
          break;
        }
        case 7:
          DecodeTight(x, y, w, h);
          break;
        case 16:
          DecodeZrle(x, y, w, h);
          break;
        case -223:  // the screen's new size
          width_ = w;
          height_ = h;
          picture_.assign(static_cast<std::size_t>(width_) * height_ * 3, 0);
          break;
        case -224:  // the last rectangle
          return;
        case -239:  // RichCursor: the pointer's pixels and mask
          Skip(static_cast<std::size_t>(w) * h * 4 + (static_cast<std::size_t>(w) + 7) / 8 * h);
          break;
        case -240:  // XCursor: two colours and two masks
          if (w * h > 0) Skip(6 + 2 * ((static_cast<std::size_t>(w) + 7) / 8 * h));
          break;
        case -232:  // PointerPos: where the pointer is, no data
          break;
        default:
          throw std::runtime_error("unexpected encoding " + std::to_string(encoding));
      }
    }
  }

  void Run() {
    Request(false);
    auto last = Clock::now();
    bool outstanding = true;
    const auto period = std::chrono::microseconds(1'000'000 / fps_);
    while (!stop_) {
      if (!outstanding) {
        const auto at = std::max(last + period, Clock::now());
        std::this_thread::sleep_until(at);
        last = at;
        Request(true);
        outstanding = true;
      }
      const std::uint8_t type = U8();
      switch (type) {
        case 0:
          ReadUpdate();
          ++updates_;
          currency_.Saw(picture_, width_);
          outstanding = false;
          break;
        case 1: {  // colour map entries
          Skip(3);
          Skip(static_cast<std::size_t>(U16()) * 6);
          break;
        }
        case 2:
          break;  // bell
        case 3:   // cut text
          Skip(3);
          Skip(U32());
          break;
        default:
          throw std::runtime_error("unexpected message " + std::to_string(type));
      }
    }
  }

  // The quality a JPEG was made at, from its luminance quantization table against the standard one
  // that the usual encoders scale (to within a step or two), and its chroma subsampling.
  int JpegQuality(std::string_view jpeg, std::string* subsampling) {
    static constexpr int kStandard[64] = {16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
                                          26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
                                          56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
                                          95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
    int w = 0, h = 0, sub = -1, space = 0;
    tjDecompressHeader3(tj_, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &space);
    *subsampling = sub == TJSAMP_420 ? "4:2:0" : sub == TJSAMP_422 ? "4:2:2" : sub == TJSAMP_444 ? "4:4:4" : "other";
    const auto at = jpeg.find("\xff\xdb");
    if (at == std::string_view::npos || at + 5 + 64 > jpeg.size()) return 0;
    // The first table: 8-bit entries (precision 0), in zigzag order, as is the standard table above.
    double sum = 0, standard = 0;
    for (int i = 0; i < 64; ++i) {
      sum += static_cast<std::uint8_t>(jpeg[at + 5 + static_cast<std::size_t>(i)]);
      standard += kStandard[i];
    }
    const double scale = 100 * sum / standard;  // percent: 5000/q below 50, 200 - 2q above
    return static_cast<int>(scale <= 100 ? (200 - scale) / 2 + 0.5 : 5000 / scale + 0.5);
  }

  static constexpr int kJpeg = 0, kZlib = 1;
  std::map<std::int32_t, std::uint64_t> rects_;
  std::uint64_t kind_bytes_[2] = {0, 0};
  int jpeg_quality_ = -1;
  std::string jpeg_subsampling_;
  int fd_ = -1;
  int fps_;
  bool cursor_;
  Currency currency_;
  tjhandle tj_ = tjInitDecompress();
  Inflater tight_[4];
  Inflater zrle_;
  std::vector<std::uint8_t> data_;     // a rectangle's inflated data, or a copy's source
  std::vector<std::uint8_t> picture_;  // the screen as the client has it, RGB
  int width_ = 0, height_ = 0;
  std::string buf_;
  std::size_t pos_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0}, updates_{0};
  std::thread thread_;
};

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// x11vnc on 127.0.0.1 only, no password, serving the display to us. It polls the screen every 33 ms
// (30 times a second, as our capture) and is kept to polling: no damage reports from the server, no
// recording of other clients' drawing requests (its scroll and window-move guesses), no cursor.
const std::vector<std::string> kX11vncOptions{"-localhost",  "-noipv6",        "-nopw",
                                              "-shared",     "-forever",       "-noxdamage",
                                              "-noxrecord",  "-nowireframe",   "-noscrollcopyrect",
                                              "-nocursor",   "-nocursorshape", "-nocursorpos",
                                              "-noxfixes",   "-nosel",         "-nobell",
                                              "-nolookup",   "-wait",          "33",
                                              "-noxinerama", "-nomodtweak"};

Child StartX11vnc(const std::string& display, std::uint16_t port, const Options& o, const fs::path& work) {
  std::vector<std::string> args{"x11vnc", "-display", display, "-rfbport", std::to_string(port)};
  args.insert(args.end(), kX11vncOptions.begin(), kX11vncOptions.end());
  args.insert(args.end(), o.x11vnc_extra.begin(), o.x11vnc_extra.end());
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", (work / "home").string()}};
  fs::create_directories(work / "home");
  Child c = Spawn(args, env, work / "x11vnc.log");
  // Ready once it accepts connections.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return c;
    std::this_thread::sleep_for(50ms);
  }
  Die("x11vnc did not listen; see " + (work / "x11vnc.log").string());
}

// X0tigervnc on 127.0.0.1 only, no authentication, serving the display to us; otherwise its
// defaults (PollingCycle 30 ms, MaxProcessorUsage 35 %, CompareFB automatic, FrameRate 60).
Child StartTigervnc(const std::string& display, std::uint16_t port, const Options& o, const fs::path& work,
                    const std::string& log) {
  std::vector<std::string> args{"X0tigervnc",         "-display",   display,        "-rfbport",
                                std::to_string(port), "-interface", "127.0.0.1",    "-localhost",
                                "-SecurityTypes",     "None",       "-AlwaysShared"};
  args.insert(args.end(), o.tigervnc_extra.begin(), o.tigervnc_extra.end());
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", (work / "home").string()}};
  fs::create_directories(work / "home");
  Child c = Spawn(args, env, work / log);
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return c;
    std::this_thread::sleep_for(50ms);
  }
  Die("X0tigervnc did not listen; see " + (work / log).string());
}

// ---------------------------------------------------------------------------------------------
// The runs

struct Figures {
  std::string name;
  double seconds = 0;
  double cpu = 0;       // the sender's CPU seconds
  double xvfb_cpu = 0;  // the X server's, drawing and serving the capture
  double bytes = 0;
  double updates = 0;
  double view_updates = 0;  // updates after which the client's picture showed a later step
  // The client's picture's age every 10 ms, in ms: since the first step it lacks was drawn.
  double age_mean = 0, age_p50 = 0, age_p90 = 0, age_max = 0;
  long steps = 0;
};

double Percentile(std::vector<double> v, double p);

template <typename Contender>
Figures Measure(const std::string& name, Scene& scene, const Options& o, pid_t sender, pid_t xvfb,
                Contender& counters) {
  // The first picture (whole screen) arrives and the screen rests before the clock starts.
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup_seconds));
  Figures f{name};
  Currency& view = counters.View();
  view.Restart();
  scene.Rewind();
  const double cpu0 = ProcessCpuSeconds(sender);
  const double x0 = ProcessCpuSeconds(xvfb);
  const std::uint64_t b0 = counters.Bytes(), u0 = counters.Updates();
  const auto t0 = Clock::now();
  // The age of the client's picture, sampled while the script plays.
  std::atomic<bool> playing{true};
  std::vector<double> ages;
  std::thread sampler([&] {
    while (playing.load()) {
      std::this_thread::sleep_for(10ms);
      const long played = scene.Played();
      const long lacking = view.Shown() + 1;  // the first step the picture lacks
      if (played == 0) continue;
      if (lacking >= played) {
        ages.push_back(0);
      } else {
        const auto since = lacking > played - Scene::kDrawnRing
                               ? scene.Drawn(lacking)
                               : t0 + std::chrono::microseconds(lacking * 1'000'000 / o.change_rate);
        ages.push_back(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
      }
    }
  });
  f.steps = scene.Play(std::chrono::seconds(o.seconds), o.change_rate);
  playing = false;
  sampler.join();
  std::this_thread::sleep_for(200ms);  // the last step's update on its way
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = ProcessCpuSeconds(sender) - cpu0;
  f.xvfb_cpu = ProcessCpuSeconds(xvfb) - x0;
  f.bytes = static_cast<double>(counters.Bytes() - b0);
  f.updates = static_cast<double>(counters.Updates() - u0);
  f.view_updates = static_cast<double>(view.ViewUpdates());
  if (!ages.empty()) {
    double sum = 0;
    for (double a : ages) sum += a;
    f.age_mean = sum / static_cast<double>(ages.size());
    f.age_p50 = Percentile(ages, 50);
    f.age_p90 = Percentile(ages, 90);
    f.age_max = Percentile(ages, 100);
  }
  return f;
}

void Print(const Figures& f) {
  std::printf(
      "%-8s %5.1f s, %ld steps: CPU %.3f s/s (%.1f %% of a core), %.2f MB/s, %.1f updates/s; per update %.2f ms CPU, "
      "%.0f KB; Xvfb %.3f s/s\n",
      f.name.c_str(), f.seconds, f.steps, f.cpu / f.seconds, 100 * f.cpu / f.seconds, f.bytes / f.seconds / 1e6,
      f.updates / f.seconds, 1000 * f.cpu / f.updates, f.bytes / 1e3 / f.updates, f.xvfb_cpu / f.seconds);
  std::printf(
      "%-8s the client's text view: %.1f view updates/s; its picture's age mean %.0f ms, p50 %.0f, p90 %.0f, max "
      "%.0f\n",
      f.name.c_str(), f.view_updates / f.seconds, f.age_mean, f.age_p50, f.age_p90, f.age_max);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Paints the marker in a new colour at random phases of the capture and waits for the engineer's
// side to see it.
void MeasureLatency(const std::string& display, Probe& probe, int samples, const char* label,
                    std::chrono::seconds wait) {
  XConnection x(display);
  const xcb_gcontext_t gc = xcb_generate_id(x.C());
  xcb_create_gc(x.C(), gc, x.Root(), 0, nullptr);
  constexpr std::array<std::uint32_t, 6> kColours{0xE02020, 0x20C040, 0x2040E0, 0xE0E020, 0x20E0E0, 0xE020E0};
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_us(0, 100'000);
  int missed = 0;
  probe.ms.clear();
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(20'000 + phase_us(random)));
    const std::uint32_t colour = kColours[static_cast<std::size_t>(i) % kColours.size()];
    const std::uint32_t values[] = {colour};
    xcb_change_gc(x.C(), gc, XCB_GC_FOREGROUND, values);
    const xcb_rectangle_t r{Probe::kX, Probe::kY, Probe::kSide, Probe::kSide};
    std::unique_lock lock(probe.mu);
    probe.colour = colour;
    probe.pending = true;
    probe.painted = Clock::now();
    lock.unlock();
    xcb_poly_fill_rectangle(x.C(), x.Root(), gc, 1, &r);
    x.Sync();
    lock.lock();
    if (!probe.seen.wait_for(lock, wait, [&] { return !probe.pending; })) {
      probe.pending = false;
      ++missed;
    }
  }
  std::printf(
      "latency %-6s change -> decoded tile: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms over %zu samples "
      "(%d not seen within %lld s)\n",
      label, Percentile(probe.ms, 50), Percentile(probe.ms, 90), Percentile(probe.ms, 99), Percentile(probe.ms, 100),
      probe.ms.size(), missed, static_cast<long long>(wait.count()));
}

// The agent with its window and the service profile, no engineer: does it hold a connection to the
// X server, and what does it cost.
void MeasureIdleAgent(const Options& o, const XServer& x, const fs::path& work) {
  const fs::path home = work / "agent";
  fs::create_directories(home / "home/.local/share/zorv-varnolt");
  std::ofstream(home / "home/.local/share/zorv-varnolt/profile") << "service\n";
  std::ofstream(home / "browser") << "#!/bin/sh\nexit 0\n";
  fs::permissions(home / "browser", fs::perms::owner_all);
  // A portal key of the run's own: with it and the service profile, the host service runs.
  (void)varnolt::base::EnsureSodium();
  auto portal = varnolt::base::Ed25519Generate();
  if (!portal) Die("cannot make a portal key");
  std::this_thread::sleep_for(500ms);  // the scene's connection closed
  const int x_before = x.Clients();
  std::vector<std::string> args = varnolt::tools::OnLoopback({o.agent, "-run"});
  Child agent =
      Spawn(args,
            {{"PROGRAMDATA", (home / "state").string()},
             {"HOME", (home / "home").string()},
             {"PATH", "/usr/bin:/bin"},
             {"DISPLAY", x.display},
             {"BROWSER", (home / "browser").string()},
             {"ZORV_AUTO_UPDATE", "0"},
             {"ZORV_PORTAL_URL", "http://127.0.0.1:9"},
             {"ZORV_PORTAL_PUBLIC_KEY", varnolt::base::Base64Encode(std::span<const std::uint8_t>(portal->public_key))},
             {"ZORV_LAN_TEST_PORTS", "0,0"}},
            home / "agent.log");
  std::this_thread::sleep_for(5s);  // start-up done
  const double cpu0 = ThreadsCpuSeconds(agent.pid);
  int x_most = 0;
  for (int s = 0; s < o.idle_seconds; ++s) {
    std::this_thread::sleep_for(1s);
    x_most = std::max(x_most, x.Clients());
  }
  const double cpu = ThreadsCpuSeconds(agent.pid) - cpu0;
  std::ifstream log(home / "agent.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::printf(
      "idle agent (window, service profile, no engineer) over %d s: X server's clients %d before, at most %d "
      "while it ran; agent threads %ld, CPU %.1f ms/min; host service %s\n",
      o.idle_seconds, x_before, x_most, StatusValue(agent.pid, "Threads"), cpu * 1000 * 60 / o.idle_seconds,
      text.find("host service listening") != std::string::npos ? "listening" : "NOT seen in the log");
  StopChild(agent);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 11 && std::string(argv[1]) == "--sender") {
    using Cursor = varnolt::platform::ScreenCaptureOptions::Cursor;
    const std::string mode = argv[7];
    return RunSender(argv[2], argv[3], static_cast<std::uint16_t>(std::atoi(argv[4])), argv[5], std::atoi(argv[6]),
                     mode == "drawn"    ? Cursor::kDrawn
                     : mode == "beside" ? Cursor::kBeside
                                        : Cursor::kNone,
                     argv[8], std::string(argv[9]) != "off", argv[10]);
  }
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--seconds")
      o.seconds = std::stoi(v);
    else if (k == "--fps")
      o.fps = std::stoi(v);
    else if (k == "--change-rate")
      o.change_rate = std::stoi(v);
    else if (k == "--rounds")
      o.rounds = std::max(1, std::stoi(v));
    else if (k == "--samples")
      o.samples = std::stoi(v);
    else if (k == "--rfb-quality")
      o.rfb_quality = std::clamp(std::stoi(v), 0, 9);
    else if (k == "--rfb-compress")
      o.rfb_compress = std::clamp(std::stoi(v), 0, 9);
    else if (k == "--only")
      o.only = v;
    else if (k == "--agent")
      o.agent = v;
    else if (k == "--idle-seconds")
      o.idle_seconds = std::stoi(v);
    else if (k == "--x11vnc-option")
      o.x11vnc_extra.push_back(v);
    else if (k == "--tigervnc-option")
      o.tigervnc_extra.push_back(v);
    else if (k == "--pointer" && (v == "drawn" || v == "beside" || v == "none"))
      o.pointer = v;
    else if (k == "--pacing" && (v == "on" || v == "off"))
      o.pacing = v;
    else if (k == "--listen")
      o.listen = v;
    else if (k == "--sender-netns")
      o.sender_netns = v;
    else if (k == "--probe-wait")
      o.probe_wait_seconds = std::max(1, std::stoi(v));
    else
      Die("unknown option " + k);
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/live-share-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const fs::path work = tmpl;

  XServer x = StartXvfb(work);
  std::printf(
      "Xvfb %s %dx%dx24; %d s of changes at %d steps/s, captured at %d fps; ours with the pointer %s, pacing %s%s%s\n",
      x.display.c_str(), kWidth, kHeight, o.seconds, o.change_rate, o.fps, o.pointer.c_str(), o.pacing.c_str(),
      o.sender_netns.empty() ? "" : ", sender in network namespace ", o.sender_netns.c_str());
  {
    Scene scene(x.display);
    scene.Sync();
    const int x_idle = x.Clients();
    const ViewReader reader;
    auto wanted = [&](const std::string& name) {
      return o.only.empty() || o.only == name || (o.only == "tigervnc" && name == "tigervnc-cursor");
    };

    // The throughput rounds: ours, x11vnc, X0tigervnc drawing the pointer in, X0tigervnc with the
    // pointer beside; back to back, each from the script's first step.
    for (int round = 1; round <= o.rounds; ++round) {
      std::vector<Figures> results;
      if (wanted("ours")) {
        scene.Step(0);
        scene.Sync();
        Ours ours = StartOurs(x.display, o, work, reader);
        results.push_back(Measure("ours", scene, o, ours.sender.pid, x.child.pid, *ours.engineer));
        Print(results.back());
        std::printf("X server's clients: %d with our scene only, %d while our capture runs\n", x_idle, x.Clients());
        EndOurs(ours);
      }
      // An RFB server and this client, one round.
      auto rfb = [&](const std::string& name, bool cursor, auto start) {
        scene.Step(0);
        scene.Sync();
        const std::uint16_t port = FreePort();
        Child server = start(port);
        std::string summary;
        {
          RfbClient client(port, o.fps, o.rfb_quality, o.rfb_compress, cursor, reader);
          results.push_back(Measure(name, scene, o, server.pid, x.child.pid, client));
          Print(results.back());
          client.Stop();
          summary = client.Summary();
        }
        std::printf("%s: %s\n", name.c_str(), summary.c_str());
        StopChild(server);
      };
      if (wanted("x11vnc")) {
        rfb("x11vnc", false, [&](std::uint16_t port) { return StartX11vnc(x.display, port, o, work); });
      }
      if (wanted("tigervnc")) {
        rfb("tigervnc", false,
            [&](std::uint16_t port) { return StartTigervnc(x.display, port, o, work, "tigervnc.log"); });
      }
      if (wanted("tigervnc-cursor")) {
        rfb("tigervnc-cursor", true,
            [&](std::uint16_t port) { return StartTigervnc(x.display, port, o, work, "tigervnc-cursor.log"); });
      }
      if (results.size() >= 2 && results[0].name == "ours") {
        const Figures& a = results[0];
        for (std::size_t i = 1; i < results.size(); ++i) {
          const Figures& b = results[i];
          std::printf(
              "round %d, ours (pointer %s)/%s: CPU %.2f, bytes %.2f, updates %.2f, view updates %.2f, Xvfb CPU %.2f; "
              "per update: CPU %.2f, bytes %.2f; picture's age mean %.0f against %.0f ms, p90 %.0f against %.0f ms\n",
              round, o.pointer.c_str(), b.name.c_str(), (a.cpu / a.seconds) / (b.cpu / b.seconds),
              (a.bytes / a.seconds) / (b.bytes / b.seconds), (a.updates / a.seconds) / (b.updates / b.seconds),
              (a.view_updates / a.seconds) / (b.view_updates / b.seconds),
              (a.xvfb_cpu / a.seconds) / (b.xvfb_cpu / b.seconds), (a.cpu / a.updates) / (b.cpu / b.updates),
              (a.bytes / a.updates) / (b.bytes / b.updates), a.age_mean, b.age_mean, a.age_p90, b.age_p90);
        }
      }
    }

    // Latency, through a sender of its own.
    if (o.samples > 0 && wanted("ours")) {
      scene.Step(0);
      scene.Sync();
      Ours ours = StartOurs(x.display, o, work, reader);
      std::this_thread::sleep_for(std::chrono::seconds(o.warmup_seconds));
      Probe probe;
      ours.engineer->Decode(&probe);
      MeasureLatency(x.display, probe, o.samples, "still", std::chrono::seconds(o.probe_wait_seconds));
      std::atomic<bool> stop{false};
      std::thread busy([&] { scene.Play(std::chrono::hours(1), o.change_rate, &stop); });
      MeasureLatency(x.display, probe, o.samples, "busy", std::chrono::seconds(o.probe_wait_seconds));
      stop = true;
      busy.join();
      ours.engineer->Decode(nullptr);
      EndOurs(ours);
    }
  }
  if (!o.agent.empty()) MeasureIdleAgent(o, x, work);
  StopChild(x.child);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
