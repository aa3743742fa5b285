// The portal's relay option (HOST:PORT,tls-name=NAME,secret-file=FILE), the relay's secret file,
// and the engineer secret file made once and read back.
#include "tools/devportal/relays.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace varnolt::devportal {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class RelayOptionTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text, std::filesystem::perms perms) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path, perms);
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(RelayOptionTest, ANodeIsReadWithItsSecret) {
  const std::string secret = Write("secret", "  north-wind-42 \n", std::filesystem::perms::owner_read);
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"127.0.0.1:3478,tls-name=relay-1.varnolt.test,secret-file=" + secret, "127.0.0.1", 3478},
                        Case{"relay-1.varnolt.test:443,secret-file=" + secret + ",tls-name=relay-1.varnolt.test",
                             "relay-1.varnolt.test", 443},
                        Case{"[::1]:5349,tls-name=relay-1.varnolt.test,secret-file=" + secret, "[::1]", 5349}}) {
    SCOPED_TRACE(c.text);
    auto node = ParseRelayOption(c.text);
    ASSERT_TRUE(node.has_value()) << node.error().Text();
    EXPECT_EQ(node->host, c.host);
    EXPECT_EQ(node->port, c.port);
    EXPECT_EQ(node->tls_name, "relay-1.varnolt.test");
    EXPECT_EQ(node->secret, "north-wind-42");
    EXPECT_TRUE(CheckRelayNode(*node).has_value());
  }
}

TEST_F(RelayOptionTest, AMalformedOptionOrSecretFileIsRefusedWithWhy) {
  const std::string secret = Write("secret", "north-wind-42\n", std::filesystem::perms::owner_read);
  const std::string empty = Write("empty", " \n", std::filesystem::perms::owner_read);
  const std::string two_lines = Write("two", "north\nwind\n", std::filesystem::perms::owner_read);
  const std::string unreadable = Write("unreadable", "north-wind-42\n", std::filesystem::perms::none);
  const std::string missing = dir_.Path() + "/missing";
  const std::string tail = ",tls-name=relay-1.varnolt.test,secret-file=";
  struct Case {
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"127.0.0.1" + tail + secret, "HOST:PORT"},
      {"127.0.0.1:0" + tail + secret, "port"},
      {"127.0.0.1:65536" + tail + secret, "port"},
      {"127.0.0.1:34x" + tail + secret, "port"},
      {":3478" + tail + secret, "host"},
      {"relay one:3478" + tail + secret, "host"},
      {"127.0.0.1:3478,secret-file=" + secret, "tls-name"},
      {"127.0.0.1:3478,tls-name=relay 1,secret-file=" + secret, "tls-name"},
      {"127.0.0.1:3478,tls-name=relay-1.varnolt.test", "secret-file"},
      {"127.0.0.1:3478,tls-name=,secret-file=" + secret, "without a value"},
      {"127.0.0.1:3478" + tail + secret + ",realm=x", "unknown setting"},
      {"127.0.0.1:3478" + tail + missing, "cannot read"},
      {"127.0.0.1:3478" + tail + empty, "does not hold one line"},
      {"127.0.0.1:3478" + tail + two_lines, "does not hold one line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = ParseRelayOption(c.text);
    ASSERT_FALSE(node.has_value());
    EXPECT_THAT(node.error().Text(), HasSubstr(c.says));
    EXPECT_THAT(node.error().Text(), Not(HasSubstr("north")));
  }
  if (::geteuid() != 0) {  // root reads any file
    auto node = ParseRelayOption("127.0.0.1:3478" + tail + unreadable);
    ASSERT_FALSE(node.has_value());
    EXPECT_THAT(node.error().Text(), HasSubstr("cannot read"));
  }
}

TEST_F(RelayOptionTest, TheEngineerSecretIsMadeOnceOwnerOnlyAndReadBack) {
  const std::string path = dir_.Path() + "/engineer.secret";
  bool created = false;
  auto made = LoadOrCreateEngineerSecret(path, &created);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_TRUE(created);
  EXPECT_THAT(*made, MatchesRegex("[0-9a-f]{64}"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = LoadOrCreateEngineerSecret(path, &created);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(created);
  EXPECT_EQ(*again, *made);

  // A secret others may read is refused, as the portal's key file is; so is one that is no word.
  std::filesystem::permissions(path, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  auto shared = LoadOrCreateEngineerSecret(path, &created);
  ASSERT_FALSE(shared.has_value());
  EXPECT_THAT(shared.error().Text(), HasSubstr("chmod 600"));
  const std::string spaced =
      Write("spaced", "two words\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto words = LoadOrCreateEngineerSecret(spaced, &created);
  ASSERT_FALSE(words.has_value());
  EXPECT_THAT(words.error().Text(), Not(HasSubstr("two words")));
}

}  // namespace
}  // namespace varnolt::devportal
