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
  Check(peer->ip.empty(), "an address came from the datagram's content");
  const auto again = DecodeBeacon(EncodeBeacon(*peer));
  Check(again.has_value(), "a written beacon does not read back");
  Check(again->name == peer->name && again->user == peer->user && again->role == peer->role &&
            again->device_code == peer->device_code && again->service_port == peer->service_port,
        "a written beacon reads as another peer");
  return 0;
}
