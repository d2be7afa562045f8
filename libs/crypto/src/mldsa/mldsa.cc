// ML-DSA key generation, signing and verification (FIPS 204) for the three
// parameter sets, and the exported entry points around the cores. Everything
// works on the caller's buffers and the stack; signing keeps the expanded
// matrix (16, 30 or 56 KiB) for all attempts.
#include <string.h>

#include <quzlc/keccak.h>
#include <quzlc/mem.h>
#include <quzlc/mldsa.h>
#include <quzlc/rand.h>

#include "mldsa/internal.h"
#include "mldsa/params.h"

namespace quzlc::mldsa {
namespace {

// Templates take a parameter set P and are instantiated for the 44, 65 and 87 sets by a macro near
// the end. Key generation expands a seed into secret vectors, packs them, then derives the public
// key and its hash. Signing unpacks a private key, binds the message into mu, and repeats masked
// attempts until one passes the norm and hint checks. Verification rebuilds the commitment from
// signature and public key and compares hashes. Thin wrappers check lengths, build the context
// prefix, draw randomness and turn the cores' 0 or negative results into 1 or 0.
template <class P>
void pack_eta_vec(uint8_t *out, const mld_poly *v, int n) {
  for (int i = 0; i < n; i++) polyeta_pack(P::ETA, out + i * P::POLYETA_BYTES, &v[i]);
}

// SHAKE256(a || b || c) squeezed to out_len; null or empty parts are skipped.
void shake256_3(uint8_t *out, size_t out_len, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
                const uint8_t *c, size_t clen) {
  // The parts are absorbed back to back with no separator or length, so a caller must use parts
  // whose lengths are fixed, as the callers here do with keys, mu and packed vectors. The sponge
  // state is wiped because it may have absorbed secrets.
  KECCAK1600_CONTEXT ctx;
  SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
  if (a != nullptr && alen != 0) KeccakSponge_Absorb(&ctx, a, alen);
  if (b != nullptr && blen != 0) KeccakSponge_Absorb(&ctx, b, blen);
  if (c != nullptr && clen != 0) KeccakSponge_Absorb(&ctx, c, clen);
  SHAKE_Squeeze(out, &ctx, out_len);
  ZIDUVUD_cleanse(&ctx, sizeof(ctx));
}

// ExpandS for s1 (nonces 0..L-1) and s2 (L..L+K-1) in groups of four; a
// group with fewer real polynomials fills its last lane with nonce 255,
// whose output lands in the next polynomial and is overwritten by the next
// group. `s` holds L + K polynomials plus one spare for the last group.
template <class P>
void expand_s(mld_poly *s, const uint8_t rhoprime[64]) {
  const int total = P::L + P::K;
  int n = 0;
  for (int g = 0; n < total; g++) {
    uint8_t nonce[4];
    int take = 0;
    // With L = 4 there are 8 polynomials, which split evenly. The other sets leave three over, and
    // the short group is placed second so that another group always follows it. For L = 5, K = 6
    // the groups are 0..3, 4..6 plus the spare, and 7..10, and the spare's output in s[7] is
    // replaced by the third group.
    if (P::L == 4) {
      take = 4;
      for (int m = 0; m < 4; m++) nonce[m] = static_cast<uint8_t>(n + m);
    } else if (g == 1) {
      take = 3;
      for (int m = 0; m < 3; m++) nonce[m] = static_cast<uint8_t>(n + m);
      nonce[3] = 255;
    } else {
      take = 4;
      for (int m = 0; m < 4; m++) nonce[m] = static_cast<uint8_t>(n + m);
    }
    poly_uniform_eta_4x(P::ETA, &s[n], &s[n + 1], &s[n + 2], &s[n + 3], rhoprime, nonce[0], nonce[1],
                        nonce[2], nonce[3]);
    // Advancing by the real polynomials only makes the next group start on the spare lane's
    // output.
    n += take;
  }
}

// Derives both keys from the 32-byte seed alone, so the same seed gives the same pair. The order
// matters: s1 is packed before its in-place transform, and the public key must be complete before
// it is hashed into tr.
template <class P>
void keypair_core(uint8_t *pk, uint8_t *sk, const uint8_t seed[32]) {
  uint8_t in[34];
  uint8_t seedbuf[128];  // rho || rho' || key
  uint8_t tr[64];
  mld_poly s[P::L + P::K + 1];
  memcpy(in, seed, 32);
  // K and L are hashed with the seed, so one seed gives unrelated keys under different parameter
  // sets.
  in[32] = P::K;
  in[33] = P::L;
  shake256_3(seedbuf, sizeof(seedbuf), in, sizeof(in), nullptr, 0, nullptr, 0);
  const uint8_t *rho = seedbuf;
  const uint8_t *rhoprime = seedbuf + 32;
  const uint8_t *key = seedbuf + 96;
  // rho is published as the first part of the public key.
  declassify_bytes(seedbuf, 32);
  expand_s<P>(s, rhoprime);
  mld_poly *s1 = s;
  mld_poly *s2 = s + P::L;
  // The private key stores plain coefficients, so packing has to come before the transform below.
  // s2 is never transformed here, since compute_pack_t0_t1 takes s1 transformed and s2 plain.
  pack_eta_vec<P>(sk + P::SK_S1, s1, P::L);
  pack_eta_vec<P>(sk + P::SK_S2, s2, P::K);
  for (int i = 0; i < P::L; i++) mldsa_poly_ntt(&s1[i]);
  memcpy(pk, rho, 32);
  compute_pack_t0_t1(P::K, P::L, pk + 32, sk + P::SK_T0, s1, s2, rho);
  shake256_3(tr, sizeof(tr), pk, P::PK_BYTES, nullptr, 0, nullptr, 0);
  memcpy(sk, rho, 32);
  memcpy(sk + 32, key, 32);
  memcpy(sk + 64, tr, 64);
  ZIDUVUD_cleanse(s, sizeof(s));
  ZIDUVUD_cleanse(tr, sizeof(tr));
  ZIDUVUD_cleanse(in, sizeof(in));
  ZIDUVUD_cleanse(seedbuf, sizeof(seedbuf));
}

// Rebuilds the public key from a private key and checks that the private key is consistent: the
// small coefficients are in range, the stored t0 matches the recomputed one, and the stored tr is
// the hash of the rebuilt public key. Returns 1, or 0 with pk wiped.
template <class P>
int pack_pk_from_sk(uint8_t *pk, const uint8_t *sk) {
  uint8_t rho[32], key[32], tr[64], tr_new[64];
  uint8_t t0[P::K * 416];
  mld_poly s1[P::L], s2[P::K];
  memcpy(rho, sk, 32);
  memcpy(key, sk + 32, 32);
  memcpy(tr, sk + 64, 64);
  declassify_bytes(rho, sizeof(rho));  // becomes the public key's first part
  for (int i = 0; i < P::L; i++) polyeta_unpack(P::ETA, &s1[i], sk + P::SK_S1 + i * P::POLYETA_BYTES);
  for (int i = 0; i < P::K; i++) polyeta_unpack(P::ETA, &s2[i], sk + P::SK_S2 + i * P::POLYETA_BYTES);
  // The packed fields can hold more values than the range allows. With ETA = 2 a 3-bit field holds
  // 0..7 and decodes to 2..-5, so -3, -4 and -5 must be caught here. The bound is exclusive, hence
  // ETA + 1.
  uint32_t bad = polyvec_chknorm(s1, P::L, P::ETA + 1);
  bad |= polyvec_chknorm(s2, P::K, P::ETA + 1);
  // Out-of-range coefficients would overflow nothing below (|c| <= 11), so
  // the computation runs in every case and the verdict is joined at the end.
  for (int i = 0; i < P::L; i++) mldsa_poly_ntt(&s1[i]);
  memcpy(pk, rho, 32);
  compute_pack_t0_t1(P::K, P::L, pk + 32, t0, s1, s2, rho);
  uint8_t diff = 0;
  // Differences are ORed together with no early exit, so the running time does not show where
  // secret bytes first differ.
  for (size_t i = 0; i < sizeof(t0); i++) diff |= t0[i] ^ sk[P::SK_T0 + i];
  shake256_3(tr_new, sizeof(tr_new), pk, P::PK_BYTES, nullptr, 0, nullptr, 0);
  for (size_t i = 0; i < 64; i++) diff |= tr_new[i] ^ tr[i];
  // Both operands act as masks, and only the joint verdict is made public. A failed norm check has
  // to arrive as an all-ones word, because ~1 would still have bits set and could pass.
  const uint32_t ok = declassify(~bad & static_cast<uint32_t>(constant_time_is_zero_w(diff)));
  if (!ok) ZIDUVUD_cleanse(pk, P::PK_BYTES);
  ZIDUVUD_cleanse(t0, sizeof(t0));
  ZIDUVUD_cleanse(s1, sizeof(s1));
  ZIDUVUD_cleanse(s2, sizeof(s2));
  ZIDUVUD_cleanse(key, sizeof(key));
  ZIDUVUD_cleanse(tr, sizeof(tr));
  ZIDUVUD_cleanse(rho, sizeof(rho));
  ZIDUVUD_cleanse(tr_new, sizeof(tr_new));
  return ok ? 1 : 0;
}

// Splits a into high and low parts: a1 receives the high part and a is overwritten with the low
// part, so a caller that still needs the full value must keep a copy. The divisor is fixed by P,
// so each instantiation uses just one of the two kernels.
template <class P>
void decompose_poly(mld_poly *a1, mld_poly *a) {
  if (use_avx2()) {
    if (P::GAMMA2_DIV == 88) return mldsa_poly_decompose_88_avx2_asm(a1->coeffs, a->coeffs);
    return mldsa_poly_decompose_32_avx2_asm(a1->coeffs, a->coeffs);
  }
  decompose_portable(P::GAMMA2_DIV, a1->coeffs, a->coeffs);
}

// Replaces b in place by its high part as corrected by the 0/1 hints in h.
template <class P>
void use_hint_poly(mld_poly *b, const mld_poly *h) {
  if (use_avx2()) {
    if (P::GAMMA2_DIV == 88) return mldsa_poly_use_hint_88_avx2_asm(b->coeffs, h->coeffs);
    return mldsa_poly_use_hint_32_avx2_asm(b->coeffs, h->coeffs);
  }
  use_hint_portable(P::GAMMA2_DIV, b->coeffs, h->coeffs);
}

// The mask vector y of attempt `attempt`: polynomial i from nonce
// attempt * L + i.
template <class P>
void expand_mask(mld_poly *y, const uint8_t rhopp[64], uint16_t attempt) {
  // Each attempt owns a block of L nonces, so no mask polynomial is shared between attempts. With
  // L = 5, attempt 2 uses 10..14. This holds only while attempt * L fits in 16 bits, which limits
  // MAX_ATTEMPTS.
  const uint16_t base = static_cast<uint16_t>(attempt * P::L);
  if (P::L == 7) {
    // (7a, 7a+1, 7a+2, spare 255) then (7a+3 .. 7a+6): the spare lane's
    // output lands in y[3], which the second call overwrites.
    poly_uniform_gamma1_4x(P::GAMMA1_BITS, &y[0], &y[1], &y[2], &y[3], rhopp, base, base + 1, base + 2, 255);
    poly_uniform_gamma1_4x(P::GAMMA1_BITS, &y[3], &y[4], &y[5], &y[6], rhopp, base + 3, base + 4, base + 5,
                           base + 6);
  } else {
    poly_uniform_gamma1_4x(P::GAMMA1_BITS, &y[0], &y[1], &y[2], &y[3], rhopp, base, base + 1, base + 2, base + 3);
    // The fifth polynomial is sampled on its own instead of spending a four-lane call on it.
    if (P::L == 5) poly_uniform_gamma1(P::GAMMA1_BITS, &y[4], rhopp, static_cast<uint16_t>(base + 4));
  }
}

// Per-signature state kept on the stack.
template <class P>
struct SignState {
  // Row-major: row i starts at mat[i * L]. Keeping everything in one struct lets a single wipe
  // cover it all, at a cost in stack: for K = 8, L = 7 the struct holds 111 polynomials of 1 KiB
  // each.
  mld_poly mat[P::K * P::L];
  mld_poly s1[P::L], s2[P::K], t0[P::K];
  mld_poly y[P::L], yhat[P::L];
  // After the split w1 holds the high part and w0 the low part. During the checks w0 is updated to
  // w0 - c*s2 and then to w0 - c*s2 + c*t0, from which the hints are read.
  mld_poly w0[P::K], w1[P::K];
  mld_poly c, t;
  alignas(8) uint8_t block[256];  // rho, key, tr, mu, rho''
};

// Produces one signature by rejection sampling and returns 0, or -4 with sig wiped when no attempt
// is accepted. sig must have room for SIG_BYTES and also serves as scratch space during each
// attempt. With external_mu set, m must point to 64 bytes and mlen, pre and prelen are ignored.
template <class P>
int signature_core(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *pre, size_t prelen,
                   const uint8_t *rnd, const uint8_t *sk, int external_mu) {
  SignState<P> st;
  uint8_t *rho = st.block;
  uint8_t *key = st.block + 32;
  uint8_t *tr = st.block + 64;
  uint8_t *mu = st.block + 128;
  uint8_t *rhopp = st.block + 192;
  memcpy(rho, sk, 32);
  memcpy(key, sk + 32, 32);
  memcpy(tr, sk + 64, 64);
  // rho and tr are public (the public key and its hash).
  declassify_bytes(rho, 32);
  declassify_bytes(tr, 64);
  for (int i = 0; i < P::L; i++) polyeta_unpack(P::ETA, &st.s1[i], sk + P::SK_S1 + i * P::POLYETA_BYTES);
  for (int i = 0; i < P::K; i++) polyeta_unpack(P::ETA, &st.s2[i], sk + P::SK_S2 + i * P::POLYETA_BYTES);
  for (int i = 0; i < P::K; i++) mldsa_polyt0_unpack(&st.t0[i], sk + P::SK_T0 + i * 416);
  // The secrets are transformed once and stay in that domain, so each attempt pays only for
  // pointwise products and inverse transforms.
  for (int i = 0; i < P::L; i++) mldsa_poly_ntt(&st.s1[i]);
  for (int i = 0; i < P::K; i++) {
    mldsa_poly_ntt(&st.s2[i]);
    mldsa_poly_ntt(&st.t0[i]);
  }
  if (external_mu) {
    memcpy(mu, m, 64);
  } else {
    KECCAK1600_CONTEXT ctx;
    SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
    // mu = SHAKE256(tr || pre || m). Starting with tr ties the signature to this public key, and
    // verify_core must absorb the same bytes in the same order.
    KeccakSponge_Absorb(&ctx, tr, 64);
    if (pre != nullptr && prelen != 0) KeccakSponge_Absorb(&ctx, pre, prelen);
    if (m != nullptr && mlen != 0) KeccakSponge_Absorb(&ctx, m, mlen);
    SHAKE_Squeeze(mu, &ctx, 64);
    ZIDUVUD_cleanse(&ctx, sizeof(ctx));
  }
  // The mask seed depends on the key, the optional randomness and mu. With a null rnd nothing
  // random enters, so the same key and message give the same signature.
  shake256_3(rhopp, 64, key, 32, rnd, rnd != nullptr ? 32 : 0, mu, 64);
  matrix_expand(st.mat, P::K, P::L, rho);

  uint8_t *hint = sig + P::SIG_HINT;
  int result = -4;
  for (uint32_t attempt = 0; attempt < P::MAX_ATTEMPTS; attempt++) {
    expand_mask<P>(st.y, rhopp, static_cast<uint16_t>(attempt));
    // y is kept in plain form because z = y + c*s1 is formed on plain coefficients, while the
    // matrix product needs the transformed copy.
    memcpy(st.yhat, st.y, sizeof(st.y));
    for (int i = 0; i < P::L; i++) mldsa_poly_ntt(&st.yhat[i]);
    for (int i = 0; i < P::K; i++) {
      poly_pointwise_acc(&st.w1[i], &st.mat[i * P::L], st.yhat, P::L);
      mldsa_poly_invntt_tomont(&st.w1[i]);
      // Decomposition expects coefficients in [0, q), so negative results of the inverse transform
      // are lifted by q first.
      poly_caddq(&st.w1[i]);
      memcpy(&st.w0[i], &st.w1[i], sizeof(mld_poly));
      decompose_poly<P>(&st.w1[i], &st.w0[i]);
      polyw1_pack(P::GAMMA2_DIV, sig + i * P::POLYW1_BYTES, &st.w1[i]);
    }
    uint8_t *ctilde = sig;  // the packed w1 sits at the start of the buffer
    uint8_t ct[P::CTILDE_BYTES];
    // This hash must be finished before any z polynomial is packed, since z overwrites the packed
    // w1 in sig. The result waits in ct and is copied to the front of sig only once the norm
    // checks pass.
    shake256_3(ct, sizeof(ct), mu, 64, sig, P::K * P::POLYW1_BYTES, nullptr, 0);
    // The commitment hash is published with the signature.
    declassify_bytes(ct, sizeof(ct));
    poly_challenge(P::TAU, &st.c, ct, sizeof(ct));
    mldsa_poly_ntt(&st.c);

    bool reject = false;
    for (int j = 0; j < P::L && !reject; j++) {
      // poly_pointwise multiplies in place, so each product starts from a fresh copy of the
      // transformed challenge.
      st.t = st.c;
      poly_pointwise(&st.t, &st.s1[j]);
      mldsa_poly_invntt_tomont(&st.t);
      for (unsigned n = 0; n < MLD_N; n++) st.t.coeffs[n] = reduce32(st.y[j].coeffs[n] + st.t.coeffs[n]);
      // A z coefficient near the edge of the mask range would reveal something about s1, so the
      // attempt is dropped. For ML-DSA-44 the bound is 131072 - 78 = 130994, and a coefficient of
      // exactly 130994 is already rejected.
      if (declassify(poly_chknorm(&st.t, P::GAMMA1 - P::BETA))) {
        reject = true;
        break;
      }
      polyz_pack(P::GAMMA1_BITS, sig + P::CTILDE_BYTES + j * P::POLYZ_BYTES, &st.t);
    }
    for (int i = 0; i < P::K && !reject; i++) {
      st.t = st.c;
      poly_pointwise(&st.t, &st.s2[i]);
      mldsa_poly_invntt_tomont(&st.t);
      for (unsigned n = 0; n < MLD_N; n++) st.w0[i].coeffs[n] = reduce32(st.w0[i].coeffs[n] - st.t.coeffs[n]);
      // If w0 - c*s2 stays below GAMMA2 - BETA, subtracting c*s2 did not change the high part, so
      // w1 remains what the verifier must recover. For ML-DSA-44 the bound is 95232 - 78 = 95154.
      if (declassify(poly_chknorm(&st.w0[i], P::GAMMA2 - P::BETA))) {
        reject = true;
        break;
      }
      st.t = st.c;
      poly_pointwise(&st.t, &st.t0[i]);
      mldsa_poly_invntt_tomont(&st.t);
      poly_reduce(&st.t);
      // A hint can move the high part by one step only, so c*t0 has to stay below GAMMA2 for the
      // verifier to correct for it.
      if (declassify(poly_chknorm(&st.t, P::GAMMA2))) {
        reject = true;
        break;
      }
      // No reduction is needed: both terms are below GAMMA2 in size, so the sum stays well inside
      // 32 bits, and the hint test needs this exact value.
      for (unsigned n = 0; n < MLD_N; n++) st.w0[i].coeffs[n] += st.t.coeffs[n];
    }
    if (!reject) {
      memcpy(ctilde, ct, sizeof(ct));
      // Clearing first leaves zeros in the unused position slots, which verify_core insists on.
      memset(hint, 0, P::OMEGA + P::K);
      unsigned used = 0;
      for (int i = 0; i < P::K && !reject; i++) {
        for (unsigned n = 0; n < MLD_N; n++) {
          const int32_t a0 = st.w0[i].coeffs[n];
          const int32_t a1 = st.w1[i].coeffs[n];
          // A hint is set when the low part has left the interval (-GAMMA2, GAMMA2]. With GAMMA2 =
          // 95232, 95232 gives 0 and 95233 gives 1, while -95232 gives 1 unless a1 is 0. The
          // bitwise operators avoid short-circuit branches on secret values.
          const uint32_t h = static_cast<uint32_t>((a0 > P::GAMMA2) | (a0 < -P::GAMMA2) |
                                                   ((a0 == -P::GAMMA2) & (a1 != 0)));
          // Hint positions are published; their number decides rejection.
          if (declassify(h)) {
            // OMEGA hints are allowed in total. Testing before the write keeps one more from
            // landing in the counter bytes that follow the positions.
            if (used >= static_cast<unsigned>(P::OMEGA)) {
              reject = true;
              break;
            }
            hint[used++] = static_cast<uint8_t>(n);
          }
        }
        // The counter is cumulative: 3 hints in the first polynomial and 2 in the second store 3
        // and 5.
        hint[P::OMEGA + i] = static_cast<uint8_t>(used);
      }
    }
    ZIDUVUD_cleanse(ct, sizeof(ct));
    if (!reject) {
      result = 0;
      break;
    }
    // A rejected attempt's mask and commitment would expose the secret vectors if combined with
    // its z, so they do not outlive the attempt.
    ZIDUVUD_cleanse(st.y, sizeof(st.y));
    ZIDUVUD_cleanse(st.yhat, sizeof(st.yhat));
    ZIDUVUD_cleanse(st.w0, sizeof(st.w0));
    ZIDUVUD_cleanse(st.w1, sizeof(st.w1));
    ZIDUVUD_cleanse(&st.c, sizeof(st.c));
    ZIDUVUD_cleanse(&st.t, sizeof(st.t));
  }
  // sig may still hold packed z polynomials from rejected attempts, which must not reach the
  // caller.
  if (result != 0) ZIDUVUD_cleanse(sig, P::SIG_BYTES);
  ZIDUVUD_cleanse(&st, sizeof(st));
  return result;
}

// Recomputes the commitment from z, the hints and the public key, and accepts only if its hash
// equals the one in the signature. Reads SIG_BYTES from sig whatever its real length, so callers
// check the length first. Returns 0 or -6.
template <class P>
int verify_core(const uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *pre, size_t prelen,
                const uint8_t *pk, int external_mu) {
  struct State {
    mld_poly mat[P::L];  // one row at a time
    mld_poly z[P::L];
    mld_poly h, w, t, c;
    uint8_t mu[64];
    uint8_t ct2[P::CTILDE_BYTES];
    uint8_t w1packed[P::K * P::POLYW1_BYTES];
  } st;
  // Failure is the default; only the final hash comparison changes it.
  int result = -6;
  const uint8_t *ctilde = sig;
  const uint8_t *hint = sig + P::SIG_HINT;
  // Declared ahead of the first goto because C++ does not allow a jump past an initialised
  // variable in the same scope.
  mld_poly *mat = nullptr;
  for (int j = 0; j < P::L; j++) polyz_unpack(P::GAMMA1_BITS, &st.z[j], sig + P::CTILDE_BYTES + j * P::POLYZ_BYTES);
  // The signature is public, so leaving early on an oversized z gives nothing away. The bound is
  // the one signing enforces.
  if (polyvec_chknorm(st.z, P::L, P::GAMMA1 - P::BETA)) goto out;
  if (external_mu) {
    memcpy(st.mu, m, 64);
  } else {
    uint8_t tr[64];
    shake256_3(tr, sizeof(tr), pk, P::PK_BYTES, nullptr, 0, nullptr, 0);
    KECCAK1600_CONTEXT ctx;
    SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
    KeccakSponge_Absorb(&ctx, tr, 64);
    if (pre != nullptr && prelen != 0) KeccakSponge_Absorb(&ctx, pre, prelen);
    if (m != nullptr && mlen != 0) KeccakSponge_Absorb(&ctx, m, mlen);
    SHAKE_Squeeze(st.mu, &ctx, 64);
    ZIDUVUD_cleanse(&ctx, sizeof(ctx));
    ZIDUVUD_cleanse(tr, sizeof(tr));
  }
  for (int j = 0; j < P::L; j++) mldsa_poly_ntt(&st.z[j]);
  poly_challenge(P::TAU, &st.c, ctilde, P::CTILDE_BYTES);
  mldsa_poly_ntt(&st.c);
  {
    // The matrix is expanded whole (the same routine as signing) into a
    // buffer of its own; the verifier holds it only for this call.
    mld_poly full[P::K * P::L];
    mat = full;
    matrix_expand(full, P::K, P::L, pk);
    unsigned start = 0;
    bool bad = false;
    for (int i = 0; i < P::K && !bad; i++) {
      poly_pointwise_acc(&st.w, &mat[i * P::L], st.z, P::L);
      polyt1_unpack(&st.t, pk + 32 + 320 * i);
      // t1 has 10-bit coefficients, so the largest shifted value is 1023 * 8192 = 8380416, which
      // is q - 1, and nothing overflows.
      for (unsigned n = 0; n < MLD_N; n++) st.t.coeffs[n] <<= MLD_D;
      mldsa_poly_ntt(&st.t);
      poly_pointwise(&st.t, &st.c);
      // A*z - c*t1*2^d is formed entirely in the transformed domain, so one inverse transform per
      // row is enough.
      for (unsigned n = 0; n < MLD_N; n++) st.w.coeffs[n] = reduce32(st.w.coeffs[n] - st.t.coeffs[n]);
      mldsa_poly_invntt_tomont(&st.w);
      poly_caddq(&st.w);
      const unsigned end = hint[P::OMEGA + i];
      // Counters must not decrease or exceed OMEGA, which also keeps the loop below inside the
      // position bytes. With counters 3 and 5, the second polynomial owns hint[3] and hint[4].
      if (end > static_cast<unsigned>(P::OMEGA) || start > end) {
        bad = true;
        break;
      }
      memset(&st.h, 0, sizeof(st.h));
      for (unsigned k = start; k < end; k++) {
        // Positions must strictly increase within a polynomial, so a set of hints has one accepted
        // encoding and duplicates are refused.
        if (k > start && hint[k] <= hint[k - 1]) {
          bad = true;
          break;
        }
        st.h.coeffs[hint[k]] = 1;
      }
      if (bad) break;
      start = end;
      use_hint_poly<P>(&st.w, &st.h);
      polyw1_pack(P::GAMMA2_DIV, st.w1packed + i * P::POLYW1_BYTES, &st.w);
    }
    if (!bad) {
      // Unused slots must be zero, otherwise a valid signature could be altered there and still
      // verify.
      for (unsigned k = start; k < static_cast<unsigned>(P::OMEGA); k++)
        if (hint[k] != 0) bad = true;
    }
    ZIDUVUD_cleanse(full, sizeof(full));
    if (bad) goto out;
  }
  shake256_3(st.ct2, sizeof(st.ct2), st.mu, 64, st.w1packed, sizeof(st.w1packed), nullptr, 0);
  if (CRYPTO_memcmp(st.ct2, ctilde, P::CTILDE_BYTES) == 0) result = 0;
out:
  ZIDUVUD_cleanse(&st, sizeof(st));
  return result;
}

// ---- Wrappers shared by the three sets ----

template <class P>
int keypair(uint8_t *pk, uint8_t *sk, uint8_t *seed) {
  // seed is an output: the caller gets the value that recreates this key pair through the internal
  // form.
  RAND_bytes(seed, 32);
  keypair_core<P>(pk, sk, seed);
  return 1;
}

template <class P>
int sign_pure(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *m, size_t mlen, const uint8_t *ctx,
              size_t ctxlen) {
  uint8_t pre[332];
  uint8_t rnd[32];
  int ok = 0;
  if (ctxlen > 255) {
    ZIDUVUD_cleanse(sig, P::SIG_BYTES);
    *sig_len = 0;
    ZIDUVUD_cleanse(pre, sizeof(pre));
    return 0;
  }
  // The prefix is a zero byte, the context length and the context, so a two-byte context gives 00
  // 02 followed by its bytes. The length must fit one byte, hence the limit of 255. verify_pure
  // has to build the identical prefix.
  pre[0] = 0;
  pre[1] = static_cast<uint8_t>(ctxlen);
  if (ctxlen != 0) memcpy(pre + 2, ctx, ctxlen);
  RAND_bytes(rnd, sizeof(rnd));
  if (signature_core<P>(sig, m, mlen, pre, 2 + ctxlen, rnd, sk, 0) == 0) {
    *sig_len = P::SIG_BYTES;
    ok = 1;
  } else {
    ZIDUVUD_cleanse(sig, P::SIG_BYTES);
    *sig_len = 0;
  }
  ZIDUVUD_cleanse(rnd, sizeof(rnd));
  ZIDUVUD_cleanse(pre, sizeof(pre));
  return ok;
}

template <class P>
int sign_extmu(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *mu, size_t mulen) {
  // signature_core copies 64 bytes of mu whatever length it is given, so any other length has to
  // be stopped here.
  if (mulen != 64) {
    *sig_len = 0;
    return 0;
  }
  uint8_t rnd[32];
  RAND_bytes(rnd, sizeof(rnd));
  const int r = signature_core<P>(sig, mu, mulen, nullptr, 0, rnd, sk, 1);
  ZIDUVUD_cleanse(rnd, sizeof(rnd));
  *sig_len = r == 0 ? P::SIG_BYTES : 0;
  return r == 0;
}

template <class P>
int sign_internal(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *m, size_t mlen,
                  const uint8_t *pre, size_t prelen, const uint8_t *rnd) {
  // The caller supplies pre and rnd, and pre is hashed exactly as given, with no context encoding
  // added.
  const int r = signature_core<P>(sig, m, mlen, pre, prelen, rnd, sk, 0);
  *sig_len = r == 0 ? P::SIG_BYTES : 0;
  return r == 0;
}

template <class P>
int sign_extmu_internal(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *mu, size_t mulen,
                        const uint8_t *rnd) {
  if (mulen != 64) {
    *sig_len = 0;
    return 0;
  }
  const int r = signature_core<P>(sig, mu, mulen, nullptr, 0, rnd, sk, 1);
  *sig_len = r == 0 ? P::SIG_BYTES : 0;
  return r == 0;
}

template <class P>
int verify_pure(const uint8_t *pk, const uint8_t *sig, size_t siglen, const uint8_t *m, size_t mlen,
                const uint8_t *ctx, size_t ctxlen) {
  // verify_core reads at fixed offsets, so a wrong length must be refused before the call.
  if (siglen != P::SIG_BYTES) return 0;
  uint8_t pre[332];
  if (ctxlen > 255) {
    ZIDUVUD_cleanse(pre, sizeof(pre));
    return 0;
  }
  pre[0] = 0;
  pre[1] = static_cast<uint8_t>(ctxlen);
  if (ctxlen != 0) memcpy(pre + 2, ctx, ctxlen);
  const int r = verify_core<P>(sig, m, mlen, pre, 2 + ctxlen, pk, 0);
  ZIDUVUD_cleanse(pre, sizeof(pre));
  return r == 0;
}

template <class P>
int verify_extmu(const uint8_t *pk, const uint8_t *sig, size_t siglen, const uint8_t *mu, size_t mulen) {
  if (siglen != P::SIG_BYTES || mulen != 64) return 0;
  return verify_core<P>(sig, mu, mulen, nullptr, 0, pk, 1) == 0;
}

template <class P>
int verify_internal(const uint8_t *pk, const uint8_t *sig, size_t siglen, const uint8_t *m, size_t mlen,
                    const uint8_t *pre, size_t prelen) {
  if (siglen != P::SIG_BYTES) return 0;
  return verify_core<P>(sig, m, mlen, pre, prelen, pk, 0) == 0;
}

}  // namespace
}  // namespace quzlc::mldsa

