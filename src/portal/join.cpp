/*
 * Turns a typed support code into one signed-answer exchange with the portal and condenses the
 * result into an Outcome. Join cleans the code, sends it through PortalPost and Post, has
 * VerifyResponse check the body, and reads members only from the data that check returns. A stage
 * that fails ends the call through NotAccepted, so later stages can rely on the earlier ones
 * having passed.
 */
#include "src/portal/join.h"

#include "src/base/ascii.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/portal/http_client.h"
#include "src/portal/request.h"
#include "src/portal/signed_answer.h"

namespace varnolt::portal {
namespace {

Outcome NotAccepted(std::string_view reason, std::string message, std::string code) {
  Outcome o;
  o.reason = reason;
  o.message = std::move(message);
  o.code = std::move(code);
  return o;
}

}  // namespace

std::string NormalizeCode(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (std::size_t i = 0; i < code.size();) {
    char32_t c = 0;
    std::size_t n = base::DecodeUtf8(code, i, c);
    if (n == 0) {  // not UTF-8: kept as it is
      // Stepping by one byte keeps the loop moving: n is zero here, so falling through to the step
      // below would never advance i.
      out += code[i++];
      continue;
    }
    // The whole encoded character is copied, so multi-byte characters stay intact. For example,
    // "AB-12 3" becomes "AB123".
    if (c != U'-' && !base::IsWhiteSpace(c)) out.append(code.substr(i, n));
    i += n;
  }
  return out;
}

std::string NormalizeCapability(std::string_view text) {
  return base::ToLowerAscii(base::TrimSpace(text)) == "control" ? "control" : "view";
}

Outcome Client::Join(std::stop_token ctx, std::string_view case_number, std::string_view code) const {
  std::string normalized = NormalizeCode(code);
  std::string case_text(base::TrimSpace(case_number));
  // A code made only of spaces and hyphens, such as " - -", is empty by now and is refused without
  // any network request.
  if (normalized.empty()) return NotAccepted(kRefused, std::string(kMsgTypeCode), "");
  auto unreachable = [&] { return NotAccepted(kUnreachable, std::string(kMsgUnreachable), normalized); };

  // Members in ascending order of their names; "case" only when given.
  json::Value body = json::Value::Object();
  body.Add("action", json::Value::String("join"));
  if (!case_text.empty()) body.Add("case", json::Value::String(case_text));
  body.Add("code", json::Value::String(normalized));
  body.Add("machine_id", json::Value::String(machine_id));

  HttpPost post = PortalPost(*this, "/api/v1/session", body, kMaxAnswerBytes, ctx);

  auto answer = Post(post);
  if (!answer) {
    switch (answer.error().stage) {
      case HttpStage::kBuild:
        break;
      case HttpStage::kSend:
        Logf("portal: join request failed: {}", answer.error().error.Text());
        break;
      case HttpStage::kRead:
        Logf("portal: join answer could not be read: {}", answer.error().error.Text());
        break;
    }
    return unreachable();
  }
  // The status is looked at only once the body has been read.
  if (answer->status != 200) {
    Logf("portal: join answered HTTP {}, not an answer from the portal itself", answer->status);
    return unreachable();
  }

  auto data = VerifyResponse(answer->body, public_key_b64);
  if (!data) {
    Logf("portal: join answer not trusted: {}", data.error().Text());
    return NotAccepted(kUntrusted, std::string(kMsgUnverified), normalized);
  }

  std::string state = data->StringOr("state");
  if (state == "joined") {
    Outcome o;
    o.ok = true;
    o.code = normalized;
    o.case_number = data->StringOr("case");
    o.session_id = data->StringOr("session_id");
    o.company = data->StringOr("company");
    o.capability = NormalizeCapability(data->StringOr("capability"));
    // An absent or null member leaves both live and live_error empty. A malformed offer fills
    // live_error, but the join still succeeds because ok is already set.
    if (const json::Value* live = data->Find("live"); live != nullptr && !live->IsNull()) {
      if (auto offer = ReadLiveOffer(*live)) {
        o.live = std::move(*offer);
      } else {
        o.live_error = offer.error().Text();
        Logf("{}", o.live_error);
      }
    }
    return o;
  }
  if (state == "refused") {
    std::string message(base::TrimSpace(data->StringOr("message")));
    // A message of nothing but spaces is empty after trimming and gives way to the default text.
    return NotAccepted(kRefused, message.empty() ? std::string(kMsgRefusedDefault) : message, normalized);
  }
  // The data did verify here, yet the reason is kUntrusted as for a failed check; only the message
  // tells the two apart.
  Logf("portal: join answer had state {}, which this version does not know", base::QuoteString(state));
  return NotAccepted(kUntrusted, std::string(kMsgNotUnderstood), normalized);
}

}  // namespace varnolt::portal
