// Prop server framing: how one message travels on the prop server connection.
//
// A frame is an 8-byte `MsgHeader`, an optional 24-byte `MsgBaseRoute` and a body that is packed
// (zlib, byte substitution through the send table, rolling XOR mask). A body whose unpacked
// length plus header is above 8192 bytes leaves as subpacks of at most 6000 packed bytes, each
// ending in a 28-byte `MsgSubpackHeader`; the receiver joins them again. All integers are
// little-endian. Also here: the 16-byte `UUID`, the fixed-width and ladder byte-buffer pools,
// the pool of growable buffers that carries bodies and frames, and the substitution tables.
//
// Thread contract:
// - Encode, PackBody, unpackByHeader, the zlib processor, the pools and UUID generation are
//   safe to use from any number of threads at once.
// - A `Decoder` (the subpack reassembly state) belongs to the one thread that reads a
//   connection; it has no lock.
// - The process's substitution tables are installed once at start-up (`SetTables`), before the
//   first frame is encoded or decoded; readers load them without a lock.
// Lifetime: the pools, the tables and the zlib processor live for the whole process.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace prop {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// UUID

// A 16-byte identifier of subpacks, request ids and sessions. A value type.
struct UUID {
  std::array<uint8_t, 16> bytes{};

  // 32 lowercase hexadecimal digits, no dashes.
  std::string Str() const;
  // The same 32 digits written to out[0..31] (no terminator); no allocation.
  void StrTo(char* out) const;
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// A version-4 identifier from the system's cryptographic random source (drawn a block at a
// time per thread; a forked child draws afresh). Thread-safe.
UUID GenerateUUID();

// Hex-decodes `text` up to its end or its first non-hex character and gives those bytes when
// exactly 16 were decoded; otherwise the all-zero UUID (so the dashed 36-character form gives
// zero).
UUID StringToUUID(std::string_view text);

// %v prints the 16 byte values in decimal inside square brackets: "[1 2 ... 16]".
void GoPrint(std::string& out, const UUID& id, const text::Directive& s);

struct UUIDHash {
  size_t operator()(const UUID& id) const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Frame records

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

// ---------------------------------------------------------------------------------------------
// Substitution tables

// The send table (a permutation of 0..255) and the receive table derived from it:
// NOT recv[send[x]] == x for every x.
struct Tables {
  std::array<uint8_t, 256> send{};
  std::array<uint8_t, 256> recv{};
};

// send[x] = (167·x + 29) mod 256.
const Tables& DefaultTables();

// Tables from the `send_table` setting: 512 hexadecimal digits (either case) giving send[0..255].
// Empty gives the default tables. Refuses a text of another length, a non-hex digit and a table
// that is not a permutation, saying which.
core::Result<Tables> ParseSendTable(std::string_view hex);

// Tables from a send permutation (checked as ParseSendTable does).
core::Result<Tables> MakeTables(const std::array<uint8_t, 256>& send);

// The process's tables (the default ones until SetTables). SetTables belongs to start-up; the
// tables it replaces stay valid, so a reader never sees freed memory.
const Tables& CurrentTables();
void SetTables(const Tables& tables);
// ParseSendTable then SetTables; the parse error unchanged (nothing installed) otherwise.
core::Error SetSendTable(std::string_view hex);

// ---------------------------------------------------------------------------------------------
// Packing

// Packs `body` in place as the header's Flag asks (zlib, substitution, mask) unless the packed
// bit is already set; sets the packed bit, the final Mask and adds the packed length to Len
// (16-bit arithmetic). With no header a default one is used and discarded.
void PackBody(Bytes& body, MsgHeader* header);
void PackBody(Bytes& body, MsgHeader* header, const Tables& tables);

// Undoes the packing the header describes, in place; only when the packed bit is set and the
// body is not empty. The mask is undone over the whole body. An error when the zlib stream does not
// inflate or inflates beyond kMaxUnpackedSize.
core::Error unpackByHeader(const MsgHeader& header, Bytes& body);
core::Error unpackByHeader(const MsgHeader& header, Bytes& body, const Tables& tables);

// Inflates a zlib stream (RFC 1950) of at most kMaxUnpackedSize output bytes.
inline constexpr size_t kMaxUnpackedSize = 16u << 20;
core::Result<Bytes> zlibUnCompress(std::span<const uint8_t> in);

// The zlib compressor: level 0 (stored blocks). Keeps its compressors, each with its output
// buffer, pooled. Thread-safe.
class ZlibProcessor {
 public:
  ZlibProcessor();
  ~ZlibProcessor();
  ZlibProcessor(const ZlibProcessor&) = delete;
  ZlibProcessor& operator=(const ZlibProcessor&) = delete;

