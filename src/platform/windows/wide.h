// UTF-8 ⇄ UTF-16 for the wide Windows interfaces.
#pragma once

#include <string>
#include <string_view>

namespace varnolt::platform::windows {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace varnolt::platform::windows
