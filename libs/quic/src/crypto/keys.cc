// The packet-protection key schedule of RFC 9001 over the crypto library.
#include <bit>
#include <cstring>
#include <mutex>

#include <quzlc/aead.h>

#include "crypto/lc.h"
#include "quic/crypto.h"
#include "quzlc/api/aead.h"
#include "quzlc/api/cipher_key.h"
#include "quzlc/api/hkdf.h"
#include "quzlc/api/quic.h"
#include "immortal.h"

namespace quic::crypto {

namespace lc {
struct PacketKey {
  quzlc::api::aead::LessSafeKey key;
};
// Once new_key has filled this in, one of aes and chacha is set, and it points into key in this
// same object. The object must therefore stay at its address, which is why it lives behind a
// unique_ptr.
struct HeaderProtectionKey {
  quzlc::api::aead::quic::HeaderProtectionKey key;
  // An AES key's encryption schedule, taken once: each packet's mask is
  // then one block encrypted straight from the sample.
  const AES_KEY *aes = nullptr;
  // A ChaCha20 key's 32 bytes: each mask is then the first five key-stream
  // bytes written straight into the result.
  const uint8_t *chacha = nullptr;
};
}  // namespace lc

void wipe(void *p, size_t n) { lc::wipe(p, n); }

const char *cipher_suite_name(CipherSuite s) {
  switch (s) {
    case CipherSuite::TLS_AES_128_GCM_SHA256: return "TLS_AES_128_GCM_SHA256";
    case CipherSuite::TLS_AES_256_GCM_SHA384: return "TLS_AES_256_GCM_SHA384";
    case CipherSuite::TLS_CHACHA20_POLY1305_SHA256: return "TLS_CHACHA20_POLY1305_SHA256";
    case CipherSuite::Unknown: break;
  }
  // The switch has no default, so a compiler can warn about an enumerator left out. This return
  // also covers values outside the enumeration.
  return "Unknown";
}

std::optional<CipherSuite> suite_for(AeadAlgorithm a) {
  switch (a) {
    case AeadAlgorithm::Aes128Gcm: return CipherSuite::TLS_AES_128_GCM_SHA256;
    case AeadAlgorithm::Aes256Gcm: return CipherSuite::TLS_AES_256_GCM_SHA384;
    case AeadAlgorithm::ChaCha20Poly1305: return CipherSuite::TLS_CHACHA20_POLY1305_SHA256;
    // new_pair turns this into its own nullopt, so an algorithm without a suite here yields no
    // keys.
    default: return std::nullopt;
  }
}

namespace {

namespace api = quzlc::api;
namespace hpk = quzlc::api::aead::quic;

// HkdfLabel (RFC 8446 section 7.1) with an empty context.
template <size_t N>
struct Label {
  // Two bytes of output length, one of label length, the prefix, the label without its NUL, and
  // one byte of context length. "quic key" has N = 9, so with length 16 this is 18 bytes: 00 10,
  // 0e, "tls13 quic key", 00.
  std::array<uint8_t, 2 + 1 + 6 + N - 1 + 1> info{};
  constexpr Label(const char (&label)[N], uint16_t out_len) {
    info[0] = static_cast<uint8_t>(out_len >> 8);
    info[1] = static_cast<uint8_t>(out_len);
    info[2] = static_cast<uint8_t>(6 + N - 1);
    const char prefix[] = "tls13 ";
    for (size_t i = 0; i < 6; ++i) info[3 + i] = static_cast<uint8_t>(prefix[i]);
    for (size_t i = 0; i + 1 < N; ++i) info[9 + i] = static_cast<uint8_t>(label[i]);
    info[info.size() - 1] = 0;
  }
  Bytes bytes() const { return info; }
  // Read back from the encoded bytes, so the length asked of HKDF cannot differ from the one
  // written in the label.
  uint16_t len() const { return static_cast<uint16_t>(info[0] << 8 | info[1]); }
};

constexpr Label CLIENT_IN("client in", 32);
constexpr Label SERVER_IN("server in", 32);
constexpr Label KEY_16("quic key", 16);
constexpr Label KEY_32("quic key", 32);
constexpr Label IV_12("quic iv", 12);
constexpr Label HP_16("quic hp", 16);
constexpr Label HP_32("quic hp", 32);
// A key update yields a new secret as long as the suite's hash output, hence one label for SHA-256
// and one for SHA-384.
constexpr Label KU_32("quic ku", 32);
constexpr Label KU_48("quic ku", 48);

const api::hkdf::Algorithm &hash_of(CipherSuite s) {
  return s == CipherSuite::TLS_AES_256_GCM_SHA384 ? api::hkdf::kHkdfSha384 : api::hkdf::kHkdfSha256;
}

template <size_t N, size_t M>
void expand(const api::hkdf::Prk &prk, const Label<M> &label, SecretBytes<N> &out) {
  // The label's length sets both the HKDF output and the size out is given, so a SecretBytes<32>
  // carries just 16 bytes for an AES-128 key. Errors panic because the lengths are fixed constants
  // in this code and not input.
  auto okm = prk.expand({label.bytes()}, api::hkdf::Len{label.len()});
  if (okm.is_err()) panic("label size verified");
  if (okm.value().fill(out.resize(label.len())).is_err()) panic("fill size verified");
}

// The secret serves directly as the pseudorandom key, with no extract step, because traffic
// secrets already come out of a key derivation. The hash follows the secret's own suite.
api::hkdf::Prk prk_of(const Secret &s) { return api::hkdf::Prk::new_less_safe(hash_of(s.suite), s.value.bytes()); }

bool is_aes128(CipherSuite s) { return s == CipherSuite::TLS_AES_128_GCM_SHA256; }

const api::aead::Algorithm &aead_of(CipherSuite s) {
  switch (s) {
    case CipherSuite::TLS_AES_256_GCM_SHA384: return api::aead::kAes256Gcm;
    case CipherSuite::TLS_CHACHA20_POLY1305_SHA256: return api::aead::kChaCha20Poly1305;
    default: return api::aead::kAes128Gcm;
  }
}

// The per-packet nonce (RFC 9001 section 5.3): the IV with the packet
// number XORed into its last 8 bytes, big-endian. Built in two words (bytes
// 0..7 and 8..11) and stored once as such, so that the nonce's copies load
// what was stored whole instead of stalling on overlapping pieces.
void nonce_bytes(const SecretBytes<12> &iv, uint64_t pn, std::array<uint8_t, 12> &out) {
  // For packet number 0x0102 the last two IV bytes, 10 and 11, are XORed with 01 and 02 and the
  // others stay as they are.
  const uint8_t *v = iv.bytes().data();
  uint64_t w0;
  uint32_t w1;
  std::memcpy(&w0, v, 8);
  std::memcpy(&w1, v + 8, 4);
  // In memory order the big-endian number is bytes 4..11 of the nonce.
  const uint64_t n = pn & VarInt::MAX;
  // The swap puts the number's bytes in big-endian memory order. Its first four belong to bytes
  // 4..7, the upper half of w0 on this machine, and its last four are w1. For 0x0102, be is
  // 0x0201000000000000, so w0 is unchanged and w1 is XORed with 0x02010000, which lies in memory
  // as 00 00 01 02.
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t be = __builtin_bswap64(n);
    w0 ^= be << 32;
    w1 ^= static_cast<uint32_t>(be >> 32);
  } else {
    // Here the low half of w0 is already bytes 4..7 in memory, so the number needs no swap.
    w0 ^= n >> 32;
    w1 ^= static_cast<uint32_t>(n);
  }
  std::memcpy(out.data(), &w0, 8);
  std::memcpy(out.data() + 8, &w1, 4);
}

api::aead::Nonce make_nonce(const SecretBytes<12> &iv, uint64_t pn) {
  std::array<uint8_t, 12> out;
  nonce_bytes(iv, pn, out);
  // The library takes uniqueness on trust: it holds only if the caller never seals two packets
  // under one key with the same number. The local copy is wiped once the nonce object is made.
  api::aead::Nonce nonce = api::aead::Nonce::assume_unique_for_key(out);
  lc::wipe(out.data(), out.size());
  return nonce;
}

}  // namespace

