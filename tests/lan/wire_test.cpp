/*
 * Pins the exact text of the LAN beacons, messages, auth requests and replies, and of the log
 * escaping, without opening a socket. Beacons and auth requests go through encoder and decoder in
 * turn, while messages are checked each way separately. Keys are matched without regard to case,
 * but the beacon's magic must match to the letter. Malformed input must give an error and no
 * partly filled value.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/lan/wire.h"

namespace varnolt::lan {
namespace {

TEST(BeaconTest, WrittenInOrderWithHtmlEscapesAndReadBack) {
  // The ip is filled in to show that it is not written: the expected text has no such key.
  Peer self{"pc<1>", "ana&bo", "full", "ZORV-1234-5678-9ABC", 45889, "10.0.0.9", {}};
  const std::string wire = EncodeBeacon(self);
  EXPECT_EQ(wire, R"({"name":"pc\u003c1\u003e","user":"ana\u0026bo","role":"full","device_code":"ZORV-1234-5678-9ABC",)"
                  R"("service_port":45889,"magic":"ZORV-VARNOLT-LAN/1"})");
  auto back = DecodeBeacon(wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->name, "pc<1>");
  EXPECT_EQ(back->user, "ana&bo");
  EXPECT_EQ(back->device_code, self.device_code);
  EXPECT_EQ(back->service_port, 45889);
  EXPECT_EQ(back->ip, "");  // the address comes from the datagram, never from its content
}

TEST(BeaconTest, KeysWithoutRegardToCaseMissingOnesEmpty) {
  // The unknown key is passed over, nested value and all.
  auto peer = DecodeBeacon(R"({"MAGIC":"ZORV-VARNOLT-LAN/1","Device_Code":"X","extra":[1,{}]})");
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  EXPECT_EQ(peer->device_code, "X");
  EXPECT_EQ(peer->name, "");
  EXPECT_EQ(peer->service_port, 0);
}

TEST(BeaconTest, RefusesForeignAndMalformedDatagrams) {
  // The port must be a plain whole number: 4e4 equals 40000 yet is refused for its form, and the
  // twenty nines exceed 64 bits. Text after the closing brace spoils an otherwise good beacon.
  for (std::string_view datagram : {
           R"({"magic":"ZORV-VARNOLT-LAN/2"})",   // another version
           R"({"magic":"zorv-varnolt-lan/1"})",   // case counts in the magic
           R"({"magic":"ZORV-VARNOLT-LAN/1 "})",  // one character more
           R"({"name":"pc"})",                    // no magic
           R"(not json)",
           R"(["ZORV-VARNOLT-LAN/1"])",
           R"({"magic":"ZORV-VARNOLT-LAN/1","service_port":"45889"})",
           R"({"magic":"ZORV-VARNOLT-LAN/1","service_port":45889.5})",
           R"({"magic":"ZORV-VARNOLT-LAN/1","service_port":4e4})",
           R"({"magic":"ZORV-VARNOLT-LAN/1","service_port":99999999999999999999})",
           R"({"magic":"ZORV-VARNOLT-LAN/1"} trailing)",
       }) {
    SCOPED_TRACE(datagram);
    EXPECT_FALSE(DecodeBeacon(datagram).has_value());
  }
}

TEST(MessageTest, LineReadWithItsLineFeedAndWrittenBack) {
  auto m = DecodeMessage("{\"from\":\"a\",\"TEXT\":\"hi\",\"at\":\"now\",\"x\":1}\n");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->from, "a");
  EXPECT_EQ(m->text, "hi");
  EXPECT_EQ(m->at, "now");
  EXPECT_EQ(EncodeMessage({"a", "<b>", "now"}), "{\"from\":\"a\",\"text\":\"\\u003cb\\u003e\",\"at\":\"now\"}\n");
  // The last of these holds two objects on one line, and the first alone would have been good.
  for (std::string_view bad : {"hi\n", "{\"text\":5}\n", "[]\n", "{\"text\":\"a\"}{}\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeMessage(bad).has_value());
  }
}

TEST(AuthRequestTest, OnlyAnAuthLineWithATokenCarriesOne) {
  const rbac::SignedToken token{{"ana", "md", "i", "e", "s", "n"}, "c2ln"};
  auto back = DecodeAuthRequest(EncodeAuthRequest(token));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, token);
  // Decoding looks at the shape only: a token with nothing but a role passes here, and judging it
  // is left to verification.
  EXPECT_TRUE(DecodeAuthRequest(R"({"TYPE":"auth","Token":{"data":{"role":"md"}}})").has_value());
  for (std::string_view bad :
       {R"({"type":"hello","token":null})", R"({"type":"auth"})", R"({"type":"auth","token":null})",
        R"({"type":"Auth","token":{}})", R"({"type":"auth","token":"x"})",
        R"({"type":"auth","token":{"data":{"role":5}}})", "not json", ""}) {
    SCOPED_TRACE(bad);
    auto got = DecodeAuthRequest(bad);
    ASSERT_FALSE(got.has_value());
    // One text for each of these failures, whatever part of the line was wrong.
    EXPECT_EQ(got.error().Text(), "lan: no auth token");
  }
}

TEST(ReplyTest, ExactLines) {
  EXPECT_EQ(OkReply("pc"), "{\"type\":\"ok\",\"device\":\"pc\"}\n");
  EXPECT_EQ(OkReply("a&b"), "{\"type\":\"ok\",\"device\":\"a\\u0026b\"}\n");
  EXPECT_EQ(OkReply(""), "{\"type\":\"ok\"}\n");
  EXPECT_EQ(DeniedReply(), "{\"type\":\"denied\"}\n");
}

TEST(EscapeForLogTest, ControlCharactersCannotStartALine) {
  EXPECT_EQ(EscapeForLog("hi there"), "hi there");
  EXPECT_EQ(EscapeForLog("a\nb\rc\x1b[2J"), "a\\nb\\rc\\x1b[2J");
  // Backslashes are doubled so that the result stays unambiguous: a real line feed becomes \n, a
  // typed backslash and n become \\n.
  EXPECT_EQ(EscapeForLog("say \"x\" \\"), "say \\\"x\\\" \\\\");
  // U+2028 is the Unicode line separator, which some viewers show as a line break.
  EXPECT_EQ(EscapeForLog("a\u2028b"), "a\\u2028b");
}

}  // namespace
}  // namespace varnolt::lan
