#include "src/platform/log_file.h"

namespace varnolt::platform {

std::expected<std::unique_ptr<LogFile>, std::error_code> LogFile::Open(const std::string& path, unsigned mode,
                                                                       std::uint64_t max_bytes) {
  auto log = std::unique_ptr<LogFile>(new LogFile(path, mode, max_bytes));
  if (auto ec = log->Reopen()) return std::unexpected(ec);
  return log;
}

std::error_code LogFile::Reopen() {
  auto file = AppendFile::Open(path_, mode_);
  if (!file) return file.error();
  file_ = std::move(*file);
  size_ = file_->Size().value_or(0);
  return {};
}

std::error_code LogFile::Write(std::string_view line) {
  if (!file_) {
    if (auto ec = Reopen()) return ec;
  }
  // An empty file takes the line whatever its length, so that no line is lost to the bound.
  if (size_ > 0 && size_ + line.size() > max_bytes_) {
    // Closed before the rename: Windows renames an open file only when every handle allows it.
    // When the rename fails, the line goes on into the same file and the next line tries again.
    file_.reset();
    (void)RenameOver(path_, path_ + ".1");
    if (auto ec = Reopen()) return ec;
  }
  const std::error_code ec = file_->Write(line);
  // After a failed write the file may hold part of the line: ask it.
  size_ = ec ? file_->Size().value_or(size_) : size_ + line.size();
  return ec;
}

}  // namespace varnolt::platform
