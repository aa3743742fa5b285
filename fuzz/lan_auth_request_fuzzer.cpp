// Feeds arbitrary lines through the host service's request reader. Beyond not crashing: a request
// that carries a token writes back as a line that carries the same token, and every other line
// gives the one refusal text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/lan/wire.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lan_auth_request_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt::lan;
  const auto token = DecodeAuthRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!token) {
    Check(token.error().Text() == "lan: no auth token", "a refusal with another text");
    return 0;
  }
  const auto again = DecodeAuthRequest(EncodeAuthRequest(*token));
  Check(again.has_value() && *again == *token, "a written request reads as another token");
  return 0;
}
