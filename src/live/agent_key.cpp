/*
 * Turns the key file into a key pair, or makes and stores a new pair. Only the secret half is on
 * disk, so each load rebuilds the pair from it. A missing, unreadable or malformed file falls
 * through to the same generation step.
 */
#include "src/live/agent_key.h"

#include <sodium.h>

#include <system_error>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/platform/files.h"

namespace varnolt::live {
namespace {

// A key file is 45 bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxKeyFileBytes = 1024;

}  // namespace

// 32 bytes give 44 base64 characters and the line feed makes 45; loading trims it before decoding.
std::string AgentKeyFileText(const AgentKeyPair& keys) { return base::Base64Encode(keys.secret_key) + "\n"; }

Result<AgentKeyPair> LoadOrCreateAgentKey(Logger& log, const std::string& path) {
  auto text = platform::ReadFile(path, kMaxKeyFileBytes);
  if (text) {
    auto secret = base::Base64Decode(base::TrimSpace(*text));
    // The size must be checked first: the fixed 32-byte span below would read past a shorter
    // secret.
    const bool usable = secret && secret->size() == 32;
    Result<AgentKeyPair> loaded =
        usable ? EngineerKeyFromSecret(std::span<const std::uint8_t, 32>(secret->data(), 32)) : Fail("live: not a key");
    // Wiped only after the pair is built, since the span views these bytes, and before either way
    // out.
    if (secret) sodium_memzero(secret->data(), secret->size());
    sodium_memzero(text->data(), text->size());
    if (loaded) return loaded;
    log.Printf("main: the agent key in {} is damaged; a new one replaces it", path);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // A missing file is an ordinary first run, so it goes unlogged.
    log.Printf("main: the agent key in {} cannot be read ({}); a new one replaces it", path, text.error().message());
  }

  auto made = GenerateEngineerKeyPair();
  if (!made) return Fail(made.error());
  std::string file = AgentKeyFileText(*made);
  // Written atomically: a crash mid-write must never leave half a key behind.
  if (auto ec = platform::WriteFileAtomic(path, file, platform::kPrivateFileMode)) {
    log.Printf("main: could not store the agent key: {}", Error::FromCode("write " + path, ec).Text());
  }
  sodium_memzero(file.data(), file.size());
  return made;
}

}  // namespace varnolt::live
