/*
 * Removes and applies packet protection, and manages the two one-RTT keys of a key update. On
 * receipt, unprotect unmasks the header in place and recovers the packet number, then decrypt
 * opens the payload in the same buffer and checks the reserved bits. On sending, the encode_packet
 * overloads fill a HeaderFields and share one encode, which writes header and payload, seals them
 * and masks the header last. Short packets can instead wait in a SealQueue, whose flush does the
 * sealing and masking in batches. KeySet chooses the key by phase, counts uses and failures, and
 * swaps keys as updates complete.
 */
#include "quic/protection.h"

#include <cstring>

#include "try.h"

namespace quic {

// Only an invariant violation carries a reason of its own; the other kinds map to fixed texts.
packet_protection::Error protection_error_from(const DecoderError &e) {
  switch (e.kind) {
    case DecoderError::Kind::UnexpectedEof: return {"unexpected eof"};
    case DecoderError::Kind::UnexpectedBytes: return {"unexpected bytes"};
    case DecoderError::Kind::LengthCapacityExceeded: return {"length could not be represented in platform's usize type"};
    case DecoderError::Kind::InvariantViolation: return {e.reason};
  }
  return {"unexpected eof"};
}

namespace {

PacketNumberSpace space_of(ProtectedPacket::Kind k) {
  switch (k) {
    case ProtectedPacket::Kind::Initial: return PacketNumberSpace::Initial;
    case ProtectedPacket::Kind::Handshake: return PacketNumberSpace::Handshake;
    // Zero-RTT and short packets share one number space.
    default: return PacketNumberSpace::ApplicationData;
  }
}

bool is_long(uint8_t first_byte) { return (first_byte & 0x80) != 0; }

}  // namespace

// Works directly on the packet's bytes, so it must run once per packet: a second run would mask
// them again. The returned fields refer to that same buffer.
Result<UnprotectedPacket, packet_protection::Error> unprotect(const crypto::HeaderKeyPair &key,
                                                              const ProtectedPacket &p, PacketNumber largest) {
  using K = ProtectedPacket::Kind;
  if (p.kind == K::Retry || p.kind == K::VersionNegotiation) panic("only protected packets have header protection");
  // Version 1 bounds connection IDs to 20 bytes; a longer one (which an
  // Initial decodes with) drops the packet before any key is derived.
  if (p.kind != K::Short && p.version == 1) {
    if (p.dcid.len() > 20) return err(packet_protection::Error{"destination connection exceeds max length"});
    if (p.scid.len() > 20) return err(packet_protection::Error{"source connection exceeds max length"});
  }
  // header_len is the packet number's offset here. A successful sample also proves that four bytes
  // exist there, which covers the longest packet number unmasked below.
  auto sample = header_protection_sample(p.packet, p.header_len, key.opening_sample_len());
  if (!sample) return err(protection_error_from(sample.error()));
  std::array<uint8_t, 5> mask = key.opening_header_protection_mask(sample.value());
  std::span<uint8_t> pkt = p.packet;
  uint8_t b = pkt[0];
  // Masks four bits for a long header and five for a short one, without a branch. The top bit
  // decides and is itself unmasked: 0xc3 yields 0x0f and 0x41 yields 0x1f.
  b ^= mask[0] & static_cast<uint8_t>((static_cast<uint8_t>(~b) >> 3) | 0x0f);
  pkt[0] = b;
  // The length bits are readable only after the first byte is unmasked; the stored value is the
  // length minus one.
  uint8_t pn_len = static_cast<uint8_t>((b & 0x03) + 1);
  uint32_t truncated = 0;
  for (uint8_t i = 0; i < pn_len; ++i) {
    pkt[p.header_len + i] ^= mask[1 + i];
    truncated = truncated << 8 | pkt[p.header_len + i];
  }
  UnprotectedPacket u;
  u.kind = p.kind;
  u.first_byte = b;
  u.version = p.version;
  u.packet = pkt;
  u.packet_number_offset = p.header_len;
  u.packet_number_len = pn_len;
  // Keeps the caller's number but takes the space from the packet's kind, so the decoded number
  // carries the right space.
  PacketNumber base = PacketNumber::create(space_of(p.kind), largest.as_u64());
  u.packet_number = decode_packet_number(base, {{base.space(), pn_len}, truncated});
  u.spin_bit = p.spin_bit;
  // Long headers have no key phase bit, so the field keeps its default for them.
  if (p.kind == K::Short) u.key_phase = (b >> 2) & 1;
  u.dcid = p.dcid;
  u.scid = p.scid;
  u.token = p.token;
  return u;
}

namespace {

// An opened packet's fields; its reserved bits judged.
Result<CleartextPacket, OpenError> cleartext(const UnprotectedPacket &p) {
  size_t h = p.header_len();
  std::span<uint8_t> header = p.packet.first(h);
  std::span<uint8_t> body = p.packet.subspan(h);
  // Reserved bits are judged only once the packet is authentic.
  uint8_t reserved = is_long(p.first_byte) ? 0x0c : 0x18;
  // Bits 2 and 3 in a long header, bits 3 and 4 in a short one. A failure is a transport error
  // rather than a decryption error, and KeySet::open_packet relies on that difference.
  if (p.first_byte & reserved) {
    return err(OpenError{std::nullopt, transport::Error::from_code(transport::error::PROTOCOL_VIOLATION,
                                                                    "reserved bits are non-zero")});
  }
  CleartextPacket c;
  c.kind = p.kind;
  c.first_byte = p.first_byte;
  c.version = p.version;
  c.packet_number = p.packet_number;
  c.key_phase = p.key_phase;
  c.spin_bit = p.spin_bit;
  c.header = header;
  // Drops the tag from the end. The body must hold at least TAG_LEN bytes, or the subtraction
  // would wrap.
  c.payload = body.first(body.size() - crypto::TAG_LEN);
  c.dcid = p.dcid;
  c.scid = p.scid;
  c.token = p.token;
  return c;
}

}  // namespace

// The unmasked header, packet number included, is the authenticated data, so unprotect has to come
// first. The payload is opened in place, and cleartext then takes its view from the same packet.
Result<CleartextPacket, OpenError> decrypt(const crypto::KeyPair &key, const UnprotectedPacket &p) {
  size_t h = p.header_len();
  auto opened = key.decrypt(p.packet_number.as_u64(), p.packet.first(h), p.packet.subspan(h));
  if (!opened) return err(OpenError{opened.error(), std::nullopt});
  return cleartext(p);
}

// ---------------------------------------------------------------------------

Result<Ok, DecoderError> protect(const crypto::HeaderKeyPair &key, std::span<uint8_t> packet, size_t pn_offset,
                                 size_t pn_len) {
  // These bounds are the caller's duty, so a violation panics, while a packet too short for the
  // sample is returned as an error.
  if (pn_len < 1 || pn_len > 4 || pn_offset + pn_len > packet.size()) panic("packet number outside the packet");
  // The sample is taken from ciphertext, so the packet must be sealed before this call. The
  // receiver samples the same bytes.
  QUIC_TRY(sample, header_protection_sample(packet, pn_offset, key.sealing_sample_len()));
  std::array<uint8_t, 5> mask = key.sealing_header_protection_mask(sample);
  // Bit 7 selects how many bits are masked and stays as it is, which lets unprotect make the same
  // choice from the masked byte.
  uint8_t b = packet[0];
  // Four bits of a long header's first byte, five of a short one's.
  packet[0] = static_cast<uint8_t>(b ^ (mask[0] & (((b >> 3) ^ 0x1f) | 0x0f)));
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return ok;
}

// Writes all or nothing. When the payload misses the minimum or exceeds the room, the buffer stays
// empty and encode reports EmptyPayload.
void VerbatimPayload::encode(EncoderBuffer &buffer, size_t min_payload_len, size_t, size_t) {
  if (payload_.size() < min_payload_len || payload_.size() > buffer.remaining_capacity()) return;
  buffer.write_bytes(payload_);
}

void CryptoFramePayload::encode(EncoderBuffer &buffer, size_t min_payload_len, size_t, size_t) {
  if (offset_ > VarInt::MAX || data_.size() > VarInt::MAX) panic("invalid conversion");
  // Type byte, offset, length and data: 300 bytes at offset 0 need 1 + 1 + 2 + 300 = 304. The
  // frame is neither split nor padded, so an unsuitable size writes nothing.
  size_t len = 1 + VarInt::size_of(offset_) + VarInt::size_of(data_.size()) + data_.size();
  if (len < min_payload_len || len > buffer.remaining_capacity()) return;
  buffer.write_u8(0x06);
  buffer.write_varint(VarInt::unchecked(offset_));
  buffer.write_varint(VarInt::unchecked(data_.size()));
  buffer.write_bytes(data_);
}

const char *PacketEncodingError::name() const {
  switch (kind) {
    case Kind::PacketNumberTruncationError: return "PacketNumberTruncationError";
    case Kind::InsufficientSpace: return "InsufficientSpace";
    case Kind::EmptyPayload: return "EmptyPayload";
    case Kind::AeadLimitReached: return "AeadLimitReached";
  }
  return "";
}

namespace {

using EK = PacketEncodingError::Kind;

// What differs between the packet forms: the header's fields.
struct HeaderFields {
  bool is_long = false;
  uint8_t type_bits = 0;  // long: 0x00 Initial, 0x20 Handshake; short: spin and key phase
  uint32_t version = 0;
  Bytes dcid, scid;
  const Bytes *token = nullptr;  // Initial only
  PacketNumber pn;
};

// What `encode` leaves to a seal queue: the packet written, its seal and
// header protection owed.
struct Deferred {
  crypto::SealJob job;
  // Left empty when encode sealed the packet itself; the short encode_packet tests this to decide
  // whether to queue.
  std::span<uint8_t> packet;
  size_t pn_offset = 0, pn_len = 0;
  // Holds a reference to the extra segment's storage, which the job only points into.
  wuk::Bytes chunk;
};

// Writes one packet to the front of buffer and returns it with the unused remainder. All sizes are
// settled before the first byte is written, so the early errors leave the buffer untouched; a
// payload that writes nothing is found only after the header is in place.
Result<EncodedPacket, PacketEncodingError> encode(const HeaderFields &f, PacketPayloadEncoder &payload,
                                                  const crypto::KeyPair &key, const crypto::HeaderKeyPair &hk,
                                                  PacketNumber largest_acked, std::optional<size_t> min_packet_len,
                                                  std::span<uint8_t> buffer, Deferred *defer = nullptr) {
  auto pn_len = derive_truncation_range(largest_acked, f.pn);
  if (!pn_len) return err(PacketEncodingError{EK::PacketNumberTruncationError});
  const size_t pnl = pn_len->bytes;
  const size_t cap = buffer.size();
  const size_t tag = crypto::KeyPair::tag_len();

  size_t before_length = 0, length_width = 0;
  uint64_t length_max = 0;
  size_t h;
  if (f.is_long) {
    if (f.dcid.size() > 255 || f.scid.size() > 255) panic("invalid conversion");
    // First byte, version, and each ID with its length byte. IDs of 8 bytes each give 1 + 4 + 1 +
    // 8 + 1 + 8 = 23.
    before_length = 1 + 4 + 1 + f.dcid.size() + 1 + f.scid.size();
    if (f.token) {
      if (f.token->size() > VarInt::MAX) panic("invalid conversion");
      before_length += VarInt::size_of(f.token->size()) + f.token->size();
    }
    // The payload's size is not known yet, so the length field gets the width its largest possible
    // value needs. A 1200-byte buffer with 23 bytes before the field allows 1177, which takes two
    // bytes.
    length_max = cap > before_length ? cap - before_length : 0;
    if (length_max > VarInt::MAX) length_max = VarInt::MAX;
    length_width = LongPayloadLenCursor::width_for(length_max);
    h = before_length + length_width + pnl;
  } else {
    h = 1 + f.dcid.size() + pnl;
  }
  // For equal tag lengths, tag + 27 is also the smallest trigger that
  // stateless_reset::encode_packet answers.
  size_t m = std::max(min_packet_len.value_or(0), tag + 27);
  size_t p_min = m > h + tag ? m - h - tag : 0;
  // Makes packet number and payload reach the end of the header protection sample without counting
  // the tag. With a 16-byte sample and a one-byte packet number, the payload needs 19 bytes.
  size_t sample_rule = hk.sealing_sample_len() + 4 - pnl;
  p_min = std::max(p_min, sample_rule);
  if (!payload.has_transmission_interest()) return err(PacketEncodingError{EK::EmptyPayload});
  // Demands room for at least one payload byte even when p_min is zero. It also keeps cap - h -
  // tag below from wrapping.
  if (h + tag + std::max<size_t>(p_min, 1) > cap) return err(PacketEncodingError{EK::InsufficientSpace});

  // The header fits: the capacity test above covered it. It is stored
  // directly, on the hot path of every packet.
  uint8_t *o = buffer.data();
  const uint8_t pn_bits = static_cast<uint8_t>(pnl - 1);
  auto put = [&o](Bytes b) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(o, b.data(), b.size());
    o += b.size();
  };
  if (f.is_long) {
    *o++ = static_cast<uint8_t>(0xc0 | f.type_bits | pn_bits);
    for (int s = 24; s >= 0; s -= 8) *o++ = static_cast<uint8_t>(f.version >> s);
    *o++ = static_cast<uint8_t>(f.dcid.size());
    put(f.dcid);
    *o++ = static_cast<uint8_t>(f.scid.size());
    put(f.scid);
    if (f.token) {
      EncoderBuffer tl(o, VarInt::size_of(f.token->size()));
      tl.write_varint(VarInt::unchecked(f.token->size()));
      o += tl.len();
      put(*f.token);
    }
    EncoderBuffer lb(o, length_width);
    // Writes the largest value at the fixed width to reserve the bytes; the cursor puts in the
    // real length once the payload is written.
    lb.write_varint_forced(length_max, length_width);
    o += length_width;
  } else {
    *o++ = static_cast<uint8_t>(0x40 | f.type_bits | pn_bits);
    put(f.dcid);
  }
  const uint64_t truncated = f.pn.as_u64();
  // Stores the low pnl bytes, most significant first: 1127 in one byte becomes 0x67.
  for (size_t i = pnl; i-- > 0;) *o++ = static_cast<uint8_t>(truncated >> (8 * i));
  if (static_cast<size_t>(o - buffer.data()) != h) panic("header length mismatch");

