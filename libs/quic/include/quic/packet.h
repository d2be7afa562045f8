// Packet numbers (RFC 9000 section 17.1, appendix A), duplicate detection,
// packet header decoding before decryption, and the small packet builders
// (stateless reset, Retry from an Initial, the long header's Length field).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/codec.h"

namespace quic {

enum class PacketNumberSpace : uint8_t { Initial = 1, Handshake = 2, ApplicationData = 3 };
const char *space_name(PacketNumberSpace s);

// A 62-bit packet number with its space in the two top bits of one word.
class PacketNumber {
 public:
  static constexpr uint64_t MASK = VarInt::MAX;
  constexpr PacketNumber() = default;  // number 0 of the Initial space
  static constexpr PacketNumber create(PacketNumberSpace s, uint64_t number) {
    PacketNumber p;
    p.w_ = (uint64_t{static_cast<uint8_t>(s)} << 62) | (number & MASK);
    return p;
  }
  static constexpr PacketNumber from_word(uint64_t w) {
    PacketNumber p;
    p.w_ = w;
    return p;
  }
  constexpr uint64_t as_u64() const { return w_ & MASK; }
  constexpr VarInt as_varint() const { return VarInt::unchecked(as_u64()); }
  constexpr uint64_t word() const { return w_; }
  constexpr PacketNumberSpace space() const { return static_cast<PacketNumberSpace>(w_ >> 62); }
  // The successor, or none past 2^62 - 1.
  std::optional<PacketNumber> next() const {
    if (as_u64() == MASK) return std::nullopt;
    return from_word(w_ + 1);
  }
  constexpr PacketNumber step_up_saturating() const { return as_u64() == MASK ? *this : from_word(w_ + 1); }
  constexpr PacketNumber step_down_saturating() const { return as_u64() == 0 ? *this : from_word(w_ - 1); }
  constexpr PacketNumber with_number(uint64_t n) const { return create(space(), n); }
  std::string display() const { return std::to_string(as_u64()); }
  std::string debug() const;
  friend constexpr auto operator<=>(PacketNumber a, PacketNumber b) { return a.as_u64() <=> b.as_u64(); }
  friend constexpr bool operator==(PacketNumber a, PacketNumber b) { return a.w_ == b.w_; }

 private:
  uint64_t w_ = uint64_t{1} << 62;
};

namespace ack::set {
// An inclusive range of packet numbers of one space.
struct Set {
  PacketNumber start;
  PacketNumber end;
  bool contains(PacketNumber pn) const { return start <= pn && pn <= end; }
};
}  // namespace ack::set

struct PacketNumberLen {
  PacketNumberSpace space = PacketNumberSpace::Initial;
  uint8_t bytes = 1;  // 1..4 (U8, U16, U24, U32)
  std::string debug() const;
  friend bool operator==(const PacketNumberLen &, const PacketNumberLen &) = default;
};

struct TruncatedPacketNumber {
  PacketNumberLen len;
  uint32_t value = 0;
};

// A packet number still under header protection: nothing of it can be read
// until the protection is removed (a ProtectedPayload's number is one).
struct ProtectedPacketNumber {
  std::string debug() const { return "ProtectedPacketNumber"; }
};

// Expands a truncated packet number against the largest received one
// (RFC 9000 appendix A.3), capped at 2^62 - 1, in the space of `largest`.
PacketNumber decode_packet_number(PacketNumber largest, TruncatedPacketNumber truncated);
// The truncated length to send `pn` with, or none (RFC 9000 appendix A.2).
std::optional<PacketNumberLen> derive_truncation_range(PacketNumber largest_acked, PacketNumber pn);

// ---------------------------------------------------------------------------
// Duplicate detection over one packet-number space.

enum class SlidingWindowError { Duplicate, TooOld };
const char *sliding_window_error_name(SlidingWindowError e);

// Packet numbers that left the window without having been seen.
struct EvictedSet {
  unsigned __int128 mask = 0;
  PacketNumber base;
  std::vector<PacketNumber> to_vector() const;  // ascending
  std::string debug() const;
  friend bool operator==(const EvictedSet &a, const EvictedSet &b) { return a.to_vector() == b.to_vector(); }
};

class SlidingWindow {
 public:
  Result<Ok, SlidingWindowError> check(PacketNumber pn) const;
  Result<Ok, SlidingWindowError> insert(PacketNumber pn);
  Result<EvictedSet, SlidingWindowError> insert_with_evicted(PacketNumber pn);
  std::optional<PacketNumber> right_edge() const { return edge_; }
  unsigned __int128 window() const { return window_; }

