/*
 * Hashes the prefixed machine id and spells the first six digest bytes in hex, high half first.
 */
#include "src/config/device_code.h"

#include "src/base/crypto.h"

namespace varnolt::config {

std::string DeviceCode(std::string_view machine_id) {
  std::string input = "zorv-varnolt|";
  input += machine_id;
  auto digest = base::Sha256(input);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string code = "ZORV";
  for (std::size_t i = 0; i < 6; ++i) {
    // Bytes 0, 2 and 4 each open a group.
    if (i % 2 == 0) code += '-';
    code += kHex[digest[i] >> 4];
    code += kHex[digest[i] & 0xF];
  }
  return code;
}

}  // namespace varnolt::config
