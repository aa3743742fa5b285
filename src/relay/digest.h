// The two digests the relay's long-term credentials need: HMAC-SHA1 (MESSAGE-INTEGRITY and the
// time-limited passwords) and MD5 (the long-term key). OpenSSL's libcrypto on Linux
// (digest_openssl.cpp), BCrypt on Windows (digest_bcrypt.cpp); neither shows in this header.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "src/base/error.h"

namespace varnolt::relay {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;

Result<Sha1Digest> HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Result<Md5Digest> Md5(std::span<const std::uint8_t> data);

}  // namespace varnolt::relay
