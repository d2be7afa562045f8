// The untyped pointer stack.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/stack.h>

namespace {
// Implements a growable array of untyped pointers with an optional comparator. Additions go
// through one insert routine that grows the array, and single removals through one delete routine
// that closes the gap. The sorted flag links the rest: inserting clears it, sorting sets it, and
// finding uses it to choose between a binary and a linear search. The stack owns its array but not
// the elements, which are released only when the caller supplies a free function.
constexpr size_t kMinNodes = 4;
}

extern "C" {

ZIDUVUD_STACK *ZIDUVUD_sk_new(ZIDUVUD_sk_cmp_func comp) {
  auto *ret = static_cast<ZIDUVUD_STACK *>(ZIDUVUD_zalloc(sizeof(ZIDUVUD_STACK)));
  if (ret == nullptr) return nullptr;
  ret->data = static_cast<void **>(ZIDUVUD_calloc(kMinNodes, sizeof(void *)));
  if (ret->data == nullptr) {
    ZIDUVUD_free(ret);
    return nullptr;
  }
  ret->comp = comp;
  ret->num_alloc = kMinNodes;
  return ret;
}

ZIDUVUD_STACK *ZIDUVUD_sk_new_null(void) { return ZIDUVUD_sk_new(nullptr); }

size_t ZIDUVUD_sk_num(const ZIDUVUD_STACK *sk) { return sk == nullptr ? 0 : sk->num; }

void *ZIDUVUD_sk_value(const ZIDUVUD_STACK *sk, size_t i) {
  if (sk == nullptr || i >= sk->num) return nullptr;
  return sk->data[i];
}

void *ZIDUVUD_sk_set(ZIDUVUD_STACK *sk, size_t i, void *value) {
  if (sk == nullptr || i >= sk->num) return nullptr;
  return sk->data[i] = value;
}

// Empties the stack but keeps its array and comparator for reuse; the elements are not freed.
void ZIDUVUD_sk_zero(ZIDUVUD_STACK *sk) {
  if (sk == nullptr) return;
  memset(sk->data, 0, sizeof(void *) * sk->num_alloc);
  sk->num = 0;
  sk->sorted = 0;
}

void ZIDUVUD_sk_free(ZIDUVUD_STACK *sk) {
  if (sk == nullptr) return;
  ZIDUVUD_free(sk->data);
  ZIDUVUD_free(sk);
}

// call_free_func is an adapter that knows the real type of free_func and makes the call. Null
// elements are skipped.
void ZIDUVUD_sk_pop_free_ex(ZIDUVUD_STACK *sk, ZIDUVUD_sk_call_free_func call_free_func,
                            ZIDUVUD_sk_free_func free_func) {
  if (sk == nullptr) return;
  for (size_t i = 0; i < sk->num; i++) {
    if (sk->data[i] != nullptr) call_free_func(free_func, sk->data[i]);
  }
  ZIDUVUD_sk_free(sk);
}

static void call_free_func_legacy(ZIDUVUD_sk_free_func func, void *ptr) { func(ptr); }

void sk_pop_free(ZIDUVUD_STACK *sk, ZIDUVUD_sk_free_func free_func) {
  ZIDUVUD_sk_pop_free_ex(sk, call_free_func_legacy, free_func);
}

// Returns the new element count, so 0 can only mean failure. A position at or past the end
// appends.
size_t ZIDUVUD_sk_insert(ZIDUVUD_STACK *sk, void *p, size_t where) {
  if (sk == nullptr) return 0;
  // Caps the count at INT_MAX.
  if (sk->num >= static_cast<size_t>(INT_MAX)) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    return 0;
  }
  // Grows while one slot is still free: with 4 slots, the insert that makes the count 4 first
  // doubles the array to 8.
  if (sk->num_alloc <= sk->num + 1) {
    // Double the array; a size that does not fit fails and leaves the stack
    // as it was.
    const size_t new_alloc = sk->num_alloc * 2;
    if (new_alloc / 2 != sk->num_alloc || new_alloc > SIZE_MAX / sizeof(void *)) return 0;
    auto **data = static_cast<void **>(ZIDUVUD_realloc(sk->data, new_alloc * sizeof(void *)));
    if (data == nullptr) return 0;
    sk->data = data;
    sk->num_alloc = new_alloc;
  }
  if (where >= sk->num) {
    sk->data[sk->num] = p;
  } else {
    // The ranges overlap, which memmove allows and memcpy does not.
    memmove(&sk->data[where + 1], &sk->data[where], sizeof(void *) * (sk->num - where));
    sk->data[where] = p;
  }
  sk->num++;
  // The new element may stand anywhere, so the order is no longer known.
  sk->sorted = 0;
  return sk->num;
}

