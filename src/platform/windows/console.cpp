#include "src/platform/console.h"

#include <windows.h>

#include <cstdio>

#include "src/platform/windows/system_library.h"

namespace varnolt::platform {
namespace {

using GetConsoleWindowFn = HWND(WINAPI*)();
using AllocConsoleFn = BOOL(WINAPI*)();
using GetConsoleProcessListFn = DWORD(WINAPI*)(LPDWORD, DWORD);

// Room for this many attached processes; one is all the answer needs to tell apart.
constexpr DWORD kProcessListRoom = 8;

}  // namespace

void EnsureConsole() {
  windows::SystemLibrary kernel32(L"kernel32.dll");
  if (!kernel32) return;
  auto get_window = kernel32.Find<GetConsoleWindowFn>("GetConsoleWindow");
  if (get_window != nullptr && get_window() != nullptr) return;  // already has one
  auto alloc = kernel32.Find<AllocConsoleFn>("AllocConsole");
  if (alloc == nullptr || !alloc()) return;

  // Both the handles the agent writes through and the C runtime's streams move to the new console.
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, out);
    (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
  }
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_INPUT_HANDLE, in);
    (void)std::freopen("CONIN$", "r", stdin);
  }
}

bool OwnsConsole() {
  windows::SystemLibrary kernel32(L"kernel32.dll");
  if (!kernel32) return false;
  auto list = kernel32.Find<GetConsoleProcessListFn>("GetConsoleProcessList");
  if (list == nullptr) return false;
  DWORD ids[kProcessListRoom];
  return list(ids, kProcessListRoom) == 1;
}

}  // namespace varnolt::platform
