// The STUN reader and writer: the published sample messages, a table of malformed ones, the XORed
// addresses, and messages written then read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/relay/credentials.h"
#include "src/relay/digest.h"
#include "src/relay/stun.h"

namespace varnolt::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::span<const std::uint8_t> Span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The test vectors of RFC 5769, section 2.
const Bytes kSampleRequest =
    Hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff"
        "80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");
const Bytes kSampleIpv4Response =
    Hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
const Bytes kSampleIpv6Response =
    Hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");
const Bytes kSampleLongTermRequest =
    Hex("00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
        "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
        "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
        "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
        "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");
constexpr std::string_view kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";
const TransactionId kSampleTransaction = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(StunVectors, SampleRequestReadsAndItsIntegrityHoldsOnlyForItsPassword) {
  auto m = ReadMessage(kSampleRequest);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->method, Method::kBinding);
  EXPECT_EQ(m->type_class, Class::kRequest);
  EXPECT_EQ(m->transaction, kSampleTransaction);
  EXPECT_TRUE(m->integrity);
  EXPECT_TRUE(m->fingerprint);
  EXPECT_EQ(m->Text(attr::kSoftware), "STUN test client");
  EXPECT_EQ(m->Text(attr::kUsername), "evtj:h6vY");
  // PRIORITY (comprehension-required) and ICE-CONTROLLED (optional) are kept as they came.
  ASSERT_EQ(m->attributes.size(), 4u);
  EXPECT_EQ(m->attributes[1], (Attribute{0x0024, {0x6e, 0x00, 0x01, 0xff}}));
  EXPECT_EQ(m->attributes[2].type, 0x8029);
  EXPECT_EQ(m->UnknownRequired(), std::vector<std::uint16_t>{0x0024});

  EXPECT_TRUE(VerifyIntegrity(kSampleRequest, Span(kShortTermPassword)).has_value());
  auto wrong = VerifyIntegrity(kSampleRequest, Span("VOkJxbRl1RmTxUk/WvJxBu"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "relay: MESSAGE-INTEGRITY does not match");
}

TEST(StunVectors, SampleResponsesCarryTheMappedAddressOfEitherFamily) {
  struct Case {
    const Bytes* wire;
    Bytes ip;
  };
  const Case cases[] = {
      {&kSampleIpv4Response, {192, 0, 2, 1}},
      {&kSampleIpv6Response, Hex("20 01 0d b8 12 34 56 78 00 11 22 33 44 55 66 77")},
  };
  for (const auto& c : cases) {
    auto m = ReadMessage(*c.wire);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->type_class, Class::kSuccess);
    EXPECT_EQ(m->Text(attr::kSoftware), "test vector");
    EXPECT_EQ(m->XorAddress(attr::kXorMappedAddress), (Address{c.ip, 32853}));
    EXPECT_TRUE(m->UnknownRequired().empty());
    EXPECT_TRUE(VerifyIntegrity(*c.wire, Span(kShortTermPassword)).has_value());
  }
}

TEST(StunVectors, LongTermRequestVerifiesWithTheKeyOfUserRealmAndPassword) {
  auto m = ReadMessage(kSampleLongTermRequest);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  const std::string_view user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(m->Text(attr::kUsername), user);
  EXPECT_EQ(m->Text(attr::kRealm), "example.org");
  EXPECT_EQ(m->Text(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_TRUE(m->integrity);
  EXPECT_FALSE(m->fingerprint);

  auto key = LongTermKey(*m->Text(attr::kUsername), *m->Text(attr::kRealm), "TheMatrIX");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_TRUE(VerifyIntegrity(kSampleLongTermRequest, *key).has_value());
  auto other = LongTermKey(user, "example.org", "TheMatrix");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(VerifyIntegrity(kSampleLongTermRequest, *other).has_value());

  // This vector pads with zeros, as the writer does: written again it is the same bytes.
  auto again = WriteMessage(*m, *key);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, kSampleLongTermRequest);
}

TEST(StunVectors, VectorsWrittenAgainReadTheSameAndVerify) {
  const std::pair<const Bytes*, std::string_view> cases[] = {
      {&kSampleRequest, kShortTermPassword},
      {&kSampleIpv4Response, kShortTermPassword},
      {&kSampleIpv6Response, kShortTermPassword},
  };
  for (const auto& [wire, password] : cases) {
    auto m = ReadMessage(*wire);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    auto written = WriteMessage(*m, Span(password));
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    EXPECT_EQ(written->size(), wire->size());
    auto back = ReadMessage(*written);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, *m);
    EXPECT_TRUE(VerifyIntegrity(*written, Span(password)).has_value());
  }
}

