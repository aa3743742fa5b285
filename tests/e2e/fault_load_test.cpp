// Floods of connections against the agent binary. The window: a thousand idle connections while the
// page's polls and a join still get through. The local network: thousands of garbage connections to
// the host service and the message port, after which both still answer and every descriptor the
// flood took is given back.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "tests/support/loopback_socket.h"
#include "tests/support/browser_stand_in.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using testing::Socket;

const std::string kBin = std::string(VARNOLT_BINARY_DIR);

// How long a poll or a join may take during a flood before the window counts as unresponsive. Far
// above what either takes on an idle machine; a request that cannot get a connection never answers.
constexpr auto kPrompt = 2s;

// Whether an HTTP response is complete: its header and as many body bytes as it announces.
bool CompleteResponse(const std::string& got) {
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = got.substr(0, end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "\r\ncontent-length: ";
  const auto at = head.find(name);
  const std::size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + name.size()));
  return got.size() >= end + 4 + want;
}

struct Answer {
  int status = 0;  // 0: no complete answer in time
  std::string body;
  std::chrono::milliseconds took{};
};

// One request on the socket, its answer awaited for at most kPrompt.
Answer Ask(Socket& s, const std::string& raw) {
  const auto start = Clock::now();
  Answer a;
  if (!s.Send(raw)) return a;
  std::string got = s.ReadUntil(start + kPrompt, CompleteResponse);
  a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!CompleteResponse(got) || !got.starts_with("HTTP/1.1 ")) return a;
  a.status = std::stoi(got.substr(9, 3));
  a.body = got.substr(got.find("\r\n\r\n") + 4);
  return a;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
}

// Waits until the process holds at most want descriptors; the last count seen.
std::size_t WaitForDescriptors(pid_t pid, std::size_t want, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t n = OpenDescriptors(pid);
  while (n > want && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    n = OpenDescriptors(pid);
  }
  return n;
}

// The soft limit on open files of a running process, from /proc/<pid>/limits.
std::optional<unsigned long> SoftOpenFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    unsigned long soft = 0;
    if (fields >> soft) return soft;
  }
  return std::nullopt;
}

// CPU time (user and system, in clock ticks) the process has used so far.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// A process that burns most of a core while nothing happens has a spinning thread.
void ExpectQuiet(pid_t pid) {
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(1s);
  const long used = CpuTicks(pid) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks used in one quiet second";
}

// Children started while this lives get the usual default soft limit of 1,024 open files, as an
// agent started from a desktop session has; this process keeps its own limit.
class DefaultSoftLimit {
 public:
  DefaultSoftLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(1024, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DefaultSoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t Hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

// This side of a flood holds more sockets than the usual soft limit allows: raise this process's
// own soft limit to what the flood needs, when the hard limit permits.
bool RoomForSockets(rlim_t need) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need) return false;
    limit.rlim_cur = need;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return true;
}

std::unique_ptr<testing::Child> StartAgent(const testing::TempDir& dir, std::vector<std::string> args,
                                           std::map<std::string, std::string> env, rlim_t* hard) {
  std::filesystem::create_directories(dir / "agent");
  env.insert(
      {{"PROGRAMDATA", dir / "state"}, {"HOME", dir / "home"}, {"PATH", "/usr/bin:/bin"}, {"ZORV_AUTO_UPDATE", "0"}});
  DefaultSoftLimit limit;
  *hard = limit.Hard();
  return std::make_unique<testing::Child>(kBin + "/zorv-varnolt", args, env, dir / "agent");
}

void ExpectRaisedLimit(pid_t pid, rlim_t hard) {
  const unsigned long want = hard == RLIM_INFINITY ? 65'536 : std::min<rlim_t>(hard, 65'536);
  EXPECT_EQ(SoftOpenFiles(pid), want) << "started with a soft limit of 1024, hard " << hard;
}

