// Base blinding of the private-key operation: a factor r^e and its inverse
// r^-1 in Montgomery form, drawn afresh every 32 uses and squared between,
// lent from a per-key pool that grows up to 1024 records.
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/rand.h>

#include "rsa/internal.h"

using namespace quzlc;

// Blinds the input of an RSA private-key operation and removes the blinding from its result. A
// caller borrows a record with rsa_blinding_get, multiplies its input by the factor in
// BN_BLINDING_convert, runs the exponentiation, multiplies by the inverse in BN_BLINDING_invert
// and returns the record. A pooled record has one borrower at a time, so its numbers change
// without a lock, while the pool arrays are guarded by the key's lock. Factor and inverse must
// always stem from the same r; whenever that may be broken, the counter forces a new draw.
struct bn_blinding_st {
  BIGNUM *factor;   // r^e * R mod n
  BIGNUM *inverse;  // r^-1 * R mod n
  uint32_t counter;
};

namespace quzlc::rsa {

namespace {

// One draw serves 32 conversions: the counter is 0 after the draw, 1 to 31 for the squarings, and
// reaching 32 draws again.
constexpr uint32_t kRedrawAfter = 32;

// Picks r from 1 to n - 1 and derives both numbers from it. A failure may leave the two
// mismatched, so the caller must force a redraw.
int draw(BN_BLINDING *b, const BIGNUM *e, const BN_MONT_CTX *mont, BN_CTX *ctx) {
  static const uint8_t kAdditional[32] = {0};
  const size_t width = (size_t)mont->N.width;
  if (!bn_wexpand(b->factor, width) ||
      !bn_rand_range_words(b->factor->d, 1, mont->N.d, width, kAdditional))
    return 0;
  // The random words were written straight into the limb array, so sign and width are set by hand.
  b->factor->neg = 0;
  b->factor->width = (int)width;
  int no_inverse;
  // r R^-1, inverted, is r^-1 R: the inverse already in Montgomery form.
  if (!BN_from_montgomery(b->inverse, b->factor, mont, ctx) ||
      !BN_mod_inverse_blinded(b->inverse, &no_inverse, b->inverse, mont, ctx) ||
      !BN_mod_exp_mont(b->factor, b->factor, e, &mont->N, ctx, mont) ||
      !BN_to_montgomery(b->factor, b->factor, mont, ctx))
    return 0;
  return 1;
}

}  // namespace

BN_BLINDING *BN_BLINDING_new() {
  BN_BLINDING *b = static_cast<BN_BLINDING *>(ZIDUVUD_zalloc(sizeof(BN_BLINDING)));
  if (b == nullptr) return nullptr;
  b->factor = BN_new();
  b->inverse = BN_new();
  // The record was zero-allocated, so freeing a half-built one only meets null pointers.
  if (b->factor == nullptr || b->inverse == nullptr) {
    BN_BLINDING_free(b);
    return nullptr;
  }
  // The first conversion raises 31 to 32 and therefore draws before the empty numbers are used.
  b->counter = kRedrawAfter - 1;
  return b;
}

void BN_BLINDING_free(BN_BLINDING *b) {
  if (b == nullptr) return;
  BN_free(b->factor);
  BN_free(b->inverse);
  ZIDUVUD_free(b);
}

void BN_BLINDING_invalidate(BN_BLINDING *b) { b->counter = kRedrawAfter - 1; }

uint32_t BN_BLINDING_counter(const BN_BLINDING *b) { return b->counter; }

// Squaring turns r^e into r^2e and r^-1 into r^-2, which is again a matching pair, for r squared.
// If any step fails, the counter goes back to 31 so that the next use draws afresh.
int BN_BLINDING_convert(BIGNUM *x, BN_BLINDING *b, const BIGNUM *e, const BN_MONT_CTX *mont,
                        BN_CTX *ctx) {
  b->counter++;
  if (b->counter == kRedrawAfter) {
    if (!draw(b, e, mont, ctx)) {
      ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
      b->counter = kRedrawAfter - 1;
      return 0;
    }
    b->counter = 0;
  } else if (!BN_mod_mul_montgomery(b->factor, b->factor, b->factor, mont, ctx) ||
             !BN_mod_mul_montgomery(b->inverse, b->inverse, b->inverse, mont, ctx)) {
    b->counter = kRedrawAfter - 1;
    return 0;
  }
  // One operand is in Montgomery form and the other is not, so the product comes out as plain x *
  // r^e mod n.
  if (!BN_mod_mul_montgomery(x, x, b->factor, mont, ctx)) {
    b->counter = kRedrawAfter - 1;
    return 0;
  }
  return 1;
}

// Needs the same record with no conversion in between. With n = 33, e = 3, d = 7, r = 2 and x = 4:
// the blinded input is 4 * 8 = 32, 32^7 mod 33 is 32, and 32 * 17 mod 33 is 16, which equals 4^7
// mod 33.
int BN_BLINDING_invert(BIGNUM *x, const BN_BLINDING *b, BN_MONT_CTX *mont, BN_CTX *ctx) {
  return BN_mod_mul_montgomery(x, x, b->inverse, mont, ctx);
}

// Returns null when allocation fails; the index then has no meaning. Otherwise record and index go
// back together through rsa_blinding_release.
BN_BLINDING *rsa_blinding_get(RSA *rsa, size_t *out_index) {
  QUZLC_CHECK(rsa->mont_n != nullptr);
  // A forked child must not reuse its parent's factors: the fork
  // generation moves in the child, which invalidates the whole pool.
  const uint64_t generation = CRYPTO_get_fork_ube_generation();
  BN_BLINDING *ret = nullptr;
  CRYPTO_MUTEX_lock_write(&rsa->lock);
  if (generation != rsa->blinding_fork_generation) {
    for (size_t i = 0; i < rsa->num_blindings; i++) {
      // No record may be on loan when the generation moves, as its numbers would change under the
      // borrower.
      QUZLC_CHECK(rsa->blindings_inuse[i] == 0);
      BN_BLINDING_invalidate(rsa->blindings[i]);
    }
    rsa->blinding_fork_generation = generation;
  }
  if (rsa->num_blindings > 0) {
    // A byte is 0 for a free record and 1 for a lent one, so flags 1, 1, 0, 1 yield index 2.
    uint8_t *free_slot =
        static_cast<uint8_t *>(memchr(rsa->blindings_inuse, 0, rsa->num_blindings));
    if (free_slot != nullptr) {
      *free_slot = 1;
      *out_index = (size_t)(free_slot - rsa->blindings_inuse);
      ret = rsa->blindings[*out_index];
      goto out;
    }
  }
  // With a full pool the caller gets a temporary record, marked by an index that no pool slot has.
  if (rsa->num_blindings == kMaxBlindings) {
    *out_index = kMaxBlindings;
    ret = BN_BLINDING_new();
    goto out;
  }
  {
    // The pool doubles from 1 to 2 to 4 and so on, capped at kMaxBlindings.
    const size_t new_num = rsa->num_blindings == 0
                               ? 1
                               : (2 * rsa->num_blindings < kMaxBlindings ? 2 * rsa->num_blindings
                                                                          : kMaxBlindings);
    BN_BLINDING **blindings =
        static_cast<BN_BLINDING **>(ZIDUVUD_zalloc(new_num * sizeof(BN_BLINDING *)));
    uint8_t *inuse = static_cast<uint8_t *>(ZIDUVUD_zalloc(new_num));
    bool ok = blindings != nullptr && inuse != nullptr;
    if (ok) {
      // The first growth has no old arrays: memcpy may not take a null source.
      if (rsa->num_blindings > 0) {
        memcpy(blindings, rsa->blindings, rsa->num_blindings * sizeof(BN_BLINDING *));
        memcpy(inuse, rsa->blindings_inuse, rsa->num_blindings);
      }
      for (size_t i = rsa->num_blindings; i < new_num && ok; i++) {
        blindings[i] = BN_BLINDING_new();
        ok = blindings[i] != nullptr;
      }
    }
    if (!ok) {
      if (blindings != nullptr) {
        // Frees only the records made here; the earlier ones still belong to the pool. Slots not
        // reached are null, which the free function accepts.
        for (size_t i = rsa->num_blindings; i < new_num; i++) BN_BLINDING_free(blindings[i]);
      }
      ZIDUVUD_free(blindings);
      ZIDUVUD_free(inuse);
      goto out;
    }
    *out_index = rsa->num_blindings;
    // All old records were on loan, so the first new one is lent.
    inuse[*out_index] = 1;
    ret = blindings[*out_index];
    // Only the old arrays go; the records live on through the copied pointers, so loans stay
    // valid.
    ZIDUVUD_free(rsa->blindings);
    ZIDUVUD_free(rsa->blindings_inuse);
    rsa->blindings = blindings;
    rsa->blindings_inuse = inuse;
    rsa->num_blindings = new_num;
  }
out:
  CRYPTO_MUTEX_unlock_write(&rsa->lock);
  return ret;
}

// The index must be the one rsa_blinding_get gave for this record: kMaxBlindings frees a temporary
// record without the lock, any other value clears that slot's flag.
void rsa_blinding_release(RSA *rsa, BN_BLINDING *b, size_t index) {
  if (index == kMaxBlindings) {
    BN_BLINDING_free(b);
    return;
  }
  CRYPTO_MUTEX_lock_write(&rsa->lock);
  rsa->blindings_inuse[index] = 0;
  CRYPTO_MUTEX_unlock_write(&rsa->lock);
}

}  // namespace quzlc::rsa
