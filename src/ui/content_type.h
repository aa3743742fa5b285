// The Content-Type of a built-in file, chosen by its extension.
#pragma once

#include <string_view>

namespace varnolt::ui {

// By the extension of the last path element, from its last "." on, in lower case; files without a
// known extension are "application/octet-stream".
std::string_view ContentTypeFor(std::string_view name);

}  // namespace varnolt::ui
