#include "src/portal/vouch.h"

#include "src/base/base64.h"
#include "src/base/build_info.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/portal/http_client.h"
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

  std::string url = client.portal_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  HttpPost post;
  post.url = url + "/api/v1/agent";
  post.body = json::HtmlEscaped(body);
  post.headers = {{"Content-Type", "application/json"}, {"User-Agent", fmt::format("ZORV-Calvenor/{}", kAgentVersion)}};
  post.timeout =
      client.http_timeout > std::chrono::nanoseconds::zero() ? client.http_timeout : std::chrono::seconds(20);
  post.max_body = kMaxStatementAnswer;
  post.cancel = std::move(ctx);

  auto answer = Post(post);
  if (!answer) return Fail(Error::Wrap("portal: vouch: the portal could not be reached", answer.error().error));
  if (answer->status != 200) return Fail(fmt::format("portal: vouch: the portal answered HTTP {}", answer->status));
  if (answer->truncated) return Fail("portal: vouch: the answer is too large to be a statement");
  auto data = VerifyResponse(answer->body, client.public_key_b64);
  if (!data) return Fail(Error::Wrap("portal: vouch: answer not trusted", data.error()));
  const std::string state = data->StringOr("state");
  if (state != "vouched") {
    return Fail(fmt::format("portal: vouch: the portal refused ({}: {})", base::QuoteString(state),
                            base::QuoteString(data->StringOr("message"))));
  }
  return std::string(base::TrimSpace(answer->body));
}

}  // namespace varnolt::portal
