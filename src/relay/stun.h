// The STUN message layer of the TURN client on the internet path: the 20-byte header, the
// attributes the client sends and reads (addresses XORed with the cookie and the transaction id,
// credentials, errors, lifetimes, TCP connection ids), MESSAGE-INTEGRITY (HMAC-SHA1) and
// FINGERPRINT (CRC-32). Messages arrive from a relay on the internet, so the reader is strict and
// bounded: one message of at most kMaxMessageBytes, lengths that add up exactly, each known
// attribute in its one well-formed shape, nothing but FINGERPRINT after MESSAGE-INTEGRITY and
// nothing after FINGERPRINT. It does not judge integrity by itself (VerifyIntegrity does, with the
// key) and does not refuse unknown comprehension-required attributes: it lists them, and the
// caller answers 420 (Unknown Attribute) or drops the response.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace varnolt::relay {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderBytes = 20;
// The length field counts 16 bits of attribute bytes in multiples of 4: the largest message the
// header can describe. Control messages are far smaller; the bound is the header's own.
inline constexpr std::size_t kMaxBodyBytes = 65532;
inline constexpr std::size_t kMaxMessageBytes = kHeaderBytes + kMaxBodyBytes;
// Text bounds: USERNAME fewer than 509 bytes; REALM, NONCE, SOFTWARE and the ERROR-CODE reason
// fewer than 128 characters, which UTF-8 holds in at most 763 bytes.
inline constexpr std::size_t kMaxUsernameBytes = 508;
inline constexpr std::size_t kMaxTextBytes = 763;

// The methods the TURN client uses over TCP (Send and Data indications are not supported).
enum class Method : std::uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kCreatePermission = 0x008,
  kConnect = 0x00A,
  kConnectionBind = 0x00B,
  kConnectionAttempt = 0x00C,
};

enum class Class : std::uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kConnectionId = 0x002A;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
}  // namespace attr

// REQUESTED-TRANSPORT's protocol number for TCP allocations.
inline constexpr std::uint8_t kTransportTcp = 6;

using TransactionId = std::array<std::uint8_t, 12>;

// An IPv4 (4 bytes) or IPv6 (16 bytes) address and a port, in the clear.
struct Address {
  std::vector<std::uint8_t> ip;
  std::uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

struct ErrorCode {
  int code = 0;  // 300 to 699
  std::string reason;
  bool operator==(const ErrorCode&) const = default;
};

// One attribute as it is on the wire, without its padding.
struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const Attribute&) const = default;
};

struct Message {
  Method method = Method::kBinding;
  Class type_class = Class::kRequest;
  TransactionId transaction{};
  // In wire order, without MESSAGE-INTEGRITY and FINGERPRINT.
  std::vector<Attribute> attributes;
  // Read: whether the message carried them. Written: whether to add them (integrity needs a key).
  bool integrity = false;
  bool fingerprint = false;

  bool operator==(const Message&) const = default;

  // Adders write each attribute in its well-formed shape.
  void AddXorAddress(std::uint16_t type, const Address& address);
  void AddText(std::uint16_t type, std::string_view text);
  void AddErrorCode(int code, std::string_view reason);
  void AddLifetime(std::uint32_t seconds);
  void AddRequestedTransport(std::uint8_t protocol);
  void AddConnectionId(std::uint32_t id);

  // Getters read the first attribute of the type, or nullopt when it is absent or ill-formed.
  const Attribute* Find(std::uint16_t type) const;
  std::optional<Address> XorAddress(std::uint16_t type) const;
  std::vector<Address> XorAddresses(std::uint16_t type) const;  // every one, in order
  std::optional<std::string_view> Text(std::uint16_t type) const;
  std::optional<ErrorCode> Error() const;
  std::optional<std::uint32_t> Lifetime() const;
  std::optional<std::uint8_t> RequestedTransport() const;
  std::optional<std::uint32_t> ConnectionId() const;
  // The comprehension-required types (below 0x8000) this layer does not know, in order, once each:
  // what a 420 answer lists in UNKNOWN-ATTRIBUTES.
  std::vector<std::uint16_t> UnknownRequired() const;
};

std::uint16_t MessageType(Method method, Class type_class);

// The size of the message that begins the stream, once its header is in: nullopt while fewer than
// kHeaderBytes are there; an error when the header cannot begin a STUN message.
Result<std::optional<std::size_t>> FramedSize(std::span<const std::uint8_t> prefix);

// Exactly one message, all of its bytes. A FINGERPRINT present must match.
Result<Message> ReadMessage(std::span<const std::uint8_t> wire);

// The message's bytes, with MESSAGE-INTEGRITY (keyed with key, which must then not be empty) and
// FINGERPRINT as the message asks. Padding is zeros.
Result<std::vector<std::uint8_t>> WriteMessage(const Message& message, std::span<const std::uint8_t> key = {});

// Whether the message's MESSAGE-INTEGRITY was made with key; an error when it was not, when there is
// none, when the key is empty, or when the bytes are no message.
Result<void> VerifyIntegrity(std::span<const std::uint8_t> wire, std::span<const std::uint8_t> key);

// The standard CRC-32 (the one FINGERPRINT xors with 0x5354554e).
std::uint32_t Crc32(std::span<const std::uint8_t> data);

}  // namespace varnolt::relay
