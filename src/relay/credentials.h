// Long-term credentials for the relay: the MESSAGE-INTEGRITY key of a user in a realm, and the
// time-limited form whose password the portal mints from a secret it shares with the relay.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/relay/digest.h"

namespace varnolt::relay {

// MD5(username ":" realm ":" password), the texts as they are (already in their prepared form).
Result<Md5Digest> LongTermKey(std::string_view username, std::string_view realm, std::string_view password);

struct TimeLimitedCredential {
  std::string username;  // "<expiry unix seconds>:<id>"
  std::string password;  // base64(HMAC-SHA1(secret, username))
};

Result<TimeLimitedCredential> MintTimeLimitedCredential(std::span<const std::uint8_t> secret,
                                                        std::int64_t expiry_unix_seconds, std::string_view id);

}  // namespace varnolt::relay
