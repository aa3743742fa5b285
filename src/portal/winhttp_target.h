// Where a WinHTTP request goes, read from its URL: only http and https, refused in the same words on
// every platform ("unsupported protocol scheme \"ftp\"").
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <expected>
#include <string>

#include "src/base/error.h"

namespace varnolt::portal {

struct WinHttpTarget {
  bool secure = false;  // https
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, at least "/"
};

Result<WinHttpTarget> ParseTarget(const std::string& url);

}  // namespace varnolt::portal
