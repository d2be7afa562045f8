#include "wuk/websocket/protocol.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define WUK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WUK_TSAN 1
#endif
#endif

namespace wuk::websocket {

namespace {
constexpr std::size_t kMaxControlPayload = 125;
// Frames at least this large are read into their message in place. The
// room for the whole payload is reserved from the header (the limit was
// checked on it) but filled as the payload arrives, so what a header alone
// costs is address space, not memory.
constexpr std::size_t kReadInPlaceFrom = FrameDecoder::kReadInPlaceFrom;
// Unread bytes few enough to move to another buffer at no real cost.
constexpr std::size_t kCheapMove = 512;

bool is_control(Opcode op) { return static_cast<std::uint8_t>(op) & 0x8; }

const char *kind_text(ProtocolError::Kind k) {
  using K = ProtocolError::Kind;
  switch (k) {
    case K::ReservedBits: return "reserved bits set";
    case K::UnknownOpcode: return "unknown opcode";
    case K::ControlFragmented: return "fragmented control frame";
    case K::ControlTooLong: return "control frame too long";
    case K::UnexpectedContinuation: return "continuation frame without a message to continue";
    case K::ExpectedContinuation: return "new data frame while a fragmented message is not finished";
    case K::MaskMismatch: return "frame masking does not match the peer's role";
    case K::NonMinimalLength: return "invalid frame length encoding";
    case K::InvalidUtf8: return "invalid UTF-8";
    case K::InvalidCloseCode: return "invalid close code";
    case K::InvalidClosePayload: return "invalid close frame payload";
    case K::MessageTooLong: return "message too long";
  }
  return "protocol error";
}
}  // namespace

std::string ProtocolError::display() const {
  if (kind == Kind::MessageTooLong)
    return "Space limit exceeded: Message too long: " + std::to_string(size) + " > " + std::to_string(limit);
  return std::string("WebSocket protocol error: ") + kind_text(kind);
}

std::uint16_t ProtocolError::close_code() const {
  switch (kind) {
    case Kind::MessageTooLong: return close_code::kTooBig;
    case Kind::InvalidUtf8: return close_code::kInvalidPayload;
    default: return close_code::kProtocolError;
  }
}

namespace {
#if defined(__x86_64__)
// The bulk of a payload 64 bytes at a time with 256-bit registers; rk holds
// the key's bytes rotated to the payload offset of src[0], four times over
// (the rotation repeats every 4 bytes, so every 32-byte step keeps it).
// Returns how many bytes it did. Every client message's payload and every
// server read of one goes through here: with 128-bit registers it was the
// largest piece of our own code in a 16 KiB message's profile.
__attribute__((target("avx2"))) std::size_t mask_bulk_avx2(std::uint8_t *dst, const std::uint8_t *src,
                                                            std::size_t n, const std::uint8_t (&rk)[16]) noexcept {
  const __m128i k128 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk));
  const __m256i k256 = _mm256_broadcastsi128_si256(k128);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_xor_si256(a, k256));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), _mm256_xor_si256(b, k256));
  }
  return i;
}

// Read at static initialisation, which may come before the compiler's own
// reading of the processor's features: asked for first.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Writes src masked with the key (rotated to the payload offset) to dst;
// dst may be src. One pass: masking while copying costs no more than the copy.
void mask_into(std::uint8_t *dst, const std::uint8_t *src, std::size_t n, std::uint32_t key,
               std::size_t offset) noexcept {
  std::uint8_t k[4];
  std::memcpy(k, &key, 4);  // the key's bytes in wire order
  std::uint8_t rk[16];
  for (int j = 0; j < 16; ++j) rk[j] = k[(offset + j) & 3];
  std::size_t i = 0;
#if defined(__x86_64__)
  if (n >= 128 && kHasAvx2) i = mask_bulk_avx2(dst, src, n, rk);
#endif
#if defined(__SSE2__)
  const __m128i k128 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk));
  for (; i + 32 <= n; i += 32) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_xor_si128(a, k128));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), _mm_xor_si128(b, k128));
  }
