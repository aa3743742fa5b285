// Signed portal answers: {"data": <value>, "signature": <base64 Ed25519 over the canonical form of data>}.
// Nothing in an answer is trusted until the signature over the canonical bytes verifies, and the
// content is then read from exactly those bytes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "src/base/error.h"
#include "src/base/json.h"

namespace varnolt::portal {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Join answers must carry a server time this close to the agent's clock (both bounds inclusive).
inline constexpr std::chrono::seconds kFreshnessWindow{300};

// The kind of every failed verification step: an Error whose text is the message alone, with no
// prefix, and whose code compares equal to SignatureError().
std::error_code SignatureError();
bool IsSignatureError(const Error& e);
Error SigErr(std::string msg);

// Which caller's messages a failed check reports.
enum class MessageSet { kJoin, kUpdate };

// The canonical form of the first JSON value in data: the bytes a signature covers.
Result<std::string> CanonicalJSON(std::string_view data);

// Checks the signature over the canonical form of data; returns those very bytes.
Result<std::string> VerifySignedPayload(std::string_view data, std::string_view signature,
                                        std::string_view public_key_b64, MessageSet set);

// A signed envelope as read from a body; members matched without regard to letter case.
struct SignedEnvelope {
  std::string data;  // the value as compact JSON text; empty when the member is absent
  std::string signature;
};
// Reads one envelope from a JSON value (null reads as an empty envelope).
Result<SignedEnvelope> ReadEnvelope(const json::Value& v);

// Reads verified canonical bytes as an object (null reads as an empty one); errors begin with context.
Result<json::Value> ReadVerifiedObject(std::string_view canonical, std::string_view context);

// The whole check of a join answer body: envelope, signature, verified data as an object, freshness.
Result<json::Value> VerifyResponse(std::string_view body, std::string_view public_key_b64, Instant now);
Result<json::Value> VerifyResponse(std::string_view body, std::string_view public_key_b64);

Result<void> EnforceFreshness(std::string_view server_time, Instant now);
Result<Instant> ParseTime(std::string_view text);

}  // namespace varnolt::portal
