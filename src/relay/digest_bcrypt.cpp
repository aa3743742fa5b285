// HMAC-SHA1 and MD5 from BCrypt (a system DLL).
#include <windows.h>

#include <bcrypt.h>

#include "src/relay/digest.h"

namespace varnolt::relay {
namespace {

// One digest with BCrypt: an HMAC when a key is given (hmac true), a plain hash otherwise.
template <std::size_t kBytes>
Result<std::array<std::uint8_t, kBytes>> Digest(LPCWSTR algorithm, bool hmac, std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data, const char* failure) {
  std::array<std::uint8_t, kBytes> out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0))) {
    return Fail(failure);
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // BCrypt takes the key and the data through non-const pointers but only reads them.
  auto* key_bytes = const_cast<PUCHAR>(key.data());
  auto* data_bytes = const_cast<PUCHAR>(data.data());
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, hmac ? key_bytes : nullptr,
                                            hmac ? static_cast<ULONG>(key.size()) : 0, 0));
  if (ok && !data.empty()) ok = BCRYPT_SUCCESS(BCryptHashData(hash, data_bytes, static_cast<ULONG>(data.size()), 0));
  if (ok) ok = BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) return Fail(failure);
  return out;
}

}  // namespace

Result<Sha1Digest> HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return Digest<20>(BCRYPT_SHA1_ALGORITHM, true, key, data, "relay: HMAC-SHA1 failed");
}

Result<Md5Digest> Md5(std::span<const std::uint8_t> data) {
  return Digest<16>(BCRYPT_MD5_ALGORITHM, false, {}, data, "relay: MD5 failed");
}

}  // namespace varnolt::relay
