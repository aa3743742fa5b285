// TLS to the relay through Schannel (SSPI), on buffers: InitializeSecurityContext for the handshake,
// EncryptMessage/DecryptMessage for records, ApplyControlToken for the close_notify.
//
// The certificate is checked here rather than by Schannel (SCH_CRED_MANUAL_CRED_VALIDATION): once
// the handshake is done the relay's chain is built against the system's store
// (CertGetCertificateChain) and held to the SSL policy with the expected name
// (CertVerifyCertificateChainPolicy), which is what Schannel would do itself on Windows, and what
// Wine's Schannel leaves to its caller. No application data is sent or accepted before that check.
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS, which need UNICODE_STRING: subauth.h comes first.
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>

#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "src/relay/tls_engine.h"

namespace varnolt::relay {
namespace {

constexpr const char* kUntrusted = "relay: tls: the relay's certificate is not trusted: ";

// What the context must give: the stream form of records, confidentiality and integrity with
// replay and sequence checks, and buffers Schannel allocates for its output tokens.
constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

// The versions below TLS 1.2, refused.
constexpr DWORD kOldProtocols =
    SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;

// The TLS record type of an alert, and the size of a record's header (type, version, length).
constexpr std::uint8_t kAlertRecord = 21;
constexpr std::size_t kRecordHeader = 5;

// A protocol version older than TLS 1.2 by name, for the error that refuses it.
const char* OldProtocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLS 1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLS 1.0";
  return "SSL";
}

std::string Hex(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", code);
  return text;
}

std::string Failed(const char* call, SECURITY_STATUS status) {
  return std::string(call) + " failed (" + Hex(static_cast<unsigned long>(status)) + ")";
}

// Why a chain or a handshake was not trusted, in words, with the code.
std::optional<std::string> TrustFailure(long code, const std::string& server_name) {
  const char* why = nullptr;
  switch (code) {
    case CERT_E_UNTRUSTEDROOT:
    case SEC_E_UNTRUSTED_ROOT:
      why = "its chain ends in a root the system does not trust";
      break;
    case CERT_E_CHAINING:
      why = "no chain to a trusted root could be built";
      break;
    case CERT_E_CN_NO_MATCH:
    case SEC_E_WRONG_PRINCIPAL:
      return "it is not issued to " + server_name + " (" + Hex(static_cast<unsigned long>(code)) + ")";
    case CERT_E_EXPIRED:
    case SEC_E_CERT_EXPIRED:
      why = "it has expired or is not valid yet";
      break;
    case CERT_E_WRONG_USAGE:
      why = "it is not meant for a TLS server";
      break;
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      why = "it has been revoked";
      break;
    case TRUST_E_CERT_SIGNATURE:
    case CERT_E_INVALID_POLICY:
    case CERT_E_INVALID_NAME:
    case CERT_E_ROLE:
    case CERT_E_PATHLENCONST:
    case CERT_E_CRITICAL:
    case CERT_E_PURPOSE:
    case TRUST_E_BASIC_CONSTRAINTS:
    case SEC_E_CERT_UNKNOWN:
    case SEC_E_CERT_WRONG_USAGE:
      why = "the system refused its chain";
      break;
    default:
      return std::nullopt;
  }
  return std::string(why) + " (" + Hex(static_cast<unsigned long>(code)) + ")";
}

// A handshake failure of Schannel's, in words where one is known.
Error HandshakeError(SECURITY_STATUS status, const std::string& server_name) {
  if (auto why = TrustFailure(status, server_name)) return Error(kUntrusted + *why);
  const char* what = nullptr;
  switch (status) {
    case SEC_E_ALGORITHM_MISMATCH:
      what = "no protocol version or cipher in common with the relay (TLS 1.2 or newer is required)";
      break;
    case SEC_E_ILLEGAL_MESSAGE:
      what = "the relay broke off the handshake or sent what is not TLS";
      break;
    case SEC_E_INVALID_TOKEN:
      what = "the relay's answer is not TLS";
      break;
    case SEC_E_UNSUPPORTED_FUNCTION:
      what = "no protocol version in common with the relay (TLS 1.2 or newer is required)";
      break;
    default:
      break;
  }
  const std::string failed = Failed("InitializeSecurityContext", status);
  return Error("relay: tls: " + (what != nullptr ? std::string(what) + ": " + failed : failed));
}

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// An output token Schannel allocated, freed when it goes.
struct OutputToken {
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  OutputToken() = default;
  OutputToken(const OutputToken&) = delete;
  OutputToken& operator=(const OutputToken&) = delete;
  ~OutputToken() {
    if (buffer.pvBuffer != nullptr) FreeContextBuffer(buffer.pvBuffer);
  }
  void AppendTo(std::string& out) const {
    if (buffer.pvBuffer != nullptr && buffer.cbBuffer > 0)
      out.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
  }
};

class SchannelEngine final : public TlsEngine {
 public:
  explicit SchannelEngine(std::string server_name)
      : server_name_(std::move(server_name)), target_(Widen(server_name_)) {}

