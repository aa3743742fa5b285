/*
 * Wraps libsodium behind spans, fixed-size arrays and Result values. Every operation that needs
 * the library set up goes through EnsureSodium first, and the return type decides where a failure
 * goes: random bytes and key making pass the error on, verification answers false, hashing and
 * signing carry on. The static assertions tie the array sizes to libsodium's constants, so a
 * mismatch stops the build instead of overrunning a buffer.
 */
#include "src/base/crypto.h"

#include <sodium.h>

namespace varnolt::base {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The static's initialiser runs once, with concurrent first callers waiting for it, so a failure
// is remembered and later calls return the same error without trying again.
Result<void> EnsureSodium() {
  // sodium_init returns 0 the first time, 1 once already done, -1 on failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) return Fail("crypto: libsodium could not be initialised");
  return {};
}

Result<void> RandomBytes(std::span<std::uint8_t> out) {
  if (auto r = EnsureSodium(); !r) return r;
  randombytes_buf(out.data(), out.size());
  return {};
}

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data) {
  static_assert(crypto_hash_sha256_BYTES == 32);
  // SHA-256 needs no initialisation; EnsureSodium only picks the fastest implementation.
  (void)EnsureSodium();
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) { return Sha256(Bytes(data)); }

bool Ed25519Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> public_key) {
  static_assert(crypto_sign_BYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32);
  // Exact lengths: a longer signature must not pass on the strength of its first 64 bytes.
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return false;
  }
  if (!EnsureSodium()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

// A plain memset on a dying object could be optimised away; sodium_memzero is not.
Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

Result<Ed25519KeyPair> Ed25519Generate() {
  static_assert(crypto_sign_SECRETKEYBYTES == 64);
  if (auto r = EnsureSodium(); !r) return Fail(r.error());
  Ed25519KeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  // The declared destructor leaves the pair without a move constructor, so it is copied into the
  // result and this local's secret key is wiped on return.
  return pair;
}

Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const std::uint8_t, 32> seed) {
  static_assert(crypto_sign_SEEDBYTES == 32);
  if (auto r = EnsureSodium(); !r) return Fail(r.error());
  Ed25519KeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

std::array<std::uint8_t, 64> Ed25519Sign(std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t, 64> secret_key) {
  // Ed25519 signing is deterministic and needs no random source, so it cannot fail for want of
  // initialisation.
  (void)EnsureSodium();
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
  return signature;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexLower(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    // High half first: 0xA7 gives digits 10 and 7, so "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace varnolt::base
