#include "src/relay/stun.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/relay/digest.h"

namespace varnolt::relay {
namespace {

constexpr std::size_t kIntegrityBytes = 20;
constexpr std::size_t kFingerprintBytes = 4;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

constexpr std::uint8_t kFamilyIpv4 = 0x01;
constexpr std::uint8_t kFamilyIpv6 = 0x02;

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

void Set16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::vector<std::uint8_t> Uint32Value(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  Put32(out, v);
  return out;
}

// The pad the address bytes are XORed with: the cookie, then (IPv6) the transaction id.
std::array<std::uint8_t, 16> XorPad(const TransactionId& transaction) {
  std::array<std::uint8_t, 16> pad{};
  pad[0] = static_cast<std::uint8_t>(kMagicCookie >> 24);
  pad[1] = static_cast<std::uint8_t>(kMagicCookie >> 16);
  pad[2] = static_cast<std::uint8_t>(kMagicCookie >> 8);
  pad[3] = static_cast<std::uint8_t>(kMagicCookie);
  std::copy(transaction.begin(), transaction.end(), pad.begin() + 4);
  return pad;
}

// An address value in either form: family, port and address, XORed when pad is given.
std::optional<Address> ParseAddress(std::span<const std::uint8_t> v, const std::array<std::uint8_t, 16>* pad) {
  if (v.size() < 4) return std::nullopt;
  const std::uint8_t family = v[1];
  const std::size_t ip_bytes = family == kFamilyIpv4 ? 4 : family == kFamilyIpv6 ? 16 : 0;
  if (ip_bytes == 0 || v.size() != 4 + ip_bytes) return std::nullopt;
  Address a;
  a.port = Get16(v, 2);
  if (pad != nullptr) a.port = static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16));
  a.ip.assign(v.begin() + 4, v.end());
  if (pad != nullptr) {
    for (std::size_t i = 0; i < ip_bytes; ++i) a.ip[i] ^= (*pad)[i];
  }
  return a;
}

std::optional<ErrorCode> ParseErrorCode(std::span<const std::uint8_t> v) {
  if (v.size() < 4 || v.size() - 4 > kMaxTextBytes) return std::nullopt;
  // 21 reserved bits, the hundreds (3 to 6) in 3 bits, then the rest (0 to 99) in a byte.
  if (v[0] != 0 || v[1] != 0 || (v[2] & 0xF8) != 0) return std::nullopt;
  const int hundreds = v[2] & 0x07;
  const int number = v[3];
  if (hundreds < 3 || hundreds > 6 || number > 99) return std::nullopt;
  return ErrorCode{hundreds * 100 + number, std::string(v.begin() + 4, v.end())};
}

std::optional<std::size_t> TextBound(std::uint16_t type) {
  switch (type) {
    case attr::kUsername:
      return kMaxUsernameBytes;
    case attr::kRealm:
    case attr::kNonce:
    case attr::kSoftware:
      return kMaxTextBytes;
    default:
      return std::nullopt;
  }
}

bool IsKnownMethod(std::uint16_t m) {
  switch (static_cast<Method>(m)) {
    case Method::kBinding:
    case Method::kAllocate:
    case Method::kRefresh:
    case Method::kCreatePermission:
    case Method::kConnect:
    case Method::kConnectionBind:
    case Method::kConnectionAttempt:
      return true;
  }
  return false;
}

bool IsKnownType(std::uint16_t type) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kLifetime:
    case attr::kXorPeerAddress:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kXorRelayedAddress:
    case attr::kRequestedTransport:
    case attr::kXorMappedAddress:
    case attr::kConnectionId:
    case attr::kSoftware:
    case attr::kFingerprint:
      return true;
    default:
      return false;
  }
}

// Types that carry one value for the whole message: a second copy would leave what the message
// says to whichever copy a reader takes, so it is refused. XOR-PEER-ADDRESS (one per peer) and
// XOR-RELAYED-ADDRESS (one per address family) may repeat.
bool IsSingle(std::uint16_t type) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kLifetime:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kRequestedTransport:
    case attr::kXorMappedAddress:
    case attr::kConnectionId:
    case attr::kSoftware:
      return true;
    default:
      return false;
  }
}

