/*
 * Runs the hash, hex, Ed25519, random and comparison functions of crypto.h against known answers
 * and deliberately damaged inputs. Fixed vectors pin exact output, while the Ed25519RoundTrip
 * fixture signs one message with a fresh key and lets its tests change the message, signature or
 * key by a bit or a byte. The Wycheproof part first turns a JSON file into cases, then checks that
 * the scan lost nothing, and only then compares verdicts. Asserts guard the steps whose failure
 * would make later lines meaningless, such as reading a key that was not produced.
 */
#include "src/base/crypto.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "4ccd" becomes {0x4c, 0xcd} and an empty text gives no bytes. A
// pair that does not start as a number, such as "zz", makes std::stoi throw.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  // Testing i + 1 rather than subtracting from size() keeps an empty text from wrapping around; a
  // last unpaired digit is dropped, so "abc" gives only 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes AsBytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(HexLower(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexLower(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two blocks, and the span overload agrees.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The message has 56 bytes. SHA-256 padding adds at least one marker byte and an 8-byte length,
  // and 56 + 1 + 8 = 65 no longer fits a 64-byte block, which forces the second one.
  EXPECT_EQ(HexLower(Sha256(AsBytes(two_blocks))), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(CryptoTest, HexLower) {
  EXPECT_EQ(HexLower(Bytes{}), "");
  // 0x00 and 0x09 show that each byte keeps its leading zero and so always takes two digits.
  EXPECT_EQ(HexLower(Bytes{0x00, 0x09, 0xab, 0xf0, 0xff}), "0009abf0ff");
}

// RFC 8032 section 7.1, test 2: a fixed seed gives a fixed key and a fixed signature.
TEST(CryptoTest, Ed25519FromSeedAndSignMatchKnownVector) {
  const Bytes seed = FromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  // A span of fixed extent must be given exactly that many bytes; the 64 hex digits above yield
  // the 32 it needs.
  const auto pair = Ed25519FromSeed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_EQ(HexLower(pair->public_key), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes message = {0x72};
  const auto signature = Ed25519Sign(message, pair->secret_key);
  EXPECT_EQ(HexLower(signature),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(Ed25519Verify(message, signature, pair->public_key));
}

// SetUp runs before each test, so every test has its own key pair and signature. If key generation
// fails, the fatal assert ends SetUp and googletest skips the test body.
class Ed25519RoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    auto generated = Ed25519Generate();
    ASSERT_TRUE(generated.has_value()) << generated.error().Text();
    pair_ = *generated;
    signature_ = Ed25519Sign(message_, pair_.secret_key);
  }

  Ed25519KeyPair pair_;
  const Bytes message_ = AsBytes("session offer 42 for host example");
  std::array<std::uint8_t, 64> signature_{};
};

TEST_F(Ed25519RoundTrip, VerifiesWhatWasSigned) { EXPECT_TRUE(Ed25519Verify(message_, signature_, pair_.public_key)); }

TEST_F(Ed25519RoundTrip, AnyFlippedBitFails) {
  // Steps of 7 bits sample the message but still touch every byte, since no 8 consecutive bits can
  // fall between two samples. The signature and key loops below try every bit.
  for (std::size_t bit = 0; bit < message_.size() * 8; bit += 7) {
    Bytes m = message_;
    // Bit 14, for example, is in byte 14 / 8 = 1 under the mask 1 << 6 = 0x40. Each pass starts
    // from a new copy, so exactly one bit differs.
    m[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(Ed25519Verify(m, signature_, pair_.public_key)) << "message bit " << bit;
  }
  for (std::size_t bit = 0; bit < 64 * 8; ++bit) {
    auto s = signature_;
    s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(Ed25519Verify(message_, s, pair_.public_key)) << "signature bit " << bit;
  }
  for (std::size_t bit = 0; bit < 32 * 8; ++bit) {
    auto k = pair_.public_key;
    k[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(Ed25519Verify(message_, signature_, k)) << "key bit " << bit;
  }
}

TEST_F(Ed25519RoundTrip, WrongLengthsFailEvenWithAValidPrefix) {
  // The first 64 bytes stay a valid signature, so a verifier that ignored the length and read only
  // those would wrongly accept it.
  Bytes longer_signature(signature_.begin(), signature_.end());
  longer_signature.push_back(0);
  EXPECT_FALSE(Ed25519Verify(message_, longer_signature, pair_.public_key));
  EXPECT_FALSE(Ed25519Verify(message_, std::span(signature_).first(63), pair_.public_key));
  EXPECT_FALSE(Ed25519Verify(message_, Bytes{}, pair_.public_key));

  Bytes longer_key(pair_.public_key.begin(), pair_.public_key.end());
  longer_key.push_back(0);
  EXPECT_FALSE(Ed25519Verify(message_, signature_, longer_key));
  EXPECT_FALSE(Ed25519Verify(message_, signature_, std::span(pair_.public_key).first(31)));
}

TEST_F(Ed25519RoundTrip, GeneratedKeysDiffer) {
  const auto other = Ed25519Generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->public_key, pair_.public_key);
  EXPECT_FALSE(Ed25519Verify(message_, signature_, other->public_key));
}

// Wycheproof's Ed25519 verification vectors: edge-case points, non-canonical encodings,
// malleated and truncated signatures. Read with a scan over the file's fixed layout: each
// group's "pk" comes before its tests, and each test lists tcId, msg, sig and result.
struct WycheproofCase {
  int id = 0;
  Bytes public_key, message, signature;
  std::string result;
};

struct WycheproofFile {
  // Stays -1 when the count is not found, which the test's check for a positive count then
  // catches.
  int declared_count = -1;
  std::vector<WycheproofCase> cases;
};

// A file that cannot be opened reads as empty text and yields no cases, not an error; the caller
// has to check the counts.
WycheproofFile ReadWycheproof(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  WycheproofFile file;
  Bytes key;
  // Group 2 holds a quoted value and group 3 a bare run of digits. Fields with other names, or
  // with values such as arrays, are passed over.
  const std::regex field(R"re("(numberOfTests|pk|tcId|msg|sig|result)"\s*:\s*(?:"([^"]*)"|(\d+)))re");
  for (std::sregex_iterator it(text.begin(), text.end(), field), end; it != end; ++it) {
    const std::string name = (*it)[1];
    const std::string value = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    if (name == "numberOfTests") {
      file.declared_count = std::stoi(value);
    } else if (name == "pk") {
      key = FromHex(value);
    } else if (name == "tcId") {
      WycheproofCase c;
      c.id = std::stoi(value);
      // The group's key is copied into each case, because it appears once and applies until the
      // next "pk".
      c.public_key = key;
      file.cases.push_back(std::move(c));
    } else if (!file.cases.empty()) {
      // msg, sig and result belong to the latest tcId; any that came before the first one would be
      // ignored.
      WycheproofCase& c = file.cases.back();
      if (name == "msg") c.message = FromHex(value);
      if (name == "sig") c.signature = FromHex(value);
      if (name == "result") c.result = value;
    }
  }
  return file;
}

TEST(CryptoTest, Ed25519VerifyAgreesWithWycheproof) {
  const WycheproofFile file = ReadWycheproof(std::string(VARNOLT_TESTDATA_DIR) + "/wycheproof/ed25519_test.json");
  // Guards the scan itself: every vector the file declares was read, each once, with a result.
  ASSERT_GT(file.declared_count, 0);
  ASSERT_EQ(file.cases.size(), static_cast<std::size_t>(file.declared_count));
  std::set<int> ids;
  for (const auto& c : file.cases) {
    ids.insert(c.id);
    // Without this, an unknown result word would count as "invalid" in the comparison below.
    ASSERT_TRUE(c.result == "valid" || c.result == "invalid") << "tcId " << c.id;
    // A key of the wrong length would be refused for that alone and hide what the vector is meant
    // to test.
    ASSERT_EQ(c.public_key.size(), 32u) << "tcId " << c.id;
  }
  ASSERT_EQ(ids.size(), file.cases.size());

  for (const auto& c : file.cases) {
    EXPECT_EQ(Ed25519Verify(c.message, c.signature, c.public_key), c.result == "valid")
        << "tcId " << c.id << " expects " << c.result;
  }
}

TEST(CryptoTest, RandomBytesFillsTheBuffer) {
  // Both start zeroed, so a call that reports success without writing leaves something the checks
  // below can see.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  // Equal or all-zero 32-byte draws have probability 2^-256: seeing one means no fill happened.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

TEST(CryptoTest, ConstantTimeEqual) {
  using namespace std::string_view_literals;
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token-123", "token-123"));
  // The sv suffix keeps all three bytes; a plain literal would be cut at the NUL when turned into
  // a view.
  EXPECT_TRUE(ConstantTimeEqual("a\0b"sv, "a\0b"sv));
  EXPECT_FALSE(ConstantTimeEqual("token-123", "token-124"));  // last byte
  EXPECT_FALSE(ConstantTimeEqual("token-123", "Token-123"));  // first byte
  EXPECT_FALSE(ConstantTimeEqual("a\0b"sv, "a\0c"sv));        // past a NUL
  EXPECT_FALSE(ConstantTimeEqual("token", "token-123"));      // a prefix
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

}  // namespace
}  // namespace varnolt::base
