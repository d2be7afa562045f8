// Packet protection (RFC 9001 section 5): header protection and AEAD opening
// of received packets in place, the writer of protected Initial, Handshake
// and short-header packets, and the 1-RTT key set with key update and the
// AEAD limits (RFC 9001 section 6).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/codec.h"
#include "quic/crypto.h"
#include "quic/error.h"
#include "quic/packet.h"
#include "quic/time.h"

namespace quic {

// The text a decoder error carries as a packet-protection error.
packet_protection::Error protection_error_from(const DecoderError &e);

// A received packet whose header protection is gone; the payload is still
// sealed.
struct UnprotectedPacket {
  ProtectedPacket::Kind kind = ProtectedPacket::Kind::Short;
  uint8_t first_byte = 0;  // unmasked
  uint32_t version = 0;
  std::span<uint8_t> packet;
  size_t packet_number_offset = 0;
  uint8_t packet_number_len = 1;
  PacketNumber packet_number;
  uint8_t key_phase = 0;  // Short
  bool spin_bit = false;  // Short
  CheckedRange dcid, scid, token;
  size_t header_len() const { return packet_number_offset + packet_number_len; }
};

// An opened packet: the header (associated data) and the plaintext, both in
// the datagram's buffer.
struct CleartextPacket {
  ProtectedPacket::Kind kind = ProtectedPacket::Kind::Short;
  uint8_t first_byte = 0;
  uint32_t version = 0;
  PacketNumber packet_number;
  uint8_t key_phase = 0;
  bool spin_bit = false;
  std::span<uint8_t> header;
  std::span<uint8_t> payload;
  CheckedRange dcid, scid, token;
  Bytes destination_connection_id() const { return Bytes(header).subspan(dcid.start, dcid.len()); }
};

// Why a packet could not be opened: a decryption failure drops the packet,
// a transport error closes the connection.
struct OpenError {
  std::optional<packet_protection::Error> protection;
  std::optional<transport::Error> transport;
  bool is_transport() const { return transport.has_value(); }
  std::string display() const { return transport ? transport->display() : protection->display(); }
};

// Removes header protection from an Initial, Handshake, 0-RTT or short-header
// packet in place and expands its packet number against `largest` (the
// largest received in its space, whose space the result takes).
Result<UnprotectedPacket, packet_protection::Error> unprotect(const crypto::HeaderKeyPair &key,
                                                              const ProtectedPacket &packet, PacketNumber largest);
// Opens the payload in place and checks the reserved bits.
Result<CleartextPacket, OpenError> decrypt(const crypto::KeyPair &key, const UnprotectedPacket &packet);

// ---------------------------------------------------------------------------
// Writing packets

// Applies header protection to a sealed packet whose packet number of
// `packet_number_len` bytes starts at `packet_number_offset`.
Result<Ok, DecoderError> protect(const crypto::HeaderKeyPair &key, std::span<uint8_t> packet,
                                 size_t packet_number_offset, size_t packet_number_len);

// What fills a packet's payload (the packet space's transmission).
struct PacketPayloadEncoder {
  virtual ~PacketPayloadEncoder() = default;
  virtual bool has_transmission_interest() const = 0;
  // Writes the payload into `buffer` (which may hold one attached segment),
  // at least `min_payload_len` bytes when it writes anything.
  virtual void encode(EncoderBuffer &buffer, size_t min_payload_len, size_t header_len, size_t tag_len) = 0;
};

// The two payloads an Initial carries without a packet space, never
// padded: a ready payload copied byte for byte (an early connection close),
// and one CRYPTO frame at an offset over a byte slice (the reachability
// probe). Either writes nothing, so that the packet is refused as
// EmptyPayload, when it is shorter than the packet's minimum payload.
class VerbatimPayload final : public PacketPayloadEncoder {
 public:
  explicit VerbatimPayload(Bytes payload) : payload_(payload) {}
  bool has_transmission_interest() const override { return !payload_.empty(); }
  void encode(EncoderBuffer &buffer, size_t min_payload_len, size_t, size_t) override;

