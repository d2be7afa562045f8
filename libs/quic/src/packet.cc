/*
 * Turns received datagrams into packet descriptions without copying, and holds the packet number
 * arithmetic that sending and receiving share. decode_packet picks the form from the first byte
 * and the version, then walks a HeaderDecoder whose rest_ shrinks as fields are read; most fields
 * come back as offset ranges into the packet. Header protection is still on at this point, so for
 * protected packets header_len marks where the packet number starts and its value is left to a
 * later step. Coalesced packets come off one per call, with the remainder returned for the next.
 * SlidingWindow tracks which recent numbers were received, and the remaining helpers patch length
 * fields and build resets and retries.
 */
#include "try.h"
#include "quic/packet.h"

#include <cstring>

namespace quic {

namespace {
// Applied by decode_cid and the short header reader. decode_packet reads an Initial's two IDs
// without it, so those can have up to 255 bytes.
constexpr size_t MAX_CID_LEN = 20;
}  // namespace

const char *space_name(PacketNumberSpace s) {
  switch (s) {
    case PacketNumberSpace::Initial: return "Initial";
    case PacketNumberSpace::Handshake: return "Handshake";
    case PacketNumberSpace::ApplicationData: return "ApplicationData";
  }
  return "";
}

std::string PacketNumber::debug() const {
  return std::string("PacketNumber(") + space_name(space()) + ", " + std::to_string(as_u64()) + ")";
}

std::string PacketNumberLen::debug() const {
  static const char *const names[] = {"", "U8", "U16", "U24", "U32"};
  return std::string("PacketNumberLen { space: ") + space_name(space) + ", value: " + names[bytes & 7 ? bytes : 0] +
         " }";
}

// Picks the number closest to largest + 1 whose low bytes equal the truncated value. With largest
// 1000 and one byte 0x05, expected is 1001 and the candidate 773; that is at or below 1001 - 128,
// so one window of 256 is added and the result is 1029.
PacketNumber decode_packet_number(PacketNumber largest, TruncatedPacketNumber truncated) {
  const uint64_t max = VarInt::MAX;
  uint64_t bits = 8 * uint64_t{truncated.len.bytes};
  uint64_t win = uint64_t{1} << bits;
  uint64_t hwin = win / 2;
  uint64_t mask = win - 1;
  uint64_t expected = largest.as_u64() + 1;  // at most 2^62
  // Takes the high bits from the expected number and the low bits from the wire, which can land up
  // to one window away from the nearest match; the branches below correct that.
  uint64_t candidate = (expected & ~mask) | (truncated.value & mask);
  uint64_t result;
  // The first test keeps candidate + win within the varint range, and expected >= hwin keeps the
  // subtraction from wrapping for small packet numbers.
  if (candidate < (max + 1) - win && expected >= hwin && candidate <= expected - hwin) {
    result = candidate + win;
  } else if (candidate > expected + hwin && candidate >= win) {
    result = candidate - win;
  } else {
    result = candidate;
  }
  // With largest at the maximum, expected is 2^62 and a truncated zero yields exactly that, one
  // past what a packet number can hold.
  if (result > max) result = max;
  return PacketNumber::create(largest.space(), result);
}

// Chooses the fewest bytes whose half window still covers the distance to the largest acknowledged
// number, so that decode_packet_number finds it again. With 1000 acknowledged, 1127 is 127 away
// and takes one byte, while 1128 takes two. A number below the acknowledged one, or 2^31 or more
// above it, has no encoding and gives nullopt.
std::optional<PacketNumberLen> derive_truncation_range(PacketNumber largest_acked, PacketNumber pn) {
  if (pn.as_u64() < largest_acked.as_u64()) return std::nullopt;
  uint64_t d = pn.as_u64() - largest_acked.as_u64();
  if (d >= (uint64_t{1} << 31)) return std::nullopt;
  uint8_t bytes = d < 128 ? 1 : d < (1u << 15) ? 2 : d < (1u << 23) ? 3 : 4;
  return PacketNumberLen{pn.space(), bytes};
}

// ---------------------------------------------------------------------------

const char *sliding_window_error_name(SlidingWindowError e) {
  return e == SlidingWindowError::Duplicate ? "Duplicate" : "TooOld";
}

namespace {
using u128 = unsigned __int128;
constexpr uint64_t kWindow = 128;
}  // namespace

// Bit i stands for base - (i + 1), so walking from bit 127 down gives the numbers in ascending
// order.
std::vector<PacketNumber> EvictedSet::to_vector() const {
  std::vector<PacketNumber> out;
  for (int bit = 127; bit >= 0; --bit) {
    if (!((mask >> bit) & 1)) continue;
    uint64_t off = static_cast<uint64_t>(bit) + 1;
    // Positions that would lie below packet number zero name no packet and are skipped.
    if (base.as_u64() < off) continue;
    out.push_back(base.with_number(base.as_u64() - off));
  }
  return out;
}

std::string EvictedSet::debug() const {
  std::string s = "{";
  bool first = true;
  for (PacketNumber p : to_vector()) {
    if (!first) s += ", ";
    first = false;
    s += p.display();
  }
  return s + "}";
}

// Bit d - 1 of window_ records the number d below the edge; the edge itself is known to be
// received and has no bit. Before the first insert every number passes. The window stays
// unchanged, so a caller can test a number first and insert it later.
Result<Ok, SlidingWindowError> SlidingWindow::check(PacketNumber pn) const {
  if (!edge_) return ok;
  uint64_t e = edge_->as_u64(), n = pn.as_u64();
  if (n > e) return ok;
  if (n == e) return err(SlidingWindowError::Duplicate);
  uint64_t d = e - n;
  if (d > kWindow) return err(SlidingWindowError::TooOld);
  if ((window_ >> (d - 1)) & 1) return err(SlidingWindowError::Duplicate);
  return ok;
}

Result<Ok, SlidingWindowError> SlidingWindow::insert(PacketNumber pn) {
  auto r = insert_with_evicted(pn);
  if (!r) return err(r.error());
  return ok;
}

// Records pn and, when the edge moves up, reports the numbers that left the window without having
// been received. Moving the edge from 200 to 203 pushes out 72, 73 and 74, and the window then
// covers 75 to 202. A late number that fits in a gap sets its bit and leaves the edge where it is.
Result<EvictedSet, SlidingWindowError> SlidingWindow::insert_with_evicted(PacketNumber pn) {
  EvictedSet ev;
  ev.base = pn;
  if (!edge_) {
    edge_ = pn;
    return ev;
  }
  uint64_t e = edge_->as_u64(), n = pn.as_u64();
  if (n > e) {
    uint64_t s = n - e;
    // Evicted positions are counted from the old edge, so the base has to be taken before edge_ is
    // replaced.
    ev.base = *edge_;
    // A shift by the full 128 bits is undefined for this type, which is why s == kWindow has its
    // own branch in the expressions below.
    if (s <= kWindow) {
      // The top s bits leave the window.
      u128 out = s == kWindow ? window_ : (window_ >> (kWindow - s));
      u128 all = s == kWindow ? ~u128{0} : ((u128{1} << s) - 1);
      // Re-align the leaving bits to their own positions for the base.
      u128 unseen = (~out) & all;
      ev.mask = s == kWindow ? unseen : (unseen << (kWindow - s));
      // After the shift the old edge needs a bit of its own, as it is now s below the new one: for
      // s = 3 that is bit 2.
      window_ = (s == kWindow ? u128{0} : (window_ << s)) | (u128{1} << (s - 1));
    } else {
      // The jump exceeds the window, so all 128 old positions leave at once, and the old edge is
      // too far back to be recorded.
      ev.mask = ~window_;
      window_ = 0;
    }
    edge_ = pn;
    return ev;
  }
  if (n == e) return err(SlidingWindowError::Duplicate);
  uint64_t d = e - n;
  if (d > kWindow) return err(SlidingWindowError::TooOld);
  u128 bit = u128{1} << (d - 1);
  if (window_ & bit) return err(SlidingWindowError::Duplicate);
  window_ |= bit;
  return ev;
}

// ---------------------------------------------------------------------------

HeaderDecoder HeaderDecoder::new_long(DecoderBuffer b) {
  // The five bytes are the first byte and the version. Being short here is a caller's error, so
  // the length has to be checked before, as decode_packet does.
  if (b.len() < 5) panic("a long header needs 5 bytes");
  return HeaderDecoder(b, 5);
}

HeaderDecoder HeaderDecoder::new_short(DecoderBuffer b) {
  if (b.len() < 1) panic("a short header needs 1 byte");
  return HeaderDecoder(b, 1);
}

// The bytes are consumed before the bound is compared.
Result<CheckedRange, DecoderError> HeaderDecoder::decode_cid(const char *too_long) {
  QUIC_TRY(range, decode_checked_range_u8());
  if (range.len() > MAX_CID_LEN) return err(DecoderError::invariant(too_long));
  return range;
}

Result<CheckedRange, DecoderError> HeaderDecoder::decode_destination_connection_id() {
  return decode_cid("destination connection exceeds max length");
}
Result<CheckedRange, DecoderError> HeaderDecoder::decode_source_connection_id() {
  return decode_cid("source connection exceeds max length");
}

Result<CheckedRange, DecoderError> HeaderDecoder::decode_short_destination_connection_id(std::optional<size_t> len) {
  // An empty len means the validator did not recognise an ID; it gives the same error as a packet
  // too short for the length it named.
  if (!len || rest_.len() < *len) return err(DecoderError::invariant("invalid connection id"));
  if (*len > MAX_CID_LEN) return err(DecoderError::invariant("destination connection exceeds max length"));
  // offset() depends on rest_, so the start is read before rest_ moves past the ID.
  size_t start = offset();
  rest_ = DecoderBuffer(rest_.bytes().subspan(*len));
  return CheckedRange{start, start + *len};
}

// Reads a one-byte length and that many bytes, returning the range of the bytes without the
// length. rest_ moves only on success, so a failed read leaves the decoder where it was.
Result<CheckedRange, DecoderError> HeaderDecoder::decode_checked_range_u8() {
  if (rest_.is_empty()) return err(DecoderError::eof(1));
  uint8_t len = rest_.bytes()[0];
  DecoderBuffer after(rest_.bytes().subspan(1));
  if (after.len() < len) return err(DecoderError::eof(len));
  size_t start = total_ - after.len();
  rest_ = DecoderBuffer(after.bytes().subspan(len));
  return CheckedRange{start, start + len};
}

Result<CheckedRange, DecoderError> HeaderDecoder::decode_token() {
  // Works on a copy, so that neither a bad length nor a short token moves rest_.
  DecoderBuffer b = rest_;
  QUIC_TRY(len, b.take_varint());
  // Taken after the length was read: a length byte of 16 at offset 15 gives the range 16 to 32.
  size_t start = total_ - b.len();
  QUIC_TRY(token, b.take(len.value()));
  (void)token;
  rest_ = b;
  return CheckedRange{start, start + static_cast<size_t>(len.value())};
}

// Reads the length field that ends the unprotected part of a long header. The length counts
// everything after itself, packet number included, so header_len is the packet number's offset. A
// two-byte length at offset 21 with value 1200 gives header_len 23 and packet_len 1223.
Result<HeaderDecoderResult, DecoderError> HeaderDecoder::finish_long() {
  DecoderBuffer b = rest_;
  QUIC_TRY(len, b.take_varint());
  if (b.len() < len.value()) return err(DecoderError::eof(len.value()));
  rest_ = b;
  size_t header_len = offset();
  return HeaderDecoderResult{header_len, header_len + static_cast<size_t>(len.value())};
}

Result<std::pair<Bytes, DecoderBuffer>, DecoderError> HeaderDecoderResult::split_off_packet(
    DecoderBuffer datagram) const {
  if (datagram.len() < packet_len) return err(DecoderError::eof(packet_len));
  Bytes all = datagram.bytes();
  return std::pair<Bytes, DecoderBuffer>{all.first(packet_len), DecoderBuffer(all.subspan(packet_len))};
}

// The sample starts four bytes past h whatever the real packet number length, since that length is
// itself still masked. With h = 9 and a 16-byte sample the packet needs 29 bytes and the sample is
// bytes 13 to 28. The checks run in this order so that none of the unsigned subtractions wraps.
Result<Bytes, DecoderError> header_protection_sample(Bytes packet, size_t h, size_t sample_len) {
  size_t b = packet.size();
  if (b < h) return err(DecoderError::eof(h));
  if (b - h <= 3) return err(DecoderError::eof(4));
  if (b - h - 4 < sample_len) return err(DecoderError::eof(sample_len));
  return packet.subspan(h + 4, sample_len);
}

std::string ProtectedPayload::debug(bool alternate) const {
  std::string s = "ProtectedPayload { header_len: " + std::to_string(header_len);
  if (alternate) {
    s += ", buffer: [";
    for (size_t i = 0; i < buffer.size(); ++i) s += (i ? ", " : "") + std::to_string(buffer[i]);
    return s + "] }";
  }
  return s + ", buffer_len: " + std::to_string(buffer.size()) + " }";
}

std::string EncryptedPayload::debug(bool alternate) const {
  std::string s = "EncryptedPayload { header_len: " + std::to_string(header_len) +
                  ", packet_number_len: " + packet_number_len.debug();
  if (alternate) {
    s += ", buffer: [";
    for (size_t i = 0; i < buffer.size(); ++i) s += (i ? ", " : "") + std::to_string(buffer[i]);
    return s + "] }";
  }
  return s + ", buffer_len: " + std::to_string(buffer.size()) + " }";
}

const char *packet_kind_name(ProtectedPacket::Kind k) {
  static const char *const names[] = {"Short", "VersionNegotiation", "Initial", "ZeroRtt", "Handshake", "Retry"};
  // Indexed by the enumerator's value, so the table must keep the order of the Kind enum.
  return names[static_cast<int>(k)];
}

namespace {

Result<DecodedMut<ProtectedPacket>, DecoderError> decode_version_negotiation(std::span<uint8_t> all,
                                                                            ProtectedPacket p) {
  HeaderDecoder d = HeaderDecoder::new_long(DecoderBuffer(all));
  QUIC_TRY(dcid, d.decode_destination_connection_id());
  QUIC_TRY(scid, d.decode_source_connection_id());
  size_t start = d.offset();
  size_t n = all.size() - start;
  if (n < 4) return err(DecoderError::invariant("missing at least one version"));
  // The list must be whole 32-bit versions, the step in which VersionNegotiationIterator::next
  // reads.
  if (n % 4 != 0) return err(DecoderError::invariant("invalid payload length"));
  p.kind = ProtectedPacket::Kind::VersionNegotiation;
  p.dcid = dcid;
  p.scid = scid;
  p.header_len = start;
  p.packet = all;
  p.supported_versions = Bytes(all).subspan(start);
  // This form has no length field, so it takes the whole datagram and the remainder is empty.
  return DecodedMut<ProtectedPacket>{p, all.subspan(all.size())};
}

}  // namespace

// Decodes the first packet of a datagram and returns the bytes after it. Errors come back as
// values, and p is handed out only once its form has been decoded in full.
Result<DecodedMut<ProtectedPacket>, DecoderError> decode_packet(std::span<uint8_t> all, const ConnectionInfo &info,
                                                                const connection::id::Validator &validator) {
  if (all.empty()) return err(DecoderError::eof(1));
  DecoderBuffer datagram{Bytes(all)};
  ProtectedPacket p;
  p.first_byte = all[0];
  const uint8_t b = p.first_byte;
  // Both the long form bit and the fixed bit are clear. From here on, values below 0x80 are short
  // headers and the rest are long ones.
  if (b < 0x40) return err(DecoderError::invariant("invalid packet"));
  if (b < 0x80) {
    HeaderDecoder d = HeaderDecoder::new_short(datagram);
    // A short header does not carry its ID's length, so the validator derives it from the bytes
    // after the first one.
    QUIC_TRY(dcid, d.decode_short_destination_connection_id(validator.validate(info, Bytes(all).subspan(1))));
    p.kind = ProtectedPacket::Kind::Short;
    p.dcid = dcid;
    p.spin_bit = (b & 0x20) != 0;
    p.header_len = d.offset();
    p.packet = all;
    return DecodedMut<ProtectedPacket>{p, all.subspan(all.size())};
  }
  if (all.size() < 5) return err(DecoderError::eof(4));
  p.version = uint32_t{all[1]} << 24 | uint32_t{all[2]} << 16 | uint32_t{all[3]} << 8 | all[4];
  // Tested before the fixed bit check below, because a version negotiation packet may have that
  // bit clear.
  if (p.version == 0) return decode_version_negotiation(all, p);
  if (b < 0xc0) return err(DecoderError::invariant("invalid version negotiation packet"));
  HeaderDecoder d = HeaderDecoder::new_long(datagram);
  switch ((b >> 4) & 3) {
    case 0: {
      p.kind = ProtectedPacket::Kind::Initial;
      // Read without the 20-byte bound; unprotect applies that limit later, for version 1.
      QUIC_TRY(dcid, d.decode_checked_range_u8());
      QUIC_TRY(scid, d.decode_checked_range_u8());
      QUIC_TRY(token, d.decode_token());
      p.dcid = dcid;
      p.scid = scid;
      p.token = token;
      break;
    }
    case 1:
    case 2: {
      p.kind = ((b >> 4) & 3) == 1 ? ProtectedPacket::Kind::ZeroRtt : ProtectedPacket::Kind::Handshake;
      QUIC_TRY(dcid, d.decode_destination_connection_id());
      QUIC_TRY(scid, d.decode_source_connection_id());
      p.dcid = dcid;
      p.scid = scid;
      break;
    }
    default: {
      p.kind = ProtectedPacket::Kind::Retry;
      QUIC_TRY(dcid, d.decode_destination_connection_id());
      QUIC_TRY(scid, d.decode_source_connection_id());
      p.dcid = dcid;
      p.scid = scid;
      size_t start = d.offset();
      // At least one token byte must stand before the 16-byte integrity tag, hence 17.
      if (all.size() - start < 17) return err(DecoderError::invariant("Token cannot be empty"));
      p.token = CheckedRange{start, all.size() - 16};
      p.retry_tag = Bytes(all).subspan(all.size() - 16);
      p.header_len = start;
      p.packet = all;
      return DecodedMut<ProtectedPacket>{p, all.subspan(all.size())};
    }
  }
  QUIC_TRY(res, d.finish_long());
  if (all.size() < res.packet_len) return err(DecoderError::eof(res.packet_len));
  p.header_len = res.header_len;
  p.packet = all.first(res.packet_len);
  // Whatever follows packet_len is the next coalesced packet, or empty at the datagram's end.
  return DecodedMut<ProtectedPacket>{p, all.subspan(res.packet_len)};
}

std::optional<uint32_t> VersionNegotiationIterator::next() {
  if (rest_.size() < 4) return std::nullopt;
  uint32_t v = uint32_t{rest_[0]} << 24 | uint32_t{rest_[1]} << 16 | uint32_t{rest_[2]} << 8 | rest_[3];
  rest_ = rest_.subspan(4);
  return v;
}

void LongPayloadLenCursor::update(std::span<uint8_t> buffer, uint64_t len) const {
  if (len > VarInt::MAX) panic("payload length exceeds the varint range");
  // The width comes from max_len, not from len, because the field's bytes were already reserved.
  // With max_len 1177 the field has two bytes, and a len of 37 is stored as 0x40 0x25. len must
  // not exceed max_len, or its high bits would not fit.
  size_t w = width_for(max_len);
  if (position + w > buffer.size()) panic("length field outside the buffer");
  uint8_t prefix = w == 1 ? 0x00 : w == 2 ? 0x40 : w == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < w; ++i) buffer[position + i] = static_cast<uint8_t>(len >> (8 * (w - 1 - i)));
  buffer[position] = static_cast<uint8_t>((buffer[position] & 0x3f) | prefix);
}

