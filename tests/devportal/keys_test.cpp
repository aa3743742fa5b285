// The portal key on disk and the role tokens signed with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/platform/files.h"
#include "tests/support/temp_dir.h"
#include "tools/devportal/keys.h"
#include "tools/devportal/portal.h"
#include "tools/devportal/token.h"

namespace varnolt::devportal {
namespace {

using namespace std::chrono_literals;

// Checks how key files are created, read back and refused, and how a signed token line is built
// from a key pair. The key file tests work in a temporary directory and compare a file's
// permission bits, its text and the keys read from it. The token tests use a newly generated pair
// and a fixed time, take the line apart as JSON and verify its signature as a receiver would.
// Modes are read with lstat, so a link would show its own mode and not its target's.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask keeps the setuid, setgid and sticky bits too, so a comparison with 0600 also fails if
  // one of those is set.
  return st.st_mode & 07777;
}

TEST(KeyFileTest, IsCreatedPrivateAndReused) {
  testing::TempDir dir;
  const std::string path = dir / "portal.key";
  const mode_t old_umask = ::umask(0);  // the file is private whatever the umask
  bool created = false;
  auto first = LoadOrCreateKeyFile(path, &created);
  ::umask(old_umask);
  // The umask is restored before this line because a failed ASSERT leaves the test at once, and
  // the umask belongs to the whole process: later tests would inherit 0.
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(created);
  EXPECT_EQ(ModeOf(path), 0600u);

  // The file is the seed in base64: other tools derive the same key from it.
  auto seed = base::Base64Decode(base::TrimSpace(testing::ReadText(path)));
  ASSERT_TRUE(seed.has_value());
  // Must hold before the next step: a span of fixed extent 32 over fewer bytes would read past the
  // end.
  ASSERT_EQ(seed->size(), 32u);
  auto derived = base::Ed25519FromSeed(std::span<const std::uint8_t, 32>(seed->data(), 32));
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(derived->public_key, (*first)->public_key);

  // created is still true from the first call, so the check below also shows that the function
  // writes false when it finds a key.
  auto second = LoadOrCreateKeyFile(path, &created);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(created);
  EXPECT_EQ((*second)->public_key, (*first)->public_key);
  EXPECT_EQ((*second)->secret_key, (*first)->secret_key);

  // Creating never replaces a key someone relies on.
  const std::string before = testing::ReadText(path);
  EXPECT_FALSE(CreateKeyFile(path).has_value());
  EXPECT_EQ(testing::ReadText(path), before);
}

TEST(KeyFileTest, AnEngineerKeyFileIsPrivateAndReadsBackAsTheSamePair) {
  testing::TempDir dir;
  const std::string path = dir / "engineer.key";
  const mode_t old_umask = ::umask(0);
  auto made = CreateEngineerKeyFile(path);
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(ModeOf(path), 0600u);
  // The file is the X25519 secret key in base64, and nothing else.
  EXPECT_EQ(base::TrimSpace(testing::ReadText(path)), base::Base64Encode(made->secret_key));
  auto read = ReadEngineerKeyFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->public_key, made->public_key);
  EXPECT_EQ(read->secret_key, made->secret_key);
  EXPECT_FALSE(CreateEngineerKeyFile(path).has_value()) << "an existing key is never replaced";

  const std::string short_key = dir / "short.key";
  // The call returns something that tests true on failure, hence ASSERT_FALSE. The text is valid
  // base64 and the mode is 0600, so the 31 bytes are all that is wrong with this file.
  ASSERT_FALSE(platform::WriteFileAtomic(short_key, base::Base64Encode(std::string(31, 'k')) + "\n", 0600));
  auto refused = ReadEngineerKeyFile(short_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "devportal: key file \"" + short_key + "\" does not hold a base64 X25519 secret key of 32 bytes");
  ::chmod(path.c_str(), 0640);
  // The content still reads as a good key, so only the mode 0640 can cause the refusal.
  EXPECT_FALSE(ReadEngineerKeyFile(path).has_value()) << "a key the group can read is refused";
}

