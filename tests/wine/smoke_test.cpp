// The Windows executable under Wine, driven from Linux the way the end-to-end tests drive the Linux
// binary: a headless start, the window with its token and a join against the development portal, a
// message on the local network, install and uninstall. Run by scripts/test --windows, which names the
// executable (VARNOLT_WINDOWS_EXE) and a fresh Wine prefix (WINEPREFIX); every agent goes through
// scripts/lan-loopback like every other agent our tests start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/devportal/http_client.h"
#include "tests/platform/xvfb.h"
#include "tests/support/agent_window.h"
#include "tests/support/coturn.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/wine/trusted_root.h"

namespace varnolt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::WaitUntil;
namespace fs = std::filesystem;

const std::string kWine = std::string(VARNOLT_SOURCE_DIR) + "/scripts/wine";
const std::string kDevPortal = std::string(VARNOLT_BINARY_DIR) + "/varnolt-devportal";

std::string Required(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// What Windows programs under this prefix see as C:\.
fs::path DriveC() { return fs::path(Required("WINEPREFIX")) / "drive_c"; }
fs::path StateDir() { return DriveC() / "ProgramData/ZORV/zorv-varnolt"; }

// Output lines of Windows programs end in CR LF.
std::string WithoutCarriageReturns(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Runs a Windows tool (reg, schtasks) under the prefix and returns its exit code.
int RunTool(const std::vector<std::string>& args, const fs::path& dir, std::string* out = nullptr) {
  testing::Child tool(kWine, args, {{"WINEPREFIX", Required("WINEPREFIX")}, {"PATH", "/usr/bin:/bin"}}, dir);
  const int code = tool.Wait(std::chrono::seconds(60));
  if (out != nullptr) *out = WithoutCarriageReturns(tool.Stdout());
  return code;
}

class Portal;

class UnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Required("WINEPREFIX").empty()) << "run through scripts/test --windows";
    ASSERT_TRUE(fs::exists(Required("VARNOLT_WINDOWS_EXE"))) << "VARNOLT_WINDOWS_EXE names no file";
  }

  void SetUp() override {
    std::error_code ec;
    fs::remove_all(StateDir(), ec);  // each test starts as a first run
    // The browser the agent opens (through the system's URL handler, Wine's winebrowser) is a
    // script that writes down the address it was given.
    testing::WriteText(dir_ / "browser",
                       "#!/bin/sh\nprintf '%s' \"$1\" > \"$VARNOLT_URL_NOTE.part\" && "
                       "mv \"$VARNOLT_URL_NOTE.part\" \"$VARNOLT_URL_NOTE\"\n");
    fs::permissions(dir_ / "browser", fs::perms::owner_all);
    ASSERT_EQ(
        RunTool({"reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", dir_ / "browser", "/f"},
                dir_.Path()),
        0);
  }

  std::map<std::string, std::string> AgentEnv() const {
    return {{"WINEPREFIX", Required("WINEPREFIX")},
            {"PATH", "/usr/bin:/bin"},
            {"HOME", Required("HOME")},
            {"ZORV_AUTO_UPDATE", "0"},
            {"VARNOLT_URL_NOTE", dir_ / "window.url"}};
  }

  std::unique_ptr<testing::Child> StartAgent(const std::vector<std::string>& args,
                                             std::map<std::string, std::string> extra = {}) {
    auto env = AgentEnv();
    env.merge(extra);
    std::vector<std::string> all{Required("VARNOLT_WINDOWS_EXE")};
    all.insert(all.end(), args.begin(), args.end());
    fs::create_directories(dir_ / "agent");
    return std::make_unique<testing::Child>(kWine, all, env, dir_ / "agent");
  }

  static std::string Log() { return WithoutCarriageReturns(testing::ReadText((StateDir() / "varnolt.log").string())); }
  static bool LogHas(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
  }

  void JoinThroughTheWindowAndQuit(const Portal& portal, const std::string& portal_url);

  testing::TempDir dir_;
};

