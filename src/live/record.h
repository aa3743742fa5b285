// The framing of the live channel: after the handshake each direction is a sequence of records,
// each a 4-byte big-endian length and that many bytes of ciphertext (one encrypted message).
// RecordReader splits a byte stream that arrives in pieces of any size back into records; it is
// pure (no socket), so it is tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::live {

// The largest record the channel accepts or sends. A record carries one frame: a batch of changed
// screen tiles as JPEG. A full 3840x2160 screen at the encoder's quality comes to about 1-2 MiB, so
// 4 MiB holds any one batch with room to spare, while bounding what a peer can make the other side
// buffer (the reader holds at most one record and one read's worth of bytes).
inline constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;
// What the encryption adds to each message (the secretstream tag byte and MAC).
inline constexpr std::size_t kRecordOverheadBytes = 17;
// The smallest record: a message's type byte and the overhead.
inline constexpr std::size_t kMinRecordBytes = 1 + kRecordOverheadBytes;
inline constexpr std::size_t kRecordHeaderBytes = 4;

// The 4-byte header of a record of length n (n must lie within the bounds above).
std::string RecordHeader(std::size_t n);

class RecordReader {
 public:
  // Takes the next bytes of the stream.
  void Append(std::string_view bytes);

  // The next whole record's ciphertext (header removed), none while it is incomplete. A header that
  // announces fewer than kMinRecordBytes or more than kMaxRecordBytes is an error, and so is every
  // call after it: the stream cannot be read on from there.
  Result<std::optional<std::string>> Next();

  // Exactly n raw bytes from the front (the handshake's fixed-size messages), none while fewer are
  // buffered.
  std::optional<std::string> TakeRaw(std::size_t n);

  // Bytes taken in and not yet handed out.
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // bytes at the front already handed out
  bool failed_ = false;
};

}  // namespace varnolt::live
