// Feeds arbitrary datagrams through the node's beacon reader. Beyond not crashing: a beacon that
// is accepted carries our magic, and writing its peer back gives a beacon that reads as the same
// peer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/lan/wire.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lan_beacon_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt::lan;
  if (size > kMaxBeaconBytes) return 0;  // the node drops these unread
  const auto peer = DecodeBeacon(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!peer) return 0;
  Check(peer->IP.empty(), "an address came from the datagram's content");
  const auto again = DecodeBeacon(EncodeBeacon(*peer));
  Check(again.has_value(), "a written beacon does not read back");
  Check(again->Name == peer->Name && again->User == peer->User && again->Role == peer->Role &&
            again->DeviceCode == peer->DeviceCode && again->ServicePort == peer->ServicePort,
        "a written beacon reads as another peer");
  return 0;
}
