// Packet-protection keys (RFC 9001 section 5): the Initial keys derived from
// the client's first Destination Connection ID, the Retry integrity tag, and
// the keys of the three TLS 1.3 suites derived from a traffic secret, with
// their key update (RFC 9001 section 6).
//
// Keys format as their type or suite name only; every buffer of key bytes is
// wiped before it is released.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "quic/codec.h"
#include "quic/error.h"
#include "quic/event.h"

namespace quic::crypto {

// Holders of the crypto library's key types (src/crypto/keys.cc).
namespace lc {
struct PacketKey;
struct HeaderProtectionKey;
}  // namespace lc

enum class CipherSuite : uint8_t {
  TLS_AES_128_GCM_SHA256,
  TLS_AES_256_GCM_SHA384,
  TLS_CHACHA20_POLY1305_SHA256,
  Unknown
};
const char *cipher_suite_name(CipherSuite s);

// The AEAD of a negotiated TLS 1.3 suite, as the TLS library reports it.
enum class AeadAlgorithm : uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305, Aes256GcmSiv, Other };
// The suite an AEAD selects, or none for any but the three TLS 1.3 AEADs.
std::optional<CipherSuite> suite_for(AeadAlgorithm a);

using Role = event::EndpointType;

// Key bytes held on the stack of their user and wiped when it goes away.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b);
  SecretBytes(const SecretBytes &o) : len_(o.len_) { b_ = o.b_; }
  SecretBytes &operator=(const SecretBytes &o) {
    b_ = o.b_;
    len_ = o.len_;
    return *this;
  }
  ~SecretBytes();
  Bytes bytes() const { return {b_.data(), len_}; }
  std::span<uint8_t> resize(size_t n);
  size_t size() const { return len_; }
  friend bool operator==(const SecretBytes &a, const SecretBytes &b) { return ct_equal(a.bytes(), b.bytes()); }

 private:
  std::array<uint8_t, N> b_{};
  size_t len_ = 0;
};
void wipe(void *p, size_t n);
template <size_t N>
SecretBytes<N>::SecretBytes(Bytes b) {
  if (b.size() > N) panic("key bytes longer than their buffer");
  resize(b.size());
  if (!b.empty()) std::memcpy(b_.data(), b.data(), b.size());
}
template <size_t N>
SecretBytes<N>::~SecretBytes() {
  wipe(b_.data(), N);
}
template <size_t N>
std::span<uint8_t> SecretBytes<N>::resize(size_t n) {
  if (n > N) panic("key bytes longer than their buffer");
  len_ = n;
  return {b_.data(), n};
}

// A TLS traffic secret of a suite's hash (32 bytes for SHA-256, 48 for SHA-384).
struct Secret {
  CipherSuite suite = CipherSuite::TLS_AES_128_GCM_SHA256;
  SecretBytes<48> value;
  std::string debug() const { return "Secret"; }
};

// One direction's header-protection key.
class HeaderKey {
 public:
  HeaderKey();
  HeaderKey(HeaderKey &&) noexcept;
  HeaderKey &operator=(HeaderKey &&) noexcept;
  ~HeaderKey();
  // The 5-byte mask of a 16-byte sample; any other length is a broken
  // invariant of the packet codec.
  std::array<uint8_t, 5> mask(Bytes sample) const;
  static constexpr size_t sample_len() { return 16; }
  std::string debug() const { return "HeaderKey"; }

 private:
  friend class SuiteKey;
  std::unique_ptr<lc::HeaderProtectionKey> k_;
};

// Sealing (local) and opening (remote) header keys.
struct HeaderKeyPair {
  HeaderKey sealer;
  HeaderKey opener;
  std::array<uint8_t, 5> sealing_header_protection_mask(Bytes sample) const { return sealer.mask(sample); }
  std::array<uint8_t, 5> opening_header_protection_mask(Bytes sample) const { return opener.mask(sample); }
  static constexpr size_t sealing_sample_len() { return 16; }
  static constexpr size_t opening_sample_len() { return 16; }
  std::string debug() const { return "HeaderKey"; }
};
using HeaderProtectionKeys = HeaderKeyPair;
using InitialHeaderKey = HeaderKeyPair;

