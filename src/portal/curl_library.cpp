/*
 * Loads libcurl on the first lease and unloads it after the last, counting leases under one mutex.
 * AcquireCurl calls Load when the count is zero and hands out a shared_ptr to the function table
 * in State; its deleter calls Release, which counts down and tears the library down at zero. The
 * platform differences stay inside four small functions.
 */
#include "src/portal/curl_library.h"

#include <fmt/format.h>

#include <mutex>

#include "src/portal/curl_api.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace varnolt::portal {
namespace {

#if defined(_WIN32)
// Found next to the executable or in the system folder only, never in the current folder.
void* OpenLibrary() {
  return reinterpret_cast<void*>(::LoadLibraryExW(L"libcurl-x64.dll", nullptr,
                                                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}
void* Symbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}
void CloseLibrary(void* lib) { ::FreeLibrary(static_cast<HMODULE>(lib)); }
std::string LastLoadError() { return fmt::format("error {}", ::GetLastError()); }
#else
// The soname a linked program would record, looked up the way the dynamic linker would.
void* OpenLibrary() { return ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL); }
void* Symbol(void* lib, const char* name) { return ::dlsym(lib, name); }
void CloseLibrary(void* lib) { ::dlclose(lib); }
std::string LastLoadError() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}
#endif

// mu guards the other fields. Whenever it is free, lib is non-null exactly when leases is above
// zero, and only then may the functions in api be called.
struct Loaded {
  std::mutex mu;
  void* lib = nullptr;
  int leases = 0;
  CurlApi api{};
};

Loaded& State() {
  static Loaded* loaded = new Loaded;  // never destroyed: leases may outlive static destruction
  return *loaded;
}

template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn) {
  // Fn comes from the CurlApi field, so a name paired with the wrong field still compiles but is
  // then called with the wrong signature.
  fn = reinterpret_cast<Fn>(Symbol(lib, name));
  return fn != nullptr;
}

Result<void> Load(Loaded& s) {
  void* lib = OpenLibrary();
  if (lib == nullptr) return Fail(fmt::format("portal: cannot load libcurl: {}", LastLoadError()));
  CurlApi& a = s.api;
  const bool all = Bind(lib, "curl_global_init", a.global_init) && Bind(lib, "curl_global_cleanup", a.global_cleanup) &&
                   Bind(lib, "curl_easy_init", a.easy_init) && Bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
                   Bind(lib, "curl_easy_setopt", a.easy_setopt) && Bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
                   Bind(lib, "curl_easy_perform", a.easy_perform) && Bind(lib, "curl_easy_strerror", a.easy_strerror) &&
                   Bind(lib, "curl_slist_append", a.slist_append) &&
                   Bind(lib, "curl_slist_free_all", a.slist_free_all) && Bind(lib, "curl_url", a.url) &&
                   Bind(lib, "curl_url_set", a.url_set) && Bind(lib, "curl_url_get", a.url_get) &&
                   Bind(lib, "curl_url_cleanup", a.url_cleanup) && Bind(lib, "curl_url_strerror", a.url_strerror) &&
                   Bind(lib, "curl_free", a.free);
  if (!all) {
    CloseLibrary(lib);
    return Fail("portal: the libcurl found lacks functions this program needs (7.80 or later is required)");
  }
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    CloseLibrary(lib);
    return Fail("portal: libcurl could not be initialised");
  }
  // Stored only after everything succeeded; a failed Load leaves leases at zero, so the next
  // AcquireCurl tries again.
  s.lib = lib;
  return {};
}

void Release(Loaded& s) {
  std::lock_guard lock(s.mu);
  // With two leases out, the first release leaves 1 and returns; the second reaches 0 and unloads.
  if (--s.leases > 0) return;
  // No transfer is running: curl's global state may go, and the library with it.
  s.api.global_cleanup();
  CloseLibrary(s.lib);
  s.lib = nullptr;
}

}  // namespace

Result<CurlLease> AcquireCurl() {
  Loaded& s = State();
  std::lock_guard lock(s.mu);
  if (s.leases == 0) {
    if (auto loaded = Load(s); !loaded) return Fail(loaded.error());
  }
  ++s.leases;
  // The deleter ignores its pointer because the table belongs to State and is not freed. Copies of
  // this shared_ptr count as one lease here.
  return CurlLease(&s.api, [](const CurlApi*) { Release(State()); });
}

}  // namespace varnolt::portal
