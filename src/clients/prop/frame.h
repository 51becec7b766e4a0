// Prop server frames: the 8-byte `MsgHeader`, the optional 24-byte `MsgBaseRoute` and the 28-byte
// `MsgSubpackHeader` that ends each subpack, and `Message`, one logical message with its body.
// All integers are little-endian.
//
// A `Message` is not thread-safe; a value that may be moved between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "clients/prop/buffers.h"
#include "clients/prop/uuid.h"
#include "core/error.h"

namespace prop {

// The ends of a stream: before the first byte of a read, and part-way.
extern const core::Error ErrEOF;            // "EOF"
extern const core::Error ErrUnexpectedEOF;  // "unexpected EOF"

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kRouteSize = 24;
inline constexpr size_t kSubpackHeaderSize = 28;

// Flag bits of MsgHeader.
inline constexpr uint8_t kFlagSubpack = 0x01;
inline constexpr uint8_t kFlagMask = 0x02;
inline constexpr uint8_t kFlagSubstitute = 0x04;
inline constexpr uint8_t kFlagZlib = 0x08;
inline constexpr uint8_t kFlagRoute = 0x10;  // set by the sender
inline constexpr uint8_t kFlagPacked = 0x40;
inline constexpr uint8_t kFlagRouteIn = 0x80;  // tested by the receiver
inline constexpr uint8_t kFlagDefault = 0x0E;  // mask, substitution and zlib requested

// A body whose unpacked length plus header is above this leaves in subpacks...
inline constexpr size_t kSubpackThreshold = 8192;
// ...of at most this many packed bytes each.
inline constexpr size_t kSubpackChunk = 6000;

struct MsgHeader {
  uint16_t Len = 8;        // whole frame: header, route, body and, for a subpack, its header
  uint16_t MessageID = 0;  // message kind
  uint8_t Mask = 0;        // final XOR mask when kFlagMask is set
  uint8_t Flag = kFlagDefault;
  uint8_t RouteCount = 0;  // carried unchanged
  uint8_t Offset = 8;      // header plus route: 8, or 32 with a route

  void WriteTo(uint8_t* out) const;  // 8 bytes
  friend bool operator==(const MsgHeader&, const MsgHeader&) = default;
};

// Parses 8 bytes; an error when fewer are given.
core::Result<MsgHeader> ParseMsgHeader(std::span<const uint8_t> in);

struct MsgBaseRoute {
  UUID GUID;
  uint16_t FromServer = 0;
  uint16_t ToServer = 0;
  uint16_t ServerType = 0;
  uint16_t Reserved = 0;

  void Swap() { std::swap(FromServer, ToServer); }
  void WriteTo(uint8_t* out) const;  // 24 bytes
  friend bool operator==(const MsgBaseRoute&, const MsgBaseRoute&) = default;
};

core::Result<MsgBaseRoute> ParseMsgBaseRoute(std::span<const uint8_t> in);

struct MsgSubpackHeader {
  UUID GUID;                 // shared by all subpacks of one message
  uint32_t MessageSize = 0;  // packed body length plus Offset
  uint32_t RealSize = 0;     // unpacked body length plus Offset
  uint32_t Index = 0;        // 0, 1, 2, ...

  void WriteTo(uint8_t* out) const;  // 28 bytes
  friend bool operator==(const MsgSubpackHeader&, const MsgSubpackHeader&) = default;
};

core::Result<MsgSubpackHeader> ParseMsgSubpackHeader(std::span<const uint8_t> in);

// ---------------------------------------------------------------------------------------------
// Message

// One logical message. Owns its body buffer, which it takes from and gives back to the shared
// buffer pool (`SharedBuffers`), so a warm process sends and receives without allocating.
// Not thread-safe; a value that may be moved between threads.
class Message {
 public:
  Message() = default;
  // A message of kind `id` with a new default header (Len 8, Offset 8, Flag 14).
  explicit Message(uint16_t id);
  ~Message();
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept;
  Message(const Message& other);
  Message& operator=(const Message& other);

  // The header's MessageID; 0 without a header. SetMessageID makes a default header if needed.
  uint16_t GetMessageID() const { return header_ ? header_->MessageID : 0; }
  void SetMessageID(uint16_t id);

  // Null until the message has a header (always present once encoded or decoded).
  MsgHeader* GetHeader() { return header_ ? &*header_ : nullptr; }
  const MsgHeader* GetHeader() const { return header_ ? &*header_ : nullptr; }
  void SetHeader(const MsgHeader& h) { header_ = h; }

  const MsgBaseRoute* GetRoute() const { return route_ ? &*route_ : nullptr; }
  void SetRoute(std::optional<MsgBaseRoute> route) { route_ = route; }

  // The body; empty reads as none.
  std::span<const uint8_t> GetBody() const { return body_; }
  // Copies `body` into the message's own buffer.
  void SetBody(std::span<const uint8_t> body);
  // Takes `body` over (no copy).
  void SetBody(Bytes&& body);
  // The body buffer itself, for building a body in place.
  Bytes& MutableBody() { return body_; }
  // Hands the body buffer to the caller; the message is left without a body.
  Bytes ReleaseBody();

  // Clears the packed bit (0x40) so the body is packed again on the next Encode.
  void UnFilled() {
    if (header_) header_->Flag &= static_cast<uint8_t>(~kFlagPacked);
  }

 private:
  std::optional<MsgHeader> header_;
  std::optional<MsgBaseRoute> route_;
  Bytes body_;
};

}  // namespace prop
