/*
 * Keeps the operands, result, Montgomery context and scratch context of a modular exponentiation
 * in one heap object, so that repeated runs reuse the setup. Each run overwrites r, which
 * exp_result then serialises. The paired form owns two such objects and frees both.
 */
#include "openssl_side.h"

#include <openssl/bn.h>

namespace openssl_side {

struct Exp {
  BIGNUM *m, *a, *p, *r;
  BN_MONT_CTX *mont;
  BN_CTX *ctx;
};

Exp *exp_new(const uint8_t *m, const uint8_t *a, const uint8_t *p, size_t len) {
  Exp *e = new Exp;
  e->m = BN_bin2bn(m, static_cast<int>(len), nullptr);
  e->a = BN_bin2bn(a, static_cast<int>(len), nullptr);
  e->p = BN_bin2bn(p, static_cast<int>(len), nullptr);
  e->r = BN_new();
  e->ctx = BN_CTX_new();
  e->mont = BN_MONT_CTX_new();
  BN_set_flags(e->p, BN_FLG_CONSTTIME);
  BN_MONT_CTX_set(e->mont, e->m, e->ctx);
  return e;
}

bool exp_run(Exp *e) {
  return BN_mod_exp_mont_consttime(e->r, e->a, e->p, e->m, e->ctx, e->mont) == 1;
}

bool exp_result(Exp *e, uint8_t *out, size_t len) {
  // Pads with leading zeros to exactly len bytes: a result of 5 with len 4 gives 00 00 00 05. A
  // result too large for len yields -1, hence false.
  return BN_bn2binpad(e->r, out, static_cast<int>(len)) == static_cast<int>(len);
}

void exp_free(Exp *e) {
  BN_free(e->m);
  BN_free(e->a);
  BN_free(e->p);
  BN_free(e->r);
  BN_MONT_CTX_free(e->mont);
  BN_CTX_free(e->ctx);
  delete e;
}

struct Exp2 {
  Exp *e1, *e2;
};

Exp2 *exp2_new(const uint8_t *m1, const uint8_t *a1, const uint8_t *p1, const uint8_t *m2,
               const uint8_t *a2, const uint8_t *p2, size_t len) {
  Exp2 *e = new Exp2;
  e->e1 = exp_new(m1, a1, p1, len);
  e->e2 = exp_new(m2, a2, p2, len);
  return e;
}

bool exp2_run(Exp2 *e) {
  // Both halves share the first one's scratch context.
  return BN_mod_exp_mont_consttime_x2(e->e1->r, e->e1->a, e->e1->p, e->e1->m, e->e1->mont, e->e2->r,
                                      e->e2->a, e->e2->p, e->e2->m, e->e2->mont, e->e1->ctx) == 1;
}

void exp2_free(Exp2 *e) {
  exp_free(e->e1);
  exp_free(e->e2);
  delete e;
}

}  // namespace openssl_side