// A header of the given type and length field over the given attribute bytes.
Bytes Raw(std::uint16_t type, const Bytes& body, std::size_t length) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  const Bytes rest = Hex("21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b");
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes Raw(std::uint16_t type, const Bytes& body) { return Raw(type, body, body.size()); }

// One attribute with its padding (zeros).
Bytes Attr(std::uint16_t type, const Bytes& value) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(StunReader, RefusesMalformedMessages) {
  const Bytes lifetime = Attr(attr::kLifetime, {0, 0, 2, 88});
  const Bytes integrity = Attr(attr::kMessageIntegrity, Bytes(20, 0x11));
  const Bytes fingerprint = Attr(attr::kFingerprint, {0, 0, 0, 0});
  Bytes wrong_cookie = Raw(0x0001, {});
  wrong_cookie[4] = 0x21;
  wrong_cookie[7] = 0x43;
  // A FINGERPRINT that matches what comes before it, with an attribute after it.
  Bytes fingerprint_first = Raw(0x0001, Cat({fingerprint, lifetime}));
  const std::uint32_t crc = Crc32(std::span(fingerprint_first).first(kHeaderBytes)) ^ 0x5354554e;
  for (int i = 0; i < 4; ++i) fingerprint_first[24 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  const Bytes big(kMaxMessageBytes - kHeaderBytes + 4, 0);
  const Bytes empty_binding = Raw(0x0001, {});
  struct Case {
    const char* name;
    Bytes wire;
    std::string_view error;  // a part of the error's text
  };
  const Case cases[] = {
      {"empty", {}, "truncated"},
      {"header cut short", Bytes(empty_binding.begin(), empty_binding.begin() + 19), "truncated"},
      {"wrong cookie", wrong_cookie, "magic cookie"},
      {"first two bits set", Raw(0x4001, {}), "first two bits"},
      {"length not a multiple of 4", Raw(0x0001, {0, 0, 0, 0}, 2), "multiple of 4"},
      {"length past the bytes", Raw(0x0001, lifetime, 12), "does not match"},
      {"bytes past the length", Raw(0x0001, lifetime, 4), "does not match"},
      {"attribute past the end", Raw(0x0001, Hex("00 0d 00 08 00 00 02 58")), "runs past the end"},
      {"padding past the end", Raw(0x0001, Hex("80 22 00 01")), "runs past the end"},
      {"too large", Raw(0x0001, big, 0), "too large"},
      {"Send indication", Raw(0x0016, {}), "unsupported method"},
      {"attribute after MESSAGE-INTEGRITY", Raw(0x0001, Cat({integrity, lifetime})), "follows MESSAGE-INTEGRITY"},
      {"two MESSAGE-INTEGRITY", Raw(0x0001, Cat({integrity, integrity})), "follows MESSAGE-INTEGRITY"},
      {"FINGERPRINT not last", fingerprint_first, "follows FINGERPRINT"},
      {"FINGERPRINT of another message", Raw(0x0001, fingerprint), "FINGERPRINT does not match"},
      {"MESSAGE-INTEGRITY too short", Raw(0x0001, Attr(attr::kMessageIntegrity, Bytes(16, 0))), "wrong length"},
      {"FINGERPRINT too long", Raw(0x0001, Attr(attr::kFingerprint, Bytes(8, 0))), "wrong length"},
      {"two LIFETIME", Raw(0x0001, Cat({lifetime, lifetime})), "appears twice"},
      {"two NONCE", Raw(0x0001, Cat({Attr(attr::kNonce, {'a'}), Attr(attr::kNonce, {'b'})})), "appears twice"},
      {"LIFETIME of 5 bytes", Raw(0x0001, Attr(attr::kLifetime, {0, 0, 0, 0, 1})), "ill-formed"},
      {"CONNECTION-ID of 2 bytes", Raw(0x0001, Attr(attr::kConnectionId, {0, 1})), "ill-formed"},
      {"REQUESTED-TRANSPORT of 1 byte", Raw(0x0001, Attr(attr::kRequestedTransport, {6})), "ill-formed"},
      {"address family 3", Raw(0x0001, Attr(attr::kXorMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4})), "ill-formed"},
      {"IPv4 with 16 address bytes", Raw(0x0001, Attr(attr::kXorPeerAddress, Cat({{0, 1, 0, 1}, Bytes(16, 0)}))),
       "ill-formed"},
      {"IPv6 with 4 address bytes", Raw(0x0001, Attr(attr::kXorRelayedAddress, {0, 2, 0, 1, 1, 2, 3, 4})),
       "ill-formed"},
      {"ERROR-CODE class 7", Raw(0x0111, Attr(attr::kErrorCode, {0, 0, 7, 0})), "ill-formed"},
      {"ERROR-CODE number 100", Raw(0x0111, Attr(attr::kErrorCode, {0, 0, 4, 100})), "ill-formed"},
      {"ERROR-CODE reserved bits", Raw(0x0111, Attr(attr::kErrorCode, {0, 0, 0x0c, 1})), "ill-formed"},
      {"ERROR-CODE of 3 bytes", Raw(0x0111, Attr(attr::kErrorCode, {0, 4, 1})), "ill-formed"},
      {"USERNAME of 509 bytes", Raw(0x0001, Attr(attr::kUsername, Bytes(509, 'u'))), "ill-formed"},
      {"REALM of 764 bytes", Raw(0x0001, Attr(attr::kRealm, Bytes(764, 'r'))), "ill-formed"},
      {"UNKNOWN-ATTRIBUTES of 3 bytes", Raw(0x0111, Attr(attr::kUnknownAttributes, {0, 0x24, 0})), "ill-formed"},
  };
  for (const auto& c : cases) {
    auto m = ReadMessage(c.wire);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_TRUE(m.error().Text().starts_with("relay: ")) << c.name << ": " << m.error().Text();
    EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << c.name << ": " << m.error().Text();
  }
  // The same messages with the fault taken out read.
  EXPECT_TRUE(ReadMessage(Raw(0x0001, Cat({lifetime, integrity}))).has_value());
  EXPECT_TRUE(ReadMessage(Raw(0x0001, Attr(attr::kUsername, Bytes(508, 'u')))).has_value());
  EXPECT_TRUE(ReadMessage(Raw(0x0111, Attr(attr::kErrorCode, {0, 0, 6, 99}))).has_value());
  EXPECT_TRUE(ReadMessage(Raw(0x0001, Bytes(kMaxMessageBytes - kHeaderBytes, 0), 0xFFFC)).has_value());
}

