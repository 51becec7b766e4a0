/*
 * Implements the wire format end to end: identifiers, frame records, the packing of bodies,
 * encoding, decoding and the buffer pools underneath. On the way out Encode has PackBody apply the
 * steps that the header flags ask for, then writes the body as one or more frames; on the way in
 * Decoder::Decode collects a whole body and unpackByHeader undoes those steps in reverse order.
 * Substitution depends on process-wide tables, which can be swapped while other threads work
 * because installed tables are kept for good. The process-wide pools, table store and zlib
 * processor are made on first use and not destroyed.
 */
#include "clients/prop/framing.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>
#include <zlib.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "clients/prop/bounded_queue.h"

namespace prop {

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
  // The casts come before the shifts because a uint8_t promotes to int, and a byte such as 0x80
  // shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// -1 marks a character that is no hex digit; callers test for it before they combine two values
// into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The mask byte: a per-thread xorshift generator seeded from the system's random device.
uint8_t RandomMaskByte() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    // A xorshift state of zero would stay zero for good, so a zero seed is replaced.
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
  // The table begins 0, 0, 1, 3, 0, 4: entry j is the XOR of all indices below j. Entry 256 is 0
  // again, which is why users can index with i & 255.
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
  // The product repeats start in each of the eight bytes without carries, so 0x5A becomes
  // 0x5A5A5A5A5A5A5A5A.
  const uint64_t broadcast = 0x0101010101010101ull * start;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v, k;
    // memcpy allows unaligned addresses. Data and mask are loaded the same way, so byte i meets
    // mask i on either byte order.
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
    // Each result byte returns to the position its input byte came from, so the loop gives the
    // same output on either byte order.
    uint64_t r = at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24 | at(4) << 32 | at(5) << 40 |
                 at(6) << 48 | at(7) << 56;
    r ^= flips;
    std::memcpy(p + i, &r, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(table[p[i]] ^ flip);
}

core::Error Wrap(std::string_view what, const core::Error& cause) {
  std::string t(what);
  t += ": ";
  t += cause.Text();
  return core::Error::New(std::move(t));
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
      // The extra byte over the limit makes an oversized stream visible: at the limit there is
      // still one byte of room, and filling it trips the check below. A 100-byte input starts with
      // 16384 bytes of room.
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
    // Input bytes after the end of the stream are ignored.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;  // room first, then more input
    // No progress with all input used means that the stream was cut off before its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = ErrUnexpectedEOF;
      break;
    }
    if (rc == Z_NEED_DICT) {
      err = core::Error::New("zlib: invalid dictionary");
    } else {
      // zs.msg is copied into the error before inflateEnd releases the stream.
      err = core::Error::New(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid stream"));
    }
    break;
  }
  inflateEnd(&zs);
  if (err) {
    // A failure leaves out empty, so partial output cannot pass for a result.
    out.clear();
    return err;
  }
  out.resize(produced);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UUID

std::string UUID::Str() const {
  std::string s(32, '0');
  StrTo(s.data());
  return s;
}

// Writes 32 characters and no terminator; byte 0xAF becomes af.
void UUID::StrTo(char* out) const {
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

namespace {

// Fills `out` from the system's cryptographic source: OpenSSL's generator, or the kernel's
// directly should that fail.
void CryptoRandom(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until n are there.
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) std::abort();  // no cryptographic source at all: nothing sound to send
    got += static_cast<size_t>(r);
  }
}

// Each call of the generator costs far more than the bytes it gives, so every thread draws a
// block at a time and hands it out in 16-byte pieces; no byte is handed out twice. A
// forked child starts a new block (it must not repeat its parent's identifiers).
std::atomic<uint64_t> fork_generation{0};

// used starts at the end of the block, so the first request of a thread fills it. One fill serves
// 4096 / 16 = 256 identifiers.
struct RandomBlock {
  static constexpr size_t kSize = 4096;
  uint8_t bytes[kSize];
  size_t used = kSize;
  uint64_t generation = 0;
};

void Take16(uint8_t* out) {
  // The static makes the registration happen once per process. In a child the handler raises
  // fork_generation, so the copied block no longer matches and is filled anew before use.
  static const int registered = pthread_atfork(
      nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  (void)registered;
  thread_local RandomBlock block;
  const uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  if (block.used + 16 > RandomBlock::kSize || block.generation != gen) {
    CryptoRandom(block.bytes, RandomBlock::kSize);
    block.used = 0;
    block.generation = gen;
  }
  std::memcpy(out, block.bytes + block.used, 16);
  std::memset(block.bytes + block.used, 0, 16);  // handed out: not kept in memory
  block.used += 16;
}

}  // namespace

UUID GenerateUUID() {
  UUID id;
  Take16(id.bytes.data());
  // The high half of byte 6 becomes 4, as in a version 4 UUID: 0xAB turns into 0x4B. Byte 8 has
  // bit 6 set and bit 7 cleared, so 0x85 turns into 0x45.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] | 0x40) & 0x7F);
  return id;
}

// Reads pairs of hex digits up to the first pair that is not hex; a last odd character is not
// looked at. Anything but exactly 16 bytes gives the zero UUID, so text in the usual dashed form,
// which stops after 4 bytes, fails, and 32 zeros look the same as a failure.
UUID StringToUUID(std::string_view text) {
  UUID id;
  size_t n = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    if (n == id.bytes.size()) return UUID{};  // more than 16 bytes
    id.bytes[n++] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return n == id.bytes.size() ? id : UUID{};
}

// Prints decimal byte values separated by spaces, so an identifier that begins with 0x0A 0xFF
// begins with [10 255 here.
void GoPrint(std::string& out, const UUID& id, const text::Directive&) {
  out += '[';
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(id.bytes[i]);
  }
  out += ']';
}

