// The relay nodes the development portal places support sessions on, and the secrets it reads for
// them and for the engineer's console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace varnolt::devportal {

// One relay node: where agents and engineers reach it, the name its certificate carries, and the
// secret it shares with the portal for time-limited credentials (its REST secret).
struct RelayNode {
  std::string host;  // a host name or a numeric address, as clients dial it
  std::uint16_t port = 0;
  std::string tls_name;
  std::string secret;  // never logged or printed
};

// Letters, digits, '.' and '-', at most 253 of them: a DNS name or an IPv4 address.
bool IsHostName(std::string_view s);

// Whether the node can be handed out: a host and a TLS name in host-name characters, a port, a
// secret. The error names what is wrong, never the secret.
Result<void> CheckRelayNode(const RelayNode& node);

// "HOST:PORT,tls-name=NAME,secret-file=FILE" (an IPv6 host in brackets), both settings required,
// in either order. The secret is read from the file: its one line, surrounding white space removed.
Result<RelayNode> ParseRelayOption(std::string_view text);

// The secret a relay's secret file holds: one line of at most 1024 bytes without control
// characters, surrounding white space removed. A missing, unreadable or empty file is an error.
Result<std::string> ReadRelaySecret(const std::string& path);

// The secret the engineer's console presents as its bearer: read from the file when it exists (a
// regular file only its owner may use, one line of visible characters), else 32 fresh random
// bytes in hex written to a new file with mode 0600; *created says which happened.
Result<std::string> LoadOrCreateEngineerSecret(const std::string& path, bool* created);

}  // namespace varnolt::devportal
