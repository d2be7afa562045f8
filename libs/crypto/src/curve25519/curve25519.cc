// X25519 (RFC 7748) and Ed25519 (RFC 8032) on the word kernels; the
// portable cores (`_nohw`) stay exported and give identical results.
#include <quzlc/curve25519.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>
#include <quzlc/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "curve25519/internal.h"

using namespace quzlc::c25519;

namespace {

// Implements X25519 key agreement and Ed25519 signing and verification, choosing between two forms
// of the word kernels through current_form(). An Ed25519 private key is the 32-byte seed followed
// by the public key; hashing the seed gives `az`, whose first half is clamped into the secret
// scalar and whose second half feeds the nonce hash. The public entries funnel into one internal
// signer and one internal verifier, which build the variant's dom2 prefix before any message
// hashing. The `_nohw` functions do the same arithmetic on portable field and group code. Buffers
// holding secret scalars and nonces are wiped before return.
inline void clamp(uint8_t e[32]) {
  // Clearing the low three bits makes the scalar a multiple of 8, the curve's cofactor, so a
  // small-order component of a peer's point contributes nothing.
  e[0] &= 248;
  // Bit 255 ends up clear and bit 254 set, whatever the input: a top byte of 0xff becomes 0x3f
  // here and 0x7f after the next step.
  e[31] &= 63;
  e[31] |= 64;
}

// A plain copy, so word 0 holds the least significant bytes only on a little-endian host, which is
// the order the encodings use.
inline void bytes_to_words(uint64_t w[4], const uint8_t b[32]) { std::memcpy(w, b, 32); }
inline void words_to_bytes(uint8_t b[32], const uint64_t w[4]) { std::memcpy(b, w, 32); }

// SHA-512 of up to four pieces; the last two only when their lengths are
// nonzero.
void ed25519_sha512(uint8_t out[64], const void *p1, size_t l1, const void *p2, size_t l2,
                    const void *p3, size_t l3, const void *p4, size_t l4) {
  SHA512_CONTEXT ctx;
  SHA512_Init(&ctx);
  SHA512_Update(&ctx, p1, l1);
  SHA512_Update(&ctx, p2, l2);
  if (l3 != 0) SHA512_Update(&ctx, p3, l3);
  if (l4 != 0) SHA512_Update(&ctx, p4, l4);
  SHA512_Final(out, &ctx);
  // The hash state may have absorbed the secret nonce prefix from `az`.
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
}

constexpr char kDom2Prefix[] = "SigEd25519 no Ed25519 collisions";
// Leaves out the string's terminating zero; sizeof(kDom2Prefix) would give 33 and shift the flag
// and length bytes that follow.
constexpr size_t kDom2PrefixLen = 32;

// Selects the dom2 prefix: none for pure, flag byte 0 for a context, flag byte 1 for a prehashed
// message. The different prefixes keep a signature made under one variant from verifying under
// another.
enum ed25519_variant { ED25519_VARIANT_PURE = 0, ED25519_VARIANT_CTX = 1, ED25519_VARIANT_PH = 2 };

// Builds dom2 for the variant; 0 (with the error pushed) on a bad context.
int build_dom2(uint8_t dom2[289], size_t *dom2_len, int variant, const uint8_t *context,
               size_t context_len) {
  // The 289 bytes are the largest dom2: 32 of prefix, 1 flag, 1 length and 255 of context.
  std::memset(dom2, 0, 289);
  *dom2_len = 0;
  switch (variant) {
    case ED25519_VARIANT_PURE:
      if (context_len != 0) {
        ZIDUVUD_PUT_ERROR(CRYPTO, 14);
        return 0;
      }
      // Pure Ed25519 hashes no prefix at all, so the length stays 0 and callers skip the dom2
      // update or feed zero bytes.
      return 1;
    case ED25519_VARIANT_CTX:
      // An empty context is refused here, whereas the prehashed variant below accepts one.
      if (context_len == 0) {
        ZIDUVUD_PUT_ERROR(CRYPTO, 14);
        return 0;
      }
      dom2[32] = 0;
      break;
    case ED25519_VARIANT_PH:
      dom2[32] = 1;
      break;
    default:
      abort();
  }
  std::memcpy(dom2, kDom2Prefix, kDom2PrefixLen);
  if (context_len != 0) {
    // A null context is an error only with a nonzero length; null with length 0 never reaches this
    // test.
    if (context == nullptr) {
      ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
      ZIDUVUD_PUT_ERROR(CRYPTO, 14);
      return 0;
    }
    // The length has to fit the single byte at dom2[33], and a longer context would overrun the
    // buffer.
    if (context_len > 255) {
      ZIDUVUD_PUT_ERROR(CRYPTO, 14);
      return 0;
    }
    std::memcpy(dom2 + 34, context, context_len);
  }
  // With a 3-byte context, dom2[33] is 3, the context sits at bytes 34 to 36 and the total is 37.
  dom2[33] = static_cast<uint8_t>(context_len);
  *dom2_len = 34 + context_len;
  return 1;
}

// k B encoded, on the word kernels (k any 256-bit value; the result is that
// of k mod n).
void scalarmulbase_encoded(uint8_t out[32], const uint8_t k[32]) {
  uint64_t kw[4], pt[8];
  bytes_to_words(kw, k);
  if (current_form() == Form::kMulx) {
    edwards25519_scalarmulbase(pt, kw);
  } else {
    edwards25519_scalarmulbase_alt(pt, kw);
  }
  edwards25519_encode(out, pt);
  // The scalar may be a secret key or a nonce, so both it and the unencoded point are wiped.
  ZIDUVUD_cleanse(kw, sizeof(kw));
  ZIDUVUD_cleanse(pt, sizeof(pt));
}

// (x y + c) mod n with the multiply-add of the processor's form.
void madd_selected(uint64_t z[4], const uint64_t x[4], const uint64_t y[4], const uint64_t c[4]) {
  if (current_form() == Form::kMulx) {
    bignum_madd_n25519(z, x, y, c);
  } else {
    bignum_madd_n25519_alt(z, x, y, c);
  }
}

// Public key of a hashed, clamped seed (first 32 bytes of az).
void public_key_from_hashed_seed(uint8_t out[32], const uint8_t az[32]) {
  scalarmulbase_encoded(out, az);
}

// Signature of the word kernels: r = nonce hash mod n, R = r B,
// k = SHA-512(dom2 || R || A || M) mod n, S = k a + r mod n. The public key
// a B is derived beside R (one shared inversion) and compared with the
// stored half first: 0, with nothing written, on a mismatch.
int sign_words(uint8_t out_sig[64], const uint8_t nonce_hash[64], const uint8_t az[32],
               const uint8_t public_key[32], const uint8_t *message, size_t message_len,
               const uint8_t *dom2, size_t dom2_len) {
  uint64_t w[8], r[4], aw[4], apt[8], rpt[8];
  std::memcpy(w, nonce_hash, 64);
  // Reduces the whole 512-bit hash, not just its low half, so that the nonce is very nearly
  // uniform below the group order.
  bignum_mod_n25519(r, 8, w);
  bytes_to_words(aw, az);
  scalarmulbase_pair(apt, aw, rpt, r, current_form());
  uint8_t pub[32], R[32];
  edwards25519_encode(pub, apt);
  edwards25519_encode(R, rpt);
  ZIDUVUD_cleanse(apt, sizeof(apt));
  ZIDUVUD_cleanse(rpt, sizeof(rpt));
  // The nonce depends on the seed only, the challenge on the stored public
  // half: a private key whose halves disagree would sign one nonce under two
  // challenges and give the secret scalar away. Refuse such a key.
  const uint64_t mismatch = declassify(CRYPTO_memcmp(pub, public_key, 32) != 0);
  if (mismatch != 0) {
    ZIDUVUD_cleanse(w, sizeof(w));
    ZIDUVUD_cleanse(r, sizeof(r));
    ZIDUVUD_cleanse(aw, sizeof(aw));
    return 0;
  }
  uint8_t k[64];
  SHA512_CONTEXT ctx;
  SHA512_Init(&ctx);
  if (dom2_len != 0) SHA512_Update(&ctx, dom2, dom2_len);
  SHA512_Update(&ctx, R, 32);
  // The stored public key has just been shown equal to the derived one, so hashing either gives
  // the same challenge.
  SHA512_Update(&ctx, public_key, 32);
  if (message_len != 0) SHA512_Update(&ctx, message, message_len);
  SHA512_Final(k, &ctx);
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
  uint64_t kw[4], S[4];
  std::memcpy(w, k, 64);
  bignum_mod_n25519(kw, 8, w);
  // This is what makes verification work: S B - k A = (k a + r) B - k a B = r B, which is R.
  madd_selected(S, kw, aw, r);
  // The output is first written here, after the message has been hashed and the key halves
  // compared.
  std::memcpy(out_sig, R, 32);
  words_to_bytes(out_sig + 32, S);
  ZIDUVUD_cleanse(w, sizeof(w));
  ZIDUVUD_cleanse(r, sizeof(r));
  ZIDUVUD_cleanse(k, sizeof(k));
  ZIDUVUD_cleanse(kw, sizeof(kw));
  ZIDUVUD_cleanse(aw, sizeof(aw));
  ZIDUVUD_cleanse(S, sizeof(S));
  return 1;
}

// R' = S B - k A encoded into out_R; 0 when the public key does not decode.
int verify_words(uint8_t out_R[32], const uint8_t public_key[32], const uint8_t R[32],
                 const uint8_t S[32], const uint8_t *message, size_t message_len,
                 const uint8_t *dom2, size_t dom2_len) {
  const bool mulx = current_form() == Form::kMulx;
  uint64_t A[8];
  // The decoders return nonzero when the bytes are not a valid point encoding.
  if ((mulx ? edwards25519_decode(A, public_key) : edwards25519_decode_alt(A, public_key)) != 0) {
    return 0;
  }
  // Only the first four words, the x coordinate, are negated; on this curve (-x, y) is the
  // negative of (x, y). The combined multiplication below can then add k (-A) instead of
  // subtracting k A.
  bignum_neg_p25519(A, A);
  uint8_t k[64];
  SHA512_CONTEXT ctx;
  SHA512_Init(&ctx);
  if (dom2_len != 0) SHA512_Update(&ctx, dom2, dom2_len);
  // The order dom2, R, A, message must match the signer's exactly, or the challenge differs and
  // valid signatures fail.
  SHA512_Update(&ctx, R, 32);
  SHA512_Update(&ctx, public_key, 32);
  if (message_len != 0) SHA512_Update(&ctx, message, message_len);
  SHA512_Final(k, &ctx);
  uint64_t w[8], kw[4], sw[4], res[8];
  std::memcpy(w, k, 64);
  bignum_mod_n25519(kw, 8, w);
  bytes_to_words(sw, S);
  if (mulx) {
    // Computes kw times the negated key plus sw times the base point in one pass.
    edwards25519_scalarmuldouble(res, kw, A, sw);
  } else {
    edwards25519_scalarmuldouble_alt(res, kw, A, sw);
  }
  // Returning 1 means only that R' was computed. The caller still has to compare it with the
  // signature's R.
  edwards25519_encode(out_R, res);
  return 1;
}

}  // namespace