TEST(StunReader, EveryCutOfAMessageAndEveryChangedFingerprintByteIsRefused) {
  for (std::size_t n = 0; n < kSampleRequest.size(); ++n) {
    EXPECT_FALSE(ReadMessage(std::span(kSampleRequest).first(n)).has_value()) << n << " bytes";
  }
  // Any byte the CRC covers, or the CRC itself.
  for (std::size_t i = 24; i < kSampleRequest.size(); ++i) {
    Bytes changed = kSampleRequest;
    changed[i] ^= 0x01;
    auto m = ReadMessage(changed);
    EXPECT_FALSE(m.has_value()) << "byte " << i;
  }
}

TEST(StunReader, ListsUnknownRequiredAttributesOnceAndKeepsOptionalOnes) {
  const Bytes wire = Raw(0x0113, Cat({Attr(0x0031, {1, 2}), Attr(0x8031, {3}), Attr(0x0031, {4}), Attr(0x7fff, {}),
                                      Attr(attr::kErrorCode, {0, 0, 4, 20})}));
  auto m = ReadMessage(wire);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->method, Method::kAllocate);
  EXPECT_EQ(m->type_class, Class::kError);
  EXPECT_EQ(m->UnknownRequired(), (std::vector<std::uint16_t>{0x0031, 0x7fff}));
  EXPECT_EQ(m->attributes.size(), 5u);
  EXPECT_EQ(m->attributes[1], (Attribute{0x8031, {3}}));
  EXPECT_EQ(m->Error(), (ErrorCode{420, ""}));
  auto written = WriteMessage(*m);
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(*written, wire);
}