// The factor keeps the halves from cancelling out: a plain XOR would give 0 for each identifier
// whose halves are equal.
size_t UUIDHash::operator()(const UUID& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

// ---------------------------------------------------------------------------------------------
// Frame records

void MsgHeader::WriteTo(uint8_t* out) const {
  // out must have room for 8 bytes. The fields are written one by one, so neither struct padding
  // nor the host's byte order reaches the wire.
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
  // Capacity, not size, decides: a buffer with an empty body is still worth returning, and after
  // ReleaseBody there is nothing to return.
  if (body_.capacity() != 0) SharedBuffers().Put(std::move(body_));
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    if (body_.capacity() != 0) SharedBuffers().Put(std::move(body_));
    header_ = other.header_;
    route_ = other.route_;
    body_ = std::move(other.body_);
    // Makes sure that other holds no buffer, so its destructor returns none.
    other.body_ = Bytes();
  }
  return *this;
}

Message::Message(const Message& other) : header_(other.header_), route_(other.route_) {
  // A deep copy into a buffer of its own; two messages sharing one would return it to the pool
  // twice.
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

void Message::SetBody(std::span<const uint8_t> body) {
  // A buffer already held is reused. body must not point into it, since assign overwrites it.
  if (body_.capacity() == 0) body_ = SharedBuffers().Get();
  body_.assign(body.begin(), body.end());
}

void Message::SetBody(Bytes&& body) {
  // The old buffer goes to the pool before the new one is taken over, so body must not be this
  // message's own buffer.
  if (body_.capacity() != 0) SharedBuffers().Put(std::move(body_));
  body_ = std::move(body);
}

Bytes Message::ReleaseBody() {
  Bytes b = std::move(body_);
  body_ = Bytes();
  return b;
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

// Readers load current without the lock; mu orders the writers, who append to installed.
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

// Builds the receive table as the inverse of send, which exists only when no value repeats; 256
// distinct values over 256 positions fill all of recv.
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
  // The inverse is stored complemented and unpackByHeader flips it back with 0xFF. With send[0] =
  // 29, recv[29] is 0xFF, and 0xFF ^ 0xFF gives 0 again.
  for (int x = 0; x < 256; ++x) t.recv[send[x]] = static_cast<uint8_t>(~x);
  return t;
}

const Tables& DefaultTables() {
  static const Tables tables = [] {
    std::array<uint8_t, 256> send;
    // The odd factor has no common divisor with 256, so the values form a permutation and value()
    // cannot fail. The table begins 29, 196, 107.
    for (int x = 0; x < 256; ++x) send[x] = static_cast<uint8_t>((167 * x + 29) % 256);
    return MakeTables(send).value();
  }();
  return tables;
}

// Empty text selects the default table. Otherwise digits 2x and 2x+1 give send[x], so text
// starting with 1dc4 sets send[0] = 29 and send[1] = 196.
core::Result<Tables> ParseSendTable(std::string_view hex) {
  if (hex.empty()) return DefaultTables();
  if (hex.size() != 512) {
    return core::Error::New(text::Sprintf(
        "send_table must be 512 hexadecimal digits (send[0..255]), got %d characters", hex.size()));
  }
  std::array<uint8_t, 256> send;
  for (size_t i = 0; i < 512; ++i) {
    if (HexValue(hex[i]) < 0) {
      return core::Error::New(
          text::Sprintf("send_table has a character that is not a hexadecimal digit at %d", i));
    }
  }
  for (size_t x = 0; x < 256; ++x) {
    send[x] = static_cast<uint8_t>((HexValue(hex[2 * x]) << 4) | HexValue(hex[2 * x + 1]));
  }
  return MakeTables(send);
}

const Tables& CurrentTables() {
  // Acquire pairs with the release in SetTables: a thread that sees the new pointer also sees the
  // finished table. Encode and unpackByHeader fetch the reference once per body, so a swap does
  // not split one.
  const Tables* t = Store().current.load(std::memory_order_acquire);
  return t ? *t : DefaultTables();
}

void SetTables(const Tables& tables) {
  TableStore& s = Store();
  std::lock_guard lock(s.mu);
  // Appending to a deque leaves references to its elements valid, so a thread still working with
  // the previous tables is not disturbed. Each call keeps one more copy for the life of the
  // process.
  s.installed.push_back(tables);
  s.current.store(&s.installed.back(), std::memory_order_release);
}

core::Error SetSendTable(std::string_view hex) {
  auto t = ParseSendTable(hex);
  // A rejected text leaves the current tables in use.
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
  // A copy would end the same deflate state twice.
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
    // deflateBound gave an upper limit; total_out is the length really written.
    out.resize(zs.total_out);
  }
};

