#include "clients/prop/pack.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "clients/prop/bounded_queue.h"
#include "clients/prop/codec.h"
#include "core/ascii.h"
#include "core/text.h"

namespace prop {

namespace {

uint8_t RandomMaskByte() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return s == 0 ? 0x9E3779B97F4A7C15ull : s;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint8_t>((state * 0x2545F4914F6CDD1Dull) >> 56);
}

// The rolling mask: the sender XORs byte i with M, then sets M ^= i mod 256, and stores the
// final M. So byte i meets start ^ (0 ^ 1 ^ ... ^ (i-1)) mod 256, and that prefix XOR repeats
// every 256 indices (0..255 XOR to 0): one table gives the mask of every index, and eight
// indices are masked at once.
constexpr std::array<uint8_t, 256 + 8> kMaskPrefix = [] {
  std::array<uint8_t, 256 + 8> k{};
  uint8_t x = 0;
  for (size_t j = 0; j < k.size(); ++j) {
    k[j] = x;
    x ^= static_cast<uint8_t>(j);
  }
  return k;
}();

// XORs p[i] with start ^ prefix(i) for every i.
void XorMask(uint8_t* p, size_t n, uint8_t start) {
  const uint64_t broadcast = 0x0101010101010101ull * start;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v, k;
    std::memcpy(&v, p + i, 8);
    std::memcpy(&k, kMaskPrefix.data() + (i & 255), 8);
    v ^= k ^ broadcast;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= static_cast<uint8_t>(start ^ kMaskPrefix[i & 255]);
}

// p[i] <- table[p[i]] ^ flip, eight bytes a load and a store: byte stores followed by loads
// that might alias the table would otherwise serialise the loop.
void Substitute(uint8_t* p, size_t n, const uint8_t* table, uint8_t flip) {
  const uint64_t flips = 0x0101010101010101ull * flip;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    const auto at = [&](int b) { return static_cast<uint64_t>(table[(v >> (8 * b)) & 0xFF]); };
    uint64_t r = at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24 | at(4) << 32 | at(5) << 40 |
                 at(6) << 48 | at(7) << 56;
    r ^= flips;
    std::memcpy(p + i, &r, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(table[p[i]] ^ flip);
}

// Inflates `in` into `out` (replacing its content), at most kMaxUnpackedSize bytes.
core::Error InflateInto(std::span<const uint8_t> in, Bytes& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return core::Error::New("zlib: cannot initialise inflater");
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  size_t produced = 0;
  core::Error err;
  for (;;) {
    if (out.size() - produced < 4096) {
      const size_t grow = std::max<size_t>(in.size() * 2, 16384);
      out.resize(std::min(out.size() + grow, kMaxUnpackedSize + 1));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (produced > kMaxUnpackedSize) {
      err = core::Error::New(text::Sprintf("zlib: output exceeds %d bytes", kMaxUnpackedSize));
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;  // room first, then more input
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = ErrUnexpectedEOF;
      break;
    }
    if (rc == Z_NEED_DICT) {
      err = core::Error::New("zlib: invalid dictionary");
    } else {
      err = core::Error::New(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid stream"));
    }
    break;
  }
  inflateEnd(&zs);
  if (err) {
    out.clear();
    return err;
  }
  out.resize(produced);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

struct TableStore {
  std::mutex mu;
  std::deque<Tables> installed;  // never shrinks: references handed out stay valid
  std::atomic<const Tables*> current{nullptr};
};

TableStore& Store() {
  static TableStore* store = new TableStore;  // lives for the whole process
  return *store;
}

}  // namespace

core::Result<Tables> MakeTables(const std::array<uint8_t, 256>& send) {
  std::array<int, 256> seen;
  seen.fill(-1);
  for (int x = 0; x < 256; ++x) {
    const uint8_t v = send[x];
    if (seen[v] >= 0) {
      return core::Error::New(text::Sprintf(
          "send_table is not a permutation of the byte values 0-255: value %d appears at "
          "positions %d and %d",
          v, seen[v], x));
    }
    seen[v] = x;
  }
  Tables t;
  t.send = send;
  for (int x = 0; x < 256; ++x) t.recv[send[x]] = static_cast<uint8_t>(~x);
  return t;
}

const Tables& DefaultTables() {
  static const Tables tables = [] {
    std::array<uint8_t, 256> send;
    for (int x = 0; x < 256; ++x) send[x] = static_cast<uint8_t>((167 * x + 29) % 256);
    return MakeTables(send).value();
  }();
  return tables;
}

core::Result<Tables> ParseSendTable(std::string_view hex) {
  if (hex.empty()) return DefaultTables();
  if (hex.size() != 512) {
    return core::Error::New(text::Sprintf(
        "send_table must be 512 hexadecimal digits (send[0..255]), got %d characters", hex.size()));
  }
  std::array<uint8_t, 256> send;
  for (size_t i = 0; i < 512; ++i) {
    if (core::HexValue(hex[i]) < 0) {
      return core::Error::New(
          text::Sprintf("send_table has a character that is not a hexadecimal digit at %d", i));
    }
  }
  for (size_t x = 0; x < 256; ++x) {
    send[x] =
        static_cast<uint8_t>((core::HexValue(hex[2 * x]) << 4) | core::HexValue(hex[2 * x + 1]));
  }
  return MakeTables(send);
}

const Tables& CurrentTables() {
  const Tables* t = Store().current.load(std::memory_order_acquire);
  return t ? *t : DefaultTables();
}

void SetTables(const Tables& tables) {
  TableStore& s = Store();
  std::lock_guard lock(s.mu);
  s.installed.push_back(tables);
  s.current.store(&s.installed.back(), std::memory_order_release);
}

core::Error SetSendTable(std::string_view hex) {
  auto t = ParseSendTable(hex);
  if (!t) return t.error();
  SetTables(*t);
  return {};
}

// ---------------------------------------------------------------------------------------------
// zlib

constexpr int kLevel = 0;  // stored blocks

// A compressor and the output buffer it writes into, pooled together so that both keep
// their memory between calls.
struct Compressor {
  z_stream zs{};
  Bytes out;
  Compressor() {
    // Level 0 needs no match search: the smallest hash keeps deflateReset cheap.
    if (deflateInit2(&zs, kLevel, Z_DEFLATED, 15, 1, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  }
  ~Compressor() { deflateEnd(&zs); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Compresses `in` into `out`.
  void Run(std::span<const uint8_t> in) {
    deflateReset(&zs);
    out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();  // out has deflateBound's room
    out.resize(zs.total_out);
  }
};

struct ZlibProcessor::Impl {
  detail::BoundedQueue<Compressor*> pool{256};

  Compressor* Take() {
    Compressor* c = nullptr;
    return pool.TryPop(c) ? c : new Compressor;
  }
  void Give(Compressor* c) {
    if (!pool.TryPush(std::move(c))) delete c;
  }
  ~Impl() {
    Compressor* c = nullptr;
    while (pool.TryPop(c)) delete c;
  }
};

ZlibProcessor::ZlibProcessor() : impl_(std::make_unique<Impl>()) {}
ZlibProcessor::~ZlibProcessor() = default;

void ZlibProcessor::Compress(std::span<const uint8_t> in, Bytes& out) {
  Compressor* c = impl_->Take();
  c->Run(in);
  out.assign(c->out.begin(), c->out.end());
  impl_->Give(c);
}

bool ZlibProcessor::CompressIfShorter(Bytes& body) {
  // Stored blocks add a 2-byte header, a 4-byte checksum and 5 bytes per block to their
  // input: at level 0 the stream is never shorter, so there is nothing to try.
  if (kLevel == 0) return false;
  Compressor* c = impl_->Take();
  c->Run(body);
  const bool shorter = c->out.size() < body.size();
  if (shorter) body.assign(c->out.begin(), c->out.end());
  impl_->Give(c);
  return shorter;
}

std::unique_ptr<ZlibProcessor> NewZlibProcessor() { return std::make_unique<ZlibProcessor>(); }

ZlibProcessor& Zlib() {
  static ZlibProcessor* z = new ZlibProcessor;  // lives for the whole process
  return *z;
}

core::Result<Bytes> zlibUnCompress(std::span<const uint8_t> in) {
  Bytes out;
  if (auto err = InflateInto(in, out)) return err;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Packing

void PackBody(Bytes& body, MsgHeader* header) { PackBody(body, header, CurrentTables()); }

void PackBody(Bytes& body, MsgHeader* header, const Tables& tables) {
  MsgHeader scratch;
  MsgHeader& h = header ? *header : scratch;
  if (h.Len == 0) h.Len = 8;
  if (h.Offset == 0) h.Offset = 8;
  if (h.Flag & kFlagPacked) return;
  h.Flag |= kFlagPacked;
  const size_t n = body.size();
  if (n == 0) return;
  if ((h.Flag & kFlagZlib) && !Zlib().CompressIfShorter(body)) {
    h.Flag &= static_cast<uint8_t>(~kFlagZlib);
  }
  uint8_t* p = body.data();
  const size_t m = body.size();
  if (h.Flag & kFlagSubstitute) Substitute(p, m, tables.send.data(), 0);
  if (h.Flag & kFlagMask) {
    const uint8_t start = RandomMaskByte();
    XorMask(p, m, start);
    h.Mask = static_cast<uint8_t>(start ^ kMaskPrefix[m & 255]);  // the mask after the last byte
  }
  h.Len = static_cast<uint16_t>(h.Len + m);
}

core::Error unpackByHeader(const MsgHeader& header, Bytes& body) {
  return unpackByHeader(header, body, CurrentTables());
}

core::Error unpackByHeader(const MsgHeader& h, Bytes& body, const Tables& tables) {
  // An empty body was never packed (PackBody stops before any step), whatever the bits say.
  if (!(h.Flag & kFlagPacked) || body.empty()) return {};
  uint8_t* p = body.data();
  const size_t n = body.size();
  if (h.Flag & kFlagMask) {
    // Walking back from the final mask to index 0 gives the starting mask.
    XorMask(p, n, static_cast<uint8_t>(h.Mask ^ kMaskPrefix[n & 255]));
  }
  if (h.Flag & kFlagSubstitute) Substitute(p, n, tables.recv.data(), 0xFF);
  if (h.Flag & kFlagZlib) {
    Bytes out = SharedBuffers().Get();
    if (auto err = InflateInto(body, out)) {
      SharedBuffers().Put(std::move(out));
      return err;
    }
    body.swap(out);
    SharedBuffers().Put(std::move(out));
  }
  return {};
}

}  // namespace prop