bool WaitForFile(const std::string& path, std::chrono::seconds limit = 30s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string Request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& token = "", const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!token.empty()) r += "X-Varnolt-Token: " + token + "\r\n";
  if (method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

TEST(LoadFlood, WindowAnswersPollsAndAJoinWhileAThousandIdleConnectionsAreOpen) {
  if (!RoomForSockets(2048)) GTEST_SKIP() << "the hard limit on open files is below 2048";
  testing::TempDir dir;
  testing::WriteBrowserStandIn(dir / "browser", dir / "window.url");

  testing::Child keygen(kBin + "/varnolt-devportal", {"keygen", "--key-file", dir / "portal.key"}, {}, dir.Path());
  ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
  std::string public_key = keygen.Stdout();
  while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
  std::filesystem::create_directories(dir / "portal");
  testing::Child portal(kBin + "/varnolt-devportal",
                        {"serve", "--tls", "--cert-out", dir / "portal.pem", "--key-file", dir / "portal.key",
                         "--port-file", dir / "portal.url", "--capability", "control"},
                        {}, dir / "portal");
  ASSERT_TRUE(WaitForFile(dir / "portal.url")) << portal.Stderr();
  std::string out;
  for (int i = 0; i < 500 && out.find("Support code") == std::string::npos; ++i) {
    out = portal.Stdout();
    std::this_thread::sleep_for(10ms);
  }
  std::smatch code;
  ASSERT_TRUE(std::regex_search(out, code, std::regex(R"(\(control\): (\d{3} \d{3} \d{3}))"))) << out;

  rlim_t hard = 0;
  auto agent = StartAgent(dir, {"-run"},
                          {{"BROWSER", dir / "browser"},
                           {"ZORV_PORTAL_URL", testing::ReadText(dir / "portal.url")},
                           {"ZORV_PORTAL_PUBLIC_KEY", public_key},
                           {"CURL_CA_BUNDLE", dir / "portal.pem"}},
                          &hard);
  ASSERT_TRUE(WaitForFile(dir / "window.url")) << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStderr("main: LAN discovery + messaging active")) << agent->Stderr();
  std::smatch w;
  const std::string url = testing::ReadText(dir / "window.url");
  ASSERT_TRUE(std::regex_match(url, w, std::regex(R"(http://(127\.0\.0\.1:(\d+))/\?t=([A-Za-z0-9_-]{32}))"))) << url;
  const std::string host = w[1], token = w[3];
  const int port = std::stoi(w[2]);
  ExpectRaisedLimit(agent->Pid(), hard);

  const std::string state = Request("GET", "/api/state", host, token);
  {
    Socket warm(port);
    ASSERT_EQ(Ask(warm, state).status, 200);
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t baseline = OpenDescriptors(agent->Pid());

  // Half of them connected and silent, half kept alive after one answered request, interleaved so
  // that both kinds are among the newest.
  std::vector<std::unique_ptr<Socket>> idle;
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Socket>(port));
    ASSERT_TRUE(idle.back()->Connected()) << "connection " << i;
    if (i % 2 == 1 && Ask(*idle.back(), Request("GET", "/app.css", host)).status == 200) ++answered;
  }
  EXPECT_EQ(answered, 500) << "every kept-alive connection had its request answered";
  // The cap still bounds what the flood costs the agent.
  EXPECT_LE(OpenDescriptors(agent->Pid()), baseline + 256 + 4);

  std::chrono::milliseconds slowest{};
  for (int i = 0; i < 20; ++i) {
    Socket poll(port);
    Answer a = Ask(poll, state);
    EXPECT_EQ(a.status, 200) << "poll " << i;
    EXPECT_THAT(a.body, HasSubstr(R"("session":)")) << "poll " << i;
    slowest = std::max(slowest, a.took);
  }
  Socket terms(port);
  EXPECT_EQ(Ask(terms, Request("POST", "/api/terms", host, token, R"({"accepted":true})")).body, R"({"ok":true})"
                                                                                                 "\n");
  Socket join(port);
  Answer joined = Ask(join, Request("POST", "/api/join", host, token, R"({"code":")" + std::string(code[1]) + R"("})"));
  EXPECT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body, R"({"ok":true,"session":"joining"})"
                         "\n");
  std::printf(
      "window flood: agent fds %zu before, %zu with 1000 idle clients; slowest of 20 polls %lld ms, "
      "join %lld ms\n",
      baseline, OpenDescriptors(agent->Pid()), static_cast<long long>(slowest.count()),
      static_cast<long long>(joined.took.count()));

  // Every descriptor the flood took is given back once the clients leave.
  idle.clear();
  terms.Close();
  join.Close();
  EXPECT_LE(WaitForDescriptors(agent->Pid(), baseline, 5s), baseline);
  ExpectQuiet(agent->Pid());
  EXPECT_EQ(agent->Wait(0ms), -1) << "the agent is still running";
}

