/*
 * Builds the request that Join and RequestAgentStatement then hand to Post; nothing is sent here.
 */
#include "src/portal/request.h"

#include <fmt/format.h>

#include "src/base/build_info.h"

namespace varnolt::portal {

HttpPost PortalPost(const Client& client, std::string_view path, const json::Value& body, std::size_t max_body,
                    std::stop_token cancel) {
  // Trailing slashes come off this copy because path brings its own: a base ending in "//" plus
  // "/api/v1/agent" joins with a single slash.
  std::string url = client.portal_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  HttpPost post;
  post.url = url + std::string(path);
  post.body = json::HtmlEscaped(body);
  post.headers = {{"Content-Type", "application/json"}, {"User-Agent", fmt::format("ZORV-Calvenor/{}", kAgentVersion)}};
  post.timeout =
      client.http_timeout > std::chrono::nanoseconds::zero() ? client.http_timeout : std::chrono::seconds(20);
  post.max_body = max_body;
  post.cancel = std::move(cancel);
  return post;
}

}  // namespace varnolt::portal