  // The tag's bytes are held back from the payload's capacity, so sealing has room for them.
  EncoderBuffer body(buffer.data() + h, cap - h - tag);
  payload.encode(body, p_min, h, tag);
  if (body.len() == 0) return err(PacketEncodingError{EK::EmptyPayload});
  const size_t inline_len = body.written().size();
  // A payload may leave its last part outside the buffer. Sealing reads it from there and writes
  // its ciphertext right after the inline bytes, which saves a copy.
  const Bytes extra = body.pending_segment();
  const size_t payload_len = inline_len + extra.size();
  // The length covers packet number, payload and tag. It has to be final before sealing, since the
  // header is authenticated.
  if (f.is_long) LongPayloadLenCursor{before_length, length_max}.update(buffer, pnl + payload_len + tag);

  std::span<uint8_t> header = buffer.first(h);
  // Deferred only where the extra chunk's bytes stay alive by the
  // reference taken here.
  if (defer && (extra.empty() || body.pending_chunk().size() > 0)) {
    const size_t total = h + payload_len + tag;
    defer->job = {f.pn.as_u64(), header, buffer.subspan(h, inline_len), extra,
                  buffer.subspan(h + inline_len, extra.size() + tag)};
    defer->packet = buffer.first(total);
    defer->pn_offset = h - pnl;
    defer->pn_len = pnl;
    if (!extra.empty()) defer->chunk = body.pending_chunk();
    return EncodedPacket{defer->packet, buffer.subspan(total)};
  }
  // Tells the caller that this packet is finished here and must not be queued.
  if (defer) defer->packet = {};
  auto sealed = key.encrypt(f.pn.as_u64(), header, buffer.subspan(h, inline_len), extra,
                            buffer.subspan(h + inline_len, extra.size() + tag));
  if (!sealed) panic("encryption should always work");
  const size_t total = h + payload_len + tag;
  std::span<uint8_t> packet = buffer.first(total);