// Lends compressors to callers, so each one is used by a single call at a time. Take makes a new
// one when the pool has none, and Give deletes one that no longer fits.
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
// Defined here because unique_ptr needs the complete Impl to delete it.
ZlibProcessor::~ZlibProcessor() = default;

void ZlibProcessor::Compress(std::span<const uint8_t> in, Bytes& out) {
  Compressor* c = impl_->Take();
  c->Run(in);
  // Copied rather than swapped, so the compressor keeps its grown buffer. The input has been read
  // in full by now, so in may view the old content of out.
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

// Packs in place: compress, substitute, mask, each when its flag asks for it. The packed bit is
// the guard against doing it twice, and an empty body gets the bit but goes through no step. A
// null header means the default flags.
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
    // The bit must go when the body stayed as it was, or the receiver would try to inflate it.
    // Default flags 0x0E thus become 0x46: packed, substituted and masked.
    h.Flag &= static_cast<uint8_t>(~kFlagZlib);
  }
  uint8_t* p = body.data();
  const size_t m = body.size();
  if (h.Flag & kFlagSubstitute) Substitute(p, m, tables.send.data(), 0);
  if (h.Flag & kFlagMask) {
    const uint8_t start = RandomMaskByte();
    XorMask(p, m, start);
    // For three bytes and start 0x5A the masks are 0x5A, 0x5A and 0x5B, and Mask becomes 0x5A ^ 3
    // = 0x59; the receiver gets 0x5A back from 0x59 ^ 3.
    h.Mask = static_cast<uint8_t>(start ^ kMaskPrefix[m & 255]);  // the mask after the last byte
  }
  // Encode sets Len again for each frame and does not rely on this sum.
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
  // recv holds complemented values, so the flip of 0xFF belongs to this table.
  if (h.Flag & kFlagSubstitute) Substitute(p, n, tables.recv.data(), 0xFF);
  if (h.Flag & kFlagZlib) {
    // Inflating needs a second buffer, since input and output would overlap. After the swap the
    // buffer with the packed bytes goes to the pool.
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

// ---------------------------------------------------------------------------------------------
// Encode

void Encode(Message& m, Bytes& out) { Encode(m, out, CurrentTables()); }

void Encode(Message& m, Bytes& out, const Tables& tables) {
  if (!m.GetHeader()) m.SetHeader(MsgHeader{});
  // h refers to the header inside m, so the caller sees the changes afterwards; for a split
  // message Len is left as in the last frame.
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
  PackBody(body, &h, tables);
  const size_t packed = body.size();

  auto write_head = [&](uint8_t* p) {
    h.WriteTo(p);
    if (route) route->WriteTo(p + kHeaderSize);
  };

  // Len has 16 bits. A single frame is at most 8192 bytes and a subpack at most 32 + 6000 + 28 =
  // 6060, so both fit.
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
  // All frames of the message repeat this GUID and both sizes; Index alone changes from one
  // subpack header to the next.
  sub.GUID = GenerateUUID();
  sub.MessageSize = static_cast<uint32_t>(packed + off);
  sub.RealSize = static_cast<uint32_t>(unpacked + off);
  sub.Index = 0;
  h.Flag |= kFlagSubpack;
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
    // The subpack header follows the chunk, so its place depends on the chunk length: offset 6008
    // in a full frame without a route.
    sub.WriteTo(p + off + chunk);
    ++sub.Index;
  }
}

