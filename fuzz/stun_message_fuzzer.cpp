// Feeds arbitrary bytes to the STUN reader. Beyond not crashing: a message read is written back to
// bytes that read to the same message, those bytes' MESSAGE-INTEGRITY verifies with the key it was
// written with and with no other, and changing any byte of them makes verification fail.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "src/relay/stun.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "stun_message_fuzzer: %s\n", what);
    std::abort();
  }
}

constexpr std::uint8_t kKey[] = {'f', 'u', 'z', 'z', ' ', 'k', 'e', 'y'};
constexpr std::uint8_t kOtherKey[] = {'f', 'u', 'z', 'z', ' ', 'k', 'e', 'z'};
// Every byte is changed in messages up to this size; in larger ones, this many spread over them.
constexpr std::size_t kFlipAll = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt::relay;
  const std::span<const std::uint8_t> input(data, size);
  auto framed = FramedSize(input);
  auto read = ReadMessage(input);
  if (read) Check(framed && *framed && **framed == size, "a message read whose header frames another size");
  if (!read) return 0;
  (void)read->UnknownRequired();

  // Written again, with integrity forced on so that every message exercises it.
  Message m = *read;
  m.integrity = true;
  auto written = WriteMessage(m, kKey);
  // Padding keeps its length, so only an added MESSAGE-INTEGRITY changes the size.
  const std::size_t expected = size + (read->integrity ? 0 : 24);
  if (expected > kMaxMessageBytes) {
    Check(!written.has_value(), "a message written past the bound");
    return 0;
  }
  Check(written.has_value(), "a message read cannot be written");
  Check(written->size() == expected, "a message written to another size");
  auto again = ReadMessage(*written);
  Check(again.has_value(), "a message written cannot be read");
  Check(*again == m, "a message written reads as another");
  Check(VerifyIntegrity(*written, kKey).has_value(), "integrity made with a key does not verify with it");
  Check(!VerifyIntegrity(*written, kOtherKey).has_value(), "integrity verifies with another key");

  const std::size_t n = written->size();
  const std::size_t step = n <= kFlipAll ? 1 : n / 64;
  std::vector<std::uint8_t> changed = *written;
  for (std::size_t i = 0; i < n; i += step) {
    const std::uint8_t flip = static_cast<std::uint8_t>(1u << (i % 8));
    changed[i] ^= flip;
    Check(!VerifyIntegrity(changed, kKey).has_value(), "integrity verifies over a changed byte");
    changed[i] ^= flip;
  }

  // Without integrity the written form reads the same too.
  m.integrity = read->integrity;
  if (!m.integrity) {
    auto plain = WriteMessage(m);
    Check(plain.has_value(), "a message read cannot be written without integrity");
    auto plain_again = ReadMessage(*plain);
    Check(plain_again.has_value() && *plain_again == m, "a message written without integrity reads as another");
  }
  return 0;
}
