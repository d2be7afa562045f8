// The untyped chained hash table.
#include <string.h>

#include <quzlc/lhash.h>
#include <quzlc/mem.h>

namespace {

// Implements a hash table of untyped pointers with one linked chain per bucket. Insert, retrieve
// and delete share a lookup that returns the link leading to the match, so the caller can read,
// fill or unhook it in place. The table owns its nodes but not the data: replaced or deleted
// pointers go back to the caller. Inserts of new items and deletes may resize the bucket array,
// but while an iteration runs this is put off until it ends.
constexpr size_t kMinBuckets = 16;
constexpr size_t kMaxAverageChainLength = 3;
constexpr size_t kMinAverageChainLength = 1;

// Returns the link that points at the item equal to data (possibly the link
// past the end of the chain, which points at null), and its hash.
LHASH_ITEM **get_next_ptr_and_hash(const ZIDUVUD_LHASH *lh, uint32_t *out_hash, const void *data,
                                   lhash_hash_func_helper call_hash_func,
                                   lhash_cmp_func_helper call_cmp_func) {
  const uint32_t hash = call_hash_func(lh->hash, data);
  if (out_hash != nullptr) *out_hash = hash;
  LHASH_ITEM **next_ptr = &lh->buckets[hash % lh->num_buckets];
  for (LHASH_ITEM *cur = *next_ptr; cur != nullptr; cur = *next_ptr) {
    // The comparator alone decides equality and the stored hash is not consulted. Items that
    // compare equal must therefore hash alike, or the search looks in the wrong bucket.
    if (call_cmp_func(lh->comp, cur->data, data) == 0) break;
    // Keeping the address of the link, not the node, spares callers a special case for the head of
    // a bucket.
    next_ptr = &cur->next;
  }
  return next_ptr;
}

// Relinks the existing nodes into a new array, so the array is the only allocation that can fail,
// and a failure merely leaves the chains at their old length.
void lh_rebucket(ZIDUVUD_LHASH *lh, size_t new_num_buckets) {
  if (new_num_buckets > SIZE_MAX / sizeof(LHASH_ITEM *)) return;
  auto **new_buckets =
      static_cast<LHASH_ITEM **>(ZIDUVUD_zalloc(new_num_buckets * sizeof(LHASH_ITEM *)));
  if (new_buckets == nullptr) return;  // keep the old buckets; nothing to report
  for (size_t i = 0; i < lh->num_buckets; i++) {
    for (LHASH_ITEM *cur = lh->buckets[i], *next; cur != nullptr; cur = next) {
      // The hash saved at insertion is reused, so no hash callback is needed here.
      const size_t b = cur->hash % new_num_buckets;
      // Must be read before the next line overwrites the link.
      next = cur->next;
      cur->next = new_buckets[b];
      new_buckets[b] = cur;
    }
  }
  ZIDUVUD_free(lh->buckets);
  lh->num_buckets = new_num_buckets;
  lh->buckets = new_buckets;
}

void lh_maybe_resize(ZIDUVUD_LHASH *lh) {
  // Rebucketing during a walk would move nodes between chains and free the array being walked.
  if (lh->callback_depth > 0) return;
  // Integer division sets the thresholds: 16 buckets grow to 32 at the 48th item, and 32 buckets
  // shrink to 16 once only 31 items remain.
  const size_t avg = lh->num_items / lh->num_buckets;
  if (avg >= kMaxAverageChainLength) {
    const size_t new_num_buckets = lh->num_buckets * 2;
    // False only if the doubling wrapped around.
    if (new_num_buckets > lh->num_buckets) lh_rebucket(lh, new_num_buckets);
  } else if (avg < kMinAverageChainLength && lh->num_buckets > kMinBuckets) {
    size_t new_num_buckets = lh->num_buckets / 2;
    if (new_num_buckets < kMinBuckets) new_num_buckets = kMinBuckets;
    lh_rebucket(lh, new_num_buckets);
  }
}

}  // namespace

