// The agent's own long-term key for the live channel: an X25519 pair like the engineer's, made on
// first use and kept in the state folder with the machine identity's protection. The portal vouches
// for its public half (rbac/agent_statement.h), and the channel's handshake proves the agent holds
// the secret half, so an engineer can tell this computer from any host answering at its address.
//
// The file holds the standard base64 of the 32-byte secret key and a line feed.
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/base/logger.h"
#include "src/live/engineer_key.h"

namespace varnolt::live {

// The same kind of pair as the engineer's; the secret half is wiped when it goes.
using AgentKeyPair = EngineerKeyPair;

// The key in path, or a fresh one written there (atomically, readable by this user only). A file that
// is damaged or cannot be read is replaced, and the replacement logged: the portal then vouches for
// the new key at its next asking. Fails only when no key can be made; a key that cannot be stored is
// used for this run and the failure logged.
Result<AgentKeyPair> LoadOrCreateAgentKey(Logger& log, const std::string& path);

// The file's text for a pair.
std::string AgentKeyFileText(const AgentKeyPair& keys);

}  // namespace varnolt::live