size_t ZIDUVUD_sk_push(ZIDUVUD_STACK *sk, void *p) {
  return ZIDUVUD_sk_insert(sk, p, sk == nullptr ? 0 : sk->num);
}

size_t ZIDUVUD_sk_unshift(ZIDUVUD_STACK *sk, void *p) { return ZIDUVUD_sk_insert(sk, p, 0); }

// Hands the removed pointer back to the caller. The sorted flag stays as it is, because closing
// the gap keeps the order of the others.
void *ZIDUVUD_sk_delete(ZIDUVUD_STACK *sk, size_t where) {
  if (sk == nullptr || where >= sk->num) return nullptr;
  void *ret = sk->data[where];
  if (where != sk->num - 1) {
    memmove(&sk->data[where], &sk->data[where + 1], sizeof(void *) * (sk->num - where - 1));
  }
  sk->num--;
  return ret;
}

void *ZIDUVUD_sk_pop(ZIDUVUD_STACK *sk) {
  if (sk == nullptr || sk->num == 0) return nullptr;
  return ZIDUVUD_sk_delete(sk, sk->num - 1);
}

void *ZIDUVUD_sk_shift(ZIDUVUD_STACK *sk) {
  if (sk == nullptr || sk->num == 0) return nullptr;
  return ZIDUVUD_sk_delete(sk, 0);
}

// Matches by address without using the comparator, and removes only the first match.
void *ZIDUVUD_sk_delete_ptr(ZIDUVUD_STACK *sk, const void *p) {
  if (sk == nullptr) return nullptr;
  for (size_t i = 0; i < sk->num; i++) {
    if (sk->data[i] == p) return ZIDUVUD_sk_delete(sk, i);
  }
  return nullptr;
}

// Compacts in a single pass and keeps the order of the survivors. Elements for which the predicate
// returns nonzero are dropped without being freed, so the predicate must deal with any ownership.
void ZIDUVUD_sk_delete_if(ZIDUVUD_STACK *sk, ZIDUVUD_sk_call_delete_if_func call_func,
                          ZIDUVUD_sk_delete_if_func func, void *data) {
  if (sk == nullptr) return;
  size_t kept = 0;
  for (size_t i = 0; i < sk->num; i++) {
    if (!call_func(func, sk->data[i], data)) sk->data[kept++] = sk->data[i];
  }
  sk->num = kept;
}

int ZIDUVUD_sk_is_sorted(const ZIDUVUD_STACK *sk) {
  if (sk == nullptr) return 1;
  // Fewer than two elements are trivially in order, but without a comparator there is no order to
  // speak of.
  return sk->sorted || (sk->comp != nullptr && sk->num < 2);
}

