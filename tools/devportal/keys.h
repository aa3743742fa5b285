// Keys on disk, each as 32 secret bytes in standard base64 text in a file only its owner may read:
// the portal's signing key (an Ed25519 seed) and an engineer's live-channel key (an X25519 secret).
#pragma once

#include <memory>
#include <string>

#include "src/base/crypto.h"
#include "src/base/error.h"
#include "src/live/engineer_key.h"

namespace varnolt::devportal {

// Reads the key. Refuses a file that is not a regular file, that the group or others may read or
// write, or that holds anything but one base64 seed.
Result<std::unique_ptr<base::Ed25519KeyPair>> ReadKeyFile(const std::string& path);

// Makes a fresh key and writes it to a new file with mode 0600; an existing file is left alone
// and reported as an error.
Result<std::unique_ptr<base::Ed25519KeyPair>> CreateKeyFile(const std::string& path);

// Reads the key when the file exists, else creates it; *created says which happened.
Result<std::unique_ptr<base::Ed25519KeyPair>> LoadOrCreateKeyFile(const std::string& path, bool* created);

// The engineer's key for the live channel, read and made like the portal key (the public key
// follows from the secret one).
Result<live::EngineerKeyPair> ReadEngineerKeyFile(const std::string& path);
Result<live::EngineerKeyPair> CreateEngineerKeyFile(const std::string& path);

}  // namespace varnolt::devportal