 private:
  unsigned __int128 window_ = 0;
  std::optional<PacketNumber> edge_;
};

// ---------------------------------------------------------------------------
// Header decoding

struct HeaderDecoderResult {
  size_t header_len = 0;
  size_t packet_len = 0;
  // Cuts the packet off the front of the datagram: (packet, rest).
  Result<std::pair<Bytes, DecoderBuffer>, DecoderError> split_off_packet(DecoderBuffer datagram) const;
};

class HeaderDecoder {
 public:
  // After the first byte and the 32-bit version (at least 5 bytes given).
  static HeaderDecoder new_long(DecoderBuffer packet_start);
  // After the first byte (at least 1 byte given).
  static HeaderDecoder new_short(DecoderBuffer packet_start);
  Result<CheckedRange, DecoderError> decode_destination_connection_id();
  Result<CheckedRange, DecoderError> decode_source_connection_id();
  // A short header's destination ID of the length the local format gives.
  Result<CheckedRange, DecoderError> decode_short_destination_connection_id(std::optional<size_t> len);
  // An Initial's connection IDs: a one-byte length and that many bytes,
  // with no bound (version 1 refuses the packet later).
  Result<CheckedRange, DecoderError> decode_checked_range_u8();
  // Token of an Initial (varint length prefixed).
  Result<CheckedRange, DecoderError> decode_token();
  Result<HeaderDecoderResult, DecoderError> finish_long();
  size_t offset() const { return total_ - rest_.len(); }
  DecoderBuffer rest() const { return rest_; }

 private:
  HeaderDecoder(DecoderBuffer b, size_t consumed) : rest_(b.bytes().subspan(consumed)), total_(b.len()) {}
  Result<CheckedRange, DecoderError> decode_cid(const char *too_long);
  DecoderBuffer rest_;
  size_t total_;
};

// The header-protection sample: `sample_len` bytes starting 4 bytes after the
// packet-number offset (RFC 9001 section 5.4.2).
Result<Bytes, DecoderError> header_protection_sample(Bytes packet, size_t header_len, size_t sample_len);

struct ProtectedPayload {
  size_t header_len = 0;
  std::span<uint8_t> buffer;  // the whole packet, header included
  Result<Bytes, DecoderError> header_protection_sample(size_t sample_len) const {
    return quic::header_protection_sample(buffer, header_len, sample_len);
  }
  Bytes get_checked_range(CheckedRange r) const { return buffer.subspan(r.start, r.len()); }
  // Its packet number, unreadable until header protection is removed.
  ProtectedPacketNumber packet_number() const { return {}; }
  std::string debug(bool alternate = false) const;
};

struct EncryptedPayload {
  size_t header_len = 0;
  PacketNumberLen packet_number_len;
  std::span<uint8_t> buffer;
  Result<Bytes, DecoderError> header_protection_sample(size_t sample_len) const {
    return quic::header_protection_sample(buffer, header_len, sample_len);
  }
  // Header (through the packet number) and the encrypted rest.
  std::pair<std::span<uint8_t>, std::span<uint8_t>> split_mut() {
    size_t h = header_len + packet_number_len.bytes;
    if (h > buffer.size()) panic("header must be inside the buffer");
    return {buffer.first(h), buffer.subspan(h)};
  }
  std::string debug(bool alternate = false) const;
};

struct ProtectedPacket {
  enum class Kind : uint8_t { Short, VersionNegotiation, Initial, ZeroRtt, Handshake, Retry };
  Kind kind = Kind::Short;
  uint8_t first_byte = 0;
  uint32_t version = 0;         // long forms
  std::span<uint8_t> packet;    // the packet's bytes, header included, inside the datagram
  size_t header_len = 0;        // bytes before the packet-number field
  CheckedRange dcid;
  CheckedRange scid;            // long forms
  CheckedRange token;           // Initial: address-validation token; Retry: retry token
  Bytes retry_tag;              // Retry: the 16-byte integrity tag
  Bytes supported_versions;     // Version Negotiation: a whole number of 32-bit versions
  bool spin_bit = false;        // Short: read unmasked