 private:
  Bytes payload_;
};

class CryptoFramePayload final : public PacketPayloadEncoder {
 public:
  CryptoFramePayload(uint64_t offset, Bytes data) : offset_(offset), data_(data) {}
  bool has_transmission_interest() const override { return true; }
  void encode(EncoderBuffer &buffer, size_t min_payload_len, size_t, size_t) override;

 private:
  uint64_t offset_;
  Bytes data_;
};

namespace packet {
struct Short {
  Bytes destination_connection_id;
  bool spin_bit = false;
  uint8_t key_phase = 0;
  PacketNumber packet_number;
};
struct Initial {
  uint32_t version = 1;
  Bytes destination_connection_id;
  Bytes source_connection_id;
  Bytes token;
  PacketNumber packet_number;
};
struct Handshake {
  uint32_t version = 1;
  Bytes destination_connection_id;
  Bytes source_connection_id;
  PacketNumber packet_number;
};
}  // namespace packet

struct PacketEncodingError {
  enum class Kind : uint8_t { PacketNumberTruncationError, InsufficientSpace, EmptyPayload, AeadLimitReached };
  Kind kind = Kind::EmptyPayload;
  const char *name() const;
  std::string debug() const { return name(); }
  friend bool operator==(const PacketEncodingError &, const PacketEncodingError &) = default;
};

struct EncodedPacket {
  std::span<uint8_t> packet;  // the protected packet at the front of the buffer
  std::span<uint8_t> rest;    // the buffer after it
};

// Short packets written in full whose seal and header protection wait for
// the end of their batch (a GSO batch's packets sealed in one call of the
// crypto library instead of one each). A queued packet's bytes are its
// plaintext until `flush`, which whoever holds the queue calls before any of
// them leaves. A packet whose payload ends in a chunk of the sender's data
// keeps a reference to the chunk until then.
class SealQueue {
 public:
  // The queue seals what it holds once it holds this many packets: the
  // batch's packets are then still in the core's first-level cache, and the
  // connection's own state stays there too (sealing a whole GSO batch of 44
  // at once pushed it out, and the frame encoding that followed paid for
  // it).
  static constexpr size_t FLUSH_AT = 8;
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }
  // Seals and protects every queued packet, in order: one seal call per run
  // of packets under one key.
  void flush();

 private:
  friend Result<EncodedPacket, PacketEncodingError> encode_packet(const packet::Short &, PacketPayloadEncoder &,
                                                                  const crypto::KeyPair &,
                                                                  const crypto::HeaderKeyPair &, PacketNumber,
                                                                  std::optional<size_t>, std::span<uint8_t>,
                                                                  SealQueue *);
  struct Pending {
    const crypto::KeyPair *key;
    const crypto::HeaderKeyPair *hk;
    crypto::SealJob job;
    std::span<uint8_t> packet;
    size_t pn_offset;
    size_t pn_len;
    wuk::Bytes chunk;
  };
  std::vector<Pending> pending_;
  std::vector<crypto::SealJob> jobs_;
};

// Writes one protected packet at the front of `buffer`. On an error the
// buffer's bytes are not part of any packet. With a queue whose key seals
// in batches, the packet is written unsealed and queued (its length and
// place are final).
Result<EncodedPacket, PacketEncodingError> encode_packet(const packet::Short &p, PacketPayloadEncoder &payload,
                                                         const crypto::KeyPair &key,
                                                         const crypto::HeaderKeyPair &header_key,
                                                         PacketNumber largest_acked,
                                                         std::optional<size_t> min_packet_len,
                                                         std::span<uint8_t> buffer, SealQueue *defer = nullptr);
Result<EncodedPacket, PacketEncodingError> encode_packet(const packet::Initial &p, PacketPayloadEncoder &payload,
                                                         const crypto::KeyPair &key,
                                                         const crypto::HeaderKeyPair &header_key,
                                                         PacketNumber largest_acked,
                                                         std::optional<size_t> min_packet_len,
                                                         std::span<uint8_t> buffer);
Result<EncodedPacket, PacketEncodingError> encode_packet(const packet::Handshake &p, PacketPayloadEncoder &payload,
                                                         const crypto::KeyPair &key,
                                                         const crypto::HeaderKeyPair &header_key,
                                                         PacketNumber largest_acked,
                                                         std::optional<size_t> min_packet_len,
                                                         std::span<uint8_t> buffer);