int ZIDUVUD_sk_find(const ZIDUVUD_STACK *sk, size_t *out_index, const void *p,
                    ZIDUVUD_sk_call_cmp_func call_cmp_func) {
  if (sk == nullptr) return 0;
  // Without a comparator, elements match by address, and a null p can be found.
  if (sk->comp == nullptr) {
    for (size_t i = 0; i < sk->num; i++) {
      if (sk->data[i] == p) {
        if (out_index != nullptr) *out_index = i;
        return 1;
      }
    }
    return 0;
  }
  if (p == nullptr) return 0;
  // The stack is const here and is not sorted on demand; callers who want the binary search call
  // ZIDUVUD_sk_sort first.
  if (!ZIDUVUD_sk_is_sorted(sk)) {
    for (size_t i = 0; i < sk->num; i++) {
      if (call_cmp_func(sk->comp, p, sk->data[i]) == 0) {
        if (out_index != nullptr) *out_index = i;
        return 1;
      }
    }
    return 0;
  }
  // Binary search biased towards lo, so that of several equal elements the
  // first is found.
  size_t lo = 0, hi = sk->num;
  while (hi > lo) {
    // Rounds down to the lower middle. Searching 1, 2, 2, 3 for 2 probes index 1 and matches,
    // narrows to [0, 2), probes index 0, moves lo to 1, and then returns index 1.
    const size_t mid = lo + (hi - lo - 1) / 2;
    const int r = call_cmp_func(sk->comp, p, sk->data[mid]);
    if (r > 0) {
      lo = mid + 1;
    } else if (r < 0) {
      hi = mid;
    } else {
      if (hi - lo == 1) {
        if (out_index != nullptr) *out_index = mid;
        return 1;
      }
      // Keeps the match inside the range while looking for an earlier one. The range still
      // shrinks, because mid is below hi - 1 whenever two or more elements remain.
      hi = mid + 1;
    }
  }
  return 0;
}

void ZIDUVUD_sk_sort(ZIDUVUD_STACK *sk) {
  if (sk == nullptr || sk->comp == nullptr || sk->sorted) return;
  if (sk->num >= 2) {
    using qsort_cmp = int (*)(const void *, const void *);
    // qsort passes the comparator the addresses of the slots, not the elements themselves.
    qsort(sk->data, sk->num, sizeof(void *), reinterpret_cast<qsort_cmp>(sk->comp));
  }
  sk->sorted = 1;
}

ZIDUVUD_sk_cmp_func ZIDUVUD_sk_set_cmp_func(ZIDUVUD_STACK *sk, ZIDUVUD_sk_cmp_func comp) {
  if (sk == nullptr) return nullptr;
  const ZIDUVUD_sk_cmp_func old = sk->comp;
  // An order made by another comparator means nothing to the new one; setting the same comparator
  // again keeps the flag.
  if (old != comp) sk->sorted = 0;
  sk->comp = comp;
  return old;
}

// A shallow copy: both stacks point at the same elements, so only one of them may free these.
ZIDUVUD_STACK *ZIDUVUD_sk_dup(const ZIDUVUD_STACK *sk) {
  if (sk == nullptr) return nullptr;
  auto *ret = static_cast<ZIDUVUD_STACK *>(ZIDUVUD_zalloc(sizeof(ZIDUVUD_STACK)));
  if (ret == nullptr) return nullptr;
  // Copies the whole capacity, not just the used slots, so that num_alloc holds for the new array
  // too.
  ret->data = static_cast<void **>(ZIDUVUD_memdup(sk->data, sizeof(void *) * sk->num_alloc));
  if (ret->data == nullptr) {
    ZIDUVUD_free(ret);
    return nullptr;
  }
  ret->num = sk->num;
  ret->sorted = sk->sorted;
  ret->num_alloc = sk->num_alloc;
  ret->comp = sk->comp;
  return ret;
}

ZIDUVUD_STACK *ZIDUVUD_sk_deep_copy(const ZIDUVUD_STACK *sk,
                                    ZIDUVUD_sk_call_copy_func call_copy_func,
                                    ZIDUVUD_sk_copy_func copy_func,
                                    ZIDUVUD_sk_call_free_func call_free_func,
                                    ZIDUVUD_sk_free_func free_func) {
  // Starts with borrowed pointers and replaces them one by one with copies; nulls stay null.
  ZIDUVUD_STACK *ret = ZIDUVUD_sk_dup(sk);
  if (ret == nullptr) return nullptr;
  for (size_t i = 0; i < ret->num; i++) {
    if (ret->data[i] == nullptr) continue;
    ret->data[i] = call_copy_func(copy_func, ret->data[i]);
    if (ret->data[i] == nullptr) {
      // Only the slots before i hold copies made here. Those after i still point at the source's
      // elements and must not be freed.
      for (size_t j = 0; j < i; j++) {
        if (ret->data[j] != nullptr) call_free_func(free_func, ret->data[j]);
      }
      ZIDUVUD_sk_free(ret);
      return nullptr;
    }
  }
  return ret;
}

}  // extern "C"
