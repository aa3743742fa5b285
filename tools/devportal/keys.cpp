/*
 * Turns 32 secret bytes into a private base64 file and back, for both signing keys and
 * live-channel keys. The two kinds share one reader and one writer, which deal with permissions,
 * partial reads and writes, and cleanup; the public functions add the key derivation on top.
 * Secret bytes pass through local buffers that are zeroed on scope exit, also on the error paths.
 */
#include "tools/devportal/keys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "src/base/base64.h"
#include "src/base/text.h"

namespace varnolt::devportal {
namespace {

// Takes its cause from errno, so callers build the error before close or unlink can overwrite it.
Error SystemError(std::string_view what, const std::string& path) {
  return Error::FromCode(fmt::format("devportal: {} {}", what, base::QuoteString(path)),
                         std::error_code(errno, std::generic_category()));
}

// Zeroes a buffer that held key material when it goes out of scope.
template <class Buffer>
struct Wiped {
  // Only a reference, so the guard must be declared after its buffer; it is then destroyed first
  // and wipes memory that still exists.
  Buffer& b;
  ~Wiped() { sodium_memzero(b.data(), b.size()); }
};

// The 32 secret bytes a key file holds, as standard base64 text. what names them in the error.
Result<std::array<std::uint8_t, 32>> ReadSecretFile(const std::string& path, std::string_view what) {
  // O_NOFOLLOW: the key is read from the file named, never through a link planted in its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("cannot open key file", path));
  // Checked on the open descriptor, so the file examined is the very file that is read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = SystemError("cannot read key file", path);
    ::close(fd);
    return Fail(e);
  }
  // The mask 077 covers every group and other bit: mode 0600 passes, while 0640 leaves 040 and is
  // refused.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(fmt::format("devportal: key file {} must be a regular file only its owner can use (chmod 600)",
                            base::QuoteString(path)));
  }
  std::array<char, 256> text{};
  Wiped<std::array<char, 256>> wipe_text{text};
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SystemError("cannot read key file", path);
      ::close(fd);
      return Fail(e);
    }
    // A key takes 44 base64 characters plus a line feed, so 256 bytes leave room for whitespace. A
    // full buffer ends the loop as end of file does, since the next read would ask for zero bytes.
    if (n == 0 || (used += static_cast<std::size_t>(n)) == text.size()) break;
  }
  ::close(fd);

  auto secret = base::Base64Decode(base::TrimSpace(std::string_view(text.data(), used)));
  if (secret) {
    Wiped<std::vector<std::uint8_t>> wipe_secret{*secret};
    if (secret->size() == 32) {
      std::array<std::uint8_t, 32> out{};
      std::copy(secret->begin(), secret->end(), out.begin());
      return out;
    }
  }
  return Fail(
      fmt::format("devportal: key file {} does not hold a base64 {} of 32 bytes", base::QuoteString(path), what));
}

// Writes the secret bytes as base64 to a new file with mode 0600.
Result<void> CreateSecretFile(const std::string& path, std::span<const std::uint8_t, 32> secret) {
  // O_EXCL: never overwrite a key someone relies on, and never write through a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SystemError("cannot create key file", path));
  std::string text = base::Base64Encode(secret) + "\n";
  Wiped<std::string> wipe_text{text};
  std::string_view left = text;
  bool ok = ::fchmod(fd, 0600) == 0;  // the mode given to open is narrowed by the umask, never widened
  while (ok && !left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) left.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  // A partial file must not stay behind: O_EXCL would block the next attempt, and
  // LoadOrCreateKeyFile would try to read it as a key.
  if (!ok) {
    Error e = SystemError("cannot write key file", path);
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(e);
  }
  // Close can still report a write error, so success is claimed only after it.
  if (::close(fd) != 0) {
    Error e = SystemError("cannot write key file", path);
    ::unlink(path.c_str());
    return Fail(e);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<base::Ed25519KeyPair>> ReadKeyFile(const std::string& path) {
  auto seed = ReadSecretFile(path, "Ed25519 seed");
  if (!seed) return Fail(seed.error());
  Wiped<std::array<std::uint8_t, 32>> wipe_seed{*seed};
  auto pair = base::Ed25519FromSeed(*seed);
  if (!pair) return Fail(pair.error());
  return std::make_unique<base::Ed25519KeyPair>(*pair);
}

// The pair is derived before anything is written, so a failure up to that point leaves no file.
Result<std::unique_ptr<base::Ed25519KeyPair>> CreateKeyFile(const std::string& path) {
  std::array<std::uint8_t, 32> seed{};
  Wiped<std::array<std::uint8_t, 32>> wipe_seed{seed};
  if (auto r = base::RandomBytes(seed); !r) return Fail(r.error());
  auto pair = base::Ed25519FromSeed(seed);
  if (!pair) return Fail(pair.error());
  if (auto written = CreateSecretFile(path, seed); !written) return Fail(written.error());
  return std::make_unique<base::Ed25519KeyPair>(*pair);
}

Result<live::EngineerKeyPair> ReadEngineerKeyFile(const std::string& path) {
  auto secret = ReadSecretFile(path, "X25519 secret key");
  if (!secret) return Fail(secret.error());
  Wiped<std::array<std::uint8_t, 32>> wipe_secret{*secret};
  return live::EngineerKeyFromSecret(*secret);
}

Result<live::EngineerKeyPair> CreateEngineerKeyFile(const std::string& path) {
  auto pair = live::GenerateEngineerKeyPair();
  if (!pair) return Fail(pair.error());
  if (auto written = CreateSecretFile(path, pair->secret_key); !written) return Fail(written.error());
  return pair;
}

// Tries to create first, so the O_EXCL open decides in one step whether the file exists, with no
// gap between a check and the creation.
Result<std::unique_ptr<base::Ed25519KeyPair>> LoadOrCreateKeyFile(const std::string& path, bool* created) {
  auto made = CreateKeyFile(path);
  *created = made.has_value();
  // Only an existing file leads to reading; a missing directory or a full disk is returned as it
  // is, with *created false.
  if (made || !made.error().Is(std::errc::file_exists)) return made;
  return ReadKeyFile(path);
}

}  // namespace varnolt::devportal
