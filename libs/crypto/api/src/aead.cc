/*
 * Builds AEAD contexts from raw keys and runs sealing and opening over them. Contexts start in
 * AeadCtx::build, which the per-cipher factories call with a fixed descriptor and key length;
 * UnboundKey then pairs a context with its Algorithm and makes the library calls in place on the
 * caller's buffer. The TLS record keys and the random-nonce key are UnboundKeys made on special
 * context variants, so the variant decides where the nonce comes from. Nonces come from the
 * caller, from the two counters or from the random generator, and failures are flattened to
 * Unspecified.
 */
#include "quzlc/api/aead.h"

#include <string.h>

#include <quzlc/mem.h>
#include <quzlc/rand.h>

#include "wuk/runtime/panic.h"

namespace quzlc::api::aead {

// A value outside the enumerators falls past the switch and reads as "?"; with no default case the
// compiler can warn when a new enumerator is left out.
std::string_view name(AlgorithmId id) {
  switch (id) {
    case AlgorithmId::AES_128_GCM: return "AES_128_GCM";
    case AlgorithmId::AES_192_GCM: return "AES_192_GCM";
    case AlgorithmId::AES_256_GCM: return "AES_256_GCM";
    case AlgorithmId::AES_128_GCM_SIV: return "AES_128_GCM_SIV";
    case AlgorithmId::AES_256_GCM_SIV: return "AES_256_GCM_SIV";
    case AlgorithmId::CHACHA20_POLY1305: return "CHACHA20_POLY1305";
  }
  return "?";
}

std::string_view name(TlsProtocolId id) { return id == TlsProtocolId::TLS12 ? "TLS12" : "TLS13"; }

// --- contexts ---------------------------------------------------------------

AeadCtx::Result AeadCtx::build(Variant variant, const EVP_AEAD *aead, size_t want_len, Key key, size_t tag_len,
                               std::optional<Direction> direction) {
  // Checked before anything is allocated, so a 16-byte key handed to an AES-256 factory is refused
  // here.
  if (key.size() != want_len) return wuk::err(Unspecified{});
  auto *ctx = static_cast<EVP_AEAD_CTX *>(ZIDUVUD_malloc(sizeof(EVP_AEAD_CTX)));
  if (ctx == nullptr) return wuk::err(Unspecified{});
  // Zeroing first puts the context in a state that EVP_AEAD_CTX_free can clean up even when the
  // init that follows fails.
  EVP_AEAD_CTX_zero(ctx);
  // The TLS variants carry a direction and need the init that records it; the rest pass nullopt.
  // The cast needs Direction's values to equal those of evp_aead_direction_t.
  const int rc = direction ? EVP_AEAD_CTX_init_with_direction(ctx, aead, key.data(), key.size(), tag_len,
                                                             static_cast<evp_aead_direction_t>(*direction))
                           : EVP_AEAD_CTX_init(ctx, aead, key.data(), key.size(), tag_len, nullptr);
  if (rc != 1) {
    EVP_AEAD_CTX_free(ctx);
    return wuk::err(Unspecified{});
  }
  return AeadCtx(variant, ctx);
}

AeadCtx::Result AeadCtx::aes_128_gcm(Key key, size_t tag_len) {
  return build(Variant::Aes128Gcm, EVP_aead_aes_128_gcm(), 16, key, tag_len, std::nullopt);
}
AeadCtx::Result AeadCtx::aes_192_gcm(Key key, size_t tag_len) {
  return build(Variant::Aes192Gcm, EVP_aead_aes_192_gcm(), 24, key, tag_len, std::nullopt);
}
AeadCtx::Result AeadCtx::aes_256_gcm(Key key, size_t tag_len) {
  return build(Variant::Aes256Gcm, EVP_aead_aes_256_gcm(), 32, key, tag_len, std::nullopt);
}
AeadCtx::Result AeadCtx::aes_128_gcm_siv(Key key, size_t tag_len) {
  return build(Variant::Aes128GcmSiv, EVP_aead_aes_128_gcm_siv(), 16, key, tag_len, std::nullopt);
}
AeadCtx::Result AeadCtx::aes_256_gcm_siv(Key key, size_t tag_len) {
  return build(Variant::Aes256GcmSiv, EVP_aead_aes_256_gcm_siv(), 32, key, tag_len, std::nullopt);
}
// The random-nonce descriptors count the nonce as part of the tag, so the two lengths are added: a
// 16-byte tag and a 12-byte nonce give 28. seal_rand_nonce and open rely on that layout.
AeadCtx::Result AeadCtx::aes_128_gcm_randnonce(Key key, size_t tag_len, size_t nonce_len) {
  return build(Variant::Aes128GcmRandNonce, EVP_aead_aes_128_gcm_randnonce(), 16, key, tag_len + nonce_len,
               std::nullopt);
}
AeadCtx::Result AeadCtx::aes_256_gcm_randnonce(Key key, size_t tag_len, size_t nonce_len) {
  return build(Variant::Aes256GcmRandNonce, EVP_aead_aes_256_gcm_randnonce(), 32, key, tag_len + nonce_len,
               std::nullopt);
}
// A sealing context of this kind makes the library insist on nonces that increase from record to
// record, so one context must not serve two unrelated nonce sequences.
AeadCtx::Result AeadCtx::aes_128_gcm_tls12(Key key, size_t tag_len, Direction direction) {
  return build(Variant::Aes128GcmTls12, EVP_aead_aes_128_gcm_tls12(), 16, key, tag_len, direction);
}
AeadCtx::Result AeadCtx::aes_256_gcm_tls12(Key key, size_t tag_len, Direction direction) {
  return build(Variant::Aes256GcmTls12, EVP_aead_aes_256_gcm_tls12(), 32, key, tag_len, direction);
}
// TLS 1.3 nonces are a counter XORed with a fixed mask. When sealing, the library takes the first
// nonce as record zero to learn the mask, then requires the counter to increase.
AeadCtx::Result AeadCtx::aes_128_gcm_tls13(Key key, size_t tag_len, Direction direction) {
  return build(Variant::Aes128GcmTls13, EVP_aead_aes_128_gcm_tls13(), 16, key, tag_len, direction);
}
AeadCtx::Result AeadCtx::aes_256_gcm_tls13(Key key, size_t tag_len, Direction direction) {
  return build(Variant::Aes256GcmTls13, EVP_aead_aes_256_gcm_tls13(), 32, key, tag_len, direction);
}
AeadCtx::Result AeadCtx::chacha20(Key key, size_t tag_len) {
  return build(Variant::ChaCha20, EVP_aead_chacha20_poly1305(), 32, key, tag_len, std::nullopt);
}

namespace aes_gcm {
AeadCtx::Result init_128_aead(std::span<const uint8_t> key, size_t tag_len) { return AeadCtx::aes_128_gcm(key, tag_len); }
AeadCtx::Result init_256_aead(std::span<const uint8_t> key, size_t tag_len) { return AeadCtx::aes_256_gcm(key, tag_len); }
AeadCtx::Result init_128_aead_siv(std::span<const uint8_t> key, size_t tag_len) {
  return AeadCtx::aes_128_gcm_siv(key, tag_len);
}
AeadCtx::Result init_256_aead_siv(std::span<const uint8_t> key, size_t tag_len) {
  return AeadCtx::aes_256_gcm_siv(key, tag_len);
}
}  // namespace aes_gcm
namespace chacha {
AeadCtx::Result init_chacha_aead(std::span<const uint8_t> key, size_t tag_len) { return AeadCtx::chacha20(key, tag_len); }
}  // namespace chacha

// --- nonces and tags ----------------------------------------------------------

wuk::Result<Nonce, Unspecified> Nonce::try_assume_unique_for_key(std::span<const uint8_t> bytes) {
  // The conversion can fail, and that is all that is tested; that the nonce is new for the key is
  // the caller's promise.
  auto iv = iv::Iv96::try_from(bytes);
  if (iv.is_err()) return wuk::err(Unspecified{});
  return Nonce(std::move(iv).value());
}

std::span<const uint8_t> Tag::as_ref() const {
  // len_ is written by the library through a pointer in UnboundKey::detached, so it is checked
  // before it bounds a span over the fixed array.
  if (len_ > kMaxTagLen) wuk::panic("tag length above the largest tag");
  return {bytes_.data(), len_};
}

// --- keys ---------------------------------------------------------------------

wuk::Result<UnboundKey, Unspecified> UnboundKey::create(const Algorithm &algorithm, std::span<const uint8_t> key) {
  auto ctx = algorithm.init(key, kTagLen);
  if (ctx.is_err()) return wuk::err(Unspecified{});
  return UnboundKey(algorithm, std::move(ctx).value());
}

UnboundKey UnboundKey::from_okm(const hkdf::Okm<Algorithm> &okm) {
  const Algorithm &algorithm = okm.len();
  // scratch is a fixed 32 bytes, enough for AES-256 and ChaCha20; a longer key would make the span
  // below run past it.
  if (algorithm.key_len() > 32) wuk::panic("AEAD key longer than 32 bytes");
  std::array<uint8_t, 32> scratch{};
  const std::span<uint8_t> bytes(scratch.data(), algorithm.key_len());
  // Failure panics instead of returning: the length comes from the Algorithm that the Okm carries,
  // so a refusal would be a broken invariant and not bad input.
  if (okm.fill(bytes).is_err()) wuk::panic("HKDF fill of an AEAD key failed");
  auto key = create(algorithm, bytes);
  // The wipe comes before the error check so that the raw key is gone from scratch on the panic
  // path too.
  ZIDUVUD_cleanse(scratch.data(), scratch.size());
  if (key.is_err()) wuk::panic("AEAD key of the right length refused");
  return std::move(key).value();
}

// Encrypts len bytes in place and writes the tag straight after them. buf is a bare pointer, so
// room for len + kTagLen bytes is the caller's duty: 100 bytes of plaintext need 116 with a
// 16-byte tag.
wuk::Result<wuk::Ok, Unspecified> UnboundKey::seal_appended(const Nonce &nonce, std::span<const uint8_t> aad,
                                                            uint8_t *buf, size_t len) const {
  size_t out_len = 0;
  if (EVP_AEAD_CTX_seal(ctx_.get(), buf, &out_len, len + kTagLen, nonce.data(), kNonceLen, buf, len, aad.data(),
                        aad.size()) != 1)
    return wuk::err(Unspecified{});
  return wuk::ok;
}

// Takes no nonce: the library draws one and returns it behind the tag, so extra receives tag, then
// nonce. The caller must keep both, as open needs the nonce back.
wuk::Result<wuk::Ok, Unspecified> UnboundKey::seal_rand_nonce(std::span<const uint8_t> aad, uint8_t *buf, size_t len,
                                                              std::span<uint8_t, kTagLen + kNonceLen> extra) const {
  // Other variants expect a nonce from the caller, and the call below passes none.
  if (!ctx_.is_rand_nonce()) return wuk::err(Unspecified{});
  // Compared with extra.size() after the call, since a shorter count would leave part of extra
  // unwritten.
  size_t tag_len = 0;
  if (EVP_AEAD_CTX_seal_scatter(ctx_.get(), buf, extra.data(), &tag_len, extra.size(), nullptr, 0, buf, len, nullptr,
                                0, aad.data(), aad.size()) != 1 ||
      tag_len != extra.size())
    return wuk::err(Unspecified{});
  return wuk::ok;
}

// The ciphertext replaces the plaintext at the same length and the tag is returned apart from it,
// with its length stored by the library in tag.len_.
wuk::Result<Tag, Unspecified> UnboundKey::detached(const Nonce &nonce, std::span<const uint8_t> aad,
                                                   std::span<uint8_t> in_out) const {
  if (in_out.size() > algorithm_->max_input_len) return wuk::err(Unspecified{});
  Tag tag;
  if (EVP_AEAD_CTX_seal_scatter(ctx_.get(), in_out.data(), tag.bytes_.data(), &tag.len_, kMaxTagLen, nonce.data(),
                                kNonceLen, in_out.data(), in_out.size(), nullptr, 0, aad.data(), aad.size()) != 1)
    return wuk::err(Unspecified{});
  return tag;
}

wuk::Result<wuk::Ok, Unspecified> UnboundKey::with_extra(const Nonce &nonce, std::span<const uint8_t> aad,
                                                         std::span<uint8_t> in_out, std::span<const uint8_t> extra_in,
                                                         std::span<uint8_t> extra_out) const {
  if (in_out.size() > algorithm_->max_input_len) return wuk::err(Unspecified{});
  size_t tag_len = 0;
  if (EVP_AEAD_CTX_seal_scatter(ctx_.get(), in_out.data(), extra_out.data(), &tag_len, extra_out.size(), nonce.data(),
                                kNonceLen, in_out.data(), in_out.size(), extra_in.data(), extra_in.size(), aad.data(),
                                aad.size()) != 1)
    return wuk::err(Unspecified{});
  return wuk::ok;
}

// Takes ciphertext followed by its tag and returns the front part, decrypted in place: 48 bytes in
// give 32 out with a 16-byte tag. The returned span points into in_out and lives no longer than
// that buffer.
wuk::Result<std::span<uint8_t>, Unspecified> UnboundKey::open(const Nonce &nonce, std::span<const uint8_t> aad,
                                                              std::span<uint8_t> in_out) const {
  // Guards the subtraction below, which would wrap for input shorter than a tag. Exactly kTagLen
  // bytes is valid and means an empty plaintext.
  if (in_out.size() < kTagLen) return wuk::err(Unspecified{});
  const size_t len = in_out.size() - kTagLen;
  if (len > algorithm_->max_input_len) return wuk::err(Unspecified{});
  int rc;
  if (!ctx_.is_rand_nonce()) {
    size_t out_len = 0;
    rc = EVP_AEAD_CTX_open(ctx_.get(), in_out.data(), &out_len, len, nonce.data(), kNonceLen, in_out.data(),
                           in_out.size(), aad.data(), aad.size());
  } else {
    // A random-nonce context wants the nonce behind the tag, as seal_rand_nonce laid them out, and
    // no separate nonce argument. They are joined in a local array because the tag sits at the end
    // of in_out while the nonce arrives apart.
    std::array<uint8_t, kTagLen + kNonceLen> tag_and_nonce;
    memcpy(tag_and_nonce.data(), in_out.data() + len, kTagLen);
    memcpy(tag_and_nonce.data() + kTagLen, nonce.data(), kNonceLen);
    rc = EVP_AEAD_CTX_open_gather(ctx_.get(), in_out.data(), nullptr, 0, in_out.data(), len, tag_and_nonce.data(),
                                  tag_and_nonce.size(), aad.data(), aad.size());
    ZIDUVUD_cleanse(tag_and_nonce.data(), tag_and_nonce.size());
  }
  if (rc != 1) {
    // The library erases what it decrypted; make sure of it whatever the
    // route, so that a refused record never reads as plaintext.
    ZIDUVUD_cleanse(in_out.data(), len);
    return wuk::err(Unspecified{});
  }
  return in_out.first(len);
}

// --- nonce sequences ----------------------------------------------------------

wuk::Result<Nonce, Unspecified> Counter32::advance() {
  // generated_ counts calls, including those refused by the limit, and stops at its largest value;
  // wrapping to 0 would reopen a spent sequence.
  if (generated_ == UINT32_MAX) return wuk::err(Unspecified{});
  const uint32_t before = generated_++;
  // before is the count prior to this call, so limit_ nonces are given out: with limit_ 3, the
  // first three calls see 0, 1 and 2 and pass, and the fourth sees 3 and fails.
  if (before >= limit_) return wuk::err(Unspecified{});
  std::array<uint8_t, kNonceLen> n;
  memcpy(n.data(), identifier_.data(), 8);
  // Big-endian, after 8 bytes of identifier: 0x01020304 puts 01 02 03 04 in n[8] to n[11].
  for (int i = 0; i < 4; ++i) n[8 + i] = static_cast<uint8_t>(counter_ >> (24 - 8 * i));
  ++counter_;
  return Nonce::assume_unique_for_key(n);
}

// Same scheme as Counter32 with the split moved: 4 identifier bytes, then a 64-bit counter in the
// last 8.
wuk::Result<Nonce, Unspecified> Counter64::advance() {
  if (generated_ == UINT64_MAX) return wuk::err(Unspecified{});
  const uint64_t before = generated_++;
  if (before >= limit_) return wuk::err(Unspecified{});
  std::array<uint8_t, kNonceLen> n;
  memcpy(n.data(), identifier_.data(), 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter_ >> (56 - 8 * i));
  ++counter_;
  return Nonce::assume_unique_for_key(n);
}

// --- TLS record keys ----------------------------------------------------------

namespace {
wuk::Result<UnboundKey, Unspecified> tls_record_key(const Algorithm &algorithm, TlsProtocolId protocol,
                                                    std::span<const uint8_t> key, AeadCtx::Direction direction) {
  // Starts as an error so that an algorithm other than the two GCM ones below, ChaCha20-Poly1305
  // for instance, ends in a refusal.
  AeadCtx::Result ctx = wuk::err(Unspecified{});
  const bool tls12 = protocol == TlsProtocolId::TLS12;
  if (algorithm.id() == AlgorithmId::AES_128_GCM) {
    ctx = tls12 ? AeadCtx::aes_128_gcm_tls12(key, kTagLen, direction) : AeadCtx::aes_128_gcm_tls13(key, kTagLen, direction);
  } else if (algorithm.id() == AlgorithmId::AES_256_GCM) {
    ctx = tls12 ? AeadCtx::aes_256_gcm_tls12(key, kTagLen, direction) : AeadCtx::aes_256_gcm_tls13(key, kTagLen, direction);
  }
  if (ctx.is_err()) return wuk::err(Unspecified{});
  // The other ids have returned by now, so the two-way choice is exact. The key is built on the
  // named constant and not on the caller's algorithm object.
  return UnboundKey(algorithm.id() == AlgorithmId::AES_128_GCM ? kAes128Gcm : kAes256Gcm, std::move(ctx).value());
}
}  // namespace

wuk::Result<TlsRecordSealingKey, Unspecified> TlsRecordSealingKey::create(const Algorithm &algorithm,
                                                                          TlsProtocolId protocol,
                                                                          std::span<const uint8_t> key) {
  // The direction is fixed at init, so sealing and opening need separate contexts even for the
  // same key bytes.
  auto k = tls_record_key(algorithm, protocol, key, AeadCtx::Direction::Seal);
  if (k.is_err()) return wuk::err(Unspecified{});
  return TlsRecordSealingKey(std::move(k).value(), protocol);
}

wuk::Result<TlsRecordOpeningKey, Unspecified> TlsRecordOpeningKey::create(const Algorithm &algorithm,
                                                                          TlsProtocolId protocol,
                                                                          std::span<const uint8_t> key) {
  auto k = tls_record_key(algorithm, protocol, key, AeadCtx::Direction::Open);
  if (k.is_err()) return wuk::err(Unspecified{});
  return TlsRecordOpeningKey(std::move(k).value(), protocol);
}

std::string TlsRecordSealingKey::debug() const {
  return "TlsRecordSealingKey { key: " + key_.debug() + ", protocol: " + std::string(name(protocol_)) + " }";
}
std::string TlsRecordOpeningKey::debug() const {
  return "TlsRecordOpeningKey { key: " + key_.debug() + ", protocol: " + std::string(name(protocol_)) + " }";
}

// --- random-nonce keys --------------------------------------------------------

wuk::Result<RandomizedNonceKey, Unspecified> RandomizedNonceKey::create(const Algorithm &algorithm,
                                                                        std::span<const uint8_t> key) {
  // GCM keys get a context that draws the nonce inside the library. The SIV ciphers use their
  // ordinary context, so a nonce must be supplied, and draw_nonce can make one. Other ids reach
  // default, where ctx stays an error and alg stays null; the error return comes before alg is
  // read.
  AeadCtx::Result ctx = wuk::err(Unspecified{});
  const Algorithm *alg = nullptr;
  switch (algorithm.id()) {
    case AlgorithmId::AES_128_GCM:
      ctx = AeadCtx::aes_128_gcm_randnonce(key, kTagLen, kNonceLen);
      alg = &kAes128Gcm;
      break;
    case AlgorithmId::AES_256_GCM:
      ctx = AeadCtx::aes_256_gcm_randnonce(key, kTagLen, kNonceLen);
      alg = &kAes256Gcm;
      break;
    case AlgorithmId::AES_128_GCM_SIV:
      ctx = AeadCtx::aes_128_gcm_siv(key, kTagLen);
      alg = &kAes128GcmSiv;
      break;
    case AlgorithmId::AES_256_GCM_SIV:
      ctx = AeadCtx::aes_256_gcm_siv(key, kTagLen);
      alg = &kAes256GcmSiv;
      break;
    default: break;
  }
  if (ctx.is_err()) return wuk::err(Unspecified{});
  return RandomizedNonceKey(UnboundKey(*alg, std::move(ctx).value()));
}

wuk::Result<Nonce, Unspecified> RandomizedNonceKey::draw_nonce() {
  std::array<uint8_t, kNonceLen> n;
  // A generator failure is passed on, since a nonce from an unfilled buffer could repeat.
  if (RAND_bytes(n.data(), n.size()) != 1) return wuk::err(Unspecified{});
  Nonce nonce = Nonce::assume_unique_for_key(n);
  ZIDUVUD_cleanse(n.data(), n.size());
  return nonce;
}

// --- OpenSSH keys -------------------------------------------------------------

namespace chacha20_poly1305_openssh {
// The 64-byte key is split crosswise: k2_ takes bytes 0 to 31 and k1_ bytes 32 to 63. Swapping
// them would break interoperation with OpenSSH peers.
KeyHalves::KeyHalves(const std::array<uint8_t, 64> &key) {
  memcpy(k1_.data(), key.data() + 32, 32);
  memcpy(k2_.data(), key.data(), 32);
}
KeyHalves::~KeyHalves() {
  ZIDUVUD_cleanse(k1_.data(), k1_.size());
  ZIDUVUD_cleanse(k2_.data(), k2_.size());
}
}  // namespace chacha20_poly1305_openssh

}  // namespace quzlc::api::aead
