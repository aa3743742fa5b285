// The varnolt-devportal command as scripts and the demo run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/base/text.h"
#include "src/live/engineer_key.h"
#include "tests/devportal/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The text split at line feeds; each line must end with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Text after the last line feed becomes an extra, marked entry instead of being dropped: "a\nb"
  // gives "a" and "(unterminated) b". Empty text gives no lines at all.
  if (start != text.size()) lines.push_back("(unterminated) " + text.substr(start));
  return lines;
}

const std::string kPortal = std::string(VARNOLT_BINARY_DIR) + "/varnolt-devportal";
const std::string kEngineer = std::string(VARNOLT_BINARY_DIR) + "/varnolt-engineer";

class CommandTest : public ::testing::Test {
 protected:
  struct Run {
    int code;
    std::string out, err;
  };

  Run RunToEnd(const std::vector<std::string>& args, const std::string& program = kPortal) {
    testing::TempDir out_dir;
    testing::Child child(program, args, Env(), out_dir.Path());
    EXPECT_TRUE(child.Started());
    const int code = child.Wait();
    return {code, child.Stdout(), child.Stderr()};
  }

  std::map<std::string, std::string> Env() const { return {{"PATH", "/usr/bin:/bin"}}; }

  // The signature covers the canonical form of "data", not the bytes as they arrived, so the value
  // is serialised again before the check. A missing "data" or Base64 that does not decode counts
  // as not verified.
  bool VerifiesWith(const json::Value& envelope, const std::string& public_key_base64) {
    const json::Value* data = envelope.Find("data");
    auto signature = base::Base64Decode(envelope.StringOr("signature"));
    auto key = base::Base64Decode(public_key_base64);
    if (!data || !signature || !key) return false;
    // Kept in a named variable because the span below points into its bytes.
    const std::string canonical = json::Canonical(*data);
    return base::Ed25519Verify(std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()),
                               *signature, *key);
  }

  testing::TempDir dir_;
};