  // Comes after encryption because the mask is derived from the ciphertext; protect also changes
  // header bytes that the seal has to cover in clear.
  if (!protect(hk, packet, h - pnl, pnl)) panic("header protection should always work");
  return EncodedPacket{packet, buffer.subspan(total)};
}

}  // namespace

// Without a queue, or with a key that does not batch, the packet is complete on return. Otherwise
// it may still be plaintext and must not be sent before the queue is flushed.
Result<EncodedPacket, PacketEncodingError> encode_packet(const packet::Short &p, PacketPayloadEncoder &payload,
                                                         const crypto::KeyPair &key,
                                                         const crypto::HeaderKeyPair &header_key,
                                                         PacketNumber largest_acked,
                                                         std::optional<size_t> min_packet_len,
                                                         std::span<uint8_t> buffer, SealQueue *queue) {
  HeaderFields f;
  // The spin bit is 0x20 and the key phase 0x04. The reserved bits stay zero, as cleartext demands
  // on the other side.
  f.type_bits = static_cast<uint8_t>((p.spin_bit ? 0x20 : 0) | ((p.key_phase & 1) << 2));
  f.dcid = p.destination_connection_id;
  if (f.dcid.size() > 20) panic("a peer connection ID has at most 20 bytes");
  f.pn = p.packet_number;
  if (!queue || !key.seals_in_batches()) return encode(f, payload, key, header_key, largest_acked, min_packet_len, buffer);
  Deferred d;
  auto r = encode(f, payload, key, header_key, largest_acked, min_packet_len, buffer, &d);
  if (r && !d.packet.empty()) {
    // Stores pointers to both keys and views of the buffer, so all of them must stay in place
    // until the flush. For a KeySet this includes not replacing the slot's key in between.
    queue->pending_.push_back({&key, &header_key, d.job, d.packet, d.pn_offset, d.pn_len, std::move(d.chunk)});
    if (queue->pending_.size() >= SealQueue::FLUSH_AT) queue->flush();
  }
  return r;
}