inline constexpr size_t TAG_LEN = 16;

namespace reason {
inline constexpr const char *DECRYPT_ERROR = "DECRYPT_ERROR";
inline constexpr const char *INTERNAL_ERROR = "INTERNAL_ERROR";
}  // namespace reason


// A packet whose payload waits in a batch for its seal: the arguments of
// SuiteKey::encrypt.
struct SealJob {
  uint64_t pn = 0;
  Bytes header;
  std::span<uint8_t> payload;
  Bytes extra;
  std::span<uint8_t> extra_and_tag;
};

// A packet opened ahead in a batch: the arguments of SuiteKey::decrypt
// (`payload` is the ciphertext and its tag) and the verdict.
struct OpenJob {
  uint64_t pn = 0;
  Bytes header;
  std::span<uint8_t> payload;
  bool ok = false;
};

// One direction's packet key of a suite: the AEAD key, the IV and the
// traffic secret it came from (kept for the next generation).
class SuiteKey {
 public:
  SuiteKey();
  SuiteKey(SuiteKey &&) noexcept;
  SuiteKey &operator=(SuiteKey &&) noexcept;
  ~SuiteKey();

  // The key and header key of a secret of the suite's hash.
  static std::pair<SuiteKey, HeaderKey> new_key(Secret secret);
  // The packet-key bytes and IV a secret gives (tests and key logs compare them).
  static SecretBytes<32> new_key_secret(const Secret &secret);
  static SecretBytes<12> new_iv(const Secret &secret);
  static SecretBytes<32> new_header_key_secret(const Secret &secret);
  // The next generation (RFC 9001 section 6.1); this key is unchanged.
  SuiteKey update() const;
  const Secret &secret() const { return secret_; }

  // Opens `payload` (ciphertext and 16-byte tag) in place.
  Result<Ok, packet_protection::Error> decrypt(uint64_t packet_number, Bytes header,
                                               std::span<uint8_t> payload) const {
    if (!open_payload(packet_number, header, payload)) return err(packet_protection::Error{reason::DECRYPT_ERROR});
    return ok;
  }
  // Seals `payload` in place, `extra` into the front of `extra_and_tag`,
  // which then takes the tag (its size is extra.size() + 16).
  Result<Ok, packet_protection::Error> encrypt(uint64_t packet_number, Bytes header, std::span<uint8_t> payload,
                                               Bytes extra, std::span<uint8_t> extra_and_tag) const {
    if (!seal_payload(packet_number, header, payload, extra, extra_and_tag))
      return err(packet_protection::Error{reason::INTERNAL_ERROR});
    return ok;
  }
  // Seals every job as encrypt would, in one call of the crypto library
  // per batch of up to 64 (its fixed cost per call, the call layers and the
  // wipe of the kernel's stack frame paid once per batch); false if any
  // failed. Worth it for the AES-GCM suites (`seals_in_batches`); a
  // ChaCha20 key seals each job on its own.
  bool seal_batch(std::span<const SealJob> jobs) const;
  bool seals_in_batches() const;
  // Opens every job as decrypt would, in batches of up to 64 the same way;
  // each job's verdict in its `ok` (a failed one's plaintext zeroed).
  void open_batch(std::span<OpenJob> jobs) const;
  static constexpr size_t tag_len() { return TAG_LEN; }
  uint64_t aead_confidentiality_limit() const;
  uint64_t aead_integrity_limit() const;
  CipherSuite cipher_suite() const { return secret_.suite; }
  std::string debug() const { return cipher_suite_name(cipher_suite()); }