TEST_F(UnderWine, AHeadlessRunTakesAnIdentityAndLogsAMessageFromTheLocalNetwork) {
  auto agent = StartAgent({"--run", "--headless"});
  ASSERT_TRUE(LogHas("main: LAN discovery + messaging active on :")) << Log();
  std::smatch m;
  const std::string log = Log();
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex(R"(ZORV Varnolt Remote v1\.1\.0 starting )"
                                           "\u2014"
                                           R"( device=(ZORV(-[0-9A-F]{4}){3}) )")))
      << log;
  EXPECT_THAT(log, HasSubstr("installer: running in portable mode (nothing installed)\n"));
  const std::string machine_id = testing::ReadText((StateDir() / "machine_id").string());
  EXPECT_TRUE(std::regex_match(machine_id, std::regex("[0-9a-f]{32}\n?"))) << machine_id;

  // A message to its message port, from this side of the loopback.
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(messaging active on :(\d+)\n)")));
  testing::Socket message(std::stoi(m[1]));
  ASSERT_TRUE(message.Send(R"({"from":"linux","text":"hello from the other system","at":"now"})"
                           "\n"));
  EXPECT_TRUE(LogHas(": hello from the other system\n"));
  EXPECT_TRUE(
      std::regex_search(Log(), std::regex(R"(lan message from 127\.0\.0\.1:\d+: hello from the other system\n)")));
}

// The development portal on this side, over plain HTTP on 127.0.0.1 (the Windows side reaches it
// through WinHTTP), with one support code for a control session.
class Portal {
 public:
  enum class Scheme { kHttp, kHttps };
  explicit Portal(const testing::TempDir& dir, Scheme scheme = Scheme::kHttp) {
    testing::Child keygen(kDevPortal, {"keygen", "--key-file", dir / "portal.key"}, {}, dir.Path());
    EXPECT_EQ(keygen.Wait(), 0) << keygen.Stderr();
    public_key_ = keygen.Stdout();
    while (!public_key_.empty() && public_key_.back() == '\n') public_key_.pop_back();
    fs::create_directories(dir / "portal");
    std::vector<std::string> args{"serve",        "--key-file", dir / "portal.key", "--port-file", dir / "portal.url",
                                  "--capability", "control",    "--case",           "C-4242"};
    if (scheme == Scheme::kHttps) args.insert(args.end(), {"--tls", "--cert-out", dir / "portal.pem"});
    server_ = std::make_unique<testing::Child>(kDevPortal, args, std::map<std::string, std::string>{}, dir / "portal");
    std::smatch m;
    std::string out;
    WaitUntil([&] {
      out = server_->Stdout();
      return std::regex_search(out, m, std::regex(R"(\(control\): (\d{3} \d{3} \d{3}))"));
    });
    if (!m.empty()) code_ = m[1];
    WaitUntil([&] { return !testing::ReadText(dir / "portal.url").empty(); });
    url_ = testing::ReadText(dir / "portal.url");
  }
  const std::string& Url() const { return url_; }
  const std::string& PublicKey() const { return public_key_; }
  const std::string& Code() const { return code_; }

 private:
  std::unique_ptr<testing::Child> server_;
  std::string public_key_, code_, url_;
};

