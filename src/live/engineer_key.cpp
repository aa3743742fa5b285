/*
 * Makes or rebuilds the X25519 pair an engineer holds and converts its public half to and from a
 * word in a token's scope. ScopeKeyWord writes the word that EngineerKeyFromScope later finds and
 * decodes. Failures come back as error results, and the secret half is wiped whenever a pair is
 * destroyed.
 */
#include "src/live/engineer_key.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "src/base/base64.h"
#include "src/base/crypto.h"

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

Result<PublicKey> EngineerKeyFromScope(std::string_view scope) {
  // Stays unset until a key word is found, so a bare "key:" counts as malformed, not as absent.
  std::optional<std::string_view> text;
  while (!scope.empty()) {
    const std::size_t start = scope.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    scope.remove_prefix(start);
    const std::size_t end = scope.find(' ');
    const std::string_view word = scope.substr(0, end);
    // Advances by the word's own size, because end is npos for the last word.
    scope.remove_prefix(word.size());
    if (!word.starts_with(kScopeKeyPrefix)) continue;
    if (text) return Fail("live: the token's scope names more than one engineer key");
    text = word.substr(kScopeKeyPrefix.size());
  }
  if (!text) return Fail("live: the token's scope names no engineer key");
  auto bytes = base::Base64Decode(*text);
  // The decoder skips line breaks; re-encoding holds the key to its one written form.
  if (!bytes || bytes->size() != 32 || base::Base64Encode(*bytes) != *text) {
    return Fail("live: the token's scope has a malformed engineer key");
  }
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace varnolt::live
