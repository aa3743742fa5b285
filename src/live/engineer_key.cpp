#include "src/live/engineer_key.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/rbac/scope.h"

namespace varnolt::live {

// libsodium writes keys through bare pointers, so the 32-byte arrays must match its sizes.
static_assert(crypto_kx_PUBLICKEYBYTES == 32 && crypto_kx_SECRETKEYBYTES == 32);

// sodium_memzero is used because the compiler may drop a plain memset on memory about to die. Each
// copy of a pair wipes its own bytes.
EngineerKeyPair::~EngineerKeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

Result<EngineerKeyPair> GenerateEngineerKeyPair() {
  if (auto r = base::EnsureSodium(); !r) return Fail(r.error());
  EngineerKeyPair pair;
  crypto_kx_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

Result<EngineerKeyPair> EngineerKeyFromSecret(std::span<const std::uint8_t, 32> secret) {
  if (auto r = base::EnsureSodium(); !r) return Fail(r.error());
  EngineerKeyPair pair;
  std::copy(secret.begin(), secret.end(), pair.secret_key.begin());
  // crypto_kx key pairs are X25519: the public key is the secret times the base point.
  if (crypto_scalarmult_base(pair.public_key.data(), pair.secret_key.data()) != 0) {
    return Fail("live: not a usable engineer secret key");
  }
  return pair;
}

std::string ScopeKeyWord(const PublicKey& key) { return std::string(kScopeKeyPrefix) + base::Base64Encode(key); }

Result<PublicKey> EngineerKeyFromScope(std::string_view scope) { return rbac::ScopeEngineerKey(scope); }

}  // namespace varnolt::live
