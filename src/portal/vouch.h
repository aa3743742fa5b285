// The portal vouches for this agent's live-channel key: the key's public half and the device code
// go to the portal with the machine identity, and the answer is a signed statement binding the two
// until an expiry, which the agent shows every engineer it lets in. A request of its own: the join
// and update bodies stay as the portal knows them.
#pragma once

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/portal/join.h"

namespace varnolt::portal {

// Asks the portal at client.portal_url for the statement and returns the answer's text once it has
// passed the checks of every signed answer (signature, server time within the freshness window) and
// is a vouching; whether it names this device and key is the caller's check. Errors begin
// "portal: vouch: ".
Result<std::string> RequestAgentStatement(const Client& client, std::stop_token ctx, std::string_view device_code,
                                          const std::array<std::uint8_t, 32>& agent_key);

}  // namespace varnolt::portal
