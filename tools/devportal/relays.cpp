#include "tools/devportal/relays.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "src/base/crypto.h"
#include "src/base/text.h"
#include "src/platform/files.h"

namespace varnolt::devportal {
namespace {

// A REST secret is a short pass phrase; the bound only keeps a wrong file from being read whole.
constexpr std::size_t kMaxSecret = 1024;
constexpr std::size_t kEngineerSecretBytes = 32;

Error SystemError(std::string_view what, const std::string& path) {
  return Error::FromCode(fmt::format("devportal: {} {}", what, base::QuoteString(path)),
                         std::error_code(errno, std::generic_category()));
}

// Letters, digits, '.' and '-' (a DNS name or an IPv4 address), or an IPv6 address in brackets.
bool IsHost(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
    return std::all_of(s.begin() + 1, s.end() - 1, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
  }
  return IsHostName(s);
}

// One line, no controls: the secret goes into an HMAC as its bytes, and a stray line feed would
// make a key the relay does not have.
bool IsSecretLine(std::string_view s) {
  return !s.empty() && s.size() <= kMaxSecret &&
         std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

bool IsHostName(std::string_view s) {
  return !s.empty() && s.size() <= 253 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
  });
}

Result<void> CheckRelayNode(const RelayNode& node) {
  if (!IsHost(node.host)) return Fail("devportal: a relay's host is a host name or a numeric address");
  if (node.port == 0) return Fail("devportal: a relay's port is 1 to 65535");
  if (!IsHostName(node.tls_name)) return Fail("devportal: a relay's TLS name is a host name");
  if (node.secret.empty()) return Fail("devportal: a relay needs its shared secret");
  return {};
}

Result<RelayNode> ParseRelayOption(std::string_view text) {
  const auto bad = [](std::string_view why) {
    return Fail(fmt::format("--relay {}: it reads HOST:PORT,tls-name=NAME,secret-file=FILE", why));
  };
  const std::size_t comma = text.find(',');
  const std::string_view address = text.substr(0, comma);
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("needs HOST:PORT first");
  RelayNode node;
  node.host = std::string(address.substr(0, colon));
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return bad("has no port from 1 to 65535");
  }
  node.port = static_cast<std::uint16_t>(value);
  if (!IsHost(node.host)) return bad("has no host name or numeric address");

  std::string secret_file;
  bool has_tls_name = false;
  std::string_view rest = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find(',');
    const std::string_view item = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const std::size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const std::string_view setting = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (eq == std::string_view::npos || setting.empty()) {
      return bad(fmt::format("has {} without a value", base::QuoteString(name)));
    }
    if (name == "tls-name") {
      node.tls_name = std::string(setting);
      has_tls_name = true;
    } else if (name == "secret-file") {
      secret_file = std::string(setting);
    } else {
      return bad(fmt::format("has an unknown setting {}", base::QuoteString(name)));
    }
  }
  if (!has_tls_name) return bad("needs tls-name=NAME");
  if (!IsHostName(node.tls_name)) return bad("has a tls-name that is no host name");
  if (secret_file.empty()) return bad("needs secret-file=FILE");
  auto secret = ReadRelaySecret(secret_file);
  if (!secret) return Fail(secret.error());
  node.secret = std::move(*secret);
  return node;
}

Result<std::string> ReadRelaySecret(const std::string& path) {
  auto text = platform::ReadFile(path, kMaxSecret + 2);
  if (!text) {
    return Fail(Error::FromCode(fmt::format("devportal: cannot read the relay secret file {}", base::QuoteString(path)),
                                text.error()));
  }
  std::string secret(base::TrimSpace(*text));
  sodium_memzero(text->data(), text->size());
  if (!IsSecretLine(secret)) {
    sodium_memzero(secret.data(), secret.size());
    return Fail(fmt::format("devportal: the relay secret file {} does not hold one line of 1 to {} characters",
                            base::QuoteString(path), kMaxSecret));
  }
  return secret;
}

Result<std::string> LoadOrCreateEngineerSecret(const std::string& path, bool* created) {
  *created = false;
  // O_EXCL: an existing secret is read, never replaced; O_NOFOLLOW: never through a planted link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    std::array<std::uint8_t, kEngineerSecretBytes> bytes{};
    if (auto r = base::RandomBytes(bytes); !r) {
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(r.error());
    }
    std::string secret = base::HexLower(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    const std::string line = secret + "\n";
    std::string_view left = line;
    bool ok = ::fchmod(fd, 0600) == 0;  // the umask narrows the mode given to open, never widens it
    while (ok && !left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) left.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      Error e = SystemError("cannot write the engineer secret file", path);
      ::unlink(path.c_str());
      return Fail(e);
    }
    *created = true;
    return secret;
  }
  if (errno != EEXIST) return Fail(SystemError("cannot create the engineer secret file", path));

  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("cannot open the engineer secret file", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = SystemError("cannot read the engineer secret file", path);
    ::close(fd);
    return Fail(e);
  }
  // The same rule as the portal's key file: whoever can read this can open sessions.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(
        fmt::format("devportal: the engineer secret file {} must be a regular file only its owner can use (chmod 600)",
                    base::QuoteString(path)));
  }
  std::array<char, 512> text{};
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SystemError("cannot read the engineer secret file", path);
      ::close(fd);
      sodium_memzero(text.data(), text.size());
      return Fail(e);
    }
    if (n == 0 || (used += static_cast<std::size_t>(n)) == text.size()) break;
  }
  ::close(fd);
  std::string secret(base::TrimSpace(std::string_view(text.data(), used)));
  sodium_memzero(text.data(), text.size());
  // Visible ASCII without spaces: the console sends it as it is in an Authorization header.
  const bool visible = !secret.empty() && used < text.size() &&
                       std::all_of(secret.begin(), secret.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (!visible) {
    sodium_memzero(secret.data(), secret.size());
    return Fail(fmt::format("devportal: the engineer secret file {} does not hold one word of visible characters",
                            base::QuoteString(path)));
  }
  return secret;
}

}  // namespace varnolt::devportal