// ---------------------------------------------------------------------------

HeaderKey::HeaderKey() = default;
// Defaulted in this file, where the type behind k_ is complete, as unique_ptr needs to delete it.
// A moved-from HeaderKey has a null k_, and mask panics on it.
HeaderKey::HeaderKey(HeaderKey &&) noexcept = default;
HeaderKey &HeaderKey::operator=(HeaderKey &&) noexcept = default;
HeaderKey::~HeaderKey() = default;

// The caller must pass exactly 16 bytes of sample and a key made by new_key; anything else panics
// instead of returning an error.
std::array<uint8_t, 5> HeaderKey::mask(Bytes sample) const {
  if (sample.size() != 16 || !k_) panic("sample length already checked");
  if (k_->aes) {
    std::array<uint8_t, 16> block;
    std::memcpy(block.data(), sample.data(), 16);
    // Encrypts in place, so the sample was copied first and the packet it comes from stays
    // untouched.
    quzlc::api::cipher::aes::aes_ecb_encrypt(*k_->aes, block);
    // One whole load of the block's front, so that the five bytes leave in a
    // register instead of through byte-sized stores and reloads.
    uint64_t front;
    std::memcpy(&front, block.data(), 8);
    lc::wipe(block.data(), block.size());
    std::array<uint8_t, 5> out;
    // Copies the first five bytes in memory order, so the result does not depend on the machine's
    // endianness.
    std::memcpy(out.data(), &front, 5);
    return out;
  }
  if (k_->chacha) {
    // The block counter is the sample's first four bytes, little-endian;
    // the nonce its other twelve.
    const uint8_t *c = sample.data();
    // A sample starting 01 00 00 00 gives counter 1. Each byte is widened to uint32_t before its
    // shift, as shifting a promoted int by 24 could reach the sign bit.
    const uint32_t counter = uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24;
    // ChaCha20 XORs its key stream onto the input, so the zeros set here come out as the bare key
    // stream. Without them the mask would be wrong.
    std::array<uint8_t, 5> out{};
    CRYPTO_chacha_20(out.data(), out.data(), out.size(), k_->chacha, c + 4, counter);
    return out;
  }
  auto mask = k_->key.header_mask(sample);
  if (mask.is_err()) panic("sample length already checked");
  return mask.value();
}

