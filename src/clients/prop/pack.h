// Packing of message bodies: zlib (RFC 1950), byte substitution through the send table and a
// rolling XOR mask, and the substitution tables themselves.
//
// Thread contract: PackBody, unpackByHeader and the zlib processor are safe to use from any
// number of threads at once. The process's tables are installed once at start-up (SetTables),
// before the first frame is encoded or decoded; readers load them without a lock. The tables and
// the zlib processor live for the whole process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "clients/prop/frame.h"
#include "core/error.h"

namespace prop {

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

}  // namespace prop