#endif
  std::uint64_t k64;
  std::memcpy(&k64, rk, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k64;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ k[(offset + i) & 3];
}
}  // namespace

void apply_mask(std::span<std::uint8_t> data, std::uint32_t key, std::size_t offset) noexcept {
  mask_into(data.data(), data.data(), data.size(), key, offset);
}

void mask_copy(std::uint8_t *dst, std::span<const std::uint8_t> src, std::uint32_t key, std::size_t offset) noexcept {
  mask_into(dst, src.data(), src.size(), key, offset);
}

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t j = 1; j < len; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool is_valid_close_code(std::uint16_t code) noexcept {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    // 1012-1014 (service restart, try again later, bad gateway) are in
    // IANA's registry of close codes beside RFC 6455's own.
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010: case 1011:
    case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

std::variant<std::optional<CloseFrame>, ProtocolError> parse_close_payload(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::optional<CloseFrame>{};
  if (p.size() == 1) return ProtocolError{ProtocolError::Kind::InvalidClosePayload};
  std::uint16_t code = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  if (!is_valid_close_code(code)) return ProtocolError{ProtocolError::Kind::InvalidCloseCode};
  auto reason = p.subspan(2);
  if (!is_valid_utf8(reason)) return ProtocolError{ProtocolError::Kind::InvalidUtf8};
  return std::optional<CloseFrame>{CloseFrame{code, std::string(reason.begin(), reason.end())}};
}

namespace {
void put_header(std::vector<std::uint8_t> &out, Opcode op, bool fin, std::uint64_t len,
                std::optional<std::uint32_t> mask_key) {
  std::uint8_t h[14];
  std::size_t n = 0;
  h[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(op));
  const std::uint8_t mask_bit = mask_key ? 0x80 : 0;
  if (len < 126) {
    h[n++] = static_cast<std::uint8_t>(mask_bit | len);
  } else if (len <= 0xFFFF) {
    h[n++] = mask_bit | 126;
    h[n++] = static_cast<std::uint8_t>(len >> 8);
    h[n++] = static_cast<std::uint8_t>(len);
  } else {
    h[n++] = mask_bit | 127;
    for (int s = 56; s >= 0; s -= 8) h[n++] = static_cast<std::uint8_t>(len >> s);
  }
  if (mask_key) {
    std::memcpy(h + n, &*mask_key, 4);
    n += 4;
  }
  out.insert(out.end(), h, h + n);
}
}  // namespace

void encode_frame_header(std::vector<std::uint8_t> &out, Opcode op, bool fin, std::uint64_t len,
                         std::optional<std::uint32_t> mask_key) {
  put_header(out, op, fin, len, mask_key);
}

void encode_frame_parts(std::vector<std::uint8_t> &out, Opcode op, bool fin,
                        std::span<const std::span<const std::uint8_t>> parts, std::optional<std::uint32_t> mask_key) {
  std::uint64_t len = 0;
  for (auto p : parts) len += p.size();
  put_header(out, op, fin, len, mask_key);
  out.reserve(out.size() + static_cast<std::size_t>(len));
  // Each part is copied once, masked on the way.
  std::size_t offset = 0;
  for (auto p : parts) {
    const std::size_t at = out.size();
    if (!mask_key) {
      out.insert(out.end(), p.begin(), p.end());
      continue;
    }
    out.resize(at + p.size());
    mask_into(out.data() + at, p.data(), p.size(), *mask_key, offset);
    offset += p.size();
  }
}

void encode_frame(std::vector<std::uint8_t> &out, Opcode op, bool fin, std::span<const std::uint8_t> payload,
                  std::optional<std::uint32_t> mask_key) {
  const std::span<const std::uint8_t> one[1] = {payload};
  encode_frame_parts(out, op, fin, one, mask_key);
}

void encode_message(std::vector<std::uint8_t> &out, const Message &m, std::optional<std::uint32_t> mask_key) {
  switch (m.kind) {
    case Message::Kind::Text: encode_frame(out, Opcode::Text, true, m.payload(), mask_key); return;
    case Message::Kind::Binary: encode_frame(out, Opcode::Binary, true, m.payload(), mask_key); return;
    case Message::Kind::Ping:
    case Message::Kind::Pong: {
      auto d = m.payload();
      if (d.size() > kMaxControlPayload) d = d.first(kMaxControlPayload);
      encode_frame(out, m.kind == Message::Kind::Ping ? Opcode::Ping : Opcode::Pong, true, d, mask_key);
      return;
    }
    case Message::Kind::Close: {
      std::vector<std::uint8_t> p;
      if (m.close) {
        p.push_back(static_cast<std::uint8_t>(m.close->code >> 8));
        p.push_back(static_cast<std::uint8_t>(m.close->code));
        std::size_t n = std::min(m.close->reason.size(), kMaxControlPayload - 2);
        // Never cut inside a UTF-8 character.
        while (n < m.close->reason.size() && n > 0 && (static_cast<std::uint8_t>(m.close->reason[n]) & 0xC0) == 0x80)
          --n;
        p.insert(p.end(), m.close->reason.begin(), m.close->reason.begin() + static_cast<std::ptrdiff_t>(n));
      }
      encode_frame(out, Opcode::Close, true, p, mask_key);
      return;
    }
  }
}

namespace {
// Every connection's kept buffers, oldest release first. Never destroyed:
// connections may still give buffers back while the process exits.
struct KeptBuffers {
  struct Entry {
    const BufferRecycler *owner;
    std::vector<std::uint8_t> buffer;
    BufferRecycler::Clock::time_point released;
  };
  std::mutex m;
  std::vector<Entry> entries;
  std::size_t bytes = 0;

  // Moves entry i out (to be freed by the caller, outside the lock).
  std::vector<std::uint8_t> remove(std::size_t i) {
    std::vector<std::uint8_t> v = std::move(entries[i].buffer);
    bytes -= v.capacity();
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
  }
};

KeptBuffers &kept_buffers() {
  static KeptBuffers *all = new KeptBuffers();
  return *all;
}
}  // namespace

BufferRecycler::~BufferRecycler() {
  std::vector<std::vector<std::uint8_t>> freed;
  KeptBuffers &all = kept_buffers();
  std::lock_guard l(all.m);
  for (std::size_t i = all.entries.size(); i-- > 0;)
    if (all.entries[i].owner == this) freed.push_back(all.remove(i));
}

std::vector<std::uint8_t> BufferRecycler::take(std::size_t n) {
  std::vector<std::uint8_t> v;
  {
    KeptBuffers &all = kept_buffers();
    std::lock_guard l(all.m);
    // The smallest buffer this connection keeps that holds n bytes.
    std::size_t best = all.entries.size();
    for (std::size_t i = 0; i < all.entries.size(); ++i) {
      const auto &e = all.entries[i];
      if (e.owner == this && e.buffer.capacity() >= n &&
          (best == all.entries.size() || e.buffer.capacity() < all.entries[best].buffer.capacity()))
        best = i;
    }
    if (best != all.entries.size()) v = all.remove(best);
  }
  // Kept buffers keep their full size, so shrinking to n fills nothing; a
  // new one only has the room reserved.
  if (v.capacity() >= n)
    v.resize(n);
  else
    v.reserve(n);
  return v;
}

void BufferRecycler::give(std::vector<std::uint8_t> v, Clock::time_point now) {
  if (v.capacity() > kBudgetBytes) return;  // freed on return
  std::vector<std::vector<std::uint8_t>> freed;  // freed outside the lock
  KeptBuffers &all = kept_buffers();
  std::lock_guard l(all.m);
  std::size_t mine = 0;
  for (const auto &e : all.entries) mine += e.owner == this;
  for (std::size_t i = 0; i < all.entries.size() && mine >= kMaxKept;) {
    if (all.entries[i].owner == this) {
      freed.push_back(all.remove(i));
      --mine;
    } else {
      ++i;
    }
  }
  while (!all.entries.empty() && all.bytes + v.capacity() > kBudgetBytes) freed.push_back(all.remove(0));
  all.bytes += v.capacity();
  all.entries.push_back({this, std::move(v), now});
}

std::size_t BufferRecycler::kept() const {
  KeptBuffers &all = kept_buffers();
  std::lock_guard l(all.m);
  std::size_t n = 0;
  for (const auto &e : all.entries) n += e.owner == this;
  return n;
}

std::size_t BufferRecycler::kept_bytes() {
  KeptBuffers &all = kept_buffers();
  std::lock_guard l(all.m);
  return all.bytes;
}

std::optional<BufferRecycler::Clock::time_point> BufferRecycler::sweep(Clock::time_point now) {
  std::vector<std::vector<std::uint8_t>> freed;
  KeptBuffers &all = kept_buffers();
  std::lock_guard l(all.m);
  // Oldest first: the expired ones lead.
  while (!all.entries.empty() && all.entries.front().released + kIdleLifetime <= now) freed.push_back(all.remove(0));
  if (all.entries.empty()) return std::nullopt;
  return all.entries.front().released + kIdleLifetime;
}

bool FrameDecoder::block_exclusive() const noexcept {
  if (buf_.use_count() > 1) return false;
  // The last slice's release (on whichever thread) happens before the
  // buffer is written again: every release of a share is a release
  // operation on the count, which the (relaxed) load above read, and this
  // fence makes that load an acquire.
#if defined(WUK_TSAN)
  // ThreadSanitizer does not model a standalone fence and would report the
  // next write into the buffer as racing with the released slice's reads.
  // It is shown the same acquire by an operation on the count itself: a
  // copy's increment (acq_rel in libstdc++). Only in that build: the
  // standard promises nothing about a copy's ordering, the fence is what
  // holds.
  if (buf_) {
    const std::shared_ptr<std::uint8_t[]> sync(buf_);
  }
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return true;
}

struct FrameDecoder::BlockPool {
  std::mutex m;
  std::vector<std::unique_ptr<std::uint8_t[]>> free;
};

std::shared_ptr<std::uint8_t[]> FrameDecoder::obtain_block(std::size_t n) {
  if (n > kBlockSize) {
    cap_ = n;
    // Room to read into: no need to zero it.
    return std::make_shared_for_overwrite<std::uint8_t[]>(n);
  }
  if (!pool_) pool_ = std::make_shared<BlockPool>();
  std::unique_ptr<std::uint8_t[]> raw;
  {
    std::lock_guard l(pool_->m);
    if (!pool_->free.empty()) {
      raw = std::move(pool_->free.back());
      pool_->free.pop_back();
    }
  }
  if (!raw) raw.reset(new std::uint8_t[kBlockSize]);  // not zeroed
  cap_ = kBlockSize;
  // The last owner (the decoder or a slice, on any thread) gives it back.
  return std::shared_ptr<std::uint8_t[]>(raw.release(), [pool = pool_](std::uint8_t *p) {
    std::unique_ptr<std::uint8_t[]> b(p);
    std::lock_guard l(pool->m);
    if (pool->free.size() < kPooledBlocks) pool->free.push_back(std::move(b));
  });
}

void FrameDecoder::grow_direct(std::size_t n) {
  // Within the capacity reserved from the header: never a reallocation.
  if (direct_.size() < n) direct_.resize(std::min(n, direct_len_));
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t n) {
  // A large frame's payload is read straight into the message it becomes.
  if (direct_active_ && direct_have_ < direct_len_) {
    grow_direct(direct_have_ + std::max(n, kBlockSize));
    return std::span(direct_).subspan(direct_have_);
  }
  const std::size_t live = end_ - pos_;
  // Room for the rest of a frame whose header said how long it is: a large
  // frame is then moved at most once, not once per read.
  if (frame_need_ > live) n = std::max(n, frame_need_ - live);
  const bool mine = block_exclusive();
  if (live == 0 && mine) pos_ = end_ = 0;
  // Moving on is forced when the room is too small, and done early, while
  // it is cheap, when the room is getting small and (almost) nothing is
  // unread: otherwise the next reads would likely leave a frame's first
  // part, up to a whole read, to be moved over.
  const std::size_t room = cap_ - end_;
  if (room < n || (room < 2 * n && live <= kCheapMove)) {
    if (mine && cap_ >= live + n) {
      // Only a frame's first bytes are unread: they move to the front.
      std::memmove(buf_.get(), buf_.get() + pos_, live);
    } else {
      // Slices still read the bytes before pos_ (or the buffer is too
      // small): a fresh buffer, and the unread bytes move over.
      // The old one returns to the pool with its last slice.
      auto old = std::move(buf_);
      buf_ = obtain_block(std::max(kBlockSize, live + n));
      if (live) std::memcpy(buf_.get(), old.get() + pos_, live);
    }
    pos_ = 0;
    end_ = live;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void FrameDecoder::commit(std::size_t n) noexcept {
  if (direct_active_ && direct_have_ < direct_len_) {
    // Unmasked as each read lands, while its bytes are still in the cache:
    // once the whole of a large message is there, its first bytes have
    // long left it (a 1 MiB message is twice the core's own cache).
    if (direct_masked_)
      apply_mask(std::span(direct_).subspan(direct_have_, std::min(n, direct_.size() - direct_have_)), direct_key_,
                 direct_have_);
    direct_have_ += n;
  } else {
    end_ += n;
  }
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto room = prepare(bytes.size());
    const std::size_t k = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), k);
    commit(k);
    bytes = bytes.subspan(k);
  }
}

