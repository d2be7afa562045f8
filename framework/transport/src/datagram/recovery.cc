/*
 * Builds and parses the recovery message with which a receiver asks again for the lost datagrams
 * of one message. The outgoing side turns received flags into a header, a mode byte and, for
 * smaller messages, a bitmap of what arrived; the incoming side checks those bytes and rebuilds
 * the bitmap for the sender to query. Bit layout and mode choice have to stay the same in both
 * create functions.
 */
#include "wuk/datagram/recovery.h"

#include "datagram/log.h"

namespace wuk::datagram {

// The received span holds one byte per datagram, non-zero once it has arrived, and its length must
// equal the count derived from the stored header.
Result<OutgoingRecoveryRequest> OutgoingRecoveryRequest::create(const DgramHeader &stored,
                                                                std::span<const std::uint8_t> received) {
  std::size_t missing = 0;
  for (auto f : received) missing += f == 0;
  std::uint64_t n = stored.num_dgrams();
  if (received.size() != n)
    return wuk::err(Error::invalid_data(
        fmt::format("Cannot create recovery request with different datagram counts ({} vs {})", received.size(), n)));
  DgramHeader h = stored;
  h.version = DgramVersion::Recovery;
  // The request speaks for the whole message, so the stored datagram's index and FEC data are
  // dropped. Do this before len(), which sizes the buffer and places the mode byte.
  h.index = 0;
  h.fec.reset();
  std::size_t l = h.len();
  OutgoingRecoveryRequest out;
  // Mode 1 sends a map of fixed size however few bits are in use. Larger messages use mode 0,
  // which carries no map and so asks for everything.
  if (n < kRecoverySelectiveMaxDgrams) {
    out.bytes.assign(l + 1 + kRecoveryMapBytes, 0);
    auto w = h.write(out.bytes);
    if (!w) return wuk::err(w.error());
    out.bytes[l] = 1;
    // Datagram 10 sets bit 2 of the second map byte, since 10 / 8 is 1 and 10 % 8 is 2.
    for (std::size_t i = 0; i < received.size(); ++i)
      if (received[i]) out.bytes[l + 1 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  } else {
    out.bytes.assign(l + 1, 0);
    auto w = h.write(out.bytes);
    if (!w) return wuk::err(w.error());
    out.bytes[l] = 0;
  }
  out.id = stored.id;
  out.num_dgrams = n;
  out.missing = missing;
  return out;
}

std::string OutgoingRecoveryRequest::debug() const {
  return fmt::format("[OutgoingRecoveryRequest for message {} of {}/{} dgrams]", id, missing, num_dgrams);
}

Result<IncomingRecoveryRequest> IncomingRecoveryRequest::create(const DgramHeader &h,
                                                                std::span<const std::uint8_t> b) {
  std::size_t l = h.len();
  std::uint64_t n = h.num_dgrams();
  // At least one byte must follow the header, or reading the mode would run past the end.
  if (b.size() <= l) return wuk::err(Error::invalid_data("Datagram is shorter than recovery message minimum size"));
  // The peer's header decides how many flags we make: never more than a
  // message can have, whatever sizes it announces.
  if (n > kMaxDgramsPerMessage)
    return wuk::err(Error::invalid_data(fmt::format("Too many datagrams for a recovery message: {}", n)));
  std::uint8_t mode = b[l];
  IncomingRecoveryRequest r;
  if (mode == 1) {
    if (b.size() - l - 1 < kRecoveryMapBytes)
      return wuk::err(Error::invalid_data("Datagram is shorter than recovery message size in selective mode"));
    if (n >= kRecoverySelectiveMaxDgrams)
      return wuk::err(Error::invalid_data("Too many datagrams for a recovery message size in selective mode"));
    const std::uint8_t *map = b.data() + l + 1;
    // With n = 10, two map bytes are kept and the mask is 3, leaving bits 8 and 9. Stray bits
    // would otherwise be counted in held, which could then exceed n and make missing wrap around.
    r.acked.assign(map, map + (n + 7) / 8);
    // Bits at or beyond N mean nothing.
    if (n % 8) r.acked.back() &= static_cast<std::uint8_t>((1u << (n % 8)) - 1);
    std::size_t held = 0;
    for (auto byte : r.acked) held += static_cast<std::size_t>(__builtin_popcount(byte));
    r.missing = n - held;
  } else if (mode == 0) {
    // The map stays empty in this mode, which makes is_acked return false for every datagram of
    // the message.
    r.missing = n;
  } else {
    return wuk::err(Error::invalid_data(fmt::format("Unrecognized mode in recovery message: {}", mode)));
  }
  r.protocol_id = h.protocol_id;
  r.id = h.id;
  r.num_dgrams = n;
  return r;
}

// An index past the message counts as acked, so DgramWriteOperation::recover does not resend for
// it.
bool IncomingRecoveryRequest::is_acked(std::size_t i) const {
  if (i < num_dgrams) return i / 8 < acked.size() && ((acked[i / 8] >> (i % 8)) & 1);
  ZUL_LOG_WARN(wuk::transport::log_target(), "Tried to access dgram after array end on acked dgrams array");
  return true;
}

std::string IncomingRecoveryRequest::debug() const {
  return fmt::format("[IncomingRecoveryRequest for message {} of {}/{} dgrams]", id, missing, num_dgrams);
}

}  // namespace wuk::datagram
