/*
 * Builds, writes and parses message headers made of two little-endian 32-bit words. The value of
 * the first word selects the kind: below CONTROL_HEADER_MIN_WORD it is an application body length,
 * from there on a control header with its version in the low 16 bits. An extended header starts
 * with EXTENDED_HEADER_MARKER, which HeaderOrMarker filters out before ExtendedHeader reads the
 * two words that follow.
 */
#include "wuk/wire/header.h"

#include "wire/fatal.h"

namespace wuk::wire {

// Version 0 is the one version written. A header parsed with another version can be held and
// inspected, but writing it panics.
ControlHeader::Wire ControlHeader::write_to_wire() const {
  if (!version_known) wuk::panic("cannot write on wire unknown version");
  return {0, body_len};
}

Header Header::application(std::uint64_t body_len, std::uint64_t payload_len) {
  // The limits are checked on the 64-bit arguments, before the casts below could cut off high
  // bits.
  WUK_ASSERT(body_len <= ApplicationHeader::MAX_BODY_LEN, "assertion failed: body_len <= Self::MAX_BODY_LEN");
  WUK_ASSERT(payload_len <= ApplicationHeader::MAX_PAYLOAD_LEN,
             "assertion failed: payload_len <= Self::MAX_PAYLOAD_LEN");
  return ApplicationHeader{static_cast<std::uint32_t>(body_len), static_cast<std::uint32_t>(payload_len)};
}

Header Header::control(std::uint64_t body_len) {
  WUK_ASSERT(body_len <= ControlHeader::MAX_BODY_LEN, "assertion failed: body_len <= Self::MAX_BODY_LEN");
  return ControlHeader{static_cast<std::uint32_t>(body_len), true, 0};
}

void Header::write_to_wire(BytesMut &buffer) const {
  if (auto *a = application()) {
    buffer.put_u32_le(a->body_len);
    buffer.put_u32_le(a->payload_len);
    return;
  }
  const ControlHeader::Wire w = control()->write_to_wire();
  buffer.put_u32_le(CONTROL_HEADER_MIN_WORD | w.version);
  buffer.put_u32_le(w.body_len);
}

Header Header::from_words(std::uint32_t w0, std::uint32_t w1) {
  if (w0 < CONTROL_HEADER_MIN_WORD) return ApplicationHeader{w0, w1};
  // Bits above the low 16 are ignored here. A version of 3 gives version_known false and keeps the
  // 3 for the caller.
  const auto version = static_cast<std::uint16_t>(w0 & 0xFFFF);
  return ControlHeader{w1, version == 0, version};
}

namespace {
std::uint32_t le32(const std::uint8_t *p) {
  // Each byte is widened to unsigned before its shift, so p[3] << 24 cannot overflow a signed int;
  // alignment and host byte order do not matter.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
}  // namespace

Header Header::read_from_wire(std::span<const std::uint8_t> bytes) {
  WUK_ASSERT(bytes.size() >= 8, "assertion failed: cnt <= self.remaining()");
  return from_words(le32(bytes.data()), le32(bytes.data() + 4));
}

HeaderOrMarker HeaderOrMarker::read_from_wire(ChunksAccumulator &acc) {
  const std::uint32_t w0 = acc.get_u32_le();
  const std::uint32_t w1 = acc.get_u32_le();
  // Tested before from_words, which has no case for the marker. Both words are consumed by now;
  // the marker's second one is dropped.
  if (w0 == EXTENDED_HEADER_MARKER) return {Marker{}};
  return {Header::from_words(w0, w1)};
}

std::uint32_t ExtendedHeader::delivery_word(const Metadata &m) {
  if (m.delivery_strategy == DeliveryStrategy::Reliable) return 0;
  // Bit 0 says unreliable and the status starts at bit 1. The decoder's tests imply Incomplete is
  // 1 and Lost is 2, giving words 3 and 5.
  return 1u | (static_cast<std::uint32_t>(m.delivery_status) << 1);
}

Metadata ExtendedHeader::metadata_from_word(std::uint32_t word) {
  if ((word & 1) == 0) return {DeliveryStrategy::Reliable, DeliveryStatus::Complete};
  DeliveryStatus status = DeliveryStatus::Complete;
  // Lost wins when both status bits are set: word 7 reads as Lost. Higher bits are ignored.
  if (word & 4) {
    status = DeliveryStatus::Lost;
  } else if (word & 2) {
    status = DeliveryStatus::Incomplete;
  }
  return {DeliveryStrategy::Unreliable, status};
}

void ExtendedHeader::write_to_wire(BytesMut &buffer) const {
  buffer.put_u32_le(EXTENDED_HEADER_MARKER);
  // Fills the second word that HeaderOrMarker discards, so the extended form takes 16 bytes in
  // total.
  buffer.put_u32_le(0);
  buffer.put_u32_le(delivery_word(metadata));
  buffer.put_u32_le(trailer_len);
}

// Expects the marker and its filler word to be consumed already, and takes the remaining 8 bytes.
ExtendedHeader ExtendedHeader::read_from_wire(ChunksAccumulator &acc) {
  const std::uint32_t word = acc.get_u32_le();
  const std::uint32_t trailer = acc.get_u32_le();
  return {trailer, metadata_from_word(word)};
}

}  // namespace wuk::wire
