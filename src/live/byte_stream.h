// What the live channel needs of a connection: bounded reads and writes, and a close that another
// thread may call. The admitted engineer's connection (lan_stream.h) and the tests' sockets
// implement it; the channel never sees a socket type.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::live {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Waits at most timeout for bytes: some (at least one), 0 at the end of the stream, or an error.
  // A time-out's error carries std::errc::timed_out; the stream stays usable after it.
  virtual Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) = 0;
  // All of bytes; fails (std::errc::timed_out) when the peer takes nothing for timeout.
  virtual Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  // Ends both directions. Safe while another thread is in Read or Write, which then return.
  virtual void Close() = 0;
};

}  // namespace varnolt::live