namespace random {
// Both ends are inclusive: for 10 to 19 the modulus is 10, so a raw 37 gives 17. The modulo
// slightly favours low values unless the modulus divides 2^64.
uint64_t gen_range_biased(Generator &rng, uint64_t start, uint64_t end) {
  if (end < start) panic("an empty range");
  if (start == end) return start;
  uint8_t raw[8];
  rng.public_random_fill(raw);
  uint64_t r;
  std::memcpy(&r, raw, 8);
  uint64_t span = end - start;
  // Over the full range span + 1 would wrap to zero and the modulo would divide by zero.
  uint64_t modulus = span == UINT64_MAX ? UINT64_MAX : span + 1;
  return start + r % modulus;
}
}  // namespace random

namespace stateless_reset {

// Writes random bytes, shaped like a short packet, followed by the token. With a 16-byte tag, a
// 100-byte trigger and ample buffer, the total is between 42 and 99 bytes. Returns nullopt when no
// allowed length exists.
std::optional<size_t> encode_packet(const Token &token, size_t max_tag_len, size_t triggering_len,
                                    random::Generator &rng, std::span<uint8_t> buffer) {
  // A reset is shorter than the packet that caused it, so two endpoints answering each other's
  // resets run out of length and stop.
  size_t max = std::min(triggering_len == 0 ? size_t{0} : triggering_len - 1, buffer.size());
  size_t min = max_tag_len + 26;
  // min is lower + 16, so passing this check also ensures that upper is not below lower.
  if (max < min) return std::nullopt;
  size_t lower = max_tag_len + 10, upper = max - 16;
  size_t len = lower;
  if (upper != lower) {
    uint8_t raw[8];
    rng.public_random_fill(raw);
    uint64_t r;
    std::memcpy(&r, raw, 8);
    len = lower + static_cast<size_t>(r % (upper - lower + 1));
  }
  rng.public_random_fill(buffer.first(len));
  // Sets the top two bits to 01, the short header form, and keeps six random bits below them.
  buffer[0] = static_cast<uint8_t>((buffer[0] >> 2) | 0x40);
  std::memcpy(buffer.data() + len, token.data(), 16);
  return len + 16;
}

}  // namespace stateless_reset

// The reply goes back to the client's source ID, which must be present in the Initial, and offers
// new_local_id as the server's own. No integrity tag is computed here.
Retry Retry::from_initial(const ProtectedPacket &initial, Bytes new_local_id) {
  Retry r;
  r.first_byte = 0xff;
  r.version = initial.version;
  r.destination_connection_id = *initial.source_connection_id();
  r.source_connection_id = new_local_id;
  r.integrity_tag = EMPTY_TAG;
  return r;
}

}  // namespace quic
