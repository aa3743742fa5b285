// libcurl, loaded only while a request needs it. Linking it for the whole run would keep its
// dependency tree (TLS stacks, Kerberos, LDAP, ...) mapped in an agent that spends nearly all of its
// life idle; it roughly doubled the idle agent's resident memory.
#pragma once

#include <memory>

#include "src/base/error.h"

namespace varnolt::portal {

struct CurlApi;  // the entry points used, in curl_library.cpp's private header

// A lease on the loaded library: it stays loaded, and globally initialised, while any lease is
// held, and is cleaned up and unloaded when the last one goes. Safe to take from any thread.
using CurlLease = std::shared_ptr<const CurlApi>;
Result<CurlLease> AcquireCurl();

}  // namespace varnolt::portal