  Bytes destination_connection_id() const { return Bytes(packet).subspan(dcid.start, dcid.len()); }
  std::optional<Bytes> source_connection_id() const {
    if (kind == Kind::Short) return std::nullopt;
    return Bytes(packet).subspan(scid.start, scid.len());
  }
  Bytes token_bytes() const { return Bytes(packet).subspan(token.start, token.len()); }
  ProtectedPayload payload() const { return {header_len, packet}; }
  std::vector<uint8_t> get_wire_bytes() const { return {packet.begin(), packet.end()}; }
};
const char *packet_kind_name(ProtectedPacket::Kind k);

struct ConnectionInfo;

namespace connection::id {
// Tells the length of the local connection IDs that short headers carry.
struct Validator {
  virtual ~Validator() = default;
  // The length of the ID at the front of `buffer`, or none when there is none.
  virtual std::optional<size_t> validate(const ConnectionInfo &info, Bytes buffer) const = 0;
};
// The default local format: every ID has the one configured length.
struct Format final : Validator {
  explicit Format(size_t len) : len(len) {}
  std::optional<size_t> validate(const ConnectionInfo &, Bytes) const override { return len; }
  size_t len;
};
}  // namespace connection::id

template <class T>
struct DecodedMut {
  T value;
  std::span<uint8_t> rest;
};

// Decodes the first packet of a datagram, still under protection, and the
// bytes after it. Nothing is copied: the packet's views point into
// `datagram`, which header-protection removal and decryption then change in
// place. A packet that fails to decode ends the datagram.
Result<DecodedMut<ProtectedPacket>, DecoderError> decode_packet(std::span<uint8_t> datagram, const ConnectionInfo &info,
                                                                const connection::id::Validator &validator);

// Iterates the versions of a Version Negotiation list (trailing 1-3 bytes ignored).
class VersionNegotiationIterator {
 public:
  explicit VersionNegotiationIterator(Bytes list) : rest_(list) {}
  std::optional<uint32_t> next();

 private:
  Bytes rest_;
};

// ---------------------------------------------------------------------------
// Builders

// Writes the real Length into a long header's placeholder of the width chosen
// when the header was written.
struct LongPayloadLenCursor {
  size_t position = 0;
  uint64_t max_len = 0;
  static size_t width_for(uint64_t max_len) { return VarInt::size_of(max_len); }
  void update(std::span<uint8_t> buffer, uint64_t len) const;
};

namespace random {
struct Generator {
  virtual ~Generator() = default;
  virtual void public_random_fill(std::span<uint8_t> dest) = 0;
  virtual void private_random_fill(std::span<uint8_t> dest) = 0;
};
// A value in start ..= end from 8 public random bytes, reduced modulo the
// range's size (the small bias is accepted); no bytes are drawn when the
// range holds one value.
uint64_t gen_range_biased(Generator &rng, uint64_t start, uint64_t end);
}  // namespace random

namespace stateless_reset {
using Token = std::array<uint8_t, 16>;
// A stateless reset answering a packet of `triggering_len` bytes: the number
// of bytes written, or none when no permitted size fits (buffer untouched).
std::optional<size_t> encode_packet(const Token &token, size_t max_tag_len, size_t triggering_len,
                                    random::Generator &rng, std::span<uint8_t> buffer);
}  // namespace stateless_reset

struct Retry {
  static constexpr std::array<uint8_t, 16> EMPTY_TAG{};
  uint8_t first_byte = 0xff;
  uint32_t version = 0;
  Bytes destination_connection_id;
  Bytes source_connection_id;
  Bytes retry_token;
  std::array<uint8_t, 16> integrity_tag{};
  static Retry from_initial(const ProtectedPacket &initial, Bytes new_local_id);
};

}  // namespace quic
