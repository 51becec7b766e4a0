// Encoding messages into frames and decoding frames back into messages, joining subpacks.
//
// Thread contract: Encode is safe to use from any number of threads at once. A `Decoder` (the
// subpack reassembly state) belongs to the one thread that reads a connection; it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "clients/prop/frame.h"
#include "clients/prop/pack.h"
#include "core/error.h"

namespace prop {

// Appends the frame (or the subpack frames) of `m` to `out`, packing its body as its header
// asks; gives `m` a default header when it has none. Clear the packed bit (UnFilled) before
// re-sending a message you keep. Never fails.
void Encode(Message& m, Bytes& out);
void Encode(Message& m, Bytes& out, const Tables& tables);

// The byte stream Decode reads. ReadFull blocks until the n bytes at p are filled and then
// returns no error; a stream that ended before the first byte returns ErrEOF, one that ended
// part-way ErrUnexpectedEOF, any other failure its own error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual core::Error ReadFull(uint8_t* p, size_t n) = 0;
};

// A Reader over bytes in memory (tests, fuzzing, the simulator's replay).
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  core::Error ReadFull(uint8_t* p, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Bounds on what a peer can make the reassembly hold.
inline constexpr uint32_t kMaxMessageSize = 1u << 20;  // joined packed body
inline constexpr uint32_t kMaxSubpacks = 4096;         // frames of one joined message

// Reads whole messages from a stream, joining subpacks. Holds the subpack reassembly state
// (the GUID being joined, a ladder buffer, the bytes filled and the expected size), kept
// between messages. Owned by the thread that reads the connection; no lock.
class Decoder {
 public:
  Decoder() = default;
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads one whole message. Errors (texts as the receive loop logs them):
  //   "failed to reading message header: <cause>", "message length error",
  //   "failed to reading message route header: <cause>", "failed to reading body: <cause>",
  //   "failed to unpack body: <cause>", "failed to reading subpack message: <cause>",
  //   "failed to reading message subpack: <cause>",
  //   "subpack guid error [..] != [..], total length: N",
  //   "subpack message size error: ..." (a joined size beyond kMaxMessageSize or below
  //   Offset), "too many subpacks: ..." (more than kMaxSubpacks frames for one message).
  // A frame shorter than its own headers is a "message length error".
  // After an error, Cause() gives the underlying stream error (ErrEOF when the stream ended
  // at the start of a read: between frames, or between the parts of one), or the error itself
  // when it has no cause.
  core::Result<Message> Decode(Reader& in);
  // The same into `out`, whose body buffer is reused; `out` is unspecified after an error.
  core::Error Decode(Reader& in, Message& out);
  const core::Error& Cause() const { return cause_; }
  // True when the last error's cause is the end of the stream (ErrEOF).
  bool IsEOF() const { return cause_ == ErrEOF; }

 private:
  core::Error Fail(std::string_view what, const core::Error& cause);
  void ResetState();

  UUID guid_;
  Bytes buf_;  // from the ladder pool; its size is the expected size
  uint32_t filled_ = 0;
  uint32_t expected_ = 0;
  uint32_t frames_ = 0;   // subpack frames of the message being joined
  bool joining_ = false;  // an Index 0 subpack started a message not yet complete
  core::Error cause_;
};

// Decode with the calling thread's own Decoder.
core::Result<Message> Decode(Reader& in);

}  // namespace prop
