// HMAC-SHA1 and MD5 from libcrypto, loaded for the call (kept loaded while an allocation holds it).
#include "src/relay/digest.h"
#include "src/relay/openssl_library.h"

namespace varnolt::relay {

Result<Sha1Digest> HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  auto ssl = AcquireOpenSsl();
  if (!ssl) return Fail(ssl.error());
  Sha1Digest out{};
  unsigned int size = 0;
  // libcrypto reads no key bytes for an empty key, but wants a non-null pointer all the same.
  static constexpr std::uint8_t kNoKey = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
  if ((*ssl)->hmac((*ssl)->evp_sha1(), key_bytes, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
                   &size) == nullptr ||
      size != out.size()) {
    return Fail("relay: HMAC-SHA1 failed");
  }
  return out;
}

Result<Md5Digest> Md5(std::span<const std::uint8_t> data) {
  auto ssl = AcquireOpenSsl();
  if (!ssl) return Fail(ssl.error());
  Md5Digest out{};
  unsigned int size = 0;
  if ((*ssl)->evp_digest(data.data(), data.size(), out.data(), &size, (*ssl)->evp_md5(), nullptr) != 1 ||
      size != out.size()) {
    return Fail("relay: MD5 failed");
  }
  return out;
}

}  // namespace varnolt::relay
