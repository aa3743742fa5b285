/*
 * Obtains a signed statement about the agent's key and passes it on as text. RequestAgentStatement
 * posts the key and device code, then turns away in order a failed exchange, a status other than
 * 200, a truncated body, an answer VerifyResponse rejects and a state other than "vouched".
 */
#include "src/portal/vouch.h"

#include <fmt/format.h>

#include "src/base/base64.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/portal/http_client.h"
#include "src/portal/request.h"
#include "src/portal/signed_answer.h"

namespace varnolt::portal {
namespace {

// A statement is a few hundred bytes; the answer is read up to this.
constexpr std::size_t kMaxStatementAnswer = 4096;

}  // namespace

Result<std::string> RequestAgentStatement(const Client& client, std::stop_token ctx, std::string_view device_code,
                                          const std::array<std::uint8_t, 32>& agent_key) {
  // Members in ascending order of their names.
  json::Value body = json::Value::Object();
  body.Add("action", json::Value::String("vouch"));
  body.Add("agent_key", json::Value::String(base::Base64Encode(agent_key)));
  body.Add("device_code", json::Value::String(std::string(device_code)));
  body.Add("machine_id", json::Value::String(client.machine_id));

  HttpPost post = PortalPost(client, "/api/v1/agent", body, kMaxStatementAnswer, std::move(ctx));

  auto answer = Post(post);
  if (!answer) return Fail(Error::Wrap("portal: vouch: the portal could not be reached", answer.error().error));
  if (answer->status != 200) return Fail(fmt::format("portal: vouch: the portal answered HTTP {}", answer->status));
  // Tested before verification so that a cut-off answer is reported by its size and not as an
  // untrusted one.
  if (answer->truncated) return Fail("portal: vouch: the answer is too large to be a statement");
  auto data = VerifyResponse(answer->body, client.public_key_b64);
  if (!data) return Fail(Error::Wrap("portal: vouch: answer not trusted", data.error()));
  const std::string state = data->StringOr("state");
  if (state != "vouched") {
    return Fail(fmt::format("portal: vouch: the portal refused ({}: {})", base::QuoteString(state),
                            base::QuoteString(data->StringOr("message"))));
  }
  // The whole envelope is returned, not the verified data, because VerifyAgentStatement needs the
  // signature to check it again. Its limit, kMaxAgentStatementBytes, equals kMaxStatementAnswer,
  // so change the two together.
  return std::string(base::TrimSpace(answer->body));
}

}  // namespace varnolt::portal
