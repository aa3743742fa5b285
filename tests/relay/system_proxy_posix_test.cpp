// The https proxy the environment names, as command-line tools read it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "src/relay/client.h"

namespace varnolt::relay {
namespace {

const char* const kNames[] = {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

// Sets the four variables for one case and puts back what was there.
class Environment {
 public:
  explicit Environment(const std::vector<std::optional<std::string>>& values) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const char* old = ::getenv(kNames[i]);
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      if (values[i]) {
        ::setenv(kNames[i], values[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  ~Environment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(SystemProxy, ReadsTheHttpsProxyAndItsExceptionsFromTheEnvironment) {
  using V = std::optional<std::string>;
  const V none;
  struct Case {
    V https_lower, https_upper, no_lower, no_upper;
    std::string host;
    std::optional<Proxy> proxy;  // nullopt: none
    std::string error;           // set: an error starting so
  };
  const std::vector<Case> cases = {
      {none, none, none, none, "relay.zorv.test", std::nullopt, ""},
      {"http://proxy.corp:3128", none, none, none, "relay.zorv.test", Proxy{"proxy.corp", 3128}, ""},
      {"http://proxy.corp:3128/", none, none, none, "relay.zorv.test", Proxy{"proxy.corp", 3128}, ""},
      {"proxy.corp:8080", none, none, none, "relay.zorv.test", Proxy{"proxy.corp", 8080}, ""},
      {"HTTP://10.0.0.1:3128", none, none, none, "relay.zorv.test", Proxy{"10.0.0.1", 3128}, ""},
      {"http://[fd00::1]:3128", none, none, none, "relay.zorv.test", Proxy{"fd00::1", 3128}, ""},
      // The lower-case name first; the upper-case one when it is unset or empty.
      {"lower:1", "upper:2", none, none, "relay.zorv.test", Proxy{"lower", 1}, ""},
      {none, "upper:2", none, none, "relay.zorv.test", Proxy{"upper", 2}, ""},
      {"", "upper:2", none, none, "relay.zorv.test", Proxy{"upper", 2}, ""},
      // Exceptions: every host, the host itself, its domain with or without the dot; letter case aside.
      {"p:1", none, "*", none, "relay.zorv.test", std::nullopt, ""},
      {"p:1", none, "intranet, relay.zorv.test", none, "relay.zorv.test", std::nullopt, ""},
      {"p:1", none, ".zorv.test", none, "relay.zorv.test", std::nullopt, ""},
      {"p:1", none, "zorv.test", none, "RELAY.ZORV.TEST", std::nullopt, ""},
      {"p:1", none, none, "zorv.test", "relay.zorv.test", std::nullopt, ""},
      // Not exceptions: another host, a name that only ends the same way.
      {"p:1", none, "other.test", none, "relay.zorv.test", Proxy{"p", 1}, ""},
      {"p:1", none, "orv.test", none, "relay.zorv.test", Proxy{"p", 1}, ""},
      {"p:1", none, "relay.zorv.test.evil", none, "relay.zorv.test", Proxy{"p", 1}, ""},
      // Anything but http://host:port is refused, never guessed at.
      {"https://proxy.corp:3128", none, none, none, "relay.zorv.test", std::nullopt, "relay: the https proxy"},
      {"socks5://proxy.corp:1080", none, none, none, "relay.zorv.test", std::nullopt, "relay: the https proxy"},
      {"http://user:pw@proxy.corp:3128", none, none, none, "relay.zorv.test", std::nullopt, "relay: the https proxy"},
      {"proxy.corp", none, none, none, "relay.zorv.test", std::nullopt, "relay: the https proxy"},
      {"proxy.corp:0", none, none, none, "relay.zorv.test", std::nullopt, "relay: the https proxy"},
      {"proxy.corp:65536", none, none, none, "relay.zorv.test", std::nullopt, "relay: the https proxy"},
      {"http://proxy.corp:3128/path", none, none, none, "relay.zorv.test", std::nullopt, "relay: the https proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.https_lower.value_or("-") + " / " + c.https_upper.value_or("-") + " / " + c.no_lower.value_or("-") +
                 " / " + c.no_upper.value_or("-") + " for " + c.host);
    Environment env({c.https_lower, c.https_upper, c.no_lower, c.no_upper});
    auto got = SystemProxy(c.host);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->has_value(), c.proxy.has_value());
    if (c.proxy) {
      EXPECT_EQ((*got)->host, c.proxy->host);
      EXPECT_EQ((*got)->port, c.proxy->port);
    }
  }
}

}  // namespace
}  // namespace varnolt::relay
