// What XCB's reply and error functions hand back is the caller's to free with free(): held here so
// every way out frees it.
#pragma once

#include <cstdlib>
#include <memory>

namespace varnolt::platform {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

}  // namespace varnolt::platform
