// The admitted engineer's connection (lan::Session::conn) as the live channel's byte stream.
#pragma once

#include <memory>

#include "src/lan/service.h"
#include "src/live/byte_stream.h"

namespace varnolt::live {

class LanStream final : public ByteStream {
 public:
  explicit LanStream(std::shared_ptr<lan::Connection> conn) : conn_(std::move(conn)) {}

  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) override {
    return conn_->Read(into, timeout);
  }
  Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) override {
    return conn_->Write(bytes, timeout);
  }
  // Shuts the connection down (safe beside a blocked call); the socket itself goes with its last holder.
  void Close() override { conn_->Shutdown(); }

 private:
  std::shared_ptr<lan::Connection> conn_;
};

}  // namespace varnolt::live
