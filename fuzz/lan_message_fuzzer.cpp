// Feeds arbitrary lines through the node's message reader and the log escaping of the text.
// Beyond not crashing: a message written back reads as the same message, and its escaped text
// holds no control character, so it can never end or forge a log line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/lan/wire.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lan_message_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt::lan;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string escaped = EscapeForLog(line);
  for (unsigned char c : escaped) Check(c >= 0x20 && c != 0x7f, "a control character reached the log");

  const auto message = DecodeMessage(line);
  if (!message) return 0;
  for (unsigned char c : EscapeForLog(message->text))
    Check(c >= 0x20 && c != 0x7f, "a control character reached the log");
  const auto again = DecodeMessage(EncodeMessage(*message));
  Check(again.has_value(), "a written message does not read back");
  Check(again->from == message->from && again->text == message->text && again->at == message->at,
        "a written message reads as another");
  return 0;
}
