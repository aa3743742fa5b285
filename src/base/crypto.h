// The cryptographic primitives the agent uses, all from libsodium: random bytes, SHA-256 and
// Ed25519 signatures, plus a comparison that does not leak where two secrets differ.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::base {

// Initialises libsodium once per process; safe to call from any thread, any number of times.
// Fails only when libsodium cannot start (no usable random source).
Result<void> EnsureSodium();

// Fills out with bytes from the system's secure random source.
Result<void> RandomBytes(std::span<std::uint8_t> out);

std::array<std::uint8_t, 32> Sha256(std::string_view data);
std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data);

// True only when the signature is 64 bytes, the key 32 bytes and the signature is valid for the
// message. libsodium's verifier is strict: it rejects non-canonical encodings of S and of the
// key, and keys and R values of small order.
bool Ed25519Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> public_key);

// The secret key is libsodium's 64-byte form: the 32-byte seed followed by the public key.
// It is wiped when the pair goes out of scope.
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  ~Ed25519KeyPair();
};

Result<Ed25519KeyPair> Ed25519Generate();
// The same seed always gives the same pair (for fixed keys in tests and development setups).
Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const std::uint8_t, 32> seed);
std::array<std::uint8_t, 64> Ed25519Sign(std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t, 64> secret_key);

// Equal length and equal bytes. The time taken depends on the lengths only, not on where the
// contents differ, so tokens and MACs can be compared with it.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits a byte.
std::string HexLower(std::span<const std::uint8_t> data);

}  // namespace varnolt::base
