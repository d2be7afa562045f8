// Per-object extra data slots registered per class.
#include <limits.h>
#include <stdlib.h>

#include <quzlc/err.h>
#include <quzlc/ex_data.h>
#include <quzlc/mem.h>

#include "core/internal.h"

extern "C" {

// Attaches caller-defined pointers to library objects: a class holds a locked list of
// registrations, and each object has its own stack of values. Registering appends to the class
// list and returns an index, which setting and getting use directly as the slot number in the
// object's stack. Registration i owns slot i + num_reserved, so the slots below num_reserved are
// never handed out. Freeing an object walks the registrations and passes each slot's value to its
// free function.
int CRYPTO_get_ex_new_index(CRYPTO_EX_DATA_CLASS *ex_data_class, int *out_index, long argl,
                            void *argp, CRYPTO_EX_free *free_func) {
  auto *funcs = static_cast<CRYPTO_EX_DATA_FUNCS *>(ZIDUVUD_malloc(sizeof(CRYPTO_EX_DATA_FUNCS)));
  if (funcs == nullptr) return 0;
  funcs->argl = argl;
  funcs->argp = argp;
  funcs->free_func = free_func;

  int ret = 0;
  CRYPTO_STATIC_MUTEX_lock_write(&ex_data_class->lock);
  if (ex_data_class->meth == nullptr) ex_data_class->meth = ZIDUVUD_sk_new_null();
  if (ex_data_class->meth != nullptr) {
    const size_t num = ZIDUVUD_sk_num(ex_data_class->meth);
    if (num > static_cast<size_t>(INT_MAX - ex_data_class->num_reserved)) {
      ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    } else if (ZIDUVUD_sk_push(ex_data_class->meth, funcs) != 0) {
      *out_index = static_cast<int>(ZIDUVUD_sk_num(ex_data_class->meth)) - 1 +
                   ex_data_class->num_reserved;
      ret = 1;
    }
  }
  CRYPTO_STATIC_MUTEX_unlock_write(&ex_data_class->lock);
  if (!ret) ZIDUVUD_free(funcs);
  return ret;
}

void CRYPTO_new_ex_data(CRYPTO_EX_DATA *ad) { ad->sk = nullptr; }

// A failed push returns 0 but keeps the nulls added so far; a later call continues from there.
int CRYPTO_set_ex_data(CRYPTO_EX_DATA *ad, int index, void *val) {
  QUZLC_CHECK(index >= 0);
  if (ad->sk == nullptr) {
    ad->sk = ZIDUVUD_sk_new_null();
    if (ad->sk == nullptr) return 0;
  }
  // Grow the slots with nulls up to the index.
  for (size_t n = ZIDUVUD_sk_num(ad->sk); n <= static_cast<size_t>(index); n++) {
    if (!ZIDUVUD_sk_push(ad->sk, nullptr)) return 0;
  }
  ZIDUVUD_sk_set(ad->sk, static_cast<size_t>(index), val);
  return 1;
}

void *CRYPTO_get_ex_data(const CRYPTO_EX_DATA *ad, int index) {
  // An absent stack, a slot past its end and a slot holding null all read as null.
  if (ad->sk == nullptr || index < 0) return nullptr;
  return ZIDUVUD_sk_value(ad->sk, static_cast<size_t>(index));
}

void CRYPTO_free_ex_data(CRYPTO_EX_DATA_CLASS *ex_data_class, void *obj, CRYPTO_EX_DATA *ad) {
  if (ad->sk == nullptr) return;

  // Copy the registrations under the lock so that free functions run
  // without it.
  ZIDUVUD_STACK *funcs = nullptr;
  CRYPTO_STATIC_MUTEX_lock_read(&ex_data_class->lock);
  // meth is null until the first registration; that counts as 0, and the loop below then treats
  // the null funcs as empty.
  const size_t n = ZIDUVUD_sk_num(ex_data_class->meth);
  bool copied = true;
  if (n > 0) {
    funcs = ZIDUVUD_sk_dup(ex_data_class->meth);
    copied = funcs != nullptr;
  }
  CRYPTO_STATIC_MUTEX_unlock_read(&ex_data_class->lock);
  if (!copied) return;

  for (size_t i = 0; i < ZIDUVUD_sk_num(funcs); i++) {
    auto *f = static_cast<CRYPTO_EX_DATA_FUNCS *>(ZIDUVUD_sk_value(funcs, i));
    if (f->free_func == nullptr) continue;
    const int index = static_cast<int>(i) + ex_data_class->num_reserved;
    void *ptr = CRYPTO_get_ex_data(ad, index);
    // Runs even if the object never set this slot, so ptr can be null.
    f->free_func(obj, ptr, ad, index, f->argl, f->argp);
  }
  // Frees only the copied array; the registrations still belong to the class.
  ZIDUVUD_sk_free(funcs);
  ZIDUVUD_sk_free(ad->sk);
  ad->sk = nullptr;
}

void CRYPTO_cleanup_all_ex_data(void) {}

}  // extern "C"
