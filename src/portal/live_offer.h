// The portal's offer of live support across the internet, the "live" member of a join answer: the
// relay the session was placed on, a short-lived credential for this agent on it, the engineer's
// address there, the role token that names the engineer's key and this computer, and when all of
// it stops being good. It arrives inside the signed answer; reading it checks its shape only
// (the token is rbac's to verify, the expiry the caller's to compare).
#pragma once

#include <cstdint>
#include <string>

#include "src/base/error.h"
#include "src/base/json.h"

namespace varnolt::portal {

struct LiveOffer {
  std::string relay_host;  // a host name or a numeric address
  std::uint16_t relay_port = 0;
  std::string relay_tls_name;  // the name the relay's certificate carries
  std::string username;        // the TURN credential: "<expiry>:<id>"
  std::string password;        // never logged
  std::string peer;            // the engineer's relayed address, "a.b.c.d:port" or "[v6]:port"
  json::Value token;           // the signed role token, as it came
  std::string expires_at;      // RFC 3339
};

// Errors: "portal: the live offer is malformed: <what>". Every text member is required, bounded
// and free of control characters; the port is a whole number from 1 to 65535; the token an object.
Result<LiveOffer> ReadLiveOffer(const json::Value& live);

}  // namespace varnolt::portal