TEST_F(CommandTest, ServeAnnouncesItselfServesTheCodeAndStopsCleanly) {
  const std::string key_file = dir_ / "portal.key";
  const Run keygen = RunToEnd({"keygen", "--key-file", key_file});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  // The key is 32 bytes, 44 characters in Base64. Comparing the whole output with these 44 plus a
  // line feed shows that nothing else was printed.
  const std::string public_key = keygen.out.substr(0, 44);
  ASSERT_EQ(keygen.out, public_key + "\n");
  ASSERT_EQ(base::Base64Decode(public_key).value_or(std::vector<std::uint8_t>{}).size(), 32u) << keygen.out;

  // Both signals must lead to a clean stop. The second round uses the same key and port file
  // paths, so it also shows that the key survives a restart.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string port_file = dir_ / "port", cert = dir_ / "portal.pem";
    testing::Child portal(
        kPortal,
        {"serve", "--tls", "--cert-out", cert, "--key-file", key_file, "--port-file=" + port_file, "--case", "C-7",
         "--company", "Gamma & Sons", "--capability", "view", "--skew-seconds", "-3600", "--update-version", "9.9.9"},
        Env(), dir_.Path());
    ASSERT_TRUE(portal.Started());
    // The port file is the sign that the portal is ready. 3000 tries of 10 ms allow about 30
    // seconds before the test gives up.
    for (int i = 0; i < 3000 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(port_file)) << portal.Stderr();
    const std::string url = testing::ReadText(port_file);

    EXPECT_THAT(url, MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+"));
    // Read without further waiting, so the portal must have written all its opening lines by the
    // time the port file appears.
    const std::vector<std::string> lines = Lines(portal.Stdout());
    ASSERT_EQ(lines.size(), 4u) << portal.Stdout();
    EXPECT_EQ(lines[0], "ZORV development portal on " + url);
    EXPECT_EQ(lines[1], "Portal public key: " + public_key);  // the key file is reused
    EXPECT_EQ(lines[2], "Certificate: " + cert + " (clients trust it with CURL_CA_BUNDLE)");
    ASSERT_THAT(lines[3], MatchesRegex("Support code for case C-7 \\(view\\): [0-9]{3} [0-9]{3} [0-9]{3}"));
    std::string code;
    // The code is the last 11 characters, three groups of three digits and two spaces. Without the
    // spaces, "123 456 789" becomes the nine digits that the join request sends.
    for (char c : lines[3].substr(lines[3].size() - 11)) {
      if (c != ' ') code += c;
    }

    testing::HttpClient client;
    // The client is given the certificate that --cert-out wrote, as the portal's third line tells
    // its users to do.
    const auto reply = client.Send({.url = url + "/api/v1/session",
                                    .body = R"({"action":"join","code":")" + code + R"(","machine_id":"M-1"})",
                                    .ca_file = cert});
    ASSERT_EQ(reply.status, 200) << reply.error;
    auto envelope = json::Parse(reply.body);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_TRUE(VerifiesWith(*envelope, public_key)) << reply.body;
    const json::Value* data = envelope->Find("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->StringOr("state"), "joined");
    EXPECT_EQ(data->StringOr("case"), "C-7");
    EXPECT_EQ(data->StringOr("company"), "Gamma & Sons");
    EXPECT_EQ(data->StringOr("capability"), "view");
    // An hour behind, give or take what the machine took to get here.
    auto server_time = base::ParseRfc3339(data->StringOr("server_time"));
    ASSERT_TRUE(server_time.has_value()) << reply.body;
    const auto behind = std::chrono::system_clock::now() - *server_time;
    EXPECT_GT(behind, std::chrono::minutes(59));
    EXPECT_LT(behind, std::chrono::minutes(61));

    const auto update = client.Send({.url = url + "/api/v1/update", .body = "{}", .ca_file = cert});
    auto manifest = json::Parse(update.body);
    ASSERT_TRUE(manifest.has_value()) << update.body;
    EXPECT_TRUE(VerifiesWith(*manifest, public_key));
    EXPECT_EQ(manifest->Find("data")->StringOr("version"), "9.9.9");

    // Waiting for this line before the signal makes sure the join is in the log, so the searches
    // of stderr below cover the request that carried the code.
    ASSERT_TRUE(portal.WaitForStderr("devportal: POST /api/v1/session -> joined C-7\n"));
    portal.Signal(sig);
    // Exit code 0 means the portal handled the signal and finished by itself.
    EXPECT_EQ(portal.Wait(), 0);
    // A port file left behind would end the next round's wait at once, with the address of a
    // portal that has stopped.
    EXPECT_FALSE(std::filesystem::exists(port_file));
    // The log may name the case but not reveal the support code or the private key. The first 20
    // characters of the key file are enough to notice the key even if only part of it were
    // printed.
    EXPECT_THAT(portal.Stderr(), Not(HasSubstr(code)));
    EXPECT_THAT(portal.Stderr(), Not(HasSubstr(testing::ReadText(key_file).substr(0, 20))));
  }
}

TEST_F(CommandTest, MintTokenPrintsAnAuthLineSignedWithTheKeyFile) {
  const std::string key_file = dir_ / "portal.key";
  const Run keygen = RunToEnd({"keygen", "--key-file", key_file});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  const Run mint = RunToEnd(
      {"mint-token", "--key-file", key_file, "--subject", "ada", "--role", "engineer", "--lifetime-seconds", "60"});
  ASSERT_EQ(mint.code, 0) << mint.err;
  // Checked on the raw text, because the parser accepts the output with its line feed and so would
  // not show whether it is there.
  ASSERT_TRUE(mint.out.ends_with("}\n")) << mint.out;
  auto line = json::Parse(mint.out);
  ASSERT_TRUE(line.has_value()) << mint.out;
  EXPECT_EQ(line->StringOr("type"), "auth");
  const json::Value* token = line->Find("token");
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(VerifiesWith(*token, keygen.out.substr(0, 44)));
  // No --scope was given, so this is the default.
  EXPECT_EQ(token->Find("data")->StringOr("scope"), "view");
  auto issued = base::ParseRfc3339(token->Find("data")->StringOr("issued_at"));
  auto expires = base::ParseRfc3339(token->Find("data")->StringOr("expires_at"));
  ASSERT_TRUE(issued && expires);
  // Comparing the token's two times with each other keeps the result independent of when the test
  // runs.
  EXPECT_EQ(*expires - *issued, std::chrono::seconds(60));
}

TEST_F(CommandTest, AnEngineerKeyIsMadeAndNamedInTheTokensScope) {
  const std::string key_file = dir_ / "portal.key";
  ASSERT_EQ(RunToEnd({"keygen", "--key-file", key_file}).code, 0);
  const std::string engineer_file = dir_ / "engineer.key";
  // The engineer's console makes the key; the portal names it in the tokens it mints.
  const Run keygen = RunToEnd({"keygen-engineer", "--key-file", engineer_file}, kEngineer);
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  ASSERT_EQ(keygen.out.size(), 45u) << keygen.out;
  const std::string public_key = keygen.out.substr(0, 44);
  // The printed key is the one that follows from the secret in the file.
  auto secret = base::Base64Decode(base::TrimSpace(testing::ReadText(engineer_file)));
  ASSERT_TRUE(secret.has_value());
  ASSERT_EQ(secret->size(), 32u);
  auto pair = live::EngineerKeyFromSecret(std::span<const std::uint8_t, 32>(secret->data(), 32));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(base::Base64Encode(pair->public_key), public_key);
  EXPECT_NE(RunToEnd({"keygen-engineer", "--key-file", engineer_file}, kEngineer).code, 0) << "never replaces a key";

  for (const auto& [extra, scope] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "view key:" + public_key}, {{"--scope", "control"}, "control key:" + public_key}}) {
    std::vector<std::string> args = {"mint-token",          "--key-file",  key_file, "--subject", "ada",
                                     "--engineer-key-file", engineer_file, "--role", "admin"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Run mint = RunToEnd(args);
    ASSERT_EQ(mint.code, 0) << mint.err;
    auto line = json::Parse(mint.out);
    ASSERT_TRUE(line.has_value()) << mint.out;
    const std::string got = line->Find("token")->Find("data")->StringOr("scope");
    EXPECT_EQ(got, scope);
    auto named = live::EngineerKeyFromScope(got);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, pair->public_key);
  }
  const Run missing = RunToEnd({"mint-token", "--key-file", key_file, "--subject", "ada", "--role", "admin",
                                "--engineer-key-file", dir_ / "none.key"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open key file"));
}

// Help ends with 0, a command line that is malformed or incomplete with 2, and one that is well
// formed but cannot be carried out with 1. A capability of "admin" thus gives 1, while a port of
// 70000 gives 2.
TEST_F(CommandTest, BadUsageAndFailuresEndWithTheirCodes) {
  const std::string key_file = dir_ / "portal.key";
  // Made first so that the keygen case below meets a file that already exists.
  ASSERT_EQ(RunToEnd({"keygen", "--key-file", key_file}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // on stderr, or on stdout for help
  };
  const Case cases[] = {
      {{"--help"}, 0, "varnolt-devportal serve [options]"},
      {{"serve", "-h"}, 0, "varnolt-devportal mint-token"},
      {{}, 2, "no command given"},
      {{"launch"}, 2, "unknown command \"launch\""},
      {{"serve", "--bogus"}, 2, "unknown option \"--bogus\""},
      {{"serve", "--port", "70000"}, 2, "--port wants a whole number from 0 to 65535"},
      {{"serve", "--port"}, 2, "--port needs a value"},
      {{"serve", "--tls"}, 2, "--tls needs --cert-out"},
      {{"serve", "--tls=yes", "--cert-out", "c.pem"}, 2, "--tls takes no value"},
      {{"serve", "--capability", "admin"}, 1, "capability must be view or control"},
      {{"serve", "--update-version", "1.2/../x"}, 1, "update version"},
      {{"keygen", "--key-file", key_file}, 1, "cannot create key file"},
      {{"mint-token", "--key-file", key_file, "--subject", "ada"}, 2, "mint-token needs --role"},
      {{"mint-token", "--key-file", dir_ / "missing.key", "--subject", "ada", "--role", "r"},
       1,
       "cannot open key file"},
  };
  for (const auto& c : cases) {
    const Run run = RunToEnd(c.args);
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(run.code, c.code) << shown << "\n" << run.err;
    // Help goes to stdout and complaints to stderr, so the stream to search follows from the exit
    // code.
    EXPECT_THAT(c.code == 0 ? run.out : run.err, HasSubstr(c.says)) << shown;
  }
  // mint-token with an absent key file must fail without creating one: a token signed with a new
  // key would not verify against the portal's public key.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.key"));
}

}  // namespace
}  // namespace varnolt