  // Replaces `out`'s content by the zlib stream of `in`.
  void Compress(std::span<const uint8_t> in, Bytes& out);
  // Replaces `body` by its zlib stream when that is shorter (never at level 0) and says so;
  // otherwise leaves it as it is.
  bool CompressIfShorter(Bytes& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<ZlibProcessor> NewZlibProcessor();
// The process's processor.
ZlibProcessor& Zlib();

// ---------------------------------------------------------------------------------------------
// Encode / Decode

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

extern const core::Error ErrEOF;            // "EOF"
extern const core::Error ErrUnexpectedEOF;  // "unexpected EOF"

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

// ---------------------------------------------------------------------------------------------
// Byte-buffer pools (never block: an empty pool makes a buffer, a full one drops it)

// A bounded queue of byte buffers of one width. Thread-safe.
class RatedBytePool {
 public:
  RatedBytePool(size_t capacity, size_t width);
  ~RatedBytePool();
  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;

  // A buffer of length Width() holding whatever it last held; a new zeroed one when empty.
  Bytes Get();
  // Keeps `s` (cut to Width()) when its capacity is at least Width() and the queue has room.
  void Put(Bytes&& s);
  // Buffers the queue holds now.
  size_t Capacity() const;
  size_t Width() const { return width_; }
  static void Reset(Bytes& s) { s.clear(); }

 private:
  struct Queue;
  size_t width_;
  std::unique_ptr<Queue> queue_;
};

std::unique_ptr<RatedBytePool> NewRatedBytePool(size_t capacity, size_t width);

// A ladder of RatedBytePools of power-of-two widths min, 2·min, ... max. Thread-safe.
class MutliRatedBytePool {
 public:
  // Get(n): a buffer of the smallest width >= n (length that width: cut it to n), or a new
  // buffer of length n and capacity the next power of two when that is above Max().
  Bytes Get(size_t n);
  // Takes a buffer whose capacity is a power of two from Min() to Max(); false otherwise.
  bool Put(Bytes&& s);
  size_t Min() const { return min_; }
  size_t Max() const { return max_; }
  size_t Count() const { return pools_.size(); }
  const RatedBytePool& Pool(size_t i) const { return *pools_[i]; }

 private:
  friend core::Result<std::shared_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(size_t, size_t,
                                                                                 size_t);
  MutliRatedBytePool() = default;
  size_t min_ = 0;
  size_t max_ = 0;
  unsigned min_shift_ = 0;
  std::vector<std::unique_ptr<RatedBytePool>> pools_;
};

// Fails with "when minSize is %d, count cannot be greater than %d" when count + log2(min)
// exceeds 31.
core::Result<std::shared_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(size_t min_size,
                                                                        size_t count,
                                                                        size_t capacity);

// A bounded pool of growable buffers (request bodies, encoded frames, decoded bodies). Get
// gives an empty buffer that keeps its capacity; Put keeps buffers up to a capacity limit
// while the queue has room. Thread-safe.
class BufferPool {
 public:
  BufferPool(size_t capacity, size_t max_keep);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Bytes Get();
  void Put(Bytes&& s);
  size_t Size() const;

 private:
  struct Queue;
  size_t max_keep_;
  std::unique_ptr<Queue> queue_;
};

// The process's pool instances. The codec itself keeps fixed-width scratch fields (headers,
// routes, subpack headers, request text fields) on the stack, which costs nothing; the
// fixed-width pools serve callers that need such a buffer to outlive a call.
RatedBytePool& TextFieldPool();    // 64 bytes × 2048: text fields of request bodies
RatedBytePool& RequestIDPool();    // 36 bytes × 2048: the request id field
RatedBytePool& HeaderPool();       // 8 bytes × 10240
RatedBytePool& RoutePool();        // 24 bytes × 10240
RatedBytePool& SubpackPool();      // 28 bytes × 10240
MutliRatedBytePool& LadderPool();  // 64 ... 1,048,576 (15 widths) × 1024
BufferPool& SharedBuffers();       // growable buffers × 4096, kept up to 64 KiB

}  // namespace prop
