// Feeds arbitrary bytes to the viewer's rules: as an input message of the page, as a key code and
// as a request target. Beyond not crashing: an accepted message is one the live channel carries
// (it encodes, and decodes back to itself); a key's usage is a keyboard usage; a target is routed to
// the viewer only when it ends in exactly the token.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/engineer/viewer_rules.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "viewer_input_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto message = engineer::ParseViewerInput(text); message && *message) {
    Check(text.size() <= engineer::kMaxViewerInputBytes, "accepted a message over the bound");
    auto encoded = live::EncodeMessage(**message);
    Check(encoded.has_value(), "accepted a message the channel cannot carry");
    auto decoded = live::DecodeMessage(*encoded);
    Check(decoded.has_value() && *decoded == **message, "a message did not decode back to itself");
  }

  if (auto usage = engineer::HidUsageForKeyCode(text)) {
    Check(*usage >= 0x04 && *usage <= 0xE7, "a key code gave no keyboard usage");
  }

  static const std::string token(64, '7');
  engineer::ViewerRequest request{"GET", text, "127.0.0.1:8080", 1, "http://127.0.0.1:8080", true};
  const auto route = engineer::RouteViewerRequest(request, 8080, token);
  if (route == engineer::ViewerRoute::kPage || route == engineer::ViewerRoute::kScript ||
      route == engineer::ViewerRoute::kStyle || route == engineer::ViewerRoute::kSocket) {
    Check(text.ends_with("?t=" + token) && text.find('?') == text.size() - token.size() - 3,
          "a target without exactly the token was let in");
  }
  return 0;
}