// Opens the window of an agent that asks the given portal, joins with the portal's code, quits.
void UnderWine::JoinThroughTheWindowAndQuit(const Portal& portal, const std::string& portal_url) {
  ASSERT_FALSE(portal.Code().empty());
  auto agent = StartAgent({"--run"}, {{"ZORV_PORTAL_URL", portal_url}, {"ZORV_PORTAL_PUBLIC_KEY", portal.PublicKey()}});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "window.url"); }, std::chrono::seconds(60))) << Log();
  std::smatch w;
  const std::string url = testing::ReadText(dir_ / "window.url");
  ASSERT_TRUE(std::regex_match(url, w, std::regex(R"((http://127\.0\.0\.1:\d+)/\?t=([A-Za-z0-9_-]{32}))"))) << url;
  const std::string base = w[1], token = w[2];

  testing::HttpClient http;
  auto page = http.Send(testing::HttpRequest{"GET", base + "/?t=" + token, "", {}});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(token));
  for (const char* header : {"Content-Security-Policy: ", "X-Frame-Options: DENY", "X-Content-Type-Options: nosniff",
                             "Referrer-Policy: no-referrer"}) {
    EXPECT_THAT(page.headers, HasSubstr(header));
  }
  EXPECT_EQ(http.Send(testing::HttpRequest{"GET", base + "/api/state", "", {}}).status, 403) << "no token, no state";

  auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    testing::HttpRequest r{method, base + path, body, {"Content-Type: application/json", "X-Varnolt-Token: " + token}};
    auto reply = http.Send(r);
    while (!reply.body.empty() && reply.body.back() == '\n') reply.body.pop_back();
    return reply;
  };
  EXPECT_EQ(api("POST", "/api/terms", R"({"accepted":true})").body, R"({"ok":true})");
  EXPECT_EQ(api("POST", "/api/lang", R"({"lang":"de"})").status, 200);
  auto joined = api("POST", "/api/join", R"({"code":")" + portal.Code() + R"(","case":""})");
  EXPECT_EQ(joined.body, R"({"ok":true,"session":"joining"})");
  auto state = api("GET", "/api/state");
  EXPECT_THAT(state.body, HasSubstr(R"("session":"joining")"));
  EXPECT_THAT(state.body, HasSubstr(R"("capability":"control")"));
  EXPECT_THAT(state.body, HasSubstr(R"("lang":"de")"));
  EXPECT_THAT(state.body, HasSubstr(R"("acceptedTerms":true)"));

  EXPECT_EQ(api("POST", "/api/quit").body, R"({"ok":true})");
  EXPECT_EQ(agent->Wait(std::chrono::seconds(60)), 0);
  EXPECT_THAT(Log(), HasSubstr(" registered for case C-4242 (Acme Ltd); waiting for the engineer's side\n"));
  EXPECT_THAT(Log(), HasSubstr("main: shutdown requested; stopping agent\n"));
}

TEST_F(UnderWine, TheWindowServesItsPageAndAJoinReachesThePortalThenQuitEndsWithCodeZero) {
  Portal portal(dir_);
  JoinThroughTheWindowAndQuit(portal, portal.Url());
}

// The system's certificate store decides: the portal's certificate is added to the prefix's
// trusted roots, as an administrator would add a private portal's, and the name checked is localhost.
TEST_F(UnderWine, AJoinOverHttpsTrustsTheSystemsCertificateStore) {
  Portal portal(dir_, Portal::Scheme::kHttps);
  const std::string url = portal.Url();
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
  ASSERT_EQ(RunTool(TrustAsRoot(dir_ / "portal.pem"), dir_.Path()), 0);
  JoinThroughTheWindowAndQuit(portal, "https://localhost:" + url.substr(std::string("https://127.0.0.1:").size()));
}

// A Windows path as this side sees it under the prefix.
fs::path OnThisSide(std::string windows_path) {
  if (windows_path.rfind("C:\\", 0) != 0) return {};
  std::replace(windows_path.begin(), windows_path.end(), '\\', '/');
  return DriveC() / windows_path.substr(3);
}

// The tasks registered for the agent, as the Task Scheduler keeps them: a file per task (Wine's
// schtasks /query answers 0 for any name, so it cannot tell).
std::vector<std::string> AutostartTasks() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(DriveC() / "windows/system32/tasks", ec)) {
    const std::string name = task.path().filename().string();
    if (name.starts_with("ZORV Varnolt Remote")) names.push_back(name);
  }
  return names;
}