// What one garbage connection does.
enum class Garbage { kRandomBytes, kRandomLine, kHalfLine, kOverlongLine, kImmediateClose, kSilent };
constexpr Garbage kGarbageKinds[] = {Garbage::kRandomBytes,  Garbage::kRandomLine,     Garbage::kHalfLine,
                                     Garbage::kOverlongLine, Garbage::kImmediateClose, Garbage::kSilent};

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

TEST(LoadFlood, LocalNetworkSurvivesGarbageAndGivesBackEveryDescriptor) {
  if (!RoomForSockets(2048)) GTEST_SKIP() << "the hard limit on open files is below 2048";
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home/.local/share/zorv-varnolt");
  testing::WriteText(dir / "home/.local/share/zorv-varnolt/profile", "service\n");
  rlim_t hard = 0;
  // Any well-formed key: no token in this flood verifies.
  auto agent = StartAgent(dir, {"-run", "-headless"},
                          {{"ZORV_PORTAL_PUBLIC_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}, &hard);
  ASSERT_TRUE(agent->WaitForStderr("main: RBAC host service listening on")) << agent->Stderr();
  std::smatch m;
  const std::string log = agent->Stderr();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(main: LAN discovery \+ messaging active on :(\d+))"))) << log;
  const int message_port = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(main: RBAC host service listening on 127\.0\.0\.1:(\d+))")))
      << log;
  const int service_port = std::stoi(m[1]);
  ExpectRaisedLimit(agent->Pid(), hard);
  std::this_thread::sleep_for(200ms);
  const std::size_t baseline = OpenDescriptors(agent->Pid());

  // Ten waves of 500, alternating between the two ports. The silent ones stay open on this side to
  // the end: the agent has to let go of them itself, to make room for newer connections or at its
  // read deadlines.
  std::mt19937 rng(20261215);
  std::vector<std::unique_ptr<Socket>> silent;
  std::size_t peak = 0;
  for (int wave = 0; wave < 10; ++wave) {
    std::vector<std::unique_ptr<Socket>> batch;
    for (int i = 0; i < 500; ++i) {
      batch.push_back(std::make_unique<Socket>(i % 2 == 0 ? service_port : message_port));
      ASSERT_TRUE(batch.back()->Connected()) << "wave " << wave << ", connection " << i;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Socket& s = *batch[i];
      switch (kGarbageKinds[(i / 2 + static_cast<std::size_t>(wave)) % std::size(kGarbageKinds)]) {
        case Garbage::kRandomBytes:
          s.Send(RandomBytes(rng, 1 + rng() % 512));
          break;
        case Garbage::kRandomLine:
          s.Send(RandomBytes(rng, rng() % 512) + "\n");
          break;
        case Garbage::kHalfLine:
          s.Send(R"({"type":"auth","token":{"token":{"role":"vie)");
          break;
        case Garbage::kOverlongLine:
          s.Send(std::string(70 * 1024, 'x'));  // past the line bound, no line feed
          break;
        case Garbage::kImmediateClose:
          break;
        case Garbage::kSilent:
          silent.push_back(std::move(batch[i]));
          continue;
      }
      s.Close();
    }
    peak = std::max(peak, OpenDescriptors(agent->Pid()));
  }
  EXPECT_EQ(agent->Wait(0ms), -1) << "the agent is still running";

  // The newest silent ones are closed by the read deadlines (10 s after their accept) while this
  // side still holds them open; then everything the flood took is back.
  const std::size_t after = WaitForDescriptors(agent->Pid(), baseline, 15s);
  EXPECT_LE(after, baseline) << "peak " << peak;
  std::printf("lan flood: agent fds %zu before, peak %zu during 5000 connections (%zu silent), %zu after\n", baseline,
              peak, silent.size(), after);
  silent.clear();

  // Both still answer as before.
  Socket message(message_port);
  ASSERT_TRUE(message.Send(R"({"from":"a","text":"hello after the flood","at":"now"})"
                           "\n"));
  EXPECT_TRUE(agent->WaitForStderr(": hello after the flood\n", 5s));
  EXPECT_TRUE(
      std::regex_search(agent->Stderr(), std::regex(R"(lan message from 127\.0\.0\.1:\d+: hello after the flood\n)")));
  Socket refused(service_port);
  ASSERT_TRUE(refused.Send(R"({"type":"auth","token":null})"
                           "\n"));
  EXPECT_EQ(refused.ReadUntil(Clock::now() + kPrompt, [](const std::string& got) { return got.ends_with('\n'); }),
            R"({"type":"denied"})"
            "\n");
  ExpectQuiet(agent->Pid());
  EXPECT_EQ(agent->Wait(0ms), -1) << "the agent is still running";
}

// Any host on the network may send message lines as fast as it can connect; each logged line costs
// the customer's disk. The log takes a few lines a second from each sender and counts the rest.
TEST(LoadFlood, AMessageFloodReachesTheLogWithinItsLimitsAndTheRestIsCounted) {
  testing::TempDir dir;
  rlim_t hard = 0;
  auto agent = StartAgent(dir, {"-run", "-headless"}, {}, &hard);
  ASSERT_TRUE(agent->WaitForStderr("main: LAN discovery + messaging active")) << agent->Stderr();
  std::smatch m;
  const std::string started = agent->Stderr();
  ASSERT_TRUE(std::regex_search(started, m, std::regex(R"(main: LAN discovery \+ messaging active on :(\d+))")));
  const int port = std::stoi(m[1]);

  // Two senders, one after the other, each message awaited until the agent closes its connection
  // (so it has been handled) before the next.
  constexpr int kEach = 100;
  const char* const senders[] = {"127.0.0.1", "127.0.0.2"};
  const auto start = Clock::now();
  for (const char* from : senders) {
    for (int i = 0; i < kEach; ++i) {
      Socket s(port, from);
      ASSERT_TRUE(s.Connected()) << from << " message " << i;
      ASSERT_TRUE(s.Send(R"({"from":"flood","text":"flood line )" + std::to_string(i) +
                         R"(","at":"now"})"
                         "\n"));
      s.ReadUntil(Clock::now() + 5s, [](const std::string&) { return false; });
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0);

  // Each sender: its burst of 5, then at most 2 a second. The report line, written at the latest on
  // the way out, counts every message that is not in the log.
  const std::string log = testing::ReadText(dir / "state/ZORV/zorv-varnolt/varnolt.log");
  long logged = 0;
  for (const char* from : senders) {
    const std::regex line(std::string(R"(lan message from )") + from + R"(:\d+: flood line \d+\n)");
    const long n = std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    EXPECT_GE(n, 5) << from;
    EXPECT_LE(n, 5 + static_cast<long>(2 * took) + 1) << from << " in " << took << " s";
    logged += n;
  }
  const std::regex report(R"(lan: (\d+) message\(s\) from (\d+) sender\(s\) not logged \(rate limit\)\n)");
  long counted = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), report); it != std::sregex_iterator(); ++it) {
    counted += std::stol((*it)[1]);
    EXPECT_LE(std::stoi((*it)[2]), 2);
  }
  EXPECT_EQ(logged + counted, 2 * kEach) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  std::printf("message flood: %d messages from 2 senders in %.1f s; %ld logged, %ld counted\n", 2 * kEach, took, logged,
              counted);
}

