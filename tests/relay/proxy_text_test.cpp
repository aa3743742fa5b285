// The system proxy's lists as Windows keeps them: which entry a connection to the relay takes, the
// bypass list's forms, and the entries that are refused.
#include <gtest/gtest.h>

#include <string>

#include "src/relay/proxy_text.h"

namespace varnolt::relay {
namespace {

struct Case {
  const char* proxies;
  const char* bypass;
  const char* relay_host;
  const char* want;  // "host:port", "" for none
};

std::string Outcome(const Result<std::optional<Proxy>>& got) {
  if (!got) return "error: " + got.error().Text();
  if (!*got) return "";
  return (*got)->host + ":" + std::to_string((*got)->port);
}

TEST(ProxyFromListsTest, TakesTheEntryForHttpsOrForEverySchemeAndHonoursTheBypassList) {
  const Case cases[] = {
      {"", "", "relay.varnolt.test", ""},
      {"proxy.corp:3128", "", "relay.varnolt.test", "proxy.corp:3128"},
      {"http://proxy.corp:3128/", "", "relay.varnolt.test", "proxy.corp:3128"},
      {"HTTP://Proxy.Corp:3128", "", "relay.varnolt.test", "Proxy.Corp:3128"},
      {"proxy.corp", "", "relay.varnolt.test", "proxy.corp:80"},
      {"[::1]:8080", "", "relay.varnolt.test", "::1:8080"},
      // Per scheme: https's entry wherever it stands; http's and socks' never apply to the relay.
      {"http=web.corp:80;https=secure.corp:8443", "", "relay.varnolt.test", "secure.corp:8443"},
      {"HTTPS=secure.corp:8443 ftp=files.corp:21", "", "relay.varnolt.test", "secure.corp:8443"},
      {"http=web.corp:80;socks=socks.corp:1080", "", "relay.varnolt.test", ""},
      {"http=web.corp:80;all.corp:3128", "", "relay.varnolt.test", "all.corp:3128"},
      {"all.corp:3128;https=secure.corp:8443", "", "relay.varnolt.test", "secure.corp:8443"},
      {";; proxy.corp:3128 ;", "", "relay.varnolt.test", "proxy.corp:3128"},
      // The bypass list.
      {"proxy.corp:3128", "*", "relay.varnolt.test", ""},
      {"proxy.corp:3128", "relay.varnolt.test", "RELAY.varnolt.test", ""},
      {"proxy.corp:3128", "*.varnolt.test", "relay.varnolt.test", ""},
      {"proxy.corp:3128", "*.varnolt.test", "varnolt.test", "proxy.corp:3128"},
      {"proxy.corp:3128", "*.Varnolt.Test;10.*", "10.1.2.3", ""},
      {"proxy.corp:3128", "intranet, *.corp", "relay.varnolt.test", "proxy.corp:3128"},
      {"proxy.corp:3128", "other.test relay.varnolt.test", "relay.varnolt.test", ""},
      {"proxy.corp:3128", "relay.*.test", "relay.varnolt.test", ""},
      {"proxy.corp:3128", "relay.varnolt", "relay.varnolt.test", "proxy.corp:3128"},
      {"proxy.corp:3128", "<local>", "relay", ""},
      {"proxy.corp:3128", "<local>", "relay.varnolt.test", "proxy.corp:3128"},
      {"proxy.corp:3128", "<LOCAL>;*.test", "relay.varnolt.test", ""},
      // A bypassed relay is reached directly even when the proxy entry is malformed.
      {"https://proxy.corp:3128", "*", "relay.varnolt.test", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ProxyFromLists(c.proxies, c.bypass, c.relay_host)), c.want)
        << "proxies " << c.proxies << ", bypass " << c.bypass << ", relay " << c.relay_host;
  }
}

TEST(ProxyFromListsTest, AnEntryThatIsNoHttpProxyAddressIsAnError) {
  const char* refused[] = {
      "https://proxy.corp:3128",  // TLS to the proxy itself: not spoken
      "socks5://proxy.corp:1080",
      "proxy.corp:",
      "proxy.corp:0",
      "proxy.corp:65536",
      "proxy.corp:31x8",
      "user@proxy.corp:3128",
      "proxy.corp:3128/path",
      "[::1",
      "[::1]8080",
      "https=",
      ":3128",
  };
  for (const char* entry : refused) {
    auto got = ProxyFromLists(entry, "", "relay.varnolt.test");
    ASSERT_FALSE(got.has_value()) << entry << " gave " << Outcome(got);
    EXPECT_EQ(got.error().Text().rfind("relay: the system's proxy \"", 0), 0u) << got.error().Text();
  }
  // The entry named in the error is the one that applies.
  auto got = ProxyFromLists("http=fine.corp:80;https=bad.corp:x", "", "relay.varnolt.test");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("\"bad.corp:x\""), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace varnolt::relay