TEST_F(UnderWine, InstallCopiesMakesTheShortcutAndAutostartAndUninstallRemovesThem) {
  auto installing = StartAgent({"--install", "--headless"});
  ASSERT_TRUE(LogHas("installer: enabled start-with-system (unattended access)\n")) << Log();
  installing->Signal(SIGKILL);
  installing->Wait();
  std::string log = Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(installer: installed ZORV Varnolt Remote to (C:\\[^\n]*)\n)")))
      << log;
  const fs::path installed = OnThisSide(m[1]);
  EXPECT_EQ(installed.filename(), "ZORV Varnolt.exe");
  EXPECT_EQ(testing::ReadText(installed), testing::ReadText(Required("VARNOLT_WINDOWS_EXE")));
  EXPECT_THAT(log, HasSubstr("installer: created application shortcut\n"));
  EXPECT_THAT(log, Not(HasSubstr("could not")));
  std::vector<fs::path> shortcuts;
  for (const auto& user : fs::directory_iterator(DriveC() / "users")) {
    fs::path lnk = user.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/ZORV Varnolt Remote.lnk";
    if (fs::exists(lnk)) shortcuts.push_back(lnk);
  }
  EXPECT_EQ(shortcuts.size(), 1u);
  EXPECT_EQ(AutostartTasks().size(), 1u) << "the logon task";

  auto uninstalling = StartAgent({"--uninstall"});
  EXPECT_EQ(uninstalling->Wait(std::chrono::seconds(60)), 0);
  EXPECT_THAT(Log(), HasSubstr("installer: uninstalled ZORV Varnolt Remote\n"));
  EXPECT_FALSE(fs::exists(installed));
  for (const auto& lnk : shortcuts) EXPECT_FALSE(fs::exists(lnk));
  EXPECT_THAT(AutostartTasks(), ::testing::IsEmpty()) << "the task is gone";
  EXPECT_NE(
      RunTool({"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "ZORV Varnolt Remote"},
              dir_.Path()),
      0);
}

}  // namespace
}  // namespace varnolt