// Whether a known attribute's value has its one well-formed shape.
bool WellFormed(std::uint16_t type, std::span<const std::uint8_t> v, const std::array<std::uint8_t, 16>& pad) {
  switch (type) {
    case attr::kMappedAddress:
      return ParseAddress(v, nullptr).has_value();
    case attr::kXorPeerAddress:
    case attr::kXorRelayedAddress:
    case attr::kXorMappedAddress:
      return ParseAddress(v, &pad).has_value();
    case attr::kUsername:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kSoftware:
      return v.size() <= *TextBound(type);
    case attr::kErrorCode:
      return ParseErrorCode(v).has_value();
    case attr::kUnknownAttributes:
      return v.size() % 2 == 0;
    case attr::kLifetime:
    case attr::kRequestedTransport:
    case attr::kConnectionId:
      return v.size() == 4;
    default:
      return true;
  }
}

// Refuses an ill-formed known attribute, or the second of a type that appears once.
Result<void> CheckAttribute(std::uint16_t type, std::span<const std::uint8_t> value,
                            const std::array<std::uint8_t, 16>& pad, std::vector<std::uint16_t>& singles_seen) {
  if (!WellFormed(type, value, pad)) return Fail(fmt::format("relay: attribute 0x{:04x} is ill-formed", type));
  if (IsSingle(type)) {
    if (std::find(singles_seen.begin(), singles_seen.end(), type) != singles_seen.end()) {
      return Fail(fmt::format("relay: attribute 0x{:04x} appears twice", type));
    }
    singles_seen.push_back(type);
  }
  return {};
}

struct Header {
  std::uint16_t type = 0;
  std::size_t body = 0;
};

Result<Header> ReadHeader(std::span<const std::uint8_t> wire) {
  const std::uint16_t type = Get16(wire, 0);
  if ((type & 0xC000) != 0) return Fail("relay: not a STUN message (the first two bits are not zero)");
  if (Get32(wire, 4) != kMagicCookie) return Fail("relay: not a STUN message (wrong magic cookie)");
  const std::size_t body = Get16(wire, 2);
  if (body % 4 != 0) return Fail(fmt::format("relay: message length {} is not a multiple of 4", body));
  return Header{type, body};
}

// A message read, and where its MESSAGE-INTEGRITY starts (0 when it has none).
struct Scan {
  Message message;
  std::size_t integrity_at = 0;
};

Result<Scan> ScanMessage(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderBytes) return Fail(fmt::format("relay: message truncated at {} bytes", wire.size()));
  if (wire.size() > kMaxMessageBytes) return Fail(fmt::format("relay: message of {} bytes too large", wire.size()));
  auto header = ReadHeader(wire);
  if (!header) return Fail(header.error());
  if (header->body != wire.size() - kHeaderBytes) {
    return Fail(fmt::format("relay: message length {} does not match the {} bytes after the header", header->body,
                            wire.size() - kHeaderBytes));
  }
  Scan scan;
  Message& m = scan.message;
  const std::uint16_t t = header->type;
  const auto method = static_cast<std::uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
  if (!IsKnownMethod(method)) return Fail(fmt::format("relay: unsupported method 0x{:03x}", method));
  m.method = static_cast<Method>(method);
  m.type_class = static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2));
  std::copy(wire.begin() + 8, wire.begin() + 20, m.transaction.begin());
  const auto pad = XorPad(m.transaction);

  std::vector<std::uint16_t> singles_seen;
  std::size_t at = kHeaderBytes;
  while (at < wire.size()) {
    if (wire.size() - at < 4) return Fail(fmt::format("relay: attribute header truncated at byte {}", at));
    const std::uint16_t type = Get16(wire, at);
    const std::size_t length = Get16(wire, at + 2);
    if (Padded(length) > wire.size() - at - 4) {
      return Fail(fmt::format("relay: attribute 0x{:04x} at byte {} runs past the end", type, at));
    }
    const auto value = wire.subspan(at + 4, length);
    if (m.fingerprint) return Fail("relay: an attribute follows FINGERPRINT");
    if (type == attr::kFingerprint) {
      if (length != kFingerprintBytes) return Fail("relay: FINGERPRINT of the wrong length");
      const std::uint32_t want = Crc32(wire.first(at)) ^ kFingerprintXor;
      if (Get32(value, 0) != want) return Fail("relay: FINGERPRINT does not match");
      m.fingerprint = true;
    } else if (m.integrity) {
      return Fail(fmt::format("relay: attribute 0x{:04x} follows MESSAGE-INTEGRITY", type));
    } else if (type == attr::kMessageIntegrity) {
      if (length != kIntegrityBytes) return Fail("relay: MESSAGE-INTEGRITY of the wrong length");
      m.integrity = true;
      scan.integrity_at = at;
    } else {
      if (auto bad = CheckAttribute(type, value, pad, singles_seen); !bad) return Fail(bad.error());
      m.attributes.push_back(Attribute{type, std::vector<std::uint8_t>(value.begin(), value.end())});
    }
    at += 4 + Padded(length);
  }
  return scan;
}

void AppendAttribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::span<const std::uint8_t> value) {
  Put16(out, type);
  Put16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  out.resize(out.size() + Padded(value.size()) - value.size(), 0);
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint16_t MessageType(Method method, Class type_class) {
  const auto m = static_cast<unsigned>(method);
  const auto c = static_cast<unsigned>(type_class);
  return static_cast<std::uint16_t>((m & 0x000F) | ((c & 1) << 4) | ((m & 0x0070) << 1) | ((c & 2) << 7) |
                                    ((m & 0x0F80) << 2));
}

void Message::AddXorAddress(std::uint16_t type, const Address& address) {
  const auto pad = XorPad(transaction);
  std::vector<std::uint8_t> v{0, address.ip.size() == 16 ? kFamilyIpv6 : kFamilyIpv4};
  Put16(v, static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16)));
  for (std::size_t i = 0; i < address.ip.size(); ++i) v.push_back(address.ip[i] ^ pad[i]);
  attributes.push_back(Attribute{type, std::move(v)});
}

void Message::AddText(std::uint16_t type, std::string_view text) {
  attributes.push_back(Attribute{type, std::vector<std::uint8_t>(text.begin(), text.end())});
}

void Message::AddErrorCode(int code, std::string_view reason) {
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  attributes.push_back(Attribute{attr::kErrorCode, std::move(v)});
}

void Message::AddLifetime(std::uint32_t seconds) {
  attributes.push_back(Attribute{attr::kLifetime, Uint32Value(seconds)});
}

void Message::AddRequestedTransport(std::uint8_t protocol) {
  attributes.push_back(Attribute{attr::kRequestedTransport, {protocol, 0, 0, 0}});
}

void Message::AddConnectionId(std::uint32_t id) {
  attributes.push_back(Attribute{attr::kConnectionId, Uint32Value(id)});
}

