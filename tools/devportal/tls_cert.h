// The self-signed certificate of the TLS mode. Internal to the devportal library: OpenSSL's
// types appear only as forward declarations here.
#pragma once

#include <chrono>
#include <string>

#include "src/base/error.h"

struct ssl_ctx_st;

namespace varnolt::devportal {

// Makes a fresh P-256 key and a certificate for IP 127.0.0.1 and DNS localhost, signed with that
// key, valid from five minutes ago (small clock differences) for `validity`; installs both in ctx
// and gives back the certificate as PEM for clients to trust. The private key never leaves memory.
Result<std::string> InstallSelfSignedCertificate(ssl_ctx_st* ctx, std::chrono::seconds validity);

}  // namespace varnolt::devportal