SuiteKey::SuiteKey() = default;
SuiteKey::SuiteKey(SuiteKey &&) noexcept = default;
SuiteKey &SuiteKey::operator=(SuiteKey &&) noexcept = default;
SuiteKey::~SuiteKey() = default;

SecretBytes<32> SuiteKey::new_key_secret(const Secret &secret) {
  SecretBytes<32> out;
  // Both labels have the same type, since the output length is a constructor argument and not a
  // template parameter, so one conditional can choose between them. AES-128 takes 16 bytes, the
  // other two suites 32.
  expand(prk_of(secret), is_aes128(secret.suite) ? KEY_16 : KEY_32, out);
  return out;
}

SecretBytes<12> SuiteKey::new_iv(const Secret &secret) {
  SecretBytes<12> out;
  expand(prk_of(secret), IV_12, out);
  return out;
}

// The header key is as long as the suite's packet key but comes from a different label, so the two
// are independent although they share a secret.
SecretBytes<32> SuiteKey::new_header_key_secret(const Secret &secret) {
  SecretBytes<32> out;
  expand(prk_of(secret), is_aes128(secret.suite) ? HP_16 : HP_32, out);
  return out;
}

// Takes the secret by value and derives the header key first, because from_secret then moves the
// secret into the SuiteKey.
std::pair<SuiteKey, HeaderKey> SuiteKey::new_key(Secret secret) {
  HeaderKey hk;
  {
    SecretBytes<32> hp = new_header_key_secret(secret);
    const hpk::Algorithm &alg = secret.suite == CipherSuite::TLS_CHACHA20_POLY1305_SHA256 ? hpk::kChaCha20
                                : is_aes128(secret.suite)                                ? hpk::kAes128
                                                                                         : hpk::kAes256;
    auto key = hpk::HeaderProtectionKey::create(alg, hp.bytes());
    if (key.is_err()) panic("header secret length already checked");
    // The key must reach its final heap address before the pointers into it are taken. Moving hk
    // afterwards moves only the unique_ptr, so they stay valid.
    hk.k_ = std::make_unique<lc::HeaderProtectionKey>(lc::HeaderProtectionKey{std::move(key).value()});
    if (hk.k_->key.key().is_aes())
      hk.k_->aes = &hk.k_->key.key().aes_encrypt_key();
    else
      hk.k_->chacha = hk.k_->key.key().chacha20_key().bytes.data();
  }
  return {from_secret(std::move(secret)), std::move(hk)};
}

