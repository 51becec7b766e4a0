/*
 * Turns a Message into the bytes of one frame or of several subpack frames, and reads frames from
 * a Reader back into a Message. Encode packs the body in place, so the message itself changes,
 * then appends the frames to the caller's buffer. Decoder::Decode loops over frames until it has
 * one whole message: a plain frame is finished at once, while subpacks are gathered in a buffer
 * that the decoder keeps between calls. Errors drop the join in progress and leave their cause in
 * cause_, which Cause and IsEOF read afterwards.
 */
#include "clients/prop/codec.h"

#include <algorithm>
#include <cstring>

#include "clients/prop/buffers.h"
#include "core/text.h"

namespace prop {

namespace {

// A subpack's bytes, given back to the ladder pool on every way out of the frame's step.
struct PooledChunk {
  // The ladder hands out a whole rung, so the size is cut to n while the capacity stays: for n =
  // 1000 a 1024-byte buffer becomes 1000 long and still goes back to the 1024 rung.
  explicit PooledChunk(size_t n) : bytes(LadderPool().Get(n)) { bytes.resize(n); }
  ~PooledChunk() { LadderPool().Put(std::move(bytes)); }
  PooledChunk(const PooledChunk&) = delete;
  PooledChunk& operator=(const PooledChunk&) = delete;
  Bytes bytes;
};

core::Error Wrap(std::string_view what, const core::Error& cause) {
  std::string t(what);
  t += ": ";
  t += cause.Text();
  return core::Error::New(std::move(t));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encode

void Encode(Message& m, Bytes& out) { Encode(m, out, CurrentTables()); }

void Encode(Message& m, Bytes& out, const Tables& tables) {
  if (!m.GetHeader()) m.SetHeader(MsgHeader{});
  MsgHeader& h = *m.GetHeader();
  const MsgBaseRoute* route = m.GetRoute();
  h.Len = 8;
  if (route) {
    h.Offset = 32;
    h.Flag |= kFlagRoute;
    h.Len += 24;
  } else {
    // No route follows, whatever the header said before (a received message keeps the
    // receiver's route bit).
    h.Offset = 8;
    h.Flag &= static_cast<uint8_t>(~(kFlagRoute | kFlagRouteIn));
  }
  Bytes& body = m.MutableBody();
  const size_t unpacked = body.size();
  const size_t off = h.Offset;
  // PackBody works in the message's own buffer and changes Flag and Mask in h, so the header must
  // be written after it. The size is taken on both sides of the call because RealSize needs the
  // unpacked one.
  PackBody(body, &h, tables);
  const size_t packed = body.size();

  auto write_head = [&](uint8_t* p) {
    h.WriteTo(p);
    if (route) route->WriteTo(p + kHeaderSize);
  };

  // The choice rests on the unpacked size. A body of 8184 bytes without a route gives 8192 and
  // still leaves as one frame; 8185 goes out in subpacks.
  if (unpacked + off <= kSubpackThreshold) {
    h.Flag &= static_cast<uint8_t>(~kFlagSubpack);
    h.Len = static_cast<uint16_t>(off + packed);  // the frame as written, however packed
    const size_t at = out.size();
    out.resize(at + off + packed);
    write_head(out.data() + at);
    if (packed) std::memcpy(out.data() + at + off, body.data(), packed);
    return;
  }

  MsgSubpackHeader sub;
  sub.GUID = GenerateUUID();
  sub.MessageSize = static_cast<uint32_t>(packed + off);
  sub.RealSize = static_cast<uint32_t>(unpacked + off);
  sub.Index = 0;
  h.Flag |= kFlagSubpack;
  // Rounds up. A 13000-byte body without a route makes 3 frames with chunks of 6000, 6000 and 1000
  // bytes; their Len values are 6036, 6036 and 1036, and MessageSize is 13008 in each.
  const size_t frames = (packed + kSubpackChunk - 1) / kSubpackChunk;
  out.reserve(out.size() + packed + frames * (off + kSubpackHeaderSize));
  for (size_t start = 0; start < packed; start += kSubpackChunk) {
    const size_t chunk = std::min(kSubpackChunk, packed - start);
    h.Len = static_cast<uint16_t>(off + chunk + kSubpackHeaderSize);
    const size_t at = out.size();
    out.resize(at + off + chunk + kSubpackHeaderSize);
    uint8_t* p = out.data() + at;
    write_head(p);
    std::memcpy(p + off, body.data() + start, chunk);
    sub.WriteTo(p + off + chunk);
    ++sub.Index;
  }
}

// ---------------------------------------------------------------------------------------------
// Decode

core::Error SpanReader::ReadFull(uint8_t* p, size_t n) {
  if (n == 0) return {};
  const size_t left = data_.size() - pos_;
  if (left == 0) return ErrEOF;
  // A short read uses up what is left, so the next non-empty read reports ErrEOF.
  if (left < n) {
    pos_ = data_.size();
    return ErrUnexpectedEOF;
  }
  std::memcpy(p, data_.data() + pos_, n);
  pos_ += n;
  return {};
}

Decoder::~Decoder() {
  if (buf_.capacity() != 0) LadderPool().Put(std::move(buf_));
}

// Keeps buf_ and expected_, so a following message of the same packed size can fill the same
// buffer again.
void Decoder::ResetState() {
  joining_ = false;
  filled_ = 0;
  frames_ = 0;
  guid_ = UUID{};
}

// The caller gets the cause wrapped in text, while cause_ holds it unwrapped, since IsEOF compares
// it with ErrEOF.
core::Error Decoder::Fail(std::string_view what, const core::Error& cause) {
  ResetState();
  cause_ = cause;
  return Wrap(what, cause);
}

core::Result<Message> Decoder::Decode(Reader& in) {
  Message m;
  if (auto err = Decode(in, m)) return err;
  return m;
}

core::Error Decoder::Decode(Reader& in, Message& out) {
  static const core::Error kLengthError = core::Error::New("message length error");
  cause_ = core::Error();
  for (;;) {
    uint8_t head[kHeaderSize];
    if (auto err = in.ReadFull(head, kHeaderSize)) {
      return Fail("failed to reading message header", err);
    }
    auto parsed = ParseMsgHeader(head);
    if (!parsed) return Fail("failed to decoding bytes to MsgHeder", parsed.error());
    MsgHeader h = *parsed;
    if (h.Len == 0) {
      ResetState();
      cause_ = kLengthError;
      return kLengthError;
    }

    std::optional<MsgBaseRoute> route;
    // Encode marks a route with kFlagRoute and Offset 32, not with kFlagRouteIn, so its frames are
    // recognised here by Offset.
    if ((h.Flag & kFlagRouteIn) || h.Offset > kHeaderSize) {
      uint8_t raw[kRouteSize];
      if (auto err = in.ReadFull(raw, kRouteSize)) {
        return Fail("failed to reading message route header", err);
      }
      auto r = ParseMsgBaseRoute(raw);
      if (!r) return Fail("failed to decoding bytes to MsgBaseRoute", r.error());
      route = *r;
    }
    // The bytes of header and route actually read; a smaller Offset would make the body
    // length count bytes that are not there.
    const uint32_t off = route ? kHeaderSize + kRouteSize : kHeaderSize;
    h.Offset = static_cast<uint8_t>(off);

    if (!(h.Flag & kFlagSubpack)) {
      if (h.Len < off) {  // shorter than its own header: the stream is out of step
        ResetState();
        cause_ = kLengthError;
        return kLengthError;
      }
      Bytes& body = out.MutableBody();
      if (body.capacity() == 0) body = SharedBuffers().Get();
      body.resize(h.Len - off);
      if (auto err = body.empty() ? core::Error() : in.ReadFull(body.data(), body.size())) {
        return Fail("failed to reading body", err);
      }
      if (auto err = unpackByHeader(h, body)) return Fail("failed to unpack body", err);
      // A plain frame leaves the join state alone, so it may arrive between two subpacks of
      // another message.
      out.SetHeader(h);
      out.SetRoute(route);
      return {};
    }

    if (h.Len < off + kSubpackHeaderSize) {
      ResetState();
      cause_ = kLengthError;
      return kLengthError;
    }
    const size_t chunk_len = h.Len - off - kSubpackHeaderSize;
    PooledChunk pooled(chunk_len);
    Bytes& chunk = pooled.bytes;
    if (auto err = chunk_len == 0 ? core::Error() : in.ReadFull(chunk.data(), chunk_len)) {
      return Fail("failed to reading subpack message", err);
    }
    uint8_t raw[kSubpackHeaderSize];
    if (auto err = in.ReadFull(raw, kSubpackHeaderSize)) {
      return Fail("failed to reading message subpack", err);
    }
    auto parsed_sub = ParseMsgSubpackHeader(raw);
    if (!parsed_sub) {
      return Fail("failed to decoding bytes to MsgSubpackHeader", parsed_sub.error());
    }
    const MsgSubpackHeader& sub = *parsed_sub;
    if (sub.MessageSize == 0 || sub.RealSize == 0) {  // carries nothing: next frame
      continue;
    }

    // Index 0 starts a new join and drops an unfinished one without an error. Later subpacks must
    // carry the same GUID; their chunks are appended in the order of arrival.
    if (sub.Index == 0) {
      if (sub.MessageSize < off || sub.MessageSize - off > kMaxMessageSize) {
        ResetState();
        cause_ = core::Error::New(
            text::Sprintf("subpack message size error: MessageSize %d with Offset %d (at most %d "
                          "bytes are joined)",
                          sub.MessageSize, off, kMaxMessageSize));
        return cause_;
      }
      const uint32_t size = sub.MessageSize - off;
      if (size != expected_ || buf_.size() != size) {
        if (buf_.capacity() != 0) LadderPool().Put(std::move(buf_));
        buf_ = LadderPool().Get(size);
        buf_.resize(size);
      }
      expected_ = size;
      filled_ = 0;
      frames_ = 0;
      guid_ = sub.GUID;
      joining_ = true;
    } else if (!joining_ || sub.GUID != guid_) {
      const UUID mine = joining_ ? guid_ : UUID{};
      ResetState();
      cause_ = core::Error::New(
          text::Sprintf("subpack guid error %v != %v, total length: %d", mine, sub.GUID, h.Len));
      return cause_;
    }

    // The Index 0 frame is counted too, so 4096 frames pass and the next one fails. The count also
    // ends a run of subpacks with empty chunks, which would not raise filled_.
    if (++frames_ > kMaxSubpacks) {
      ResetState();
      cause_ = core::Error::New(
          text::Sprintf("too many subpacks: more than %d frames for one message", kMaxSubpacks));
      return cause_;
    }
    const size_t room = expected_ - filled_;
    const size_t take = std::min(room, chunk_len);
    if (take) std::memcpy(buf_.data() + filled_, chunk.data(), take);
    // Bytes beyond the announced size have no place in the message: they are not kept.
    filled_ += static_cast<uint32_t>(take);
    if (filled_ < expected_) continue;

    h.Len = static_cast<uint16_t>(filled_ + off);
    Bytes& body = out.MutableBody();
    if (body.capacity() == 0) body = SharedBuffers().Get();
    // Copied, not moved: buf_ stays with the decoder for the next join.
    body.assign(buf_.begin(), buf_.begin() + filled_);
    ResetState();
    if (auto err = unpackByHeader(h, body)) return Fail("failed to unpack body", err);
    out.SetHeader(h);
    out.SetRoute(route);
    return {};
  }
}

core::Result<Message> Decode(Reader& in) {
  // Join state is kept per thread, not per Reader, so a thread that reads several streams in turn
  // needs a Decoder for each.
  thread_local Decoder decoder;
  return decoder.Decode(in);
}

}  // namespace prop