// ---------------------------------------------------------------------------------------------
// Decode

const core::Error ErrEOF = core::Error::New("EOF");
const core::Error ErrUnexpectedEOF = core::Error::New("unexpected EOF");

core::Error SpanReader::ReadFull(uint8_t* p, size_t n) {
  if (n == 0) return {};
  const size_t left = data_.size() - pos_;
  if (left == 0) return ErrEOF;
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

// buf_ and expected_ outlast the join; the next Index 0 subpack compares them with its own size.
void Decoder::ResetState() {
  joining_ = false;
  filled_ = 0;
  frames_ = 0;
  guid_ = UUID{};
}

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

// Reads frames until one message is complete. Subpacks for 13000 bytes without a route announce
// MessageSize 13008, so expected_ is 13000; chunks of 6000, 6000 and 1000 raise filled_ to 6000,
// 12000 and 13000, and the third ends the loop. Header and route of the result come from that last
// frame.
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
      // Checked before the subtraction below, which is unsigned and would wrap to a huge length.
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
    // Until it is put back after the copy, each way out of this step, error or not, has to return
    // chunk to the ladder.
    Bytes chunk = LadderPool().Get(chunk_len);
    chunk.resize(chunk_len);
    if (auto err = chunk_len == 0 ? core::Error() : in.ReadFull(chunk.data(), chunk_len)) {
      LadderPool().Put(std::move(chunk));
      return Fail("failed to reading subpack message", err);
    }
    uint8_t raw[kSubpackHeaderSize];
    if (auto err = in.ReadFull(raw, kSubpackHeaderSize)) {
      LadderPool().Put(std::move(chunk));
      return Fail("failed to reading message subpack", err);
    }
    auto parsed_sub = ParseMsgSubpackHeader(raw);
    if (!parsed_sub) {
      LadderPool().Put(std::move(chunk));
      return Fail("failed to decoding bytes to MsgSubpackHeader", parsed_sub.error());
    }
    const MsgSubpackHeader& sub = *parsed_sub;
    // The whole frame has been read, so skipping it keeps the stream in step, and a join in
    // progress goes on.
    if (sub.MessageSize == 0 || sub.RealSize == 0) {  // carries nothing: next frame
      LadderPool().Put(std::move(chunk));
      continue;
    }

    if (sub.Index == 0) {
      if (sub.MessageSize < off || sub.MessageSize - off > kMaxMessageSize) {
        LadderPool().Put(std::move(chunk));
        ResetState();
        cause_ = core::Error::New(
            text::Sprintf("subpack message size error: MessageSize %d with Offset %d (at most %d "
                          "bytes are joined)",
                          sub.MessageSize, off, kMaxMessageSize));
        return cause_;
      }
      const uint32_t size = sub.MessageSize - off;
      // A buffer of the right size from the previous join is used again; its old bytes are all
      // overwritten before filled_ reaches expected_.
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
      LadderPool().Put(std::move(chunk));
      // Read before ResetState clears it, so that the text names the join's GUID, or zeros when
      // none was running.
      const UUID mine = joining_ ? guid_ : UUID{};
      ResetState();
      cause_ = core::Error::New(
          text::Sprintf("subpack guid error %v != %v, total length: %d", mine, sub.GUID, h.Len));
      return cause_;
    }

    if (++frames_ > kMaxSubpacks) {
      LadderPool().Put(std::move(chunk));
      ResetState();
      cause_ = core::Error::New(
          text::Sprintf("too many subpacks: more than %d frames for one message", kMaxSubpacks));
      return cause_;
    }
    const size_t room = expected_ - filled_;
    const size_t take = std::min(room, chunk_len);
    if (take) std::memcpy(buf_.data() + filled_, chunk.data(), take);
    LadderPool().Put(std::move(chunk));
    // Bytes beyond the announced size have no place in the message: they are not kept.
    filled_ += static_cast<uint32_t>(take);
    if (filled_ < expected_) continue;

    h.Len = static_cast<uint16_t>(filled_ + off);
    Bytes& body = out.MutableBody();
    if (body.capacity() == 0) body = SharedBuffers().Get();
    body.assign(buf_.begin(), buf_.begin() + filled_);
    ResetState();
    if (auto err = unpackByHeader(h, body)) return Fail("failed to unpack body", err);
    out.SetHeader(h);
    out.SetRoute(route);
    return {};
  }
}

