// What a client's Accept-Encoding header allows.
#pragma once

#include <string_view>

namespace varnolt::ui {

// Whether gzip may be sent: "gzip" (or its old name "x-gzip") is listed with a weight above zero, or,
// when neither is listed, "*" is. Names are compared without regard to case; an entry whose weight
// cannot be read counts as absent. No header, or an empty one, allows no gzip.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace varnolt::ui