std::variant<std::monostate, Message, ProtocolError> FrameDecoder::next() {
  using K = ProtocolError::Kind;
  if (failed_) return *failed_;
  auto fail = [&](ProtocolError e) -> std::variant<std::monostate, Message, ProtocolError> {
    failed_ = e;
    return e;
  };
  if (direct_active_) {
    // A lowered limit applies to the message being read too.
    if (direct_len_ > max_) return fail({K::MessageTooLong, direct_len_, max_});
    if (direct_have_ < direct_len_) return std::monostate{};
    direct_active_ = false;
    Message m;
    m.kind = direct_op_ == Opcode::Text ? Message::Kind::Text : Message::Kind::Binary;
    m.data = std::move(direct_);
    direct_ = {};
    if (m.kind == Message::Kind::Text && !is_valid_utf8(m.data)) return fail({K::InvalidUtf8});
    return m;
  }
  for (;;) {
    frame_need_ = 0;
    const std::size_t avail = end_ - pos_;
    if (avail < 2) return std::monostate{};
    const std::uint8_t *h = buf_.get() + pos_;
    const bool fin = h[0] & 0x80;
    if (h[0] & 0x70) return fail({K::ReservedBits});
    const auto op = static_cast<Opcode>(h[0] & 0x0F);
    switch (op) {
      case Opcode::Continuation: case Opcode::Text: case Opcode::Binary:
      case Opcode::Close: case Opcode::Ping: case Opcode::Pong:
        break;
      default:
        return fail({K::UnknownOpcode});
    }
    const bool masked = h[1] & 0x80;
    // A server's frames are never masked, a client's always are.
    if (masked != (role_ == Role::Server)) return fail({K::MaskMismatch});
    std::uint64_t len = h[1] & 0x7F;
    std::size_t hlen = 2;
    if (len == 126) {
      if (avail < 4) return std::monostate{};
      len = static_cast<std::uint64_t>(h[2]) << 8 | h[3];
      hlen = 4;
      if (len < 126) return fail({K::NonMinimalLength});
    } else if (len == 127) {
      if (avail < 10) return std::monostate{};
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | h[2 + i];
      hlen = 10;
      if (len >> 63 || len <= 0xFFFF) return fail({K::NonMinimalLength});
    }
    if (is_control(op)) {
      if (!fin) return fail({K::ControlFragmented});
      if (len > kMaxControlPayload) return fail({K::ControlTooLong});
    } else if (op == Opcode::Continuation) {
      if (!in_message_) return fail({K::UnexpectedContinuation});
    } else if (in_message_) {
      return fail({K::ExpectedContinuation});
    }
    // The limit is checked on the header, before the payload is buffered.
    if (!is_control(op)) {
      const std::uint64_t total = (in_message_ ? message_.size() : 0) + len;
      if (total > max_) return fail({K::MessageTooLong, total, max_});
    }
    std::uint32_t key = 0;
    if (masked) {
      if (avail < hlen + 4) return std::monostate{};
      std::memcpy(&key, h + hlen, 4);
      hlen += 4;
    }
    if (avail - hlen < len) {
      if (!is_control(op) && fin && !in_message_ && len >= kReadInPlaceFrom) {
        // A whole message in one large frame: its payload is read into the
        // message itself rather than buffered and copied out.
        direct_len_ = static_cast<std::size_t>(len);
        if (recycler_) {
          direct_ = recycler_->take(direct_len_);
        } else {
          direct_.clear();
          direct_.reserve(direct_len_);
        }
        direct_have_ = avail - hlen;
        grow_direct(direct_have_);
        if (masked)
          mask_copy(direct_.data(), {buf_.get() + pos_ + hlen, direct_have_}, key, 0);
        else
          std::memcpy(direct_.data(), buf_.get() + pos_ + hlen, direct_have_);
        pos_ = end_;
        direct_active_ = true;
        direct_masked_ = masked;
        direct_key_ = key;
        direct_op_ = op;
      } else {
        frame_need_ = hlen + static_cast<std::size_t>(len);
      }
      return std::monostate{};
    }
    std::uint8_t *p = buf_.get() + pos_ + hlen;
    std::span<std::uint8_t> payload(p, static_cast<std::size_t>(len));
    // A whole message in one data frame is unmasked as it is copied out
    // (unless it is handed out as a slice); everything else is unmasked
    // where it lies.
    const bool single = !is_control(op) && !in_message_ && fin;
    if (masked && (!single || shared_)) apply_mask(payload, key);
    pos_ += hlen + static_cast<std::size_t>(len);

    if (is_control(op)) {
      Message m;
      if (op == Opcode::Close) {
        auto c = parse_close_payload(payload);
        if (auto *e = std::get_if<ProtocolError>(&c)) return fail(*e);
        m = Message::close_with(std::get<0>(std::move(c)));
      } else {
        m.kind = op == Opcode::Ping ? Message::Kind::Ping : Message::Kind::Pong;
        m.data.assign(payload.begin(), payload.end());
      }
      return m;
    }
    if (!in_message_) {
      message_op_ = op;
      message_.clear();
      if (fin) {
        // The common case: one frame, one message, one copy.
        Message m;
        m.kind = op == Opcode::Text ? Message::Kind::Text : Message::Kind::Binary;
        if (shared_) {
          if (!payload.empty()) {
            m.shared = payload;
            m.owner = buf_;
          }
        } else if (masked) {
          m.data.resize(payload.size());
          mask_into(m.data.data(), payload.data(), payload.size(), key, 0);
        } else {
          m.data.assign(payload.begin(), payload.end());
        }
        if (m.kind == Message::Kind::Text && !is_valid_utf8(m.payload())) return fail({K::InvalidUtf8});
        return m;
      }
      in_message_ = true;
    }
    message_.insert(message_.end(), payload.begin(), payload.end());
    if (fin) {
      in_message_ = false;
      Message m;
      m.kind = message_op_ == Opcode::Text ? Message::Kind::Text : Message::Kind::Binary;
      m.data = std::move(message_);
      message_ = {};
      if (m.kind == Message::Kind::Text && !is_valid_utf8(m.data)) return fail({K::InvalidUtf8});
      return m;
    }
  }
}

}  // namespace wuk::websocket
