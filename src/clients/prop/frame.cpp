/*
 * Writes and parses the three fixed-size records of a frame and manages the body buffer that a
 * Message owns. Integers are put together byte by byte in little-endian order, so the layout does
 * not depend on the host or on struct padding. A parser checks just the length of its input; the
 * meaning of the fields is left to the decoder. Message takes body buffers from the shared pool
 * and gives them back when it is destroyed or handed another buffer, with capacity() == 0 as the
 * sign that it holds none.
 */
#include "clients/prop/frame.h"

#include <cstring>

#include "clients/prop/buffers.h"

namespace prop {

const core::Error ErrEOF = core::Error::New("EOF");
const core::Error ErrUnexpectedEOF = core::Error::New("unexpected EOF");

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before the shift: as a promoted int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void MsgHeader::WriteTo(uint8_t* out) const {
  PutU16(out, Len);
  PutU16(out + 2, MessageID);
  out[4] = Mask;
  out[5] = Flag;
  out[6] = RouteCount;
  out[7] = Offset;
}

core::Result<MsgHeader> ParseMsgHeader(std::span<const uint8_t> in) {
  if (in.size() < kHeaderSize) return ErrUnexpectedEOF;
  MsgHeader h;
  h.Len = GetU16(in.data());
  h.MessageID = GetU16(in.data() + 2);
  h.Mask = in[4];
  h.Flag = in[5];
  h.RouteCount = in[6];
  h.Offset = in[7];
  return h;
}

void MsgBaseRoute::WriteTo(uint8_t* out) const {
  std::memcpy(out, GUID.bytes.data(), 16);
  PutU16(out + 16, FromServer);
  PutU16(out + 18, ToServer);
  PutU16(out + 20, ServerType);
  PutU16(out + 22, Reserved);
}

core::Result<MsgBaseRoute> ParseMsgBaseRoute(std::span<const uint8_t> in) {
  if (in.size() < kRouteSize) return ErrUnexpectedEOF;
  MsgBaseRoute r;
  std::memcpy(r.GUID.bytes.data(), in.data(), 16);
  r.FromServer = GetU16(in.data() + 16);
  r.ToServer = GetU16(in.data() + 18);
  r.ServerType = GetU16(in.data() + 20);
  r.Reserved = GetU16(in.data() + 22);
  return r;
}

void MsgSubpackHeader::WriteTo(uint8_t* out) const {
  std::memcpy(out, GUID.bytes.data(), 16);
  PutU32(out + 16, MessageSize);
  PutU32(out + 20, RealSize);
  PutU32(out + 24, Index);
}

core::Result<MsgSubpackHeader> ParseMsgSubpackHeader(std::span<const uint8_t> in) {
  if (in.size() < kSubpackHeaderSize) return ErrUnexpectedEOF;
  MsgSubpackHeader s;
  std::memcpy(s.GUID.bytes.data(), in.data(), 16);
  s.MessageSize = GetU32(in.data() + 16);
  s.RealSize = GetU32(in.data() + 20);
  s.Index = GetU32(in.data() + 24);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Message

Message::Message(uint16_t id) {
  header_.emplace();
  header_->MessageID = id;
}

Message::~Message() {
  if (body_.capacity() != 0) SharedBuffers().Put(std::move(body_));
}

Message& Message::operator=(Message&& other) noexcept {
  // Without this test a self-assignment would hand the body to the pool and lose it.
  if (this != &other) {
    if (body_.capacity() != 0) SharedBuffers().Put(std::move(body_));
    header_ = other.header_;
    route_ = other.route_;
    body_ = std::move(other.body_);
    // Leaves capacity 0 for certain, so the destructor of other returns nothing to the pool.
    other.body_ = Bytes();
  }
  return *this;
}

Message::Message(const Message& other) : header_(other.header_), route_(other.route_) {
  // Copies share no storage; SetBody fills a separate buffer for this one.
  SetBody(other.body_);
}

Message& Message::operator=(const Message& other) {
  if (this != &other) {
    header_ = other.header_;
    route_ = other.route_;
    SetBody(other.body_);
  }
  return *this;
}

void Message::SetMessageID(uint16_t id) {
  if (!header_) header_.emplace();
  header_->MessageID = id;
}

// body must not point into this message's own buffer, which assign overwrites.
void Message::SetBody(std::span<const uint8_t> body) {
  if (body_.capacity() == 0) body_ = SharedBuffers().Get();
  body_.assign(body.begin(), body.end());
}

void Message::SetBody(Bytes&& body) {
  if (body_.capacity() != 0) SharedBuffers().Put(std::move(body_));
  body_ = std::move(body);
}

Bytes Message::ReleaseBody() {
  // The destructor no longer returns this buffer; whoever receives it decides whether it goes back
  // to the pool.
  Bytes b = std::move(body_);
  body_ = Bytes();
  return b;
}

}  // namespace prop
