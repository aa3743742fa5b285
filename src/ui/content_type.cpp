#include "src/ui/content_type.h"

#include <string>
#include <utility>

#include "src/base/ascii.h"

namespace varnolt::ui {
namespace {

// The window's own file kinds first, then a few common ones so that a file added to the page
// later is still served with a sensible type.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".webp", "image/webp"},
    {".txt", "text/plain; charset=utf-8"},
    // Fallbacks.
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".avif", "image/avif"},
    {".wasm", "application/wasm"},
    {".xml", "text/xml; charset=utf-8"},
    {".pdf", "application/pdf"},
};

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = base::ToLowerAscii(base.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace varnolt::ui