// Builds the packet key and IV from one secret. new_key and update both end here, so first keys
// and updated keys are derived the same way.
SuiteKey SuiteKey::from_secret(Secret secret) {
  SuiteKey k;
  k.iv_ = new_iv(secret);
  {
    SecretBytes<32> kb = new_key_secret(secret);
    auto key = api::aead::UnboundKey::create(aead_of(secret.suite), kb.bytes());
    if (key.is_err()) panic("key size verified");
    k.key_ = std::make_unique<lc::PacketKey>(lc::PacketKey{api::aead::LessSafeKey(std::move(key).value())});
  }
  // Moved last, since the IV and key above were derived from it. It is kept because update needs
  // it for the next generation and the sealing and limit methods read its suite.
  k.secret_ = std::move(secret);
  return k;
}

// Derives the next generation from the current secret and leaves this key usable, so a caller can
// hold both while packets of the old phase still arrive. The header key is not touched: only
// packet keys change in a QUIC key update.
SuiteKey SuiteKey::update() const {
  Secret next;
  next.suite = secret_.suite;
  expand(prk_of(secret_), hash_of(secret_.suite) == api::hkdf::kHkdfSha384 ? KU_48 : KU_32, next.value);
  return from_secret(std::move(next));
}

bool SuiteKey::open_payload(uint64_t pn, Bytes header, std::span<uint8_t> payload) const {
  // The payload includes the tag at its end, so anything shorter than TAG_LEN cannot be a sealed
  // packet. Short input, an absent key and failed authentication all give the same false.
  if (payload.size() < TAG_LEN || !key_) return false;
  return key_->key.open_within(make_nonce(iv_, pn), header, payload).is_ok();
}

bool SuiteKey::seal_payload(uint64_t pn, Bytes header, std::span<uint8_t> payload, Bytes extra,
                            std::span<uint8_t> extra_and_tag) const {
  // extra_and_tag receives the encrypted extra chunk followed by the tag, so its size must be
  // exact. A mismatch is a caller's mistake and panics, while a failed seal returns false.
  if (extra_and_tag.size() != extra.size() + TAG_LEN) panic("the tag must follow the payload");
  if (!key_) return false;
  // The packet encoder lays the extra chunk's place right after the inline
  // payload. AES-GCM takes the chunk from where it is (the crypto library
  // seals the two pieces as one message in one pass where it can, and
  // otherwise copies the chunk into that place itself). For ChaCha20 the
  // chunk is copied in and the whole payload sealed in one call: sealing it
  // in two pieces starts the bulk routine twice and takes the bytes around
  // the seam one at a time, which costs more than the copy.
  if (!extra.empty() && secret_.suite == CipherSuite::TLS_CHACHA20_POLY1305_SHA256 &&
      payload.data() + payload.size() == extra_and_tag.data()) {
    // whole runs past the end of payload, which is valid only because the condition above found
    // extra_and_tag starting right there. With a 1000-byte payload and a 200-byte chunk, whole is
    // 1200 bytes and the tag goes at offset 200 of extra_and_tag.
    std::memcpy(extra_and_tag.data(), extra.data(), extra.size());
    const std::span<uint8_t> whole(payload.data(), payload.size() + extra.size());
    return key_->key.seal_in_place_with_extra(make_nonce(iv_, pn), header, whole, {},
                                              extra_and_tag.subspan(extra.size()))
        .is_ok();
  }
  return key_->key.seal_in_place_with_extra(make_nonce(iv_, pn), header, payload, extra, extra_and_tag).is_ok();
}

// Tells the caller whether batching suits this key. seal_batch itself checks only that a key is
// present, not the suite.
bool SuiteKey::seals_in_batches() const {
  return key_ && secret_.suite != CipherSuite::TLS_CHACHA20_POLY1305_SHA256;
}