TEST(StunTypes, ClassAndMethodBitsInterleave) {
  struct Case {
    Method method;
    Class type_class;
    std::uint16_t type;
  };
  const Case cases[] = {
      {Method::kBinding, Class::kRequest, 0x0001},
      {Method::kBinding, Class::kSuccess, 0x0101},
      {Method::kAllocate, Class::kRequest, 0x0003},
      {Method::kAllocate, Class::kError, 0x0113},
      {Method::kRefresh, Class::kSuccess, 0x0104},
      {Method::kCreatePermission, Class::kRequest, 0x0008},
      {Method::kConnect, Class::kError, 0x011A},
      {Method::kConnectionBind, Class::kSuccess, 0x010B},
      {Method::kConnectionAttempt, Class::kIndication, 0x001C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageType(c.method, c.type_class), c.type);
    auto m = ReadMessage(Raw(c.type, {}));
    ASSERT_TRUE(m.has_value()) << c.type;
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->type_class, c.type_class);
  }
}

TEST(StunAddresses, XoredOnTheWireAndBackForBothFamilies) {
  Message m;
  m.method = Method::kCreatePermission;
  m.transaction = kSampleTransaction;
  const Address v4{{203, 0, 113, 9}, 3478};
  const Address v6{Hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"), 65535};
  m.AddXorAddress(attr::kXorPeerAddress, v4);
  m.AddXorAddress(attr::kXorPeerAddress, v6);
  m.AddXorAddress(attr::kXorRelayedAddress, v6);
  m.AddXorAddress(attr::kXorMappedAddress, v4);

  // On the wire: the port XORed with the cookie's top half, the address with the cookie and the id.
  EXPECT_EQ(m.attributes[0].value, Hex("00 01 2c 84 ea 12 d5 4b"));
  EXPECT_EQ(m.attributes[1].value, Hex("00 02 de ed 01 13 a9 fa b7 e7 a7 01 bc 34 d6 86 fa 87 df af"));

  auto wire = WriteMessage(m);
  ASSERT_TRUE(wire.has_value()) << wire.error().Text();
  auto back = ReadMessage(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->XorAddresses(attr::kXorPeerAddress), (std::vector<Address>{v4, v6}));
  EXPECT_EQ(back->XorAddress(attr::kXorRelayedAddress), v6);
  EXPECT_EQ(back->XorAddress(attr::kXorMappedAddress), v4);
  // The same bytes under another transaction are another IPv6 address, the same IPv4 one.
  Message other = *back;
  other.transaction[11] ^= 0xff;
  EXPECT_NE(other.XorAddress(attr::kXorRelayedAddress), v6);
  EXPECT_EQ(other.XorAddress(attr::kXorMappedAddress), v4);
}

TEST(StunWriter, AllocateRequestRoundTripsWithIntegrityAndFingerprint) {
  Message m;
  m.method = Method::kAllocate;
  m.transaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.AddRequestedTransport(kTransportTcp);
  m.AddLifetime(600);
  m.AddText(attr::kUsername, "1767225600:engineer-42");
  m.AddText(attr::kRealm, "relay.example");
  m.AddText(attr::kNonce, "abc");  // 3 bytes, padded with one
  m.AddText(attr::kSoftware, "ZORV Varnolt Remote 1.1.0");
  m.AddConnectionId(0xdeadbeef);
  m.integrity = true;
  m.fingerprint = true;
  auto key = LongTermKey("1767225600:engineer-42", "relay.example", "password");
  ASSERT_TRUE(key.has_value());

  auto wire = WriteMessage(m, *key);
  ASSERT_TRUE(wire.has_value()) << wire.error().Text();
  EXPECT_EQ(wire->size() % 4, 0u);
  EXPECT_EQ(*FramedSize(*wire), std::optional<std::size_t>(wire->size()));
  auto back = ReadMessage(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->RequestedTransport(), kTransportTcp);
  EXPECT_EQ(back->Lifetime(), 600u);
  EXPECT_EQ(back->ConnectionId(), 0xdeadbeefu);
  EXPECT_EQ(back->Text(attr::kNonce), "abc");
  EXPECT_FALSE(back->Error().has_value());
  EXPECT_TRUE(VerifyIntegrity(*wire, *key).has_value());

  Message error;
  error.method = Method::kAllocate;
  error.type_class = Class::kError;
  error.AddErrorCode(401, "Unauthorized");
  error.AddText(attr::kNonce, "n0nce");
  auto error_wire = WriteMessage(error);
  ASSERT_TRUE(error_wire.has_value());
  auto error_back = ReadMessage(*error_wire);
  ASSERT_TRUE(error_back.has_value());
  EXPECT_EQ(error_back->Error(), (ErrorCode{401, "Unauthorized"}));
}

TEST(StunIntegrity, NoChangedByteVerifies) {
  Message m;
  m.method = Method::kRefresh;
  m.transaction = kSampleTransaction;
  m.AddLifetime(0);
  m.AddText(attr::kUsername, "user");
  m.integrity = true;
  const std::string_view key = "key";
  auto wire = WriteMessage(m, Span(key));
  ASSERT_TRUE(wire.has_value());
  ASSERT_TRUE(VerifyIntegrity(*wire, Span(key)).has_value());
  for (std::size_t i = 0; i < wire->size(); ++i) {
    for (const int flip : {0x01, 0x80}) {
      Bytes changed = *wire;
      changed[i] = static_cast<std::uint8_t>(changed[i] ^ flip);
      EXPECT_FALSE(VerifyIntegrity(changed, Span(key)).has_value()) << "byte " << i;
    }
  }
  m.integrity = false;
  auto bare = WriteMessage(m);
  ASSERT_TRUE(bare.has_value());
  auto none = VerifyIntegrity(*bare, Span(key));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "relay: the message carries no MESSAGE-INTEGRITY");
  // Integrity made with an empty key (which anyone can make) does not verify with one.
  Bytes keyless = *bare;
  keyless[3] = static_cast<std::uint8_t>(keyless[3] + 24);
  auto mac = HmacSha1({}, keyless);
  ASSERT_TRUE(mac.has_value());
  const Bytes mi = Attr(attr::kMessageIntegrity, Bytes(mac->begin(), mac->end()));
  keyless.insert(keyless.end(), mi.begin(), mi.end());
  ASSERT_TRUE(ReadMessage(keyless).has_value());
  auto empty_key = VerifyIntegrity(keyless, {});
  ASSERT_FALSE(empty_key.has_value());
  EXPECT_EQ(empty_key.error().Text(), "relay: no key to check MESSAGE-INTEGRITY with");
}