 private:
  // The packet key and IV of a secret; the header key is left to the caller.
  static SuiteKey from_secret(Secret secret);
  // The AEAD calls behind decrypt and encrypt. They answer with a plain
  // flag: the result type is built where it is read, in the caller, since a
  // result put together in memory and returned in registers is read back
  // whole right after a one-byte store of its tag (a stalled load on every
  // packet).
  bool open_payload(uint64_t pn, Bytes header, std::span<uint8_t> payload) const;
  bool seal_payload(uint64_t pn, Bytes header, std::span<uint8_t> payload, Bytes extra,
                    std::span<uint8_t> extra_and_tag) const;
  Secret secret_;
  std::unique_ptr<lc::PacketKey> key_;
  SecretBytes<12> iv_;
};
using NegotiatedCipherSuite = SuiteKey;
using ZeroRttKey = SuiteKey;
using ZeroRttHeaderKey = HeaderKey;

// A sealer (our direction) and an opener (the peer's) of one suite: the
// Initial, Handshake and 1-RTT packet keys.
class KeyPair {
 public:
  KeyPair() = default;
  KeyPair(SuiteKey sealer, SuiteKey opener) : sealer_(std::move(sealer)), opener_(std::move(opener)) {}
  // From the client's and the server's traffic secrets; none for an AEAD
  // other than the three TLS 1.3 ones.
  static std::optional<std::pair<KeyPair, HeaderKeyPair>> new_pair(Role role, AeadAlgorithm aead, Bytes client_secret,
                                                                  Bytes server_secret);
  // The next generation of both directions; header keys never change.
  KeyPair derive_next_key() const { return {sealer_.update(), opener_.update()}; }

  Result<Ok, packet_protection::Error> decrypt(uint64_t pn, Bytes header, std::span<uint8_t> payload) const {
    return opener_.decrypt(pn, header, payload);
  }
  Result<Ok, packet_protection::Error> encrypt(uint64_t pn, Bytes header, std::span<uint8_t> payload, Bytes extra,
                                               std::span<uint8_t> extra_and_tag) const {
    return sealer_.encrypt(pn, header, payload, extra, extra_and_tag);
  }
  static constexpr size_t tag_len() { return TAG_LEN; }
  uint64_t aead_confidentiality_limit() const { return sealer_.aead_confidentiality_limit(); }
  uint64_t aead_integrity_limit() const { return opener_.aead_integrity_limit(); }
  CipherSuite cipher_suite() const { return sealer_.cipher_suite(); }
  bool seal_batch(std::span<const SealJob> jobs) const { return sealer_.seal_batch(jobs); }
  void open_batch(std::span<OpenJob> jobs) const { opener_.open_batch(jobs); }
  bool seals_in_batches() const { return sealer_.seals_in_batches(); }
  const SuiteKey &sealer() const { return sealer_; }
  const SuiteKey &opener() const { return opener_; }
  std::string debug() const { return cipher_suite_name(cipher_suite()); }

 private:
  SuiteKey sealer_;
  SuiteKey opener_;
};
using PacketKeys = KeyPair;
using HandshakeKey = KeyPair;
using OneRttKey = KeyPair;

// The Initial keys of RFC 9001 section 5.2 from the Destination Connection
// ID of the client's first Initial packet.
struct InitialKey : KeyPair {
  using KeyPair::KeyPair;
  static std::pair<InitialKey, InitialHeaderKey> new_client(Bytes connection_id);
  static std::pair<InitialKey, InitialHeaderKey> new_server(Bytes connection_id);
  // The client's and the server's Initial secrets (key logs and tests).
  static std::pair<Secret, Secret> secrets(Bytes connection_id);
  std::string debug() const { return "InitialKey"; }
};

// The Retry integrity tag of RFC 9001 section 5.8.
struct RetryKey {
  using Tag = std::array<uint8_t, 16>;
  static Tag generate_tag(Bytes pseudo_packet);
  static Result<Ok, packet_protection::Error> validate(Bytes pseudo_packet, Bytes tag);
};

}  // namespace quic::crypto