bool SuiteKey::seal_batch(std::span<const SealJob> jobs) const {
  if (!key_) return false;
  // A GSO batch's worth at a time: the nonces and the call's descriptors on
  // the stack.
  constexpr size_t kMax = 64;
  // Each message points at its own nonce, so all nonces of a round must stay in place until the
  // batch call returns.
  std::array<std::array<uint8_t, 12>, kMax> nonces;
  std::array<EVP_AEAD_BATCH_MSG, kMax> msgs;
  bool all = true;
  for (size_t at = 0; at < jobs.size(); at += kMax) {
    // 150 jobs go out in rounds of 64, 64 and 22.
    const size_t n = std::min(kMax, jobs.size() - at);
    for (size_t i = 0; i < n; ++i) {
      const SealJob &j = jobs[at + i];
      if (j.extra_and_tag.size() != j.extra.size() + TAG_LEN) panic("the tag must follow the payload");
      nonce_bytes(iv_, j.pn, nonces[i]);
      // The payload pointer is given twice because input and output are the same buffer.
      msgs[i] = {nonces[i].data(), j.header.data(), j.header.size(), j.payload.data(), j.payload.data(),
                 j.payload.size(), j.extra.data(), j.extra.size(), j.extra_and_tag.data(), j.extra_and_tag.size(), 0};
    }
    // The call stands to the left of && so that it runs even after an earlier round failed. With
    // all first, short-circuiting would leave the later jobs unsealed. The result is true only if
    // every job in every round was sealed.
    all = key_->key.seal_batch(std::span(msgs.data(), n)) == n && all;
    lc::wipe(nonces.data(), n * sizeof(nonces[0]));
  }
  return all;
}

void SuiteKey::open_batch(std::span<OpenJob> jobs) const {
  constexpr size_t kMax = 64;
  std::array<std::array<uint8_t, 12>, kMax> nonces;
  std::array<EVP_AEAD_BATCH_MSG, kMax> msgs;
  // Maps each message back to its job, as skipped jobs leave the two numberings out of step.
  std::array<size_t, kMax> which;
  for (size_t at = 0; at < jobs.size(); at += kMax) {
    const size_t n = std::min(kMax, jobs.size() - at);
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      OpenJob &j = jobs[at + i];
      // Set first, so that a job skipped below reads as failed whatever the caller had left in it.
      j.ok = false;
      if (j.payload.size() < TAG_LEN || !key_) continue;
      // Cannot wrap, as shorter payloads were skipped above. The tag starts at this offset.
      const size_t len = j.payload.size() - TAG_LEN;
      nonce_bytes(iv_, j.pn, nonces[k]);
      msgs[k] = {nonces[k].data(), j.header.data(), j.header.size(), j.payload.data(), j.payload.data(), len,
                 nullptr, 0, j.payload.data() + len, TAG_LEN, 0};
      // If job 1 of three is too short, which becomes 0, 2 and k is 2, so the second message's
      // verdict goes to job 2.
      which[k++] = at + i;
    }
    if (k == 0) continue;
    key_->key.open_batch(std::span(msgs.data(), k));
    // One forged packet fails only its own job; the verdict is taken from each message and not
    // from the call as a whole.
    for (size_t i = 0; i < k; ++i) jobs[which[i]].ok = msgs[i].ok == 1;
    lc::wipe(nonces.data(), k * sizeof(nonces[0]));
  }
}

uint64_t SuiteKey::aead_confidentiality_limit() const {
  // Counts packets sealed under one key: 2^23 = 8388608 for the AES-GCM suites. For ChaCha20 the
  // maximum value means no practical limit, as QUIC packet numbers end below 2^62.
  return secret_.suite == CipherSuite::TLS_CHACHA20_POLY1305_SHA256 ? UINT64_MAX : uint64_t{1} << 23;
}

uint64_t SuiteKey::aead_integrity_limit() const {
  // Counts received packets that failed authentication, not packets sealed.
  return secret_.suite == CipherSuite::TLS_CHACHA20_POLY1305_SHA256 ? uint64_t{1} << 36 : uint64_t{1} << 52;
}

// ---------------------------------------------------------------------------

std::optional<std::pair<KeyPair, HeaderKeyPair>> KeyPair::new_pair(Role role, AeadAlgorithm aead, Bytes client_secret,
                                                                   Bytes server_secret) {
  auto suite = suite_for(aead);
  if (!suite) return std::nullopt;
  size_t want = hash_of(*suite).len();
  // Both secrets must match the suite's hash length, 48 bytes for SHA-384 and 32 for SHA-256.
  // Checking before the copies below means a wrong length yields nullopt and no half-built pair.
  if (client_secret.size() != want || server_secret.size() != want) return std::nullopt;
  Secret c{*suite, SecretBytes<48>(client_secret)};
  Secret s{*suite, SecretBytes<48>(server_secret)};
  bool client = role == Role::Client;
  // Each side seals with its own secret and opens with the peer's. Both calls test the same flag,
  // so c and s are each moved from exactly once.
  auto [sk, shk] = SuiteKey::new_key(client ? std::move(c) : std::move(s));
  auto [ok_, ohk] = SuiteKey::new_key(client ? std::move(s) : std::move(c));
  HeaderKeyPair hp{std::move(shk), std::move(ohk)};
  return std::pair<KeyPair, HeaderKeyPair>{KeyPair(std::move(sk), std::move(ok_)), std::move(hp)};
}

