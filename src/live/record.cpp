/*
 * Writes record headers and cuts a buffered byte stream back into records. Next and TakeRaw copy
 * from the same front position and advance start_; a later Append erases those bytes. Handshake
 * bytes must therefore be taken raw before Next reads there.
 */
#include "src/live/record.h"

#include <fmt/format.h>

namespace varnolt::live {

std::string RecordHeader(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  // High byte first: 18 becomes 00 00 00 12 in hex.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

void RecordReader::Append(std::string_view bytes) {
  // Drop what was handed out once it is the larger part, so the buffer stays near one record.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<std::string>> RecordReader::Next() {
  if (failed_) return Fail("live: record stream already failed");
  if (Buffered() < kRecordHeaderBytes) return std::nullopt;
  // Unsigned, since a plain char of 0x80 or more could sign-extend and spoil the length.
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (n < kMinRecordBytes || n > kMaxRecordBytes) {
    failed_ = true;
    return Fail(fmt::format("live: record length {} outside {}..{}", n, kMinRecordBytes, kMaxRecordBytes));
  }
  // Nothing is consumed yet, so a later call reads the same header again.
  if (Buffered() - kRecordHeaderBytes < n) return std::nullopt;
  std::string record = buffer_.substr(start_ + kRecordHeaderBytes, n);
  start_ += kRecordHeaderBytes + n;
  return record;
}

std::optional<std::string> RecordReader::TakeRaw(std::size_t n) {
  if (Buffered() < n) return std::nullopt;
  std::string raw = buffer_.substr(start_, n);
  start_ += n;
  return raw;
}

}  // namespace varnolt::live
