#include "src/config/machine_id.h"

#include <array>

#include "src/base/crypto.h"
#include "src/base/text.h"
#include "src/platform/files.h"

namespace varnolt::config {

std::string LoadOrCreateMachineID(Logger& log, const Config& cfg, const RandomSource& random) {
  // An identity is a few dozen bytes; anything much larger is not one of ours and gets replaced.
  constexpr std::size_t kMaxIdentityFile = 4096;
  if (auto text = platform::ReadFile(cfg.MachineIDPath(), kMaxIdentityFile)) {
    std::string id(base::TrimSpace(*text));
    if (!id.empty()) return id;
  }

  std::array<std::uint8_t, 16> bytes{};
  if (!random(bytes)) return std::string(kUnknownMachine);
  std::string id = base::HexLower(bytes);

  // Written atomically: a crash mid-write must never leave a half identity behind.
  if (auto ec = platform::WriteFileAtomic(cfg.MachineIDPath(), id, platform::kPrivateFileMode)) {
    log.Printf("main: could not persist machine id: {}", Error::FromCode("write " + cfg.MachineIDPath(), ec).Text());
  }
  return id;
}

std::string LoadOrCreateMachineID(Logger& log, const Config& cfg) {
  return LoadOrCreateMachineID(log, cfg, [](std::span<std::uint8_t> out) { return base::RandomBytes(out); });
}

}  // namespace varnolt::config
