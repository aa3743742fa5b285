#include "src/platform/shared_libraries.h"

#include <dlfcn.h>

#include <utility>

namespace varnolt::platform {

std::expected<std::vector<void*>, std::string> OpenLibraries(std::span<const char* const> sonames) {
  std::vector<void*> handles;
  for (const char* soname : sonames) {
    // Every symbol resolved now, so a library that lacks one fails here, not in the middle of a
    // session; local, so nothing else in the process binds to it by accident.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // Copied before anything is closed: the next dl call may reuse dlerror's text.
      const char* error = ::dlerror();
      std::string why = error != nullptr ? error : std::string(soname) + ": unknown error";
      CloseLibraries(handles);
      return std::unexpected(std::move(why));
    }
    handles.push_back(handle);
  }
  return handles;
}

void CloseLibraries(const std::vector<void*>& handles) {
  // Those that need another first.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) ::dlclose(*it);
}

void* FindSymbol(std::span<void* const> handles, const char* name) {
  for (void* handle : handles) {
    if (void* address = ::dlsym(handle, name); address != nullptr) return address;
  }
  return nullptr;
}

}  // namespace varnolt::platform
