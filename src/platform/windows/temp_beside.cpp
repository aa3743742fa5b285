/*
 * Creates a freshly named file in the target's own folder and later renames it over the target.
 * CreateTempBeside first sweeps old leftovers, then hands the caller an open handle and its path.
 * The caller writes through the handle and ends with either ReplaceWithTemp or DiscardTemp, both
 * of which close it and set it to INVALID_HANDLE_VALUE.
 */
#include "src/platform/windows/temp_beside.h"

#include <ntsecapi.h>

#include <array>

#include "src/platform/paths.h"
#include "src/platform/temp_names.h"
#include "src/platform/windows/handle_io.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform::windows {
namespace {

// A name that stays taken after this many fresh tries is not bad luck.
constexpr int kCreateAttempts = 16;

// FILETIME counts 100 ns steps.
constexpr unsigned long long kFileTimeStepsPerSecond = 10'000'000;

// Joins the two halves into one count: high 1 and low 5 give 4294967301.
unsigned long long Steps(const FILETIME& t) {
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::string NameOf(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Removes the stale temporary files of one target; folders and links of the same name are left.
void SweepStaleTemps(const std::string& folder, const std::string& prefix) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(Widen(JoinPath(folder, prefix + "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  do {
    const std::string name = Narrow(found.cFileName);
    // The wildcard can match more than our own names, so a hit is checked again before it may be
    // deleted.
    if (!IsTempName(name, prefix)) continue;
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    // The age is tested by adding to the file's time, because subtracting a last write that lies
    // in the future from now would wrap around in unsigned arithmetic.
    if (Steps(found.ftLastWriteTime) + kStaleTempSeconds * kFileTimeStepsPerSecond < Steps(now)) {
      DeleteFileW(Widen(JoinPath(folder, name)).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

std::string RandomTempSuffix() {
  std::array<unsigned char, kTempSuffixLength> random{};
  if (!RtlGenRandom(random.data(), static_cast<ULONG>(random.size()))) {
    // Without the system's random source the name is still fresh: CREATE_NEW refuses a taken one.
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    unsigned long long mix = static_cast<unsigned long long>(counter.QuadPart) ^ GetCurrentProcessId();
    for (auto& byte : random) {
      byte = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  return TempSuffix(random);
}

std::expected<TempBeside, std::error_code> CreateTempBeside(const std::string& target) {
  const std::string folder = FolderOf(target);
  const std::string prefix = TempPrefix(NameOf(target));
  SweepStaleTemps(folder, prefix);
  std::error_code ec;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string path = JoinPath(folder, prefix + RandomTempSuffix());
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempBeside{h, path};
    const DWORD error = GetLastError();
    ec = SystemError(static_cast<int>(error));
    // Only a taken name is worth another try; a different name would not cure other errors, such
    // as a missing folder.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return std::unexpected(ec);
}

std::error_code ReplaceWithTemp(TempBeside& temp, const std::string& target) {
  std::error_code ec;
  if (!FlushFileBuffers(temp.handle)) ec = LastError();
  // CloseHandle stands first so that it runs even after a failed flush, while ec keeps the
  // earliest error. The file must be closed before the move, as it was opened with no sharing.
  if (!CloseHandle(temp.handle) && !ec) ec = LastError();
  temp.handle = INVALID_HANDLE_VALUE;
  const std::wstring wide = Widen(temp.path);
  if (!ec && !MoveFileExW(wide.c_str(), Widen(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec = LastError();
  }
  if (ec) DeleteFileW(wide.c_str());
  return ec;
}

void DiscardTemp(TempBeside& temp) {
  // After ReplaceWithTemp the handle is already invalid, so it is not closed twice.
  if (temp.handle != INVALID_HANDLE_VALUE) CloseHandle(temp.handle);
  temp.handle = INVALID_HANDLE_VALUE;
  DeleteFileW(Widen(temp.path).c_str());
}

}  // namespace varnolt::platform::windows