  ~SchannelEngine() override {
    if (have_context_) DeleteSecurityContext(&context_);
    if (have_credentials_) FreeCredentialsHandle(&credentials_);
  }
  SchannelEngine(const SchannelEngine&) = delete;
  SchannelEngine& operator=(const SchannelEngine&) = delete;

  // Acquires the credentials and writes the ClientHello.
  Result<void> Start() {
    if (target_.empty()) return Fail("relay: tls: the server name " + server_name_ + " is not valid UTF-8");
    if (auto acquired = AcquireCredentials(); !acquired) return acquired;
    return Step(nullptr);
  }

  Result<void> Received(std::span<const std::uint8_t> wire) override {
    if (failed_) return Fail(*failed_);
    if (peer_closed_) return {};  // nothing counts after the peer's close_notify
    incoming_.append(reinterpret_cast<const char*>(wire.data()), wire.size());
    auto moved = Pump();
    if (!moved) failed_ = moved.error();
    return moved;
  }

  Result<void> Send(std::span<const std::uint8_t> plain) override {
    if (failed_) return Fail(*failed_);
    if (!established_) return Fail("relay: tls: application data before the handshake is done");
    if (shut_down_) return Fail("relay: tls: application data after the close_notify");
    std::string record;
    while (!plain.empty()) {
      const std::size_t n = std::min<std::size_t>(plain.size(), sizes_.cbMaximumMessage);
      record.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
      std::memcpy(record.data() + sizes_.cbHeader, plain.data(), n);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<ULONG>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
      if (status != SEC_E_OK) {
        failed_ = Error("relay: tls: " + Failed("EncryptMessage", status));
        return Fail(*failed_);
      }
      // The header and data keep their places; the trailer may come out shorter than its room.
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_STREAM_HEADER || b.BufferType == SECBUFFER_DATA ||
            b.BufferType == SECBUFFER_STREAM_TRAILER) {
          outgoing_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
      }
      plain = plain.subspan(n);
    }
    return {};
  }

  std::string TakeOutgoing() override { return std::exchange(outgoing_, {}); }
  std::string TakePlain() override { return std::exchange(plain_, {}); }
  bool HandshakeDone() const override { return established_; }
  bool PeerClosed() const override { return peer_closed_; }

