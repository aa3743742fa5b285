// The system's error numbers compare equal to the portable conditions and carry the system's words,
// on Windows too (where the C++ runtime's own system category reads them as errno values).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/platform/files.h"
#include "src/platform/system_error.h"
#include "tests/support/temp_dir.h"

namespace varnolt::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(SystemError, AMissingFileIsNoSuchFileInTheSystemsWords) {
  testing::TempDir dir;
  auto read = ReadFile(dir / "missing");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), std::errc::no_such_file_or_directory);
  EXPECT_THAT(read.error().message(), ::testing::Not(::testing::HasSubstr("Unknown error")));
  EXPECT_FALSE(read.error().message().empty());
}

TEST(SystemError, ASocketAddressTakenTwiceIsAddressInUse) {
  asio::io_context io;
  tcp::acceptor first(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  tcp::acceptor second(io);
  boost::system::error_code ec;
  second.open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  second.bind(first.local_endpoint(), ec);
  ASSERT_TRUE(ec) << "the second bind succeeded";
  const std::error_code code = SystemError(ec.value());
  EXPECT_EQ(code, std::errc::address_in_use) << code.message();
  EXPECT_THAT(code.message(), ::testing::Not(::testing::HasSubstr("Unknown error")));
}

}  // namespace
}  // namespace varnolt::platform