using namespace quzlc::mldsa;

// Stamps out the hidden cores and the exported functions for one set. Argument order differs
// between them: the cores take the signature first and the key late, the exported forms take the
// key first. The external-mu internal forms leave pre unnamed because mu already covers any
// prefix.
#define QUZLC_MLDSA_DEFINE(N)                                                                                    \
  void mldsa##N##_keypair_internal(uint8_t *pk, uint8_t *sk, const uint8_t *seed) {                              \
    keypair_core<Params##N>(pk, sk, seed);                                                                       \
  }                                                                                                              \
  int mldsa##N##_signature_internal(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *pre,             \
                                    size_t prelen, const uint8_t *rnd, const uint8_t *sk, int external_mu) {     \
    return signature_core<Params##N>(sig, m, mlen, pre, prelen, rnd, sk, external_mu);                           \
  }                                                                                                              \
  int mldsa##N##_verify_internal(const uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *pre,          \
                                 size_t prelen, const uint8_t *pk, int external_mu) {                            \
    return verify_core<Params##N>(sig, m, mlen, pre, prelen, pk, external_mu);                                   \
  }                                                                                                              \
  int ml_dsa_##N##_keypair(uint8_t *pk, uint8_t *sk, uint8_t *seed) { return keypair<Params##N>(pk, sk, seed); } \
  int ml_dsa_##N##_keypair_internal(uint8_t *pk, uint8_t *sk, const uint8_t *seed) {                             \
    keypair_core<Params##N>(pk, sk, seed);                                                                       \
    return 1;                                                                                                    \
  }                                                                                                              \
  int ml_dsa_##N##_pack_pk_from_sk(uint8_t *pk, const uint8_t *sk) { return pack_pk_from_sk<Params##N>(pk, sk); } \
  int ml_dsa_##N##_sign(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *m, size_t mlen,         \
                        const uint8_t *ctx, size_t ctxlen) {                                                     \
    return sign_pure<Params##N>(sk, sig, sig_len, m, mlen, ctx, ctxlen);                                         \
  }                                                                                                              \
  int ml_dsa_extmu_##N##_sign(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *mu,               \
                              size_t mulen) {                                                                    \
    return sign_extmu<Params##N>(sk, sig, sig_len, mu, mulen);                                                   \
  }                                                                                                              \
  int ml_dsa_##N##_sign_internal(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *m,            \
                                 size_t mlen, const uint8_t *pre, size_t prelen, const uint8_t *rnd) {           \
    return sign_internal<Params##N>(sk, sig, sig_len, m, mlen, pre, prelen, rnd);                                \
  }                                                                                                              \
  int ml_dsa_extmu_##N##_sign_internal(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *mu,      \
                                       size_t mulen, const uint8_t *, size_t, const uint8_t *rnd) {              \
    return sign_extmu_internal<Params##N>(sk, sig, sig_len, mu, mulen, rnd);                                     \
  }                                                                                                              \
  int ml_dsa_##N##_verify(const uint8_t *pk, const uint8_t *sig, size_t siglen, const uint8_t *m, size_t mlen,   \
                          const uint8_t *ctx, size_t ctxlen) {                                                   \
    return verify_pure<Params##N>(pk, sig, siglen, m, mlen, ctx, ctxlen);                                        \
  }                                                                                                              \
  int ml_dsa_extmu_##N##_verify(const uint8_t *pk, const uint8_t *sig, size_t siglen, const uint8_t *mu,         \
                                size_t mulen) {                                                                  \
    return verify_extmu<Params##N>(pk, sig, siglen, mu, mulen);                                                  \
  }                                                                                                              \
  int ml_dsa_##N##_verify_internal(const uint8_t *pk, const uint8_t *sig, size_t siglen, const uint8_t *m,       \
                                   size_t mlen, const uint8_t *pre, size_t prelen) {                             \
    return verify_internal<Params##N>(pk, sig, siglen, m, mlen, pre, prelen);                                    \
  }                                                                                                              \
  int ml_dsa_extmu_##N##_verify_internal(const uint8_t *pk, const uint8_t *sig, size_t siglen, const uint8_t *mu, \
                                         size_t mulen, const uint8_t *, size_t) {                                \
    return verify_extmu<Params##N>(pk, sig, siglen, mu, mulen);                                                  \
  }

extern "C" {
QUZLC_MLDSA_DEFINE(44)
QUZLC_MLDSA_DEFINE(65)
QUZLC_MLDSA_DEFINE(87)

int ml_dsa_44_keypair_internal_no_self_test(uint8_t *pk, uint8_t *sk, const uint8_t *seed) {
  // Same path as the regular internal form, which goes straight to the core; the same holds for
  // the two functions below.
  return ml_dsa_44_keypair_internal(pk, sk, seed);
}
int ml_dsa_44_sign_internal_no_self_test(const uint8_t *sk, uint8_t *sig, size_t *sig_len, const uint8_t *m,
                                         size_t mlen, const uint8_t *pre, size_t prelen, const uint8_t *rnd) {
  return ml_dsa_44_sign_internal(sk, sig, sig_len, m, mlen, pre, prelen, rnd);
}
int ml_dsa_44_verify_internal_no_self_test(const uint8_t *pk, const uint8_t *sig, size_t siglen, const uint8_t *m,
                                           size_t mlen, const uint8_t *pre, size_t prelen) {
  return ml_dsa_44_verify_internal(pk, sig, siglen, m, mlen, pre, prelen);
}
}