// Seals runs of neighbouring packets that share a key, then masks their headers. Entries with keys
// A, A, B make two batches; A, B, A makes three, because order is kept. An empty queue is a no-op.
void SealQueue::flush() {
  size_t i = 0;
  while (i < pending_.size()) {
    const crypto::KeyPair *key = pending_[i].key;
    jobs_.clear();
    size_t j = i;
    for (; j < pending_.size() && pending_[j].key == key; ++j) jobs_.push_back(pending_[j].job);
    if (!key->seal_batch(jobs_)) panic("encryption should always work");
    // Masking waits until the whole run is sealed, as each mask needs its packet's ciphertext. The
    // loop also moves i to the start of the next run.
    for (; i < j; ++i) {
      Pending &p = pending_[i];
      if (!protect(*p.hk, p.packet, p.pn_offset, p.pn_len)) panic("header protection should always work");
    }
  }
  pending_.clear();
  jobs_.clear();
}

Result<EncodedPacket, PacketEncodingError> encode_packet(const packet::Initial &p, PacketPayloadEncoder &payload,
                                                         const crypto::KeyPair &key,
                                                         const crypto::HeaderKeyPair &header_key,
                                                         PacketNumber largest_acked,
                                                         std::optional<size_t> min_packet_len,
                                                         std::span<uint8_t> buffer) {
  HeaderFields f;
  f.is_long = true;
  f.type_bits = 0x00;
  f.version = p.version;
  f.dcid = p.destination_connection_id;
  f.scid = p.source_connection_id;
  // Set even for an empty token, since an Initial carries the token length field in any case; an
  // empty one is written as a single zero byte.
  f.token = &p.token;
  f.pn = p.packet_number;
  return encode(f, payload, key, header_key, largest_acked, min_packet_len, buffer);
}

