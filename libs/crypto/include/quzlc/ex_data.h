/* Per-object extra data: slots registered per class, each with an optional
 * free function that the object's free routine runs. */
#ifndef QUZLC_EX_DATA_H
#define QUZLC_EX_DATA_H

#include <quzlc/stack.h>
#include <quzlc/thread.h>

QUZLC_BEGIN_DECLS

typedef void CRYPTO_EX_free(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int index, long argl,
                            void *argp);

/* Embedded in each object that offers extra data. */
struct crypto_ex_data_st {
  ZIDUVUD_STACK *sk;
};

typedef struct crypto_ex_data_func_st {
  long argl;
  void *argp;
  CRYPTO_EX_free *free_func;
} CRYPTO_EX_DATA_FUNCS;

/* One per object type (BIO with one reserved index, DSA, EC_KEY, RSA). */
typedef struct crypto_ex_data_class_st {
  CRYPTO_STATIC_MUTEX lock;
  ZIDUVUD_STACK *meth;
  uint8_t num_reserved;
} CRYPTO_EX_DATA_CLASS;

#define CRYPTO_EX_DATA_CLASS_INIT {CRYPTO_STATIC_MUTEX_INIT, NULL, 0}
#define CRYPTO_EX_DATA_CLASS_INIT_WITH_APP_DATA {CRYPTO_STATIC_MUTEX_INIT, NULL, 1}

QUZLC_EXPORT int CRYPTO_get_ex_new_index(CRYPTO_EX_DATA_CLASS *ex_data_class, int *out_index,
                                         long argl, void *argp, CRYPTO_EX_free *free_func);
QUZLC_EXPORT void CRYPTO_new_ex_data(CRYPTO_EX_DATA *ad);
QUZLC_EXPORT int CRYPTO_set_ex_data(CRYPTO_EX_DATA *ad, int index, void *val);
QUZLC_EXPORT void *CRYPTO_get_ex_data(const CRYPTO_EX_DATA *ad, int index);
QUZLC_EXPORT void CRYPTO_free_ex_data(CRYPTO_EX_DATA_CLASS *ex_data_class, void *obj,
                                      CRYPTO_EX_DATA *ad);
QUZLC_EXPORT void CRYPTO_cleanup_all_ex_data(void);

QUZLC_END_DECLS

#endif /* QUZLC_EX_DATA_H */
