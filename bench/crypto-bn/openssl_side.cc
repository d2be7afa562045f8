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

}  // namespace openssl_side
