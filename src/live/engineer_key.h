// The engineer's long-term key for the live channel, and how a role token names it.
//
// The engineer's tool holds an X25519 key pair. The portal puts the public key into the role token's
// scope, so the token that admits the engineer also says which key alone can open the live channel:
// someone who copies the token off the network, or relays the connection, has no secret key to match.
//
// Scope rule: the scope is a list of words separated by one or more spaces (U+0020). Exactly one
// word begins with "key:"; the rest of that word is the standard padded base64 of the 32-byte public
// key, written the one way the encoder writes it (no line breaks, no other padding). Other words
// are left to other uses. No such word, two of them, or a malformed key: the token cannot open a
// live channel.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/rbac/scope.h"

namespace varnolt::live {

inline constexpr std::string_view kScopeKeyPrefix = rbac::kScopeKeyPrefix;

using PublicKey = std::array<std::uint8_t, 32>;

// The secret half is wiped when the pair goes out of scope.
struct EngineerKeyPair {
  PublicKey public_key{};
  std::array<std::uint8_t, 32> secret_key{};

  EngineerKeyPair() = default;
  EngineerKeyPair(const EngineerKeyPair&) = default;
  EngineerKeyPair& operator=(const EngineerKeyPair&) = default;
  ~EngineerKeyPair();
};

// A fresh pair from the system's secure random source.
Result<EngineerKeyPair> GenerateEngineerKeyPair();
// The pair whose secret key is this (the public key follows from it).
Result<EngineerKeyPair> EngineerKeyFromSecret(std::span<const std::uint8_t, 32> secret);

// "key:<base64>", the scope word that names the key.
std::string ScopeKeyWord(const PublicKey& key);

// The key the scope names, by the rule above (rbac::ScopeEngineerKey, whose errors it returns).
Result<PublicKey> EngineerKeyFromScope(std::string_view scope);

}  // namespace varnolt::live