TEST(StunWriter, RefusesWhatTheReaderWouldRefuse) {
  auto refused = [](auto add) {
    Message m;
    add(m);
    auto wire = WriteMessage(m, Span("k"));
    return !wire.has_value() && wire.error().Text().starts_with("relay: ");
  };
  EXPECT_TRUE(refused([](Message& m) { m.AddErrorCode(700, "no"); }));
  EXPECT_TRUE(refused([](Message& m) { m.AddErrorCode(299, "no"); }));
  EXPECT_TRUE(refused([](Message& m) {
    m.AddLifetime(1);
    m.AddLifetime(2);
  }));
  EXPECT_TRUE(refused([](Message& m) { m.AddXorAddress(attr::kXorPeerAddress, Address{{1, 2, 3, 4, 5}, 1}); }));
  EXPECT_TRUE(refused([](Message& m) { m.AddText(attr::kUsername, std::string(509, 'u')); }));
  EXPECT_TRUE(refused([](Message& m) { m.attributes.push_back(Attribute{attr::kFingerprint, {0, 0, 0, 0}}); }));
  EXPECT_TRUE(refused([](Message& m) { m.attributes.push_back(Attribute{0x8000, Bytes(kMaxBodyBytes - 3, 0)}); }));
  EXPECT_TRUE(refused([](Message& m) {
    m.attributes.push_back(Attribute{0x8000, Bytes(kMaxBodyBytes - 4 - 4, 0)});
    m.fingerprint = true;
  }));
  EXPECT_FALSE(refused([](Message& m) { m.attributes.push_back(Attribute{0x8000, Bytes(kMaxBodyBytes - 4, 0)}); }));
  // Integrity asked for without a key.
  Message m;
  m.integrity = true;
  EXPECT_FALSE(WriteMessage(m).has_value());
}

