// The WebSocket protocol (RFC 6455) shared by the client and the acceptor:
// frame encoding with masking, an incremental frame decoder that joins
// fragments into messages and enforces the protocol's rules and a payload
// limit, and the close-frame payload rules. No I/O here: the connection
// (connection.h) feeds bytes in and takes bytes out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wuk::websocket {

enum class Role : std::uint8_t { Client, Server };

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close codes this side uses.
namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kUnsupported = 1003;
inline constexpr std::uint16_t kNoStatus = 1005;  // never on the wire
inline constexpr std::uint16_t kAbnormal = 1006;  // never on the wire
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kPolicy = 1008;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kInternalError = 1011;
}  // namespace close_code

struct CloseFrame {
  std::uint16_t code = close_code::kNormal;
  std::string reason;
  friend bool operator==(const CloseFrame &, const CloseFrame &) = default;
};

// One complete message as the application sees it. A close message without
// a payload has no frame (its code reads as 1005).
struct Message {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Binary;
  std::vector<std::uint8_t> data;  // text (UTF-8), binary, ping or pong payload
  std::optional<CloseFrame> close;
  // A data message the decoder hands out as a slice of its own buffer (see
  // FrameDecoder::set_shared_buffers) has its bytes here instead of in
  // `data`: they stay valid and unchanged while `owner` or a copy of it lives.
  std::span<const std::uint8_t> shared;
  std::shared_ptr<const void> owner;

  // The payload, wherever it is held.
  std::span<const std::uint8_t> payload() const noexcept {
    return owner ? shared : std::span<const std::uint8_t>(data);
  }

  static Message binary(std::vector<std::uint8_t> d) { return of(Kind::Binary, std::move(d)); }
  static Message text(std::string_view s) { return of(Kind::Text, {s.begin(), s.end()}); }
  static Message ping(std::vector<std::uint8_t> d = {}) { return of(Kind::Ping, std::move(d)); }
  static Message pong(std::vector<std::uint8_t> d = {}) { return of(Kind::Pong, std::move(d)); }
  static Message close_with(std::optional<CloseFrame> f) {
    Message m = of(Kind::Close, {});
    m.close = std::move(f);
    return m;
  }

 private:
  static Message of(Kind k, std::vector<std::uint8_t> d) {
    Message m;
    m.kind = k;
    m.data = std::move(d);
    return m;
  }
};

// A violation of the protocol by the peer, or a message over the limit.
struct ProtocolError {
  enum class Kind : std::uint8_t {
    ReservedBits,        // RSV1-3 set without a negotiated extension
    UnknownOpcode,
    ControlFragmented,   // control frame without FIN
    ControlTooLong,      // control frame payload over 125 bytes
    UnexpectedContinuation,
    ExpectedContinuation,
    MaskMismatch,        // client frame unmasked, or server frame masked
    NonMinimalLength,    // length not in its shortest form, or 64-bit length with its top bit set
    InvalidUtf8,         // text message or close reason
    InvalidCloseCode,
    InvalidClosePayload, // close payload of exactly one byte
    MessageTooLong,      // message (or frame) larger than the payload limit
  };
  Kind kind;
  // For MessageTooLong: the size seen (at least) and the limit.
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::string display() const;
  // The close code a peer gets for this violation.
  std::uint16_t close_code() const;
};

// Encodes one frame (header, masked or plain payload) at the end of out.
// A client passes a fresh random mask key; a server passes none.
void encode_frame(std::vector<std::uint8_t> &out, Opcode op, bool fin, std::span<const std::uint8_t> payload,
                  std::optional<std::uint32_t> mask_key);
// Encodes a whole message as one frame; a close message's payload is built
// from its frame (code, then reason cut to fit 123 bytes on a character
// boundary).
void encode_message(std::vector<std::uint8_t> &out, const Message &m, std::optional<std::uint32_t> mask_key);
// One frame whose payload is the parts in order, appended to `out`: the
// header once, each part copied once (and masked as it is copied).
void encode_frame_parts(std::vector<std::uint8_t> &out, Opcode op, bool fin,
                        std::span<const std::span<const std::uint8_t>> parts, std::optional<std::uint32_t> mask_key);
// Only the header of a frame whose payload of `len` bytes the caller
// appends itself (masked with the same key, see mask_copy).
void encode_frame_header(std::vector<std::uint8_t> &out, Opcode op, bool fin, std::uint64_t len,
                         std::optional<std::uint32_t> mask_key);
// Applies the mask in place; offset is the position in the payload.
void apply_mask(std::span<std::uint8_t> data, std::uint32_t key, std::size_t offset = 0) noexcept;
// Copies src masked to dst (at least as large); offset is the position of
// src's first byte in the payload.
void mask_copy(std::uint8_t *dst, std::span<const std::uint8_t> src, std::uint32_t key, std::size_t offset) noexcept;
// A close frame from a received payload: none for an empty payload.
std::variant<std::optional<CloseFrame>, ProtocolError> parse_close_payload(std::span<const std::uint8_t> p);
// Whether the code may be sent on the wire.
bool is_valid_close_code(std::uint16_t code) noexcept;
bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept;

