// The system proxy as Windows programs read it, through WinHTTP: the user's Internet settings
// first, then WinHTTP's machine-wide setting. The cases write both settings (Wine's prefix of the
// run is theirs to change) and put them back to "no proxy" however they end.
#ifdef _WIN32
#include <windows.h>

#include <winhttp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/relay/client.h"

namespace varnolt::relay {
namespace {

constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The user's settings as the Internet options keep them (DefaultConnectionSettings): a version,
// a counter and flags, then the proxy list, the bypass list and a configuration script's address,
// each a length and its characters.
void SetUserProxy(const std::string& proxies, const std::string& bypass, bool enabled) {
  constexpr std::uint32_t kVersion = 0x46, kDirect = 1, kProxy = 2;
  std::vector<std::uint8_t> blob;
  const auto word = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto text = [&](const std::string& s) {
    word(static_cast<std::uint32_t>(s.size()));
    blob.insert(blob.end(), s.begin(), s.end());
  };
  word(kVersion);
  word(1);
  word(enabled ? kDirect | kProxy : kDirect);
  text(proxies);
  text(bypass);
  text("");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(
      RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetMachineProxy(const wchar_t* proxies, const wchar_t* bypass) {
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = proxies != nullptr ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
  info.lpszProxy = const_cast<wchar_t*>(proxies);
  info.lpszProxyBypass = const_cast<wchar_t*>(bypass);
  ASSERT_TRUE(WinHttpSetDefaultProxyConfiguration(&info)) << GetLastError();
}

std::string Outcome(const Result<std::optional<Proxy>>& got) {
  if (!got) return "error: " + got.error().Text();
  if (!*got) return "";
  return (*got)->host + ":" + std::to_string((*got)->port);
}

class SystemProxyWindows : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    SetMachineProxy(nullptr, nullptr);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kConnections, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, L"DefaultConnectionSettings");
      RegCloseKey(key);
    }
  }
};

TEST_F(SystemProxyWindows, NoProxySetIsNone) { EXPECT_EQ(Outcome(SystemProxy("relay.varnolt.test")), ""); }

TEST_F(SystemProxyWindows, WinHttpsMachineSettingNamesTheProxyAndTheHostsReachedDirectly) {
  SetMachineProxy(L"http=web.corp.test:8080;https=secure.corp.test:3128", L"*.direct.test;<local>");
  EXPECT_EQ(Outcome(SystemProxy("relay.varnolt.test")), "secure.corp.test:3128");
  EXPECT_EQ(Outcome(SystemProxy("relay.direct.test")), "");
  EXPECT_EQ(Outcome(SystemProxy("relay")), "");
}

TEST_F(SystemProxyWindows, TheUsersSettingsComeBeforeTheMachinesAndOneSwitchedOffDoesNotCount) {
  SetMachineProxy(L"machine.corp.test:3128", nullptr);
  SetUserProxy("user.corp.test:8080", "*.direct.test", true);
  EXPECT_EQ(Outcome(SystemProxy("relay.varnolt.test")), "user.corp.test:8080");
  EXPECT_EQ(Outcome(SystemProxy("relay.direct.test")), "");

  SetUserProxy("user.corp.test:8080", "", false);
  EXPECT_EQ(Outcome(SystemProxy("relay.varnolt.test")), "machine.corp.test:3128");
}

TEST_F(SystemProxyWindows, AProxyThatIsNoHttpAddressIsAnError) {
  SetMachineProxy(L"https=secure.corp.test:port", nullptr);
  EXPECT_EQ(Outcome(SystemProxy("relay.varnolt.test")).rfind("error: relay: the system's proxy ", 0), 0u);
}

}  // namespace
}  // namespace varnolt::relay
#endif  // _WIN32