core::Result<Message> Decode(Reader& in) {
  // One decoder serves all calls on this thread, whatever Reader they pass, and its join state
  // carries over between them.
  thread_local Decoder decoder;
  return decoder.Decode(in);
}

// ---------------------------------------------------------------------------------------------
// Pools

struct RatedBytePool::Queue : detail::BoundedQueue<Bytes> {
  using BoundedQueue::BoundedQueue;
};

RatedBytePool::RatedBytePool(size_t capacity, size_t width)
    : width_(width), queue_(std::make_unique<Queue>(capacity)) {}
RatedBytePool::~RatedBytePool() = default;

// Gives width_ bytes; a reused buffer may still hold old content.
Bytes RatedBytePool::Get() {
  Bytes b;
  if (queue_->TryPop(b)) return b;
  return Bytes(width_);
}

void RatedBytePool::Put(Bytes&& s) {
  // A smaller buffer would have to grow to meet the width that Get gives. A larger one is kept,
  // with its size set to width_.
  if (s.capacity() < width_) return;
  s.resize(width_);
  queue_->TryPush(std::move(s));
}

size_t RatedBytePool::Capacity() const { return queue_->Size(); }

std::unique_ptr<RatedBytePool> NewRatedBytePool(size_t capacity, size_t width) {
  return std::make_unique<RatedBytePool>(capacity, width);
}

