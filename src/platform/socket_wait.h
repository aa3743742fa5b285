// A bounded wait on a socket that is used by blocking calls, whose own reads and writes have no
// deadline: wait until the call would not block, then make it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <system_error>

namespace varnolt::platform {

enum class SocketDirection { kRead, kWrite };
enum class SocketReady { kReady, kTimedOut };

// Waits until the socket can be read (bytes, the end of the stream or a pending error) or written
// without blocking, or until timeout has passed. handle is the socket's native handle (a descriptor
// on POSIX, a SOCKET on Windows). Safe while another thread uses the socket in the other direction
// or shuts it down (which ends the wait as ready).
std::expected<SocketReady, std::error_code> WaitSocket(std::uintptr_t handle, SocketDirection direction,
                                                       std::chrono::milliseconds timeout);

}  // namespace varnolt::platform