Result<EncodedPacket, PacketEncodingError> encode_packet(const packet::Handshake &p, PacketPayloadEncoder &payload,
                                                         const crypto::KeyPair &key,
                                                         const crypto::HeaderKeyPair &header_key,
                                                         PacketNumber largest_acked,
                                                         std::optional<size_t> min_packet_len,
                                                         std::span<uint8_t> buffer) {
  // token stays null, so encode writes no token field for this form.
  HeaderFields f;
  f.is_long = true;
  f.type_bits = 0x20;
  f.version = p.version;
  f.dcid = p.destination_connection_id;
  f.scid = p.source_connection_id;
  f.pn = p.packet_number;
  return encode(f, payload, key, header_key, largest_acked, min_packet_len, buffer);
}

// ---------------------------------------------------------------------------

KeySet::KeySet(crypto::OneRttKey key, uint64_t window) : window_(window) {
  integrity_limit_ = key.aead_integrity_limit();
  crypto::OneRttKey next = key.derive_next_key();
  slots_[0].confidentiality_limit = key.aead_confidentiality_limit();
  slots_[0].key = std::move(key);
  slots_[1].confidentiality_limit = next.aead_confidentiality_limit();
  slots_[1].key = std::move(next);
}

// Seals with the current phase, or with the other slot once the key nears its limit or an update
// was requested. phase_ itself does not change here: that happens when a packet in the new phase
// is opened.
Result<EncodedPacket, PacketEncodingError> KeySet::encrypt_packet(packet::Short p, PacketPayloadEncoder &payload,
                                                                  const crypto::HeaderKeyPair &header_key,
                                                                  PacketNumber largest_acked,
                                                                  std::optional<size_t> min_packet_len,
                                                                  std::span<uint8_t> buffer, SealQueue *defer) {
  uint8_t phase = phase_;
  const Limited &cur = slots_[phase];
  // With a limit of 1000 and a window of 100, the switch comes once 901 packets are sealed. A
  // window larger than the limit gives zero instead of wrapping.
  uint64_t threshold = cur.confidentiality_limit > window_ ? cur.confidentiality_limit - window_ : 0;
  if (cur.sealed > threshold || update_requested_) phase ^= 1;
  Limited &chosen = slots_[phase];
  // The hard limit applies to whichever slot was chosen, and reaching it refuses the packet before
  // anything is written.
  if (chosen.sealed >= chosen.confidentiality_limit) return err(PacketEncodingError{EK::AeadLimitReached});
  p.key_phase = phase;
  auto r = encode_packet(p, payload, chosen.key, header_key, largest_acked, min_packet_len, buffer, defer);
  // Counts successes, queued packets included, so a packet that failed to encode uses up none of
  // the limit.
  if (r) ++chosen.sealed;
  return r;
}