const Attribute* Message::Find(std::uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<Address> Message::XorAddress(std::uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  const auto pad = XorPad(transaction);
  return ParseAddress(a->value, &pad);
}

std::vector<Address> Message::XorAddresses(std::uint16_t type) const {
  const auto pad = XorPad(transaction);
  std::vector<Address> out;
  for (const auto& a : attributes) {
    if (a.type != type) continue;
    if (auto address = ParseAddress(a.value, &pad)) out.push_back(std::move(*address));
  }
  return out;
}

std::optional<std::string_view> Message::Text(std::uint16_t type) const {
  const Attribute* a = Find(type);
  const auto bound = TextBound(type);
  if (a == nullptr || !bound || a->value.size() > *bound) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<ErrorCode> Message::Error() const {
  const Attribute* a = Find(attr::kErrorCode);
  if (a == nullptr) return std::nullopt;
  return ParseErrorCode(a->value);
}

std::optional<std::uint32_t> Message::Lifetime() const {
  const Attribute* a = Find(attr::kLifetime);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return Get32(a->value, 0);
}

std::optional<std::uint8_t> Message::RequestedTransport() const {
  const Attribute* a = Find(attr::kRequestedTransport);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return a->value[0];
}

std::optional<std::uint32_t> Message::ConnectionId() const {
  const Attribute* a = Find(attr::kConnectionId);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return Get32(a->value, 0);
}

std::vector<std::uint16_t> Message::UnknownRequired() const {
  std::vector<std::uint16_t> out;
  std::vector<bool> listed(0x8000);
  for (const auto& a : attributes) {
    if (a.type < 0x8000 && !IsKnownType(a.type) && !listed[a.type]) {
      listed[a.type] = true;
      out.push_back(a.type);
    }
  }
  return out;
}

Result<std::optional<std::size_t>> FramedSize(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < kHeaderBytes) return std::optional<std::size_t>();
  auto header = ReadHeader(prefix);
  if (!header) return Fail(header.error());
  return std::optional<std::size_t>(kHeaderBytes + header->body);
}

Result<Message> ReadMessage(std::span<const std::uint8_t> wire) {
  auto scan = ScanMessage(wire);
  if (!scan) return Fail(scan.error());
  return std::move(scan->message);
}

Result<std::vector<std::uint8_t>> WriteMessage(const Message& message, std::span<const std::uint8_t> key) {
  if (message.integrity && key.empty()) return Fail("relay: MESSAGE-INTEGRITY asked for without a key");
  std::vector<std::uint8_t> out;
  Put16(out, MessageType(message.method, message.type_class));
  Put16(out, 0);
  Put32(out, kMagicCookie);
  out.insert(out.end(), message.transaction.begin(), message.transaction.end());
  const std::size_t trailer =
      (message.integrity ? 4 + kIntegrityBytes : 0) + (message.fingerprint ? 4 + kFingerprintBytes : 0);
  // What the reader would refuse is not written either.
  const auto pad = XorPad(message.transaction);
  std::vector<std::uint16_t> singles_seen;
  for (const auto& a : message.attributes) {
    if (a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint) {
      return Fail(fmt::format("relay: attribute 0x{:04x} is added by the writer itself", a.type));
    }
    if (auto bad = CheckAttribute(a.type, a.value, pad, singles_seen); !bad) return Fail(bad.error());
    if (a.value.size() > kMaxBodyBytes || out.size() + 4 + Padded(a.value.size()) + trailer > kMaxMessageBytes) {
      return Fail(fmt::format("relay: message would exceed {} bytes", kMaxMessageBytes));
    }
    AppendAttribute(out, a.type, a.value);
  }
  if (message.integrity) {
    // The HMAC covers the message up to the attribute, with a length that already counts it.
    Set16(out, 2, out.size() + 4 + kIntegrityBytes - kHeaderBytes);
    auto mac = HmacSha1(key, out);
    if (!mac) return Fail(mac.error());
    AppendAttribute(out, attr::kMessageIntegrity, *mac);
  }
  if (message.fingerprint) {
    Set16(out, 2, out.size() + 4 + kFingerprintBytes - kHeaderBytes);
    const auto crc = Uint32Value(Crc32(out) ^ kFingerprintXor);
    AppendAttribute(out, attr::kFingerprint, crc);
  }
  Set16(out, 2, out.size() - kHeaderBytes);
  return out;
}

Result<void> VerifyIntegrity(std::span<const std::uint8_t> wire, std::span<const std::uint8_t> key) {
  // Anyone can make an HMAC with no key: that would prove nothing.
  if (key.empty()) return Fail("relay: no key to check MESSAGE-INTEGRITY with");
  auto scan = ScanMessage(wire);
  if (!scan) return Fail(scan.error());
  if (!scan->message.integrity) return Fail("relay: the message carries no MESSAGE-INTEGRITY");
  const std::size_t at = scan->integrity_at;
  std::vector<std::uint8_t> covered(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(at));
  Set16(covered, 2, at + 4 + kIntegrityBytes - kHeaderBytes);
  auto mac = HmacSha1(key, covered);
  if (!mac) return Fail(mac.error());
  // Compared in full whatever differs, so the time taken says nothing of where.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kIntegrityBytes; ++i) diff |= static_cast<std::uint8_t>((*mac)[i] ^ wire[at + 4 + i]);
  if (diff != 0) return Fail("relay: MESSAGE-INTEGRITY does not match");
  return {};
}

}  // namespace varnolt::relay