extern "C" {

ZIDUVUD_LHASH *ZIDUVUD_lh_new(lhash_hash_func hash, lhash_cmp_func comp) {
  // Zeroed memory also sets num_items and callback_depth to 0.
  auto *ret = static_cast<ZIDUVUD_LHASH *>(ZIDUVUD_zalloc(sizeof(ZIDUVUD_LHASH)));
  if (ret == nullptr) return nullptr;
  ret->num_buckets = kMinBuckets;
  ret->buckets = static_cast<LHASH_ITEM **>(ZIDUVUD_zalloc(sizeof(LHASH_ITEM *) * kMinBuckets));
  if (ret->buckets == nullptr) {
    ZIDUVUD_free(ret);
    return nullptr;
  }
  ret->comp = comp;
  ret->hash = hash;
  return ret;
}

void ZIDUVUD_lh_free(ZIDUVUD_LHASH *lh) {
  if (lh == nullptr) return;
  for (size_t i = 0; i < lh->num_buckets; i++) {
    for (LHASH_ITEM *cur = lh->buckets[i], *next; cur != nullptr; cur = next) {
      next = cur->next;
      ZIDUVUD_free(cur);
    }
  }
  ZIDUVUD_free(lh->buckets);
  ZIDUVUD_free(lh);
}

size_t ZIDUVUD_lh_num_items(const ZIDUVUD_LHASH *lh) { return lh->num_items; }

void *ZIDUVUD_lh_retrieve(const ZIDUVUD_LHASH *lh, const void *data,
                          lhash_hash_func_helper call_hash_func,
                          lhash_cmp_func_helper call_cmp_func) {
  LHASH_ITEM **next_ptr = get_next_ptr_and_hash(lh, nullptr, data, call_hash_func, call_cmp_func);
  return *next_ptr == nullptr ? nullptr : (*next_ptr)->data;
}

// Lets the key have a different type from the stored items. key_hash must equal the hash stored
// for the wanted item, since it alone picks the bucket.
void *ZIDUVUD_lh_retrieve_key(const ZIDUVUD_LHASH *lh, const void *key, uint32_t key_hash,
                              int (*cmp_key)(const void *key, const void *value)) {
  for (LHASH_ITEM *cur = lh->buckets[key_hash % lh->num_buckets]; cur != nullptr;
       cur = cur->next) {
    if (cmp_key(key, cur->data) == 0) return cur->data;
  }
  return nullptr;
}

// Returns 0 only when the node cannot be allocated, with the table unchanged. On success *old_data
// is the displaced pointer, which the caller now holds, or null if no equal item was found.
int ZIDUVUD_lh_insert(ZIDUVUD_LHASH *lh, void **old_data, void *data,
                      lhash_hash_func_helper call_hash_func, lhash_cmp_func_helper call_cmp_func) {
  uint32_t hash;
  *old_data = nullptr;
  LHASH_ITEM **next_ptr = get_next_ptr_and_hash(lh, &hash, data, call_hash_func, call_cmp_func);
  if (*next_ptr != nullptr) {
    // An equal item exists: replace its data.
    *old_data = (*next_ptr)->data;
    (*next_ptr)->data = data;
    return 1;
  }
  auto *item = static_cast<LHASH_ITEM *>(ZIDUVUD_zalloc(sizeof(LHASH_ITEM)));
  if (item == nullptr) return 0;
  item->data = data;
  item->hash = hash;
  *next_ptr = item;
  lh->num_items++;
  // A resize frees the old bucket array, so next_ptr must not be used after this call.
  lh_maybe_resize(lh);
  return 1;
}

void *ZIDUVUD_lh_delete(ZIDUVUD_LHASH *lh, const void *data,
                        lhash_hash_func_helper call_hash_func,
                        lhash_cmp_func_helper call_cmp_func) {
  LHASH_ITEM **next_ptr = get_next_ptr_and_hash(lh, nullptr, data, call_hash_func, call_cmp_func);
  if (*next_ptr == nullptr) return nullptr;
  LHASH_ITEM *item = *next_ptr;
  *next_ptr = item->next;
  void *ret = item->data;
  ZIDUVUD_free(item);
  lh->num_items--;
  lh_maybe_resize(lh);
  return ret;
}

void ZIDUVUD_lh_doall_arg(ZIDUVUD_LHASH *lh, void (*func)(void *, void *), void *arg) {
  if (lh == nullptr) return;
  // A counter, not a flag, so that nested walks work; once it reaches the maximum it stays there
  // and resizing remains off.
  if (lh->callback_depth < UINT32_MAX) lh->callback_depth++;
  for (size_t i = 0; i < lh->num_buckets; i++) {
    for (LHASH_ITEM *cur = lh->buckets[i], *next; cur != nullptr; cur = next) {
      // Read before the callback, which may delete the item it is given and so free cur.
      next = cur->next;
      func(cur->data, arg);
    }
  }
  if (lh->callback_depth < UINT32_MAX) lh->callback_depth--;
  // Catches up on resizing that was skipped during the walk; in a nested walk the depth is still
  // above 0 and this does nothing.
  lh_maybe_resize(lh);
}

void lh_doall_arg(ZIDUVUD_LHASH *lh, void (*func)(void *, void *), void *arg) {
  ZIDUVUD_lh_doall_arg(lh, func, arg);
}

}  // extern "C"