core::Result<std::shared_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(size_t min_size,
                                                                        size_t count,
                                                                        size_t capacity) {
  // Widths are powers of two, so a minimum of 100 becomes 128. The limit of 31 below keeps the
  // largest width, 2^(shift + count - 1), at 2^30 or less.
  const size_t min = std::bit_ceil(std::max<size_t>(min_size, 1));
  const unsigned shift = static_cast<unsigned>(std::countr_zero(min));
  if (count + shift > 31) {
    return core::Error::New(text::Sprintf("when minSize is %d, count cannot be greater than %d",
                                          min_size, 31 - static_cast<int>(shift)));
  }
  if (count == 0) return core::Error::New("count must be at least 1");
  std::shared_ptr<MutliRatedBytePool> p(new MutliRatedBytePool);
  p->min_ = min;
  p->min_shift_ = shift;
  p->max_ = min << (count - 1);
  for (size_t i = 0; i < count; ++i) {
    p->pools_.push_back(std::make_unique<RatedBytePool>(capacity, min << i));
  }
  return p;
}

Bytes MutliRatedBytePool::Get(size_t n) {
  // For n = 100 the width is 128 and, with a minimum of 64, the index is 7 - 6 = 1; n = 0 gets the
  // smallest rung. The result has the size of its rung, or n bytes past the largest one, so the
  // decoder resizes what it gets.
  const size_t p = std::bit_ceil(std::max<size_t>(n, 1));
  if (p > max_) {
    Bytes b;
    b.reserve(p);
    b.resize(n);
    return b;
  }
  const size_t width = std::max(p, min_);
  return pools_[std::countr_zero(width) - min_shift_]->Get();
}

bool MutliRatedBytePool::Put(Bytes&& s) {
  const size_t cap = s.capacity();
  // A buffer goes back only to the rung whose width equals its capacity; false tells the caller
  // that the buffer was not taken.
  if (!std::has_single_bit(cap) || cap < min_ || cap > max_) return false;
  pools_[std::countr_zero(cap) - min_shift_]->Put(std::move(s));
  return true;
}

struct BufferPool::Queue : detail::BoundedQueue<Bytes> {
  using BoundedQueue::BoundedQueue;
};

BufferPool::BufferPool(size_t capacity, size_t max_keep)
    : max_keep_(max_keep), queue_(std::make_unique<Queue>(capacity)) {}
BufferPool::~BufferPool() = default;

Bytes BufferPool::Get() {
  // When nothing is pooled the result has no storage at all; it grows as the caller fills it.
  Bytes b;
  queue_->TryPop(b);
  return b;
}

void BufferPool::Put(Bytes&& s) {
  // Large buffers are turned away, so one big message does not leave its memory in the pool.
  if (s.capacity() == 0 || s.capacity() > max_keep_) return;
  s.clear();
  queue_->TryPush(std::move(s));
}

size_t BufferPool::Size() const { return queue_->Size(); }

// The process's instances live for the whole process (never destroyed, so buffers handed
// back during exit still find their pool).
RatedBytePool& TextFieldPool() {
  static auto* p = new RatedBytePool(2048, 64);
  return *p;
}
RatedBytePool& RequestIDPool() {
  static auto* p = new RatedBytePool(2048, 36);
  return *p;
}
RatedBytePool& HeaderPool() {
  static auto* p = new RatedBytePool(10240, kHeaderSize);
  return *p;
}
RatedBytePool& RoutePool() {
  static auto* p = new RatedBytePool(10240, kRouteSize);
  return *p;
}
RatedBytePool& SubpackPool() {
  static auto* p = new RatedBytePool(10240, kSubpackHeaderSize);
  return *p;
}
MutliRatedBytePool& LadderPool() {
  // 15 rungs from 64 bytes make the largest 64 << 14 = 1 MiB, the same as kMaxMessageSize, so the
  // biggest join still gets a buffer from a rung. 6 + 15 = 21 stays under the limit of 31, so
  // value() holds.
  static auto* p =
      new std::shared_ptr<MutliRatedBytePool>(NewMutliRatedBytePool(64, 15, 1024).value());
  return **p;
}
BufferPool& SharedBuffers() {
  static auto* p = new BufferPool(4096, 64 << 10);
  return *p;
}

}  // namespace prop