// ---------------------------------------------------------------------------
// 1-RTT keys

class KeySet {
 public:
  static constexpr uint64_t DEFAULT_KEY_UPDATE_WINDOW = 10'000;
  KeySet(crypto::OneRttKey key, uint64_t key_update_window);

  // Seals a short-header packet with the key of the current phase, or of
  // the next one once the current key nears its confidentiality limit; the
  // packet's key phase is set from the key used.
  Result<EncodedPacket, PacketEncodingError> encrypt_packet(packet::Short p, PacketPayloadEncoder &payload,
                                                            const crypto::HeaderKeyPair &header_key,
                                                            PacketNumber largest_acked,
                                                            std::optional<size_t> min_packet_len,
                                                            std::span<uint8_t> buffer, SealQueue *defer = nullptr);

  struct Opened {
    CleartextPacket packet;
    bool key_update = false;
    uint16_t generation = 0;
  };
  // Opens a short-header packet. A packet of the other phase numbered from
  // the current phase's first packet on is the peer's key update: the phase
  // flips and the key derivation deadline is set to `deadline`. One numbered
  // below opens with the previous key while it is kept and changes nothing.
  Result<Opened, OpenError> decrypt_packet(const UnprotectedPacket &p, Timestamp deadline);
  // A receive batch's packets of the current phase opened ahead with that
  // phase's key in one call of the crypto library; nothing of the set
  // changes. `finish_open` then does for each, in order, what
  // decrypt_packet does with the verdict of its own call (the key it
  // would use is the same: a phase flip keeps both slots), so the limits,
  // the failure count and a key update come out as they would.
  void open_ahead(std::span<crypto::OpenJob> jobs) const { slots_[phase_].key.open_batch(jobs); }
  Result<Opened, OpenError> finish_open(const UnprotectedPacket &p, bool opened, Timestamp deadline);

  // A key update of ours: packets go out in the other phase (with the next
  // generation) from now on; the phase is ours once the peer answers in it.
  // Refused (false) while the previous update's old key is still kept.
  bool initiate_key_update() {
    if (deadline_ || update_requested_) return false;
    update_requested_ = true;
    return true;
  }
  bool key_update_in_progress() const { return update_requested_; }
  // After the deadline: the next generation replaces the previous key.
  void derive_and_store_next_key();
  std::optional<Timestamp> key_derivation_deadline() const { return deadline_; }
  void clear_key_derivation_deadline() { deadline_.reset(); }
  // Fires the deadline when it has passed: true when it derived keys.
  bool on_timeout(Timestamp now);

  uint8_t key_phase() const { return phase_; }
  uint16_t generation() const { return generation_; }
  uint64_t decryption_failures() const { return failures_; }
  uint64_t sealed_count(uint8_t phase) const { return slots_[phase & 1].sealed; }
  // Tests reach the confidentiality limits without sealing millions of packets.
  void set_sealed_count_for_test(uint8_t phase, uint64_t n) { slots_[phase & 1].sealed = n; }
  void set_decryption_failures_for_test(uint64_t n) { failures_ = n; }
  void set_generation_for_test(uint16_t g) { generation_ = g; }
  const crypto::OneRttKey &key(uint8_t phase) const { return slots_[phase & 1].key; }
  crypto::CipherSuite cipher_suite() const { return slots_[0].key.cipher_suite(); }
  std::string debug() const;

 private:
  // decrypt_packet, with the AEAD's verdict given when `opened` is.
  Result<Opened, OpenError> open_packet(const UnprotectedPacket &p, Timestamp deadline, const bool *opened);
  struct Limited {
    uint64_t sealed = 0;
    uint64_t confidentiality_limit = 0;
    crypto::OneRttKey key;
  };
  std::array<Limited, 2> slots_;
  std::optional<Timestamp> deadline_;
  uint64_t failures_ = 0;
  uint64_t integrity_limit_ = 0;
  uint64_t window_ = 0;
  uint16_t generation_ = 0;
  uint8_t phase_ = 0;
  bool update_requested_ = false;
  uint64_t phase_first_packet_ = 0;  // the first packet received in the current phase
};

}  // namespace quic