extern "C" {

// ---- X25519 ----------------------------------------------------------------

void x25519_scalar_mult_generic_nohw(uint8_t out[32], const uint8_t scalar[32],
                                     const uint8_t point[32]) {
  uint8_t e[32];
  // Clamping works on a copy, so the caller's scalar keeps its original bytes.
  std::memcpy(e, scalar, 32);
  clamp(e);
  x25519_ladder(out, e, point);
  ZIDUVUD_cleanse(e, sizeof(e));
}

void x25519_public_from_private_nohw(uint8_t out_public_value[32],
                                     const uint8_t private_key[32]) {
  uint8_t e[32];
  std::memcpy(e, private_key, 32);
  clamp(e);
  x25519_base(out_public_value, e);
  ZIDUVUD_cleanse(e, sizeof(e));
}

// Clamps a copy of the private key, so raw and already clamped forms of the same key give the same
// public value.
void X25519_public_from_private(uint8_t out_public_value[32], const uint8_t private_key[32]) {
  uint8_t e[32];
  std::memcpy(e, private_key, 32);
  clamp(e);
  if (current_form() == Form::kMulx) {
    curve25519_x25519base_byte(out_public_value, e);
  } else {
    curve25519_x25519base_byte_alt(out_public_value, e);
  }
  ZIDUVUD_cleanse(e, sizeof(e));
}

// Returns 1 on success and 0 when the shared secret is all zero. The output is written in both
// cases, so a caller must check the result before using it.
int X25519(uint8_t out_shared_key[32], const uint8_t private_key[32],
           const uint8_t peer_public_value[32]) {
  static const uint8_t kZeros[32] = {0};
  uint8_t e[32];
  std::memcpy(e, private_key, 32);
  clamp(e);
  if (current_form() == Form::kMulx) {
    curve25519_x25519_byte(out_shared_key, e, peer_public_value);
  } else {
    curve25519_x25519_byte_alt(out_shared_key, e, peer_public_value);
  }
  ZIDUVUD_cleanse(e, sizeof(e));
  // An all-zero secret means a peer value of small order.
  return CRYPTO_memcmp(kZeros, out_shared_key, 32) != 0;
}

void X25519_keypair(uint8_t out_public_value[32], uint8_t out_private_key[32]) {
  // The public value is computed last, from the final stored bytes, because the adjustments below
  // change the random key.
  RAND_bytes(out_private_key, 32);
  // Stored anti-clamped: a party that multiplies by the raw bytes without
  // clamping gets a different (wrong) result rather than a silently
  // compatible one.
  out_private_key[0] |= 7;
  // Clears bits 6 and 7 of the top byte and then sets bit 7, the reverse of what clamping leaves:
  // 0xff is stored as 0xbf, and clamp turns that into 0x7f when the key is used.
  out_private_key[31] &= 63;
  out_private_key[31] |= 128;
  X25519_public_from_private(out_public_value, out_private_key);
}

// ---- The word-kernel cores ------------------------------------------------

void x25519_public_from_private_jov_bignum(uint8_t out_public_value[32],
                                           const uint8_t private_key[32]) {
  X25519_public_from_private(out_public_value, private_key);
}

// Same ladder as X25519, but without the all-zero test; a caller that needs contributory behaviour
// has to inspect `out` itself.
void x25519_scalar_mult_generic_jov_bignum(uint8_t out[32], const uint8_t scalar[32],
                                           const uint8_t point[32]) {
  uint8_t e[32];
  std::memcpy(e, scalar, 32);
  clamp(e);
  if (current_form() == Form::kMulx) {
    curve25519_x25519_byte(out, e, point);
  } else {
    curve25519_x25519_byte_alt(out, e, point);
  }
  ZIDUVUD_cleanse(e, sizeof(e));
}

void ed25519_public_key_from_hashed_seed_jov_bignum(uint8_t out_public_key[32],
                                                    const uint8_t az[32]) {
  scalarmulbase_encoded(out_public_key, az);
}

// Unlike sign_words, this takes `public_key` as given and only hashes it, so it must be the key
// that belongs to `az`. R is written to out_sig before the message is hashed, so the two must not
// overlap. Only the first 32 bytes of `az` are read.
void ed25519_sign_jov_bignum(uint8_t out_sig[64], uint8_t nonce_hash[64], const uint8_t az[64],
                             const uint8_t public_key[32], const uint8_t *message,
                             size_t message_len, const uint8_t *dom2, size_t dom2_len) {
  // r = nonce hash mod n, reduced in place as the portable core does.
  uint64_t w[8], r[4];
  std::memcpy(w, nonce_hash, 64);
  // The input is all eight words while the result fills only the low four; words 4 to 7 of `w` are
  // leftovers and are not copied into `r`.
  bignum_mod_n25519(w, 8, w);
  std::memcpy(r, w, 32);
  words_to_bytes(nonce_hash, r);  // the upper half is left as it was
  // Places the encoded R in the first half of the signature, where the challenge hash below reads
  // it back.
  scalarmulbase_encoded(out_sig, nonce_hash);
  uint8_t k[64];
  SHA512_CONTEXT ctx;
  SHA512_Init(&ctx);
  if (dom2_len != 0) SHA512_Update(&ctx, dom2, dom2_len);
  SHA512_Update(&ctx, out_sig, 32);
  SHA512_Update(&ctx, public_key, 32);
  if (message_len != 0) SHA512_Update(&ctx, message, message_len);
  SHA512_Final(k, &ctx);
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
  uint64_t kw[8], sw[4], S[4];
  std::memcpy(kw, k, 64);
  bignum_mod_n25519(kw, 8, kw);
  bytes_to_words(sw, az);
  // Only the low four words of `kw`, the reduced challenge, enter the multiply-add.
  madd_selected(S, kw, sw, r);
  words_to_bytes(out_sig + 32, S);
  ZIDUVUD_cleanse(w, sizeof(w));
  ZIDUVUD_cleanse(r, sizeof(r));
  ZIDUVUD_cleanse(k, sizeof(k));
  ZIDUVUD_cleanse(kw, sizeof(kw));
  ZIDUVUD_cleanse(sw, sizeof(sw));
  ZIDUVUD_cleanse(S, sizeof(S));
}

int ed25519_verify_jov_bignum(uint8_t out_R[32], const uint8_t public_key[32],
                              const uint8_t R[32], const uint8_t S[32], const uint8_t *message,
                              size_t message_len, const uint8_t *dom2, size_t dom2_len) {
  return verify_words(out_R, public_key, R, S, message, message_len, dom2, dom2_len);
}

// Tests only that the bytes decode to a curve point, and returns 1 when they do.
int ed25519_check_public_key_jov_bignum(const uint8_t public_key[32]) {
  uint64_t A[8];
  const uint64_t bad = current_form() == Form::kMulx ? edwards25519_decode(A, public_key)
                                                     : edwards25519_decode_alt(A, public_key);
  return bad == 0;
}

// ---- Ed25519 portable cores ------------------------------------------------

void x25519_sc_reduce(uint8_t s[64]) {
  // Reduces a 64-byte little-endian value modulo the group order in place. The result takes the
  // first 32 bytes; the upper 32 keep their old contents, so callers must use only the lower half.
  uint64_t w[8], z[4];
  std::memcpy(w, s, 64);
  mod_n25519(z, 8, w);
  words_to_bytes(s, z);
  ZIDUVUD_cleanse(w, sizeof(w));
  ZIDUVUD_cleanse(z, sizeof(z));
}

void ed25519_public_key_from_hashed_seed_nohw(uint8_t out_public_key[32], const uint8_t az[32]) {
  ge_p3 A;
  ge_scalarmult_base(A, az);
  ge_p3_tobytes(out_public_key, A);
  ZIDUVUD_cleanse(&A, sizeof(A));
}

// Portable counterpart of ed25519_sign_jov_bignum with the same contract: nonce_hash is
// overwritten with its reduced value, and out_sig receives R before the message is read.
void ed25519_sign_nohw(uint8_t out_sig[64], uint8_t nonce_hash[64], const uint8_t az[64],
                       const uint8_t public_key[32], const uint8_t *message, size_t message_len,
                       const uint8_t *dom2, size_t dom2_len) {
  x25519_sc_reduce(nonce_hash);
  ge_p3 R;
  ge_scalarmult_base(R, nonce_hash);
  ge_p3_tobytes(out_sig, R);
  uint8_t k[64];
  // Both branches hash the same sequence. The helper takes at most four pieces, which is enough
  // for R, A and the message when there is no dom2.
  if (dom2_len != 0) {
    SHA512_CONTEXT ctx;
    SHA512_Init(&ctx);
    SHA512_Update(&ctx, dom2, dom2_len);
    SHA512_Update(&ctx, out_sig, 32);
    SHA512_Update(&ctx, public_key, 32);
    if (message_len != 0) SHA512_Update(&ctx, message, message_len);
    SHA512_Final(k, &ctx);
    ZIDUVUD_cleanse(&ctx, sizeof(ctx));
  } else {
    ed25519_sha512(k, out_sig, 32, public_key, 32, message, message_len, nullptr, 0);
  }
  x25519_sc_reduce(k);
  uint64_t kw[4], sw[4], rw[4], S[4];
  bytes_to_words(kw, k);
  bytes_to_words(sw, az);
  // The reduced nonce is read back from the first 32 bytes of nonce_hash, the same bytes that
  // produced R.
  bytes_to_words(rw, nonce_hash);
  madd_n25519(S, kw, sw, rw);
  words_to_bytes(out_sig + 32, S);
  ZIDUVUD_cleanse(k, sizeof(k));
  ZIDUVUD_cleanse(kw, sizeof(kw));
  ZIDUVUD_cleanse(sw, sizeof(sw));
  ZIDUVUD_cleanse(rw, sizeof(rw));
  ZIDUVUD_cleanse(&R, sizeof(R));
}

// Like verify_words, this produces the expected R and leaves the comparison to the caller; 0 means
// the public key did not decode.
int ed25519_verify_nohw(uint8_t out_R[32], const uint8_t public_key[32], const uint8_t R[32],
                        const uint8_t S[32], const uint8_t *message, size_t message_len,
                        const uint8_t *dom2, size_t dom2_len) {
  ge_p3 A;
  if (!ge_frombytes_vartime(A, public_key)) return 0;
  uint8_t k[64];
  SHA512_CONTEXT ctx;
  SHA512_Init(&ctx);
  if (dom2_len != 0) SHA512_Update(&ctx, dom2, dom2_len);
  SHA512_Update(&ctx, R, 32);
  SHA512_Update(&ctx, public_key, 32);
  if (message_len != 0) SHA512_Update(&ctx, message, message_len);
  SHA512_Final(k, &ctx);
  x25519_sc_reduce(k);
  // With A negated, the double multiplication k A + S B gives S B - k A. The variable-time routine
  // is acceptable because everything it handles in verification is public.
  ge_p3_neg(A);
  ge_double_scalarmult_vartime_tobytes(out_R, k, A, S);
  return 1;
}

int ed25519_check_public_key_nohw(const uint8_t public_key[32]) {
  ge_p3 A;
  return ge_frombytes_vartime(A, public_key);
}

// ---- Ed25519 ---------------------------------------------------------------

void ED25519_keypair_from_seed(uint8_t out_public_key[32], uint8_t out_private_key[64],
                               const uint8_t seed[32]) {
  uint8_t az[64];
  SHA512(seed, 32, az);
  // Clamping touches bytes 0 and 31 only, so the second half of the hash, used later for nonces,
  // is unchanged.
  clamp(az);
  uint8_t pub[32];
  public_key_from_hashed_seed(pub, az);
  // The private key keeps the seed rather than the scalar. Signing hashes the seed again to
  // recover both the scalar and the nonce prefix, and takes the public key from bytes 32 to 63.
  std::memcpy(out_private_key, seed, 32);
  std::memcpy(out_private_key + 32, pub, 32);
  std::memcpy(out_public_key, pub, 32);
  ZIDUVUD_cleanse(az, sizeof(az));
}

int ED25519_keypair_internal(uint8_t out_public_key[32], uint8_t out_private_key[64]) {
  uint8_t seed[32];
  RAND_bytes(seed, sizeof(seed));
  ED25519_keypair_from_seed(out_public_key, out_private_key, seed);
  // The seed determines the whole key pair, so the local copy is wiped once the outputs are
  // filled.
  ZIDUVUD_cleanse(seed, sizeof(seed));
  return 1;
}

void ED25519_keypair(uint8_t out_public_key[32], uint8_t out_private_key[64]) {
  ED25519_keypair_internal(out_public_key, out_private_key);
}

int ed25519_sign_internal(int variant, uint8_t out_sig[64], const uint8_t *message,
                          size_t message_len, const uint8_t private_key[64],
                          const uint8_t *context, size_t context_len) {
  // The prehashed variant signs a SHA-512 digest, which is always 64 bytes; any other length means
  // the caller passed something else.
  if (variant == ED25519_VARIANT_PH && message_len != 64) {
    ZIDUVUD_PUT_ERROR(CRYPTO, 14);
    return 0;
  }
  uint8_t az[64];
  // Only the seed half is hashed; the stored public half at private_key + 32 goes to sign_words,
  // which checks it against the scalar.
  SHA512(private_key, 32, az);
  clamp(az);
  uint8_t dom2[289];
  size_t dom2_len;
  // The scalar already exists at this point, so the failure path has to wipe it too.
  if (!build_dom2(dom2, &dom2_len, variant, context, context_len)) {
    ZIDUVUD_cleanse(az, sizeof(az));
    return 0;
  }
  uint8_t nonce_hash[64];
  // The nonce comes from dom2, the secret second half of `az` and the message. Signing is
  // therefore deterministic: the same key, variant, context and message give the same signature,
  // and no random source is needed.
  ed25519_sha512(nonce_hash, dom2, dom2_len, az + 32, 32, message, message_len, nullptr, 0);
  // A result of 0 here means the private key's two halves disagree; out_sig is then untouched.
  const int ok = sign_words(out_sig, nonce_hash, az, private_key + 32, message, message_len, dom2,
                            dom2_len);
  ZIDUVUD_cleanse(az, sizeof(az));
  ZIDUVUD_cleanse(nonce_hash, sizeof(nonce_hash));
  return ok;
}

int ed25519_verify_internal(int variant, const uint8_t *message, size_t message_len,
                            const uint8_t signature[64], const uint8_t public_key[32],
                            const uint8_t *context, size_t context_len) {
  if (variant == ED25519_VARIANT_PH && message_len != 64) {
    ZIDUVUD_PUT_ERROR(CRYPTO, 14);
    return 0;
  }
  const uint8_t *R = signature, *S = signature + 32;
  // A quick rejection of any S of 2^253 or more, since the group order lies just above 2^252. A
  // top byte of 0x1f passes here and is caught by the word comparison below.
  if (S[31] & 0xe0) return 0;
  uint64_t s[4];
  bytes_to_words(s, S);
  // S must be below L (public data: branches are fine).
  if (s[3] > kOrder[3]) return 0;
  // When the top words are equal the lower ones decide, from most to least significant. If S is
  // below the order in the top word, no further test is needed.
  if (s[3] == kOrder[3]) {
    // Word 2 of the order is zero, so any nonzero value here already puts S above it.
    if (s[2] != 0) return 0;
    if (s[1] > kOrder[1]) return 0;
    // Rejects S equal to the order as well: with the other words equal, s[0] = kOrder[0] is
    // refused and kOrder[0] - 1 is the largest value accepted. Without the range check, S plus the
    // order would verify as a second signature on the same message.
    if (s[1] == kOrder[1] && s[0] > kOrder[0] - 1) return 0;
  }
  uint8_t dom2[289];
  size_t dom2_len;
  if (!build_dom2(dom2, &dom2_len, variant, context, context_len)) return 0;
  uint8_t out_R[32];
  if (!verify_words(out_R, public_key, R, S, message, message_len, dom2, dom2_len)) {
    return 0;
  }
  // Compares encodings rather than points, so the signature's R must match byte for byte the
  // encoding computed here.
  return CRYPTO_memcmp(out_R, R, 32) == 0;
}

// This build runs no self test: each public entry is its _no_self_test
// twin.
int ED25519_sign_no_self_test(uint8_t out_sig[64], const uint8_t *message, size_t message_len,
                              const uint8_t private_key[64]) {
  // Pure signing passes no context; build_dom2 would refuse a nonempty one for this variant.
  return ed25519_sign_internal(ED25519_VARIANT_PURE, out_sig, message, message_len, private_key,
                               nullptr, 0);
}
int ED25519_verify_no_self_test(const uint8_t *message, size_t message_len,
                                const uint8_t signature[64], const uint8_t public_key[32]) {
  return ed25519_verify_internal(ED25519_VARIANT_PURE, message, message_len, signature,
                                 public_key, nullptr, 0);
}
// Fails when context_len is 0 or above 255, through build_dom2.
int ED25519ctx_sign_no_self_test(uint8_t out_sig[64], const uint8_t *message,
                                 size_t message_len, const uint8_t private_key[64],
                                 const uint8_t *context, size_t context_len) {
  return ed25519_sign_internal(ED25519_VARIANT_CTX, out_sig, message, message_len, private_key,
                               context, context_len);
}
int ED25519ctx_verify_no_self_test(const uint8_t *message, size_t message_len,
                                   const uint8_t signature[64], const uint8_t public_key[32],
                                   const uint8_t *context, size_t context_len) {
  return ed25519_verify_internal(ED25519_VARIANT_CTX, message, message_len, signature,
                                 public_key, context, context_len);
}
// Takes a finished SHA-512 digest, which is signed as the message under the prehash flag. An empty
// context is allowed here.
int ED25519ph_sign_digest_no_self_test(uint8_t out_sig[64], const uint8_t digest[64],
                                       const uint8_t private_key[64], const uint8_t *context,
                                       size_t context_len) {
  return ed25519_sign_internal(ED25519_VARIANT_PH, out_sig, digest, 64, private_key, context,
                               context_len);
}
// Hashes the message and then follows the digest path, so signing a message and signing its
// SHA-512 digest give the same signature.
int ED25519ph_sign_no_self_test(uint8_t out_sig[64], const uint8_t *message, size_t message_len,
                                const uint8_t private_key[64], const uint8_t *context,
                                size_t context_len) {
  uint8_t digest[64];
  SHA512(message, message_len, digest);
  return ED25519ph_sign_digest_no_self_test(out_sig, digest, private_key, context, context_len);
}
int ED25519ph_verify_digest_no_self_test(const uint8_t digest[64], const uint8_t signature[64],
                                         const uint8_t public_key[32], const uint8_t *context,
                                         size_t context_len) {
  return ed25519_verify_internal(ED25519_VARIANT_PH, digest, 64, signature, public_key, context,
                                 context_len);
}
// Accepts signatures from either prehash signer, since both end up signing the same 64-byte
// digest.
int ED25519ph_verify_no_self_test(const uint8_t *message, size_t message_len,
                                  const uint8_t signature[64], const uint8_t public_key[32],
                                  const uint8_t *context, size_t context_len) {
  uint8_t digest[64];
  SHA512(message, message_len, digest);
  return ED25519ph_verify_digest_no_self_test(digest, signature, public_key, context,
                                              context_len);
}

int ED25519_sign(uint8_t out_sig[64], const uint8_t *message, size_t message_len,
                 const uint8_t private_key[64]) {
  return ED25519_sign_no_self_test(out_sig, message, message_len, private_key);
}
int ED25519_verify(const uint8_t *message, size_t message_len, const uint8_t signature[64],
                   const uint8_t public_key[32]) {
  return ED25519_verify_no_self_test(message, message_len, signature, public_key);
}
int ED25519ctx_sign(uint8_t out_sig[64], const uint8_t *message, size_t message_len,
                    const uint8_t private_key[64], const uint8_t *context, size_t context_len) {
  return ED25519ctx_sign_no_self_test(out_sig, message, message_len, private_key, context,
                                      context_len);
}
int ED25519ctx_verify(const uint8_t *message, size_t message_len, const uint8_t signature[64],
                      const uint8_t public_key[32], const uint8_t *context, size_t context_len) {
  return ED25519ctx_verify_no_self_test(message, message_len, signature, public_key, context,
                                        context_len);
}
int ED25519ph_sign_digest(uint8_t out_sig[64], const uint8_t digest[64],
                          const uint8_t private_key[64], const uint8_t *context,
                          size_t context_len) {
  return ED25519ph_sign_digest_no_self_test(out_sig, digest, private_key, context, context_len);
}
int ED25519ph_sign(uint8_t out_sig[64], const uint8_t *message, size_t message_len,
                   const uint8_t private_key[64], const uint8_t *context, size_t context_len) {
  return ED25519ph_sign_no_self_test(out_sig, message, message_len, private_key, context,
                                     context_len);
}
int ED25519ph_verify_digest(const uint8_t digest[64], const uint8_t signature[64],
                            const uint8_t public_key[32], const uint8_t *context,
                            size_t context_len) {
  return ED25519ph_verify_digest_no_self_test(digest, signature, public_key, context,
                                              context_len);
}
int ED25519ph_verify(const uint8_t *message, size_t message_len, const uint8_t signature[64],
                     const uint8_t public_key[32], const uint8_t *context, size_t context_len) {
  return ED25519ph_verify_no_self_test(message, message_len, signature, public_key, context,
                                       context_len);
}

// Returns 1 when the key decodes to a curve point, the same decoding step verification starts
// with.
int ED25519_check_public_key(const uint8_t public_key[32]) {
  return ed25519_check_public_key_jov_bignum(public_key);
}

}  // extern "C"
