// Libraries that only live support needs (on Linux the X server's client libraries, TurboJPEG and
// zlib), opened when a session first needs them instead of linked: an agent that never shares its
// screen never maps them (they were half a megabyte of its idle resident memory). A group of them
// is opened with its first lease, by soname, looked up the way the dynamic linker looks up a linked
// library, and closed when its last lease goes, as the HTTP client does with libcurl
// (src/portal/curl_library.cpp). POSIX only: the Windows build links these libraries statically.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace varnolt::platform {

// Opens each library in order (each before any that needs it); on a failure closes those already
// opened and says which library and why ("libz.so.1: cannot open shared object file: ...").
std::expected<std::vector<void*>, std::string> OpenLibraries(std::span<const char* const> sonames);
void CloseLibraries(const std::vector<void*>& handles);
// The address of a function or variable that one of the libraries (or a library it needs) exports,
// or null.
void* FindSymbol(std::span<void* const> handles, const char* name);

// Fills a table of entry points from opened libraries, remembering the first name not found.
class SymbolBinder {
 public:
  explicit SymbolBinder(std::span<void* const> handles) : handles_(handles) {}

  template <typename Entry>
  void operator()(const char* name, Entry& entry) {
    void* address = FindSymbol(handles_, name);
    entry = reinterpret_cast<Entry>(address);
    if (address == nullptr && missing_.empty()) missing_ = name;
  }
  const std::string& Missing() const { return missing_; }

 private:
  std::span<void* const> handles_;
  std::string missing_;
};

// A lease on a loaded group: the group stays loaded while any lease is held.
template <class Api>
using LibraryLease = std::shared_ptr<const Api>;

// Api is a table of a group's entry points with
//   static constexpr const char* kName             the group, for messages ("TurboJPEG")
//   static constexpr const char* kSonames[]        its libraries, each before any that needs it
//   void Bind(SymbolBinder& bind)                  bind("tjInitCompress", tj_init_compress); ...
// Fails with "cannot load <name>: <why>" when a library is missing or lacks an entry point; a later
// call tries again. Safe to call from any thread.
template <class Api>
std::expected<LibraryLease<Api>, std::string> AcquireLibraries();

namespace detail {

template <class Api>
struct LoadedGroup {
  std::mutex mu;
  std::vector<void*> handles;
  int leases = 0;
  Api api{};
};

template <class Api>
LoadedGroup<Api>& GroupState() {
  static auto* group = new LoadedGroup<Api>;  // never destroyed: leases may outlive static destruction
  return *group;
}

template <class Api>
void ReleaseGroup() {
  LoadedGroup<Api>& g = GroupState<Api>();
  std::lock_guard lock(g.mu);
  if (--g.leases > 0) return;
  CloseLibraries(g.handles);
  g.handles.clear();
  g.api = Api{};
}

}  // namespace detail

template <class Api>
std::expected<LibraryLease<Api>, std::string> AcquireLibraries() {
  detail::LoadedGroup<Api>& g = detail::GroupState<Api>();
  std::lock_guard lock(g.mu);
  if (g.leases == 0) {
    auto opened = OpenLibraries(Api::kSonames);
    if (!opened) return std::unexpected(std::string("cannot load ") + Api::kName + ": " + opened.error());
    Api api{};
    SymbolBinder bind(*opened);
    api.Bind(bind);
    if (!bind.Missing().empty()) {
      CloseLibraries(*opened);
      return std::unexpected(std::string("cannot load ") + Api::kName + ": the libraries found lack " + bind.Missing());
    }
    g.handles = std::move(*opened);
    g.api = api;
  }
  ++g.leases;
  return LibraryLease<Api>(&g.api, [](const Api*) { detail::ReleaseGroup<Api>(); });
}

}  // namespace varnolt::platform
