#include "src/rbac/token.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "src/base/base64.h"
#include "src/base/crypto.h"

namespace varnolt::rbac {
namespace {

// The roles that may view, fixed at build time.
constexpr std::array<std::string_view, 3> kViewerRoles = {"md", "admin", "hr"};

// The six fields with their JSON names, in the byte order of the names (the canonical order, so
// the encoder writes data the way it is signed).
template <class Token, class F>
void ForEachField(Token& t, F&& f) {
  f("expires_at", t.expires_at);
  f("issued_at", t.issued_at);
  f("nonce", t.nonce);
  f("role", t.role);
  f("scope", t.scope);
  f("subject", t.subject);
}

json::Value TokenObject(const RoleToken& token) {
  json::Value obj = json::Value::Object();
  ForEachField(token, [&](const char* name, const std::string& field) { obj.Add(name, json::Value::String(field)); });
  return obj;
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<SignedToken> DecodeSignedToken(const json::Value& v) {
  SignedToken out;
  json::Value data;
  json::Binder outer;
  outer.Any("data", &data).Text("signature", &out.signature);
  if (auto r = outer.Bind(v); !r) return Fail(MalformedWithDetail(r.error().Text()));

  json::Binder inner;
  ForEachField(out.data, [&](const char* name, std::string& field) { inner.Text(name, &field); });
  if (auto r = inner.Bind(data); !r) return Fail(MalformedWithDetail(r.error().Text()));
  return out;
}

json::Value EncodeSignedToken(const SignedToken& token) {
  json::Value obj = json::Value::Object();
  obj.Add("data", TokenObject(token.data));
  obj.Add("signature", json::Value::String(token.signature));
  return obj;
}

Result<std::string> Canonical(const RoleToken& token) {
  std::string text = json::Canonical(TokenObject(token));
  // The writer puts U+FFFD for bytes that are not UTF-8; reading the text back and finding every
  // field unchanged shows the text stands for this token alone.
  auto back = json::Parse(text);
  if (!back) return Fail(MakeError(TokenError::kMalformed));
  bool same = true;
  ForEachField(token, [&](const char* name, const std::string& field) {
    const json::Value* v = back->Find(name);
    same = same && v != nullptr && v->IsString() && v->AsString() == field;
  });
  if (!same) return Fail(MakeError(TokenError::kMalformed));
  return text;
}

bool CanView(const Role& role) {
  for (std::string_view r : kViewerRoles) {
    if (role == r) return true;
  }
  return false;
}

base::SysNanos SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Result<RoleToken> Verify(std::string_view public_key_b64, bool require_role, const SignedToken& token,
                         base::SysNanos now) {
  if (public_key_b64.empty()) return Fail(MakeError(TokenError::kNoPublicKey));
  const auto key = base::Base64Decode(public_key_b64);
  if (!key || key->size() != 32) return Fail(MakeError(TokenError::kBadPublicKey));

  const auto signature = base::Base64Decode(token.signature);
  if (!signature || signature->empty()) return Fail(MakeError(TokenError::kSignatureInvalid));

  const auto text = Canonical(token.data);
  if (!text) return Fail(text.error());
  // Ed25519Verify refuses any signature that is not exactly 64 bytes.
  if (!base::Ed25519Verify(Bytes(*text), *signature, *key)) {
    return Fail(MakeError(TokenError::kSignatureInvalid));
  }

  const auto expiry = base::ParseRfc3339(token.data.expires_at);
  if (!expiry) return Fail(MakeError(TokenError::kBadExpiry));
  if (now > *expiry) return Fail(MakeError(TokenError::kExpired));

  if (require_role && !CanView(token.data.role)) return Fail(MakeError(TokenError::kRoleNotPermitted));
  return token.data;
}

}  // namespace varnolt::rbac
