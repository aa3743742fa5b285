/*
 * Takes one snapshot of a process from three places under /proc: the status text, the stat text
 * and the fd directory. ReadUsage fetches both texts first, passes each to its parser and then
 * counts directory entries, stopping at the first failure so that no partly filled Usage is
 * returned. The parsers touch no files and share a strict number conversion.
 */
#include "tools/soak/probe.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace varnolt::soak {
namespace {

// Accepts only text that is a number from end to end: from_chars skips no leading blanks, and the
// pointer check rejects leftovers, so "12x" and an empty string both fail.
Result<std::int64_t> ToInt(std::string_view text) {
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return Fail(fmt::format("soak: not a number: {}", text));
  return value;
}

Result<std::string> ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(fmt::format("soak: cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Walks line by line, so the key counts only at the start of a line. "VmRSS:\t  5120 kB" loses its
// key and blanks, splits at the next space and gives 5120. A matching line in another shape ends
// the search with the error.
Result<std::int64_t> ParseVmRssKiB(std::string_view status) {
  constexpr std::string_view kKey = "VmRSS:";
  std::size_t at = 0;
  while (at < status.size()) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) break;
    line.remove_prefix(first);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.substr(blank + 1) != "kB") break;
    return ToInt(line.substr(0, blank));
  }
  return Fail("soak: no VmRSS line in kB");
}

Result<std::int64_t> ParseCpuTicks(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Fail("soak: stat without a command name");
  // After ") " come the fields from 3 (state) on; utime and stime are fields 14 and 15.
  std::string_view rest = stat.substr(close + 1);
  std::int64_t total = 0;
  // Starts at 2 because the text up to the last ')' holds fields 1 and 2; the first word found
  // then counts as field 3.
  int field = 2;
  std::size_t at = 0;
  while (field < 15) {
    at = rest.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return Fail("soak: stat too short");
    const std::size_t end = std::min(rest.find(' ', at), rest.size());
    ++field;
    if (field == 14 || field == 15) {
      std::string_view word = rest.substr(at, end - at);
      while (!word.empty() && word.back() == '\n') word.remove_suffix(1);
      auto ticks = ToInt(word);
      if (!ticks) return Fail(ticks.error());
      total += *ticks;
    }
    at = end;
  }
  return total;
}

Result<Usage> ReadUsage(int pid) {
  const std::string dir = fmt::format("/proc/{}", pid);
  auto status = ReadProcFile(dir + "/status");
  if (!status) return Fail(status.error());
  auto stat = ReadProcFile(dir + "/stat");
  if (!stat) return Fail(stat.error());
  Usage usage;
  auto rss = ParseVmRssKiB(*status);
  if (!rss) return Fail(rss.error());
  usage.rss_kib = *rss;
  auto ticks = ParseCpuTicks(*stat);
  if (!ticks) return Fail(ticks.error());
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps fractions of a second: 250 ticks at 100 per second give 2500
  // ms.
  usage.cpu_ms = hz > 0 ? *ticks * 1000 / hz : 0;
  std::error_code ec;
  // Uses the error_code forms so that a process ending midway stops the loop without throwing; ec
  // is checked afterwards, which discards the partial count.
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++usage.fds;
  if (ec) return Fail(fmt::format("soak: cannot list {}/fd: {}", dir, ec.message()));
  return usage;
}

}  // namespace varnolt::soak