TEST(KeyFileTest, RefusesKeysOthersCanReachOrThatAreMalformed) {
  testing::TempDir dir;
  bool created = false;
  auto good = LoadOrCreateKeyFile(dir / "good.key", &created);
  ASSERT_TRUE(good.has_value());
  const std::string good_text = testing::ReadText(dir / "good.key");
  const std::vector<std::uint8_t> short_seed(31, 7);
  // Each case spoils one thing: either good text gets a wrong mode, or bad text gets the right
  // mode.
  struct Case {
    std::string name, text;
    std::filesystem::perms mode;
  };
  // 0640 lets the group read and 0602 lets others write. In "two-seeds" each line would be a valid
  // key by itself, so the reader has to look at the whole file and not stop at the first line.
  const Case cases[] = {
      {"group-readable", good_text, std::filesystem::perms(0640)},
      {"world-writable", good_text, std::filesystem::perms(0602)},
      {"not-base64", "this is not a key\n", std::filesystem::perms(0600)},
      {"short-seed", base::Base64Encode(short_seed) + "\n", std::filesystem::perms(0600)},
      {"two-seeds", good_text + good_text, std::filesystem::perms(0600)},
      {"empty", "", std::filesystem::perms(0600)},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    testing::WriteText(path, c.text);
    // Sets the mode after writing, so the umask has no say in it.
    std::filesystem::permissions(path, c.mode);
    EXPECT_FALSE(ReadKeyFile(path).has_value()) << c.name;
    // An unusable file must not count as a missing one. If it did, this call would put a new key
    // in its place, which the text comparison below would catch.
    EXPECT_FALSE(LoadOrCreateKeyFile(path, &created).has_value()) << c.name;
    EXPECT_EQ(testing::ReadText(path), c.text) << c.name;
  }
  // A link in place of the key file is not followed, neither to read nor to create.
  std::filesystem::create_symlink(dir / "good.key", dir / "link.key");
  // The target is a good key with a good mode, so being a link is the only ground for refusal.
  EXPECT_FALSE(ReadKeyFile(dir / "link.key").has_value());
  std::filesystem::create_symlink(dir / "planted", dir / "dangling.key");
  EXPECT_FALSE(LoadOrCreateKeyFile(dir / "dangling.key", &created).has_value());
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(std::filesystem::exists(dir / "planted"));
}

class AuthLineTest : public ::testing::Test {
 protected:
  // SetUp and not a constructor, because ASSERT needs a function returning void; a fatal failure
  // here also keeps the test body from running.
  void SetUp() override {
    auto pair = base::Ed25519Generate();
    ASSERT_TRUE(pair.has_value());
    keys_ = *pair;
  }
  // 2026-12-15T05:30:13.700Z: the token counts whole seconds.
  const std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 5h + 30min + 13s + 700ms;
  base::Ed25519KeyPair keys_;
};

TEST_F(AuthLineTest, IsOneCompactLineWithATokenSignedOverItsCanonicalData) {
  auto line = AuthLine({"ada@example", "engineer", "control", 300s}, keys_, now_);
  ASSERT_TRUE(line.has_value()) << line.error().Text();
  ASSERT_TRUE(line->ends_with("\n"));
  const std::string text = line->substr(0, line->size() - 1);
  // The newline at the end must be the only one, since a reader going line by line would otherwise
  // see a broken message.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  // Writing the parsed value out again gives the same bytes, which rules out extra spacing.
  EXPECT_EQ(json::Compact(*parsed), text);
  EXPECT_EQ(parsed->StringOr("type"), "auth");

  const json::Value* token = parsed->Find("token");
  ASSERT_NE(token, nullptr);
  const json::Value* data = token->Find("data");
  ASSERT_NE(data, nullptr);
  std::set<std::string> names;
  for (const auto& m : data->Members()) {
    names.insert(m.name);
    EXPECT_TRUE(m.value.IsString()) << m.name;
  }
  // Comparing whole sets makes an additional name fail as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"subject", "role", "issued_at", "expires_at", "scope", "nonce"}));
  EXPECT_EQ(data->StringOr("subject"), "ada@example");
  EXPECT_EQ(data->StringOr("role"), "engineer");
  EXPECT_EQ(data->StringOr("scope"), "control");
  // 13.700 s is cut to 13 s, not rounded up to 14. The expiry adds 300 s to that: 05:30:13 becomes
  // 05:35:13.
  EXPECT_EQ(data->StringOr("issued_at"), "2026-12-15T05:30:13Z");
  EXPECT_EQ(data->StringOr("expires_at"), "2026-12-15T05:35:13Z");
  // 32 hex digits stand for 16 bytes.
  EXPECT_THAT(data->StringOr("nonce"), ::testing::MatchesRegex("[0-9a-f]{32}"));

  auto signature = base::Base64Decode(token->StringOr("signature"));
  ASSERT_TRUE(signature.has_value());
  // The signature covers the canonical form of data alone, so a verifier has to rebuild that form
  // and not use the bytes of the line.
  const std::string canonical = json::Canonical(*data);
  EXPECT_TRUE(base::Ed25519Verify(std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()),
                                  *signature, keys_.public_key));

  // Each token is fresh, so a host service can refuse one it has seen.
  auto again = AuthLine({"ada@example", "engineer", "control", 300s}, keys_, now_);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(json::Parse(*again)->Find("token")->Find("data")->StringOr("nonce"), data->StringOr("nonce"));
}

TEST_F(AuthLineTest, RefusesRequestsOutOfBounds) {
  // Each row spoils one field of the request ada, engineer, view, 300s. The last lifetime is one
  // second more than a day: 24 x 3600 = 86400.
  const TokenRequest bad[] = {
      {"", "engineer", "view", 300s},
      {"ada", "", "view", 300s},
      {"ada", "engineer", "", 300s},
      {"ada\nsecond line", "engineer", "view", 300s},
      {std::string(129, 'a'), "engineer", "view", 300s},
      {"ada", "engineer", "view", 0s},
      {"ada", "engineer", "view", 86401s},
  };
  for (const auto& request : bad) {
    EXPECT_FALSE(AuthLine(request, keys_, now_).has_value()) << request.subject << " " << request.lifetime.count();
  }
}

}  // namespace
}  // namespace varnolt::devportal
