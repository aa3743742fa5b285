#include "src/relay/credentials.h"

#include <fmt/format.h>

#include "src/base/base64.h"

namespace varnolt::relay {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<Md5Digest> LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  const std::string joined = fmt::format("{}:{}:{}", username, realm, password);
  return Md5(Bytes(joined));
}

Result<TimeLimitedCredential> MintTimeLimitedCredential(std::span<const std::uint8_t> secret,
                                                        std::int64_t expiry_unix_seconds, std::string_view id) {
  TimeLimitedCredential out;
  out.username = fmt::format("{}:{}", expiry_unix_seconds, id);
  auto mac = HmacSha1(secret, Bytes(out.username));
  if (!mac) return Fail(mac.error());
  out.password = base::Base64Encode(std::span<const std::uint8_t>(*mac));
  return out;
}

}  // namespace varnolt::relay
