// A portal signing key for tests: signs canonical data into envelopes the way the portal does.
#pragma once

#include <string>
#include <string_view>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"

namespace varnolt::testing {

class TestSigner {
 public:
  TestSigner() : pair_(*base::Ed25519Generate()) {}

  std::string PublicKey() const { return base::Base64Encode(pair_.public_key); }

  // Signature over exactly these bytes.
  std::string SignBytes(std::string_view bytes) const {
    auto sig = base::Ed25519Sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, pair_.secret_key);
    return base::Base64Encode(sig);
  }
  // Signature over the canonical form of data.
  std::string Sign(std::string_view data) const { return SignBytes(*json::Canonicalize(data)); }

  // {"data":<data as given>,"signature":<over its canonical form>}
  std::string Envelope(std::string_view data) const {
    return std::string(R"({"data":)") + std::string(data) + R"(,"signature":")" + Sign(data) + "\"}";
  }

 private:
  base::Ed25519KeyPair pair_;
};

}  // namespace varnolt::testing