TEST(StunFraming, SizeOnceTheHeaderIsIn) {
  const Bytes wire = Raw(0x0001, Attr(attr::kLifetime, {0, 0, 0, 1}));
  for (std::size_t n = 0; n < kHeaderBytes; ++n) {
    auto size = FramedSize(std::span(wire).first(n));
    ASSERT_TRUE(size.has_value());
    EXPECT_FALSE(size->has_value()) << n;
  }
  EXPECT_EQ(*FramedSize(std::span(wire).first(kHeaderBytes)), std::optional<std::size_t>(28));
  Bytes bad = wire;
  bad[5] ^= 1;
  EXPECT_FALSE(FramedSize(bad).has_value());
  EXPECT_FALSE(FramedSize(Raw(0x0001, {}, 6)).has_value());
}

TEST(RelayCredentials, LongTermKeyAndTimeLimitedPasswordMatchIndependentDigests) {
  // printf '%s' 'alice:relay.example:s3cret' | md5sum
  auto key = LongTermKey("alice", "relay.example", "s3cret");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(Bytes(key->begin(), key->end()), Hex("7c85b6002ded6b7bf6e7c6cab035241f"));
  // The sample request's user, realm and password:
  // python3 -c "import hashlib; print(hashlib.md5('マトリックス:example.org:TheMatrIX'.encode()).hexdigest())"
  auto matrix = LongTermKey("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9", "example.org",
                            "TheMatrIX");
  ASSERT_TRUE(matrix.has_value());
  EXPECT_EQ(Bytes(matrix->begin(), matrix->end()), Hex("e8ca7ad59d5eb0518e312911d2dab2a9"));

  // printf '%s' '1767225600:engineer-42' | openssl dgst -sha1 -hmac 'relay shared secret' -binary | base64
  auto credential = MintTimeLimitedCredential(Span("relay shared secret"), 1767225600, "engineer-42");
  ASSERT_TRUE(credential.has_value()) << credential.error().Text();
  EXPECT_EQ(credential->username, "1767225600:engineer-42");
  EXPECT_EQ(credential->password, "Dh1iH2g9UbrxwjfijIGNfAy/E7M=");
}

}  // namespace
}  // namespace varnolt::relay
