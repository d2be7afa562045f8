// Shared helpers of the big-number tests: owned numbers, hexadecimal
// conversion, seeded random operands, GMP conversion and capability scopes.
#pragma once

#include <gmp.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <quzlc/bn.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "bn/internal.h"
#include "core/cpucap.h"
#include "cpu_raw.h"

namespace bn_test {

struct BNFree {
  void operator()(BIGNUM *bn) const { BN_free(bn); }
};
struct CTXFree {
  void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
struct MontFree {
  void operator()(BN_MONT_CTX *m) const { BN_MONT_CTX_free(m); }
};
using UniqueBN = std::unique_ptr<BIGNUM, BNFree>;
using UniqueCTX = std::unique_ptr<BN_CTX, CTXFree>;
using UniqueMont = std::unique_ptr<BN_MONT_CTX, MontFree>;

inline UniqueBN New() { return UniqueBN(BN_new()); }

// Signed hexadecimal ("-1F"); aborts the test on bad text.
inline UniqueBN Hex(const std::string &text) {
  BIGNUM *bn = nullptr;
  EXPECT_EQ(static_cast<int>(text.size()), BN_hex2bn(&bn, text.c_str())) << text;
  return UniqueBN(bn);
}

inline std::string ToHex(const BIGNUM *bn) {
  char *s = BN_bn2hex(bn);
  std::string out(s);
  ZIDUVUD_free(s);
  return out;
}

inline std::string ToDec(const BIGNUM *bn) {
  char *s = BN_bn2dec(bn);
  std::string out(s);
  ZIDUVUD_free(s);
  return out;
}

// mpz <-> BIGNUM through the magnitude words.
inline void ToMpz(mpz_t out, const BIGNUM *bn) {
  mpz_import(out, bn->width, -1, sizeof(BN_ULONG), 0, 0, bn->d);
  if (bn->neg) mpz_neg(out, out);
}

// An mpz_t that clears itself.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const BIGNUM *bn) {
    mpz_init(v);
    ToMpz(v, bn);
  }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz &) = delete;
  Mpz &operator=(const Mpz &) = delete;
};

inline bool EqualsMpz(const BIGNUM *bn, const mpz_t z) {
  mpz_t t;
  mpz_init(t);
  ToMpz(t, bn);
  bool eq = mpz_cmp(t, z) == 0 && (bn->neg == 0 || mpz_sgn(z) < 0);
  mpz_clear(t);
  return eq;
}

inline std::string MpzHex(const mpz_t z) {
  char *s = mpz_get_str(nullptr, 16, z);
  std::string out(s);
  free(s);
  return out;
}

// Random operand of exactly `words` words (top word non-zero unless
// words is 0), with a random sign when `allow_neg`. Mixes in all-ones and
// single-bit words to reach carry edges.
inline UniqueBN RandomBN(std::mt19937_64 &rng, int words, bool allow_neg = false) {
  UniqueBN bn = New();
  EXPECT_TRUE(bn_wexpand(bn.get(), words > 0 ? words : 1));
  int style = static_cast<int>(rng() % 4);
  for (int i = 0; i < words; i++) {
    BN_ULONG w = rng();
    if (style == 1) w = ~static_cast<BN_ULONG>(0);
    if (style == 2 && (rng() & 1)) w = ~static_cast<BN_ULONG>(0);
    if (style == 3 && (rng() & 1)) w = 0;
    bn->d[i] = w;
  }
  if (words > 0 && bn->d[words - 1] == 0) bn->d[words - 1] = 1 + (rng() >> 1);
  bn->width = words;
  bn->neg = allow_neg && words > 0 ? static_cast<int>(rng() & 1) : 0;
  return bn;
}

// Odd modulus of exactly `bits` bits.
inline UniqueBN RandomOddModulus(std::mt19937_64 &rng, int bits) {
  UniqueBN m = New();
  EXPECT_TRUE(BN_rand(m.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
  (void)rng;
  return m;
}

// Random value in [0, m) at m's width.
inline UniqueBN RandomBelow(const BIGNUM *m) {
  UniqueBN r = New();
  EXPECT_TRUE(BN_rand_range(r.get(), m));
  return r;
}

// Re-runs the capability set-up with an override text for the lifetime of
// the scope, then restores the process's own set-up.
class CapsScope {
 public:
  explicit CapsScope(const char *override_text) {
    quzlc::cpuid_setup_from(quzlc::hardware_cpuid_source(), override_text);
  }
  ~CapsScope() {
    quzlc::cpuid_setup_from(quzlc::hardware_cpuid_source(), getenv("ZIDUVUD_ia32cap"));
  }
};

inline uint32_t LastErrorReason() { return ERR_GET_REASON(ERR_peek_last_error()); }

}  // namespace bn_test
