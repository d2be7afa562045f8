/* An untyped chained hash table of pointers that resizes itself (average
 * chain length below 3). It never owns the data; typed wrappers pass
 * trampolines that call the data's real hash and comparison. */
#ifndef QUZLC_LHASH_H
#define QUZLC_LHASH_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

typedef uint32_t (*lhash_hash_func)(const void *a);
/* 0 when the two items are equal. */
typedef int (*lhash_cmp_func)(const void *a, const void *b);
typedef uint32_t (*lhash_hash_func_helper)(lhash_hash_func func, const void *a);
/* Called with (comparison, stored data, searched data). */
typedef int (*lhash_cmp_func_helper)(lhash_cmp_func func, const void *a, const void *b);

typedef struct lhash_item_st {
  void *data;
  struct lhash_item_st *next;
  uint32_t hash;
} LHASH_ITEM;

typedef struct lhash_st {
  size_t num_items;
  LHASH_ITEM **buckets;
  size_t num_buckets;
  unsigned callback_depth;
  lhash_cmp_func comp;
  lhash_hash_func hash;
} ZIDUVUD_LHASH;

QUZLC_EXPORT ZIDUVUD_LHASH *ZIDUVUD_lh_new(lhash_hash_func hash, lhash_cmp_func comp);
QUZLC_EXPORT void ZIDUVUD_lh_free(ZIDUVUD_LHASH *lh);
QUZLC_EXPORT size_t ZIDUVUD_lh_num_items(const ZIDUVUD_LHASH *lh);
QUZLC_EXPORT void *ZIDUVUD_lh_retrieve(const ZIDUVUD_LHASH *lh, const void *data,
                                       lhash_hash_func_helper call_hash_func,
                                       lhash_cmp_func_helper call_cmp_func);
QUZLC_EXPORT void *ZIDUVUD_lh_retrieve_key(const ZIDUVUD_LHASH *lh, const void *key, uint32_t key_hash,
                                           int (*cmp_key)(const void *key, const void *value));
QUZLC_EXPORT int ZIDUVUD_lh_insert(ZIDUVUD_LHASH *lh, void **old_data, void *data,
                                   lhash_hash_func_helper call_hash_func,
                                   lhash_cmp_func_helper call_cmp_func);
QUZLC_EXPORT void *ZIDUVUD_lh_delete(ZIDUVUD_LHASH *lh, const void *data,
                                     lhash_hash_func_helper call_hash_func,
                                     lhash_cmp_func_helper call_cmp_func);
QUZLC_EXPORT void ZIDUVUD_lh_doall_arg(ZIDUVUD_LHASH *lh, void (*func)(void *, void *), void *arg);
QUZLC_EXPORT void lh_doall_arg(ZIDUVUD_LHASH *lh, void (*func)(void *, void *), void *arg);

QUZLC_END_DECLS

#endif /* QUZLC_LHASH_H */
