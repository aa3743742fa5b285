// The system proxy as Windows keeps it (WinHTTP's and the user's Internet settings): a proxy list
// and a bypass list, read for one TLS connection to the relay. Plain text in, so it is the same on
// every build and tested everywhere; proxy_windows.cpp fetches the lists.
#pragma once

#include <optional>
#include <string_view>

#include "src/base/error.h"
#include "src/relay/client.h"

namespace varnolt::relay {

// The proxy a connection to relay_host goes through, given
//   proxies: entries separated by ';' or blanks, each "[scheme=][http://]host[:port]" ("host:port",
//            "http://host:port", "https=host:port;http=host:port"). An "https=" entry is the one for
//            the relay (it is reached as an https address would be); else an entry without a scheme;
//            entries for other schemes (http=, ftp=, socks=) do not apply. No port: 80.
//   bypass:  entries separated by ';', ',' or blanks, each a host, a pattern with '*' ("*.example.com",
//            "10.1.*"), "*" (every host) or "<local>" (a host name without a dot); letter case aside.
// None when no entry applies or the bypass list names relay_host. Error: an applying entry that is no
// such address, or a proxy spoken to over anything but plain HTTP.
Result<std::optional<Proxy>> ProxyFromLists(std::string_view proxies, std::string_view bypass,
                                            std::string_view relay_host);

}  // namespace varnolt::relay