Result<KeySet::Opened, OpenError> KeySet::decrypt_packet(const UnprotectedPacket &p, Timestamp deadline) {
  return open_packet(p, deadline, nullptr);
}

// For a packet whose opening was already done elsewhere: opened carries the outcome, and the
// phase, failure and key update rules are applied as in decrypt_packet.
Result<KeySet::Opened, OpenError> KeySet::finish_open(const UnprotectedPacket &p, bool opened, Timestamp deadline) {
  return open_packet(p, deadline, &opened);
}

Result<KeySet::Opened, OpenError> KeySet::open_packet(const UnprotectedPacket &p, Timestamp deadline,
                                                      const bool *opened) {
  // The phase bit is the slot index, so the packet itself names its key.
  const uint8_t pp = p.key_phase & 1;
  const uint64_t pn = p.packet_number.as_u64();
  const bool other = pp != phase_;
  // While the deadline is armed the other slot holds the previous
  // generation; afterwards the next one.
  const bool previous_kept = deadline_.has_value();
  // Trying the next key on such a packet could not succeed, so it is refused without counting
  // towards the integrity limit.
  if (other && !previous_kept && pn < phase_first_packet_) {
    // Older than the current phase and its key is gone.
    return err(OpenError{packet_protection::Error{crypto::reason::DECRYPT_ERROR}, std::nullopt});
  }
  auto r = !opened ? decrypt(slots_[pp].key, p)
           : *opened ? cleartext(p)
                     : Result<CleartextPacket, OpenError>(
                           err(OpenError{packet_protection::Error{crypto::reason::DECRYPT_ERROR}, std::nullopt}));
  if (!r) {
    // The packet was authentic but broke the protocol, so it is no forgery attempt and does not
    // raise failures_.
    if (r.error().is_transport()) return err(r.error());
    ++failures_;
    // The count runs on across key updates, and reaching the limit turns the failure into a
    // connection-level error.
    if (failures_ >= integrity_limit_) {
      return err(OpenError{std::nullopt, transport::Error::from_code(transport::error::AEAD_LIMIT_REACHED)});
    }
    return err(r.error());
  }
  Opened o{r.value(), false, generation_};
  // A packet opened with the next key proves that the peer holds it, so the update takes effect
  // only after authentication. From phase 0, generation 3, a phase 1 packet leads to phase 1,
  // generation 4, while slot 0 keeps the old key for late packets.
  if (other && !previous_kept) {
    generation_ = static_cast<uint16_t>(generation_ + 1);
    phase_ = pp;
    // Lets a later call tell an old packet of the previous phase from the start of the next
    // update, as both carry the same phase bit.
    phase_first_packet_ = pn;
    update_requested_ = false;
    // Arming the deadline also marks the other slot as holding the previous key, until on_timeout
    // replaces it.
    deadline_ = deadline;
    o.key_update = true;
    o.generation = generation_;
  }
  return o;
}

// Overwrites the slot that is not current with the successor of the current key. Its seal count
// restarts because the limit applies to each key.
void KeySet::derive_and_store_next_key() {
  crypto::OneRttKey next = slots_[phase_].key.derive_next_key();
  Limited &old = slots_[phase_ ^ 1];
  old.sealed = 0;
  old.confidentiality_limit = next.aead_confidentiality_limit();
  old.key = std::move(next);
}

// Returns true when the previous key was dropped. Clearing the deadline and storing the next key
// belong together: open_packet takes an unset deadline to mean that the other slot holds the next
// generation.
bool KeySet::on_timeout(Timestamp now) {
  if (!deadline_ || !deadline_->has_elapsed(now)) return false;
  deadline_.reset();
  derive_and_store_next_key();
  return true;
}

// Prints the suite, phase and generation and leaves out the key material.
std::string KeySet::debug() const {
  return std::string("KeySet { cipher_suite: ") + crypto::cipher_suite_name(cipher_suite()) +
         ", key_phase: " + std::to_string(phase_) + ", generation: " + std::to_string(generation_) + " }";
}

}  // namespace quic
