// The POST that every request of the agent to the portal is: the body as JSON (the HTML-escaping
// form), the agent's User-Agent, the client's time-out (20 seconds when none is set), the answer
// read up to max_body, cancelled with the caller's stop token.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string_view>

#include "src/base/json.h"
#include "src/portal/http_client.h"
#include "src/portal/join.h"

namespace varnolt::portal {

HttpPost PortalPost(const Client& client, std::string_view path, const json::Value& body, std::size_t max_body,
                    std::stop_token cancel);

}  // namespace varnolt::portal
