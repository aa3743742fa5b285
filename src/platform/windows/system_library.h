// A system DLL loaded at the moment of use and its functions looked up by name, so that a missing
// function is an answer ("not found") rather than a program that does not start.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>
#include <system_error>

#include "src/platform/system_error.h"

namespace varnolt::platform::windows {

class SystemLibrary {
 public:
  // Loads only from the system folder: a DLL of the same name planted beside the agent is never used.
  explicit SystemLibrary(const wchar_t* name)
      : module_(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)),
        error_(module_ == nullptr ? GetLastError() : 0) {}
  ~SystemLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  explicit operator bool() const { return module_ != nullptr; }

  // The function, or null when it is not there (GetLastError says why).
  template <class Fn>
  Fn Find(const char* name) const {
    FARPROC proc = GetProcAddress(module_, name);
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof proc);
    std::memcpy(&fn, &proc, sizeof fn);  // a data copy, not a cast between unrelated function types
    return fn;
  }

  // Why the library did not load.
  std::string LoadError() const { return ErrorText(error_); }

  static std::string ErrorText(DWORD code) { return SystemError(static_cast<int>(code)).message(); }

 private:
  HMODULE module_;
  DWORD error_;
};

}  // namespace varnolt::platform::windows