  void Shutdown() override {
    if (!established_ || shut_down_ || failed_) return;
    shut_down_ = true;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&context_, &desc) != SEC_E_OK) return;
    // The context now writes its close_notify as the next output token.
    OutputToken out;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out.buffer};
    ULONG attributes = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextW(&credentials_, &context_, target_.data(), kContextFlags, 0, 0, nullptr, 0, &context_,
                                   &out_desc, &attributes, nullptr);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_CONTEXT_EXPIRED)
      out.AppendTo(outgoing_);
  }

 private:
  Result<void> AcquireCredentials() {
    // SCH_CREDENTIALS (Windows 10 1809 and newer) allows TLS 1.3; where it is not known, the older
    // SCHANNEL_CRED with TLS 1.2 alone. Either way nothing older than TLS 1.2, and the chain is
    // checked here (manual validation), never waved through.
    constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = kOldProtocols;
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = kFlags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    wchar_t package[] = UNISP_NAME_W;
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &current,
                                                       nullptr, nullptr, &credentials_, nullptr);
    if (status != SEC_E_OK) {
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.dwFlags = kFlags;
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                         &credentials_, nullptr);
    }
    if (status != SEC_E_OK) return Fail("relay: tls: " + Failed("AcquireCredentialsHandle", status));
    have_credentials_ = true;
    return {};
  }

  // Moves the connection on with what has arrived: handshake tokens while the handshake (or a
  // post-handshake exchange) runs, records once it is done.
  Result<void> Pump() {
    while (!incoming_.empty() && !peer_closed_) {
      if (handshaking_) {
        // A record starts with its type (change_cipher_spec, alert, handshake, application_data) and
        // version 3.x. Anything else (a web server's or a proxy's answer) is not TLS: said at once,
        // where Schannel would read a length out of it and wait for that much more.
        const auto type = static_cast<std::uint8_t>(incoming_[0]);
        if (type < 20 || type > 23 || (incoming_.size() > 1 && incoming_[1] != 3)) {
          return Fail("relay: tls: the relay's answer is not TLS");
        }
        if (incoming_.size() < kRecordHeader) return {};  // Wine's Schannel reads a whole header
        const std::size_t before = incoming_.size();
        if (auto stepped = Step(&incoming_); !stepped) return stepped;
        if (handshaking_ && incoming_.size() == before) return {};  // a token is incomplete: wait for more
        continue;
      }
      auto decrypted = Decrypt();
      if (!decrypted) return std::unexpected(decrypted.error());
      if (!*decrypted) return {};  // a record is incomplete: wait for more
    }
    return {};
  }

  // One InitializeSecurityContext call: the first (no input) or one with the bytes of input;
  // what it consumed is taken off input.
  Result<void> Step(std::string* input) {
    SecBuffer in[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    if (input != nullptr) {
      in[0].cbBuffer = static_cast<ULONG>(input->size());
      in[0].pvBuffer = input->data();
    }
    OutputToken out;
    SecBuffer out_buffers[2] = {out.buffer, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out_buffers};
    ULONG attributes = 0;
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials_, have_context_ ? &context_ : nullptr, target_.data(), kContextFlags, 0, 0,
        input != nullptr ? &in_desc : nullptr, 0, &context_, &out_desc, &attributes, nullptr);
    out.buffer = out_buffers[0];  // freed with out
    if (out_buffers[1].pvBuffer != nullptr) FreeContextBuffer(out_buffers[1].pvBuffer);
    if (!have_context_ && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) have_context_ = true;
    // Whatever Schannel wrote goes to the relay, an alert on failure included.
    out.AppendTo(outgoing_);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return {};
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) return Fail("relay: tls: the relay asked for a client certificate");
      return std::unexpected(HandshakeError(status, server_name_));
    }
    if (input != nullptr) {
      // Bytes past the token (the start of the next one, or the first records) stay.
      std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
      input->erase(0, input->size() - std::min(extra, input->size()));
    }
    if (status == SEC_E_OK) {
      handshaking_ = false;
      if (!established_) {
        if (auto version = CheckProtocol(); !version) return version;
        if (auto trusted = CheckCertificate(); !trusted) return trusted;
        const SECURITY_STATUS sized = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (sized != SEC_E_OK) return Fail("relay: tls: " + Failed("QueryContextAttributes", sized));
        established_ = true;
      }
    }
    return {};
  }

  // One record off incoming_: false when it is not all there yet.
  Result<bool> Decrypt() {
    if (incoming_.size() < kRecordHeader) return false;
    SecBuffer buffers[4] = {
        {static_cast<ULONG>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    // An alert record (TLS 1.2 shows the record's type; TLS 1.3 hides it inside).
    const bool alert = static_cast<std::uint8_t>(incoming_[0]) == kAlertRecord;
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
      return Fail("relay: tls: " + Failed("DecryptMessage", status));
    }
    // The plain text is decrypted in place, inside incoming_: keep it before incoming_ changes.
    std::size_t extra = 0;
    std::size_t data = 0;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
        plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        data += b.cbBuffer;
      }
      if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
    }
    incoming_.erase(0, incoming_.size() - std::min(extra, incoming_.size()));
    // Windows reports the relay's close_notify as SEC_I_CONTEXT_EXPIRED; Wine's Schannel as an alert
    // record read without error and without data (any other alert is fatal, so an error).
    if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alert && data == 0)) {
      peer_closed_ = true;  // the relay's close_notify
      incoming_.clear();
    } else if (status == SEC_I_RENEGOTIATE) {
      // A handshake message after the handshake (a TLS 1.3 session ticket or key update): the
      // bytes that follow go through InitializeSecurityContext until it is done with them.
      handshaking_ = true;
      if (incoming_.empty()) {
        if (auto stepped = Step(&incoming_); !stepped) return std::unexpected(stepped.error());
      }
    }
    return true;
  }

  // The version agreed: TLS 1.2 or newer. The credentials already ask for no less, but Wine's
  // Schannel takes SCH_CREDENTIALS without its protocol limits, so the outcome is checked too.
  Result<void> CheckProtocol() {
    SecPkgContext_ConnectionInfo info{};
    const SECURITY_STATUS got = QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (got != SEC_E_OK) return Fail("relay: tls: " + Failed("QueryContextAttributes", got));
    if (info.dwProtocol & kOldProtocols) {
      return Fail(std::string("relay: tls: the relay spoke ") + OldProtocolName(info.dwProtocol) +
                  "; TLS 1.2 or newer is required");
    }
    return {};
  }

  // The relay's certificate, built into a chain against the system's store and held to the SSL
  // policy for server_name.
  Result<void> CheckCertificate() {
    PCCERT_CONTEXT certificate = nullptr;
    const SECURITY_STATUS got = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (got != SEC_E_OK || certificate == nullptr) {
      return Fail(kUntrusted + std::string("the relay sent none (") + Failed("QueryContextAttributes", got) + ")");
    }
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The intermediates the relay sent come with its certificate's store. No revocation check:
    // it would reach out to the issuer's servers (WinHTTP's default is the same).
    const BOOL built = CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chain_para, 0,
                                               nullptr, &chain);
    const DWORD build_error = built ? 0 : GetLastError();
    CertFreeCertificateContext(certificate);
    if (!built) return Fail(kUntrusted + std::string("CertGetCertificateChain failed (") + Hex(build_error) + ")");

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = target_.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    const BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict);
    const DWORD check_error = checked ? 0 : GetLastError();
    CertFreeCertificateChain(chain);
    if (!checked)
      return Fail(kUntrusted + std::string("CertVerifyCertificateChainPolicy failed (") + Hex(check_error) + ")");
    if (verdict.dwError != 0) {
      const long code = static_cast<long>(verdict.dwError);
      return Fail(kUntrusted +
                  TrustFailure(code, server_name_).value_or("the system refused it (" + Hex(verdict.dwError) + ")"));
    }
    return {};
  }

  std::string server_name_;
  std::wstring target_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool have_credentials_ = false;
  bool have_context_ = false;
  bool handshaking_ = true;
  bool established_ = false;
  bool peer_closed_ = false;
  bool shut_down_ = false;
  std::optional<Error> failed_;
  SecPkgContext_StreamSizes sizes_{};
  std::string incoming_;
  std::string outgoing_;
  std::string plain_;
};

}  // namespace

Result<std::unique_ptr<TlsEngine>> NewTlsEngine(const TlsSettings& settings) {
  if (settings.server_name.empty()) return Fail("relay: tls: no server name to check the relay's certificate against");
  auto engine = std::make_unique<SchannelEngine>(settings.server_name);
  if (auto started = engine->Start(); !started) return std::unexpected(started.error());
  return engine;
}

}  // namespace varnolt::relay
