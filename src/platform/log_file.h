// The process log's file, bounded in size. Lines are appended; a line that would take the file past
// its bound first moves the file aside to "<path>.1" (replacing the one moved there before) and
// starts a new one, so the log and its predecessor together never hold much more than twice the
// bound, whatever is logged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "src/platform/files.h"

namespace varnolt::platform {

class LogFile {
 public:
  // Opens path for appending (created with mode when missing). A file already past max_bytes, left
  // by an earlier run, is moved aside at the first line.
  static std::expected<std::unique_ptr<LogFile>, std::error_code> Open(const std::string& path, unsigned mode,
                                                                       std::uint64_t max_bytes);

  // Appends one line (one system write). Not for several threads at once: the logger serialises
  // its sinks. When the file cannot be moved aside, the line still goes into it and the move is
  // tried again at the next line.
  std::error_code Write(std::string_view line);

 private:
  LogFile(std::string path, unsigned mode, std::uint64_t max_bytes)
      : path_(std::move(path)), mode_(mode), max_bytes_(max_bytes) {}
  // Opens the file at path anew and takes its size.
  std::error_code Reopen();

  std::string path_;
  unsigned mode_;
  std::uint64_t max_bytes_;
  std::unique_ptr<AppendFile> file_;  // none after a failed reopen; tried again at the next line
  std::uint64_t size_ = 0;
};

}  // namespace varnolt::platform
