/*
 * Gives raw HTTP replies to ParseHttpReply as strings, with no socket involved, and checks the
 * status and body of whole replies and the refusal of broken ones.
 */
#include "tools/soak/net.h"

#include <gtest/gtest.h>

namespace varnolt::soak {
namespace {

TEST(ParseHttpReply, FramesTheBodyTheWayTheServerDid) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  // The length 12 counts the newline after the brace, so "extra" stays out of the body; the chunks
  // of 4 and 3 bytes join into seven.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\nextra", 200, "{\"ok\":true}\n"},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n4\r\n{\"a\"\r\n3;x=y\r\n:1}\r\n0\r\n\r\n",
       200, "{\"a\":1}"},
      {"until the close", "HTTP/1.0 403 Forbidden\r\nServer: x\r\n\r\n{\"ok\":false}", 403, "{\"ok\":false}"},
  };
  for (const Case& c : cases) {
    auto reply = ParseHttpReply(c.raw);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Text();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

TEST(ParseHttpReply, RefusesAReplyCutShort) {
  // Chunk sizes are hexadecimal: 10 promises 16 bytes, but "short" brings 5.
  for (const char* raw :
       {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nshort",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort\r\n", "SSH-2.0-x\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\n\r\n"}) {
    EXPECT_FALSE(ParseHttpReply(raw)) << raw;
  }
}

}  // namespace
}  // namespace varnolt::soak
