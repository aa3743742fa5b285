// Feeds arbitrary plaintexts through the live channel's message decoder. Beyond not crashing: what
// decodes encodes back to exactly the same bytes (one encoding per message), and what does not
// decode gets the codec's own error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/live/message.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "live_message_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt::live;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto message = DecodeMessage(input);
  if (!message) {
    Check(message.error().Text().starts_with("live: bad message: "), "a refusal with another text");
    return 0;
  }
  const auto again = EncodeMessage(*message);
  Check(again.has_value(), "a decoded message has no encoding");
  Check(*again == input, "a decoded message encodes to other bytes");
  return 0;
}