// The process's descriptors are shared by the window and the local network. An agent whose hard
// limit is the usual 1,024 cannot raise it; a flood of silent connections from the network must
// still leave the window enough of them to answer the page.
TEST(LoadFlood, LocalNetworkFloodLeavesTheWindowItsDescriptors) {
  if (!RoomForSockets(4096)) GTEST_SKIP() << "the hard limit on open files is below 4096";
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home/.local/share/zorv-varnolt");
  testing::WriteText(dir / "home/.local/share/zorv-varnolt/profile", "service\n");
  testing::WriteBrowserStandIn(dir / "browser", dir / "window.url");
  std::filesystem::create_directories(dir / "agent");
  testing::Child agent("/bin/sh", {"-c", "ulimit -n 1024 && exec \"$0\" -run", kBin + "/zorv-varnolt"},
                       {{"PROGRAMDATA", dir / "state"},
                        {"HOME", dir / "home"},
                        {"PATH", "/usr/bin:/bin"},
                        {"BROWSER", dir / "browser"},
                        {"ZORV_AUTO_UPDATE", "0"},
                        {"ZORV_PORTAL_PUBLIC_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
                       dir / "agent");
  ASSERT_TRUE(WaitForFile(dir / "window.url")) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("main: RBAC host service listening on")) << agent.Stderr();
  std::smatch m;
  const std::string url = testing::ReadText(dir / "window.url");
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://(127\.0\.0\.1:(\d+))/\?t=([A-Za-z0-9_-]{32}))"))) << url;
  const std::string host = m[1], token = m[3];
  const int window_port = std::stoi(m[2]);
  const std::string log = agent.Stderr();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(main: LAN discovery \+ messaging active on :(\d+))"))) << log;
  const int message_port = std::stoi(m[1]);
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(main: RBAC host service listening on 127\.0\.0\.1:(\d+))")))
      << log;
  const int service_port = std::stoi(m[1]);
  ASSERT_EQ(SoftOpenFiles(agent.Pid()), 1024u);
  std::this_thread::sleep_for(200ms);
  const std::size_t baseline = OpenDescriptors(agent.Pid());

  // More silent connections to each port than the agent has descriptors.
  std::vector<std::unique_ptr<Socket>> silent;
  for (int i = 0; i < 1100; ++i) {
    for (int port : {message_port, service_port}) {
      silent.push_back(std::make_unique<Socket>(port));
      ASSERT_TRUE(silent.back()->Connected()) << "connection " << silent.size();
    }
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t held = OpenDescriptors(agent.Pid());
  EXPECT_LE(held, baseline + 2 * 256 + 8) << "each port holds at most its cap of connections being read";

  Socket poll(window_port);
  Answer a = Ask(poll, Request("GET", "/api/state", host, token));
  EXPECT_EQ(a.status, 200) << "a poll while the network flood holds its connections";
  // The newest connection on each port is served: the flood cannot keep a message out either.
  Socket message(message_port);
  ASSERT_TRUE(message.Send(R"({"from":"a","text":"hello through the flood","at":"now"})"
                           "\n"));
  EXPECT_TRUE(agent.WaitForStderr(": hello through the flood\n", 5s));
  std::printf("lan flood at 1024 descriptors: agent fds %zu before, %zu with 2200 silent clients; poll %lld ms\n",
              baseline, held, static_cast<long long>(a.took.count()));

  silent.clear();
  poll.Close();
  EXPECT_LE(WaitForDescriptors(agent.Pid(), baseline, 5s), baseline);
  EXPECT_EQ(agent.Wait(0ms), -1) << "the agent is still running";
}

}  // namespace
}  // namespace varnolt
