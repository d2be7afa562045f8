/* An untyped, growable array of pointers with an optional comparison and a
 * sorted flag. It never owns its elements; typed wrappers in the calling code
 * restore the element types and pass "trampolines" that call the element's
 * real comparison, copy or free function. Every function accepts a null
 * stack (counts give 0, lookups null or 0, mutations do nothing). */
#ifndef QUZLC_STACK_H
#define QUZLC_STACK_H

#include <quzlc/base.h>

QUZLC_BEGIN_DECLS

/* Receives pointers to the two element pointers. */
typedef int (*ZIDUVUD_sk_cmp_func)(const void **a, const void **b);
typedef void (*ZIDUVUD_sk_free_func)(void *ptr);
typedef void *(*ZIDUVUD_sk_copy_func)(const void *ptr);
typedef int (*ZIDUVUD_sk_delete_if_func)(void *obj, void *data);

/* Trampolines supplied by the typed wrappers. */
typedef void (*ZIDUVUD_sk_call_free_func)(ZIDUVUD_sk_free_func free_func, void *ptr);
typedef void *(*ZIDUVUD_sk_call_copy_func)(ZIDUVUD_sk_copy_func copy_func, const void *ptr);
/* Called with (comparison, value searched, element). */
typedef int (*ZIDUVUD_sk_call_cmp_func)(ZIDUVUD_sk_cmp_func cmp, const void *a, const void *b);
typedef int (*ZIDUVUD_sk_call_delete_if_func)(ZIDUVUD_sk_delete_if_func func, void *obj,
                                             void *data);

typedef struct stack_st {
  size_t num;
  void **data;
  int sorted;
  size_t num_alloc;
  ZIDUVUD_sk_cmp_func comp;
} ZIDUVUD_STACK;

QUZLC_EXPORT ZIDUVUD_STACK *ZIDUVUD_sk_new(ZIDUVUD_sk_cmp_func comp);
QUZLC_EXPORT ZIDUVUD_STACK *ZIDUVUD_sk_new_null(void);
QUZLC_EXPORT size_t ZIDUVUD_sk_num(const ZIDUVUD_STACK *sk);
QUZLC_EXPORT void *ZIDUVUD_sk_value(const ZIDUVUD_STACK *sk, size_t i);
QUZLC_EXPORT void *ZIDUVUD_sk_set(ZIDUVUD_STACK *sk, size_t i, void *p);
QUZLC_EXPORT void ZIDUVUD_sk_zero(ZIDUVUD_STACK *sk);
QUZLC_EXPORT void ZIDUVUD_sk_free(ZIDUVUD_STACK *sk);
QUZLC_EXPORT void ZIDUVUD_sk_pop_free_ex(ZIDUVUD_STACK *sk, ZIDUVUD_sk_call_free_func call_free,
                                         ZIDUVUD_sk_free_func free_func);
QUZLC_EXPORT void sk_pop_free(ZIDUVUD_STACK *sk, ZIDUVUD_sk_free_func free_func);
QUZLC_EXPORT size_t ZIDUVUD_sk_insert(ZIDUVUD_STACK *sk, void *p, size_t where);
QUZLC_EXPORT size_t ZIDUVUD_sk_push(ZIDUVUD_STACK *sk, void *p);
QUZLC_EXPORT size_t ZIDUVUD_sk_unshift(ZIDUVUD_STACK *sk, void *p);
QUZLC_EXPORT void *ZIDUVUD_sk_pop(ZIDUVUD_STACK *sk);
QUZLC_EXPORT void *ZIDUVUD_sk_shift(ZIDUVUD_STACK *sk);
QUZLC_EXPORT void *ZIDUVUD_sk_delete(ZIDUVUD_STACK *sk, size_t where);
QUZLC_EXPORT void *ZIDUVUD_sk_delete_ptr(ZIDUVUD_STACK *sk, const void *p);
QUZLC_EXPORT void ZIDUVUD_sk_delete_if(ZIDUVUD_STACK *sk, ZIDUVUD_sk_call_delete_if_func call_func,
                                       ZIDUVUD_sk_delete_if_func func, void *data);
QUZLC_EXPORT int ZIDUVUD_sk_find(const ZIDUVUD_STACK *sk, size_t *out_index, const void *p,
                                 ZIDUVUD_sk_call_cmp_func call_cmp_func);
QUZLC_EXPORT int ZIDUVUD_sk_is_sorted(const ZIDUVUD_STACK *sk);
QUZLC_EXPORT void ZIDUVUD_sk_sort(ZIDUVUD_STACK *sk);
QUZLC_EXPORT ZIDUVUD_sk_cmp_func ZIDUVUD_sk_set_cmp_func(ZIDUVUD_STACK *sk,
                                                         ZIDUVUD_sk_cmp_func comp);
QUZLC_EXPORT ZIDUVUD_STACK *ZIDUVUD_sk_dup(const ZIDUVUD_STACK *sk);
QUZLC_EXPORT ZIDUVUD_STACK *ZIDUVUD_sk_deep_copy(const ZIDUVUD_STACK *sk,
                                                 ZIDUVUD_sk_call_copy_func call_copy_func,
                                                 ZIDUVUD_sk_copy_func copy_func,
                                                 ZIDUVUD_sk_call_free_func call_free_func,
                                                 ZIDUVUD_sk_free_func free_func);

QUZLC_END_DECLS

#endif /* QUZLC_STACK_H */