namespace varnolt {
namespace {

const std::string kEngineer = std::string(VARNOLT_BINARY_DIR) + "/varnolt-engineer";

// Support across the internet with the Windows executable: a coturn node on this side over TLS
// (its certificate added to the prefix's trusted roots, as the portal's is), the development portal
// placing the session on it, the engineer's console waiting there, and the agent under Wine on a
// private X screen: the customer types the code and allows in the window's API, the agent reaches
// the console through the relay with Schannel, and frames of its screen arrive.
TEST_F(UnderWine, TheRelayedRoadReachesTheEngineersConsole) {
  auto screen = x11_test::Xvfb::Start(320, 240);
  ASSERT_TRUE(screen.has_value()) << "Xvfb did not start";
  // A prefix keeps the display it was made with: this one is made with the private screen, so that
  // the agent's GDI capture can read it.
  const fs::path prefix = dir_ / "display-prefix";
  const std::map<std::string, std::string> env{
      {"WINEPREFIX", prefix.string()}, {"VARNOLT_WINE_DISPLAY", screen->Display()},
      {"PATH", "/usr/bin:/bin"},       {"HOME", Required("HOME")},
      {"ZORV_AUTO_UPDATE", "0"},       {"VARNOLT_URL_NOTE", dir_ / "window.url"}};
  auto tool = [&](const std::vector<std::string>& args) {
    testing::Child t(kWine, args, env, dir_.Path());
    return t.Wait(std::chrono::seconds(120));
  };
  const fs::path state_dir = prefix / "drive_c/ProgramData/ZORV/zorv-varnolt";
  auto log = [&] { return WithoutCarriageReturns(testing::ReadText((state_dir / "varnolt.log").string())); };
  ASSERT_EQ(tool({"reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", dir_ / "browser", "/f"}),
            0);
  const std::string secret = "wine-road-secret";
  testing::Coturn relay(secret, testing::CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();
  testing::WriteText(dir_ / "relay.secret", secret + "\n");
  fs::permissions(dir_ / "relay.secret", fs::perms::owner_read | fs::perms::owner_write);

  testing::Child keygen(kDevPortal, {"keygen", "--key-file", dir_ / "portal.key"}, {}, dir_.Path());
  ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
  std::string public_key = keygen.Stdout();
  while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
  fs::create_directories(dir_ / "portal");
  testing::Child portal(
      kDevPortal,
      {"serve", "--tls", "--cert-out", dir_ / "portal.pem", "--key-file", dir_ / "portal.key", "--port-file",
       dir_ / "portal.url", "--engineer-secret-file", dir_ / "engineer.secret", "--relay",
       "127.0.0.1:" + std::to_string(relay.Port()) + ",tls-name=" + testing::Coturn::kTlsName +
           ",secret-file=" + (dir_ / "relay.secret")},
      {}, dir_ / "portal");
  ASSERT_TRUE(WaitUntil([&] { return !testing::ReadText(dir_ / "portal.url").empty(); })) << portal.Stderr();
  const std::string url = testing::ReadText(dir_ / "portal.url");
  const std::string port = url.substr(std::string("https://127.0.0.1:").size());
  // Windows trusts the system store only: both certificates go into the prefix's roots; the console
  // on this side trusts them from one bundle.
  ASSERT_EQ(tool(TrustAsRoot(dir_ / "portal.pem")), 0);
  ASSERT_EQ(tool(TrustAsRoot(relay.CaFile())), 0);
  testing::WriteText(dir_ / "trusted.pem", testing::ReadText(dir_ / "portal.pem") + testing::ReadText(relay.CaFile()));

  testing::Child engineer_key(kEngineer, {"keygen-engineer", "--key-file", dir_ / "engineer.key"}, {}, dir_.Path());
  ASSERT_EQ(engineer_key.Wait(), 0) << engineer_key.Stderr();
  testing::Child console(kEngineer,
                         {"support",
                          "--portal",
                          url,
                          "--ca-file",
                          dir_ / "trusted.pem",
                          "--portal-public-key",
                          public_key,
                          "--secret-file",
                          dir_ / "engineer.secret",
                          "--key-file",
                          dir_ / "engineer.key",
                          "--subject",
                          "ana@portal",
                          "--case",
                          "C-4242",
                          "--company",
                          "Acme Ltd",
                          "--capability",
                          "view",
                          "--watch-seconds",
                          "5"},
                         {}, dir_.Path());
  std::smatch code;
  std::string out;
  ASSERT_TRUE(WaitUntil([&] {
    out = console.Stdout();
    return std::regex_search(out, code, std::regex(R"(support code (\d{3}) (\d{3}) (\d{3}) )"));
  })) << out
      << console.Stderr();

  auto agent_env = env;
  agent_env["ZORV_PORTAL_URL"] = "https://localhost:" + port;
  agent_env["ZORV_PORTAL_PUBLIC_KEY"] = public_key;
  fs::create_directories(dir_ / "agent");
  auto agent = std::make_unique<testing::Child>(
      kWine, std::vector<std::string>{Required("VARNOLT_WINDOWS_EXE"), "--run"}, agent_env, dir_ / "agent");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "window.url"); }, std::chrono::seconds(60))) << log();
  std::smatch w;
  const std::string window = testing::ReadText(dir_ / "window.url");
  ASSERT_TRUE(std::regex_match(window, w, std::regex(R"((http://127\.0\.0\.1:\d+)/\?t=([A-Za-z0-9_-]{32}))")));
  const std::string base = w[1], token = w[2];
  testing::HttpClient http;
  auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return http.Send(testing::HttpRequest{
        method, base + path, body, {"Content-Type: application/json", "X-Varnolt-Token: " + token}});
  };
  EXPECT_EQ(api("POST", "/api/terms", R"({"accepted":true})").status, 200);
  const std::string typed = std::string(code[1]) + std::string(code[2]) + std::string(code[3]);
  EXPECT_EQ(api("POST", "/api/join", R"({"code":")" + typed + R"("})").status, 200);
  std::smatch request;
  std::string state;
  ASSERT_TRUE(WaitUntil([&] {
    state = api("GET", "/api/state").body;
    return std::regex_search(state, request, std::regex(R"re("request":\{[^}]*"id":"([^"]+)")re"));
  })) << state
      << log();
  EXPECT_THAT(state, HasSubstr(R"("remote":"relay relay.varnolt.test")"));
  EXPECT_EQ(api("POST", "/api/consent", R"({"id":")" + std::string(request[1]) + R"(","answer":"allow"})").status, 200);

  ASSERT_TRUE(WaitUntil([&] { return console.Stdout().find("live: frame of ") != std::string::npos; },
                        std::chrono::seconds(60)))
      << console.Stdout() << console.Stderr() << log();
  EXPECT_THAT(log(), HasSubstr("main: connected to ana@portal through relay.varnolt.test"));
  EXPECT_EQ(console.Wait(std::chrono::seconds(60)), 0) << console.Stdout() << console.Stderr();
  EXPECT_EQ(api("POST", "/api/quit").status, 200);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(60)), 0);
  testing::Child stop_server("/usr/bin/wineserver", {"-k"}, {{"WINEPREFIX", prefix.string()}}, dir_.Path());
  stop_server.Wait(std::chrono::seconds(30));
}

}  // namespace
}  // namespace varnolt