// Large message buffers that their consumers have released, kept for the
// next large messages of the same connection: a stream of 1 MiB messages
// then reuses memory the process has already touched instead of having
// fresh pages faulted in and zeroed for each one. Buffers are handed back
// from any thread. What the connections keep is one process-wide budget
// (kBudgetBytes over all of them, at most kMaxKept each; the oldest kept
// buffers give way to a newer one), so many connections that each once
// received a burst do not hold it; `sweep` frees the buffers nobody took
// within kIdleLifetime.
class BufferRecycler {
 public:
  static constexpr std::size_t kMaxKept = 2;
  static constexpr std::size_t kBudgetBytes = 32 * 1024 * 1024;
  static constexpr std::chrono::seconds kIdleLifetime{5};
  using Clock = std::chrono::steady_clock;

  BufferRecycler() = default;
  // Frees what this connection keeps.
  ~BufferRecycler();
  BufferRecycler(const BufferRecycler &) = delete;
  BufferRecycler &operator=(const BufferRecycler &) = delete;

  // A buffer with room for n bytes: a kept one comes with its size set to n
  // and its contents unspecified, a new one empty with n bytes reserved.
  std::vector<std::uint8_t> take(std::size_t n);
  // Keeps the buffer, released at `now`: when the connection keeps kMaxKept
  // already its oldest one is freed, and the oldest of any connection until
  // the budget holds it; one larger than the whole budget is freed.
  void give(std::vector<std::uint8_t> v, Clock::time_point now = Clock::now());
  // Buffers this connection keeps.
  std::size_t kept() const;

  // Bytes kept by every connection of the process.
  static std::size_t kept_bytes();
  // Frees every buffer released kIdleLifetime or longer before `now`, and
  // tells when the next kept one is due (none: nothing is kept).
  static std::optional<Clock::time_point> sweep(Clock::time_point now = Clock::now());
};

// Decodes frames from a byte stream, one complete message at a time.
// Control frames between the fragments of a message come out on their own.
class FrameDecoder {
 public:
  FrameDecoder(Role role, std::size_t max_message_size) : role_(role), max_(max_message_size) {}
  // Changing the limit applies to messages not yet started and to the one
  // being collected.
  void set_max_message_size(std::size_t n) noexcept { max_ = n; }
  std::size_t max_message_size() const noexcept { return max_; }
  // Large single-frame messages take their buffer from the recycler.
  void set_recycler(std::shared_ptr<BufferRecycler> r) noexcept { recycler_ = std::move(r); }
  // The size from which a single-frame message is read into its own buffer.
  static constexpr std::size_t kReadInPlaceFrom = 64 * 1024;
  // Hands each smaller single-frame data message out as a slice of the
  // buffer it was read into (Message::shared), unmasked where it lies,
  // instead of copying it into a vector of its own. A buffer holding a
  // slice is never written again: the decoder moves on to another one, and
  // the buffer comes back to the decoder's pool when its last slice goes.
  void set_shared_buffers(bool on) noexcept { shared_ = on; }
  // The size of the buffers reads land in (larger when one frame needs more).
  static constexpr std::size_t kBlockSize = 64 * 1024;
  // Released buffers of that size kept for the next ones (beyond, freed).
  static constexpr std::size_t kPooledBlocks = 8;
  struct BlockPool;

  void feed(std::span<const std::uint8_t> bytes);
  // Room for the stream below to read into directly, `commit` then takes
  // what it read: at least `n` bytes (and room for the rest of a frame whose
  // header is read), or, while a large frame's payload is read into its
  // message, a part of the rest of that payload (never more than the rest).
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) noexcept;
  // A complete message, nothing (more bytes needed) or the violation; after
  // an error the decoder stays failed.
  std::variant<std::monostate, Message, ProtocolError> next();
  std::size_t buffered() const noexcept { return end_ - pos_ + (direct_active_ ? direct_have_ : 0); }

 private:
  // A buffer of at least n bytes that no slice reads: a released one from
  // the pool, or a new one. Sets cap_.
  std::shared_ptr<std::uint8_t[]> obtain_block(std::size_t n);
  // Whether no slice shares the current buffer.
  bool block_exclusive() const noexcept;
  // Makes the large frame's message at least n bytes long (up to its length).
  void grow_direct(std::size_t n);

  Role role_;
  std::size_t max_;
  bool shared_ = false;
  // Bytes [pos_, end_) are buffered; the rest of the buffer is room to read
  // into. Bytes before pos_ may be held by slices (shared mode).
  std::shared_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  // The size of the frame at pos_ once its header is read and the frame is
  // not all here yet (0 otherwise): the room prepare makes for it.
  std::size_t frame_need_ = 0;
  // Shared with every buffer of the standard size, which returns to it.
  std::shared_ptr<BlockPool> pool_;
  // The fragmented data message being collected.
  bool in_message_ = false;
  Opcode message_op_ = Opcode::Binary;
  std::vector<std::uint8_t> message_;
  std::optional<ProtocolError> failed_;
  // The large single-frame message whose payload is being read in place.
  bool direct_active_ = false;
  bool direct_masked_ = false;
  Opcode direct_op_ = Opcode::Binary;
  std::uint32_t direct_key_ = 0;
  std::vector<std::uint8_t> direct_;  // its capacity reserved from the header
  std::size_t direct_len_ = 0;        // the frame's payload length
  std::size_t direct_have_ = 0;
  std::shared_ptr<BufferRecycler> recycler_;
};

}  // namespace wuk::websocket