namespace {
// The QUIC version 1 initial salt (RFC 9001 section 5.2).
constexpr uint8_t INITIAL_SALT[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// This and the retry key are never destroyed: a worker may still start a
// connection while the process exits, after the static objects made since
// the runtime started are gone.
const api::hkdf::Salt &initial_signing_key() {
  // A function-local static is built on the first call, and concurrent first callers wait for it,
  // so no lock is needed here.
  static const detail::Immortal<api::hkdf::Salt> salt(api::hkdf::kHkdfSha256, INITIAL_SALT);
  return salt.get();
}

std::pair<InitialKey, InitialHeaderKey> initial_keys(Bytes cid, Role role) {
  // Both roles derive the same two secrets from the connection ID and differ only in which one is
  // local, so the client's sealing key is the server's opening key.
  auto [c, s] = InitialKey::secrets(cid);
  bool client = role == Role::Client;
  auto [sk, shk] = SuiteKey::new_key(client ? std::move(c) : std::move(s));
  auto [ok_, ohk] = SuiteKey::new_key(client ? std::move(s) : std::move(c));
  return {InitialKey(std::move(sk), std::move(ok_)), InitialHeaderKey{std::move(shk), std::move(ohk)}};
}
}  // namespace

std::pair<Secret, Secret> InitialKey::secrets(Bytes cid) {
  SecretBytes<255> ikm(cid);
  api::hkdf::Prk initial = initial_signing_key().extract(ikm.bytes());
  // Only the values are filled in below. The suite stays as Secret initializes it, and new_key
  // chooses the ciphers from it.
  Secret c, s;
  expand(initial, CLIENT_IN, c.value);
  expand(initial, SERVER_IN, s.value);
  return {std::move(c), std::move(s)};
}

std::pair<InitialKey, InitialHeaderKey> InitialKey::new_client(Bytes cid) { return initial_keys(cid, Role::Client); }
std::pair<InitialKey, InitialHeaderKey> InitialKey::new_server(Bytes cid) { return initial_keys(cid, Role::Server); }

// ---------------------------------------------------------------------------

namespace {
constexpr uint8_t RETRY_KEY[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t RETRY_NONCE[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

const api::aead::LessSafeKey &secret_key() {
  static const detail::Immortal<api::aead::LessSafeKey> key(
      api::aead::UnboundKey::create(api::aead::kAes128Gcm, RETRY_KEY).value());
  return key.get();
}
}  // namespace

RetryKey::Tag RetryKey::generate_tag(Bytes pseudo_packet) {
  std::array<uint8_t, 12> nonce;
  std::memcpy(nonce.data(), RETRY_NONCE, 12);
  Tag tag{};
  // The pseudo packet goes in as associated data and the plaintext is empty, so the tag is the
  // whole output. Key and nonce are fixed constants, so equal input gives an equal tag, which is
  // what lets validate recompute it.
  auto tag_only = secret_key().seal_in_place_detached_tag(api::aead::Nonce::assume_unique_for_key(nonce),
                                                          pseudo_packet, {});
  wipe(nonce.data(), nonce.size());
  if (tag_only.is_err() || tag_only.value().as_ref().size() != tag.size())
    panic("in_out len is 0 and should always be less than the nonce max bytes");
  std::memcpy(tag.data(), tag_only.value().as_ref().data(), tag.size());
  return tag;
}

Result<Ok, packet_protection::Error> RetryKey::validate(Bytes pseudo_packet, Bytes tag) {
  Tag expected = generate_tag(pseudo_packet);
  // The size test must come first: ct_equal is given one length for both buffers and would read
  // past a shorter tag.
  if (tag.size() != expected.size() || !lc::ct_equal(expected.data(), tag.data(), expected.size()))
    return err(packet_protection::Error{reason::DECRYPT_ERROR});
  return ok;
}

}  // namespace quic::crypto
