// The pointer stack, the hash table and per-object extra data.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/err.h>
#include <quzlc/ex_data.h>
#include <quzlc/lhash.h>
#include <quzlc/mem.h>
#include <quzlc/stack.h>

namespace {

// Trampolines of a typed wrapper over ints.
int cmp_int(const void **a, const void **b) {
  // The comparison gets pointers to the stack's slots, not the elements themselves, so an int is
  // two dereferences away.
  const int x = *static_cast<const int *>(*a), y = *static_cast<const int *>(*b);
  // Two comparisons are used in place of x - y, which could overflow. The result is -1, 0 or 1.
  return x < y ? -1 : x > y;
}
// The stack hands over plain element pointers here, while the comparison expects a pointer to
// each. Taking the addresses of the parameters supplies that extra level.
int call_cmp(ZIDUVUD_sk_cmp_func cmp, const void *a, const void *b) { return cmp(&a, &b); }
void free_int(void *p) { delete static_cast<int *>(p); }
void call_free(ZIDUVUD_sk_free_func f, void *p) { f(p); }
int g_copies = 0;
// Zero-based number of the copy that copy_int refuses. It stays at -1 when every copy should
// succeed, since the counter starts at 0 and never matches.
int g_copy_fail_at = -1;
void *copy_int(const void *p) {
  // The counter is compared before it grows, so a limit of 2 lets two copies through and fails the
  // third. A test has to reset g_copies first, because the count carries over between calls.
  if (g_copies++ == g_copy_fail_at) return nullptr;
  return new int(*static_cast<const int *>(p));
}
void *call_copy(ZIDUVUD_sk_copy_func f, const void *p) { return f(p); }
int g_freed = 0;
void count_free(void *p) {
  g_freed++;
  delete static_cast<int *>(p);
}
// A nonzero result asks sk_delete_if to drop the element. The second argument carries caller data,
// which is not needed here.
int is_odd(void *obj, void *) { return *static_cast<int *>(obj) % 2; }
int call_delete_if(ZIDUVUD_sk_delete_if_func f, void *obj, void *data) { return f(obj, data); }

// The array grows while one slot is still free: the fourth push finds 3 of 4 slots used and
// already doubles the capacity to 8.
TEST(StackTest, CapacityDoublesBeforeInsertion) {
  ZIDUVUD_STACK *sk = ZIDUVUD_sk_new_null();
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->num_alloc, 4u);
  // The ints are never read. Only their addresses go on the stack, so they may stay uninitialized.
  int v[4];
  // A push returns the new number of elements, which leaves 0 free to signal failure.
  for (int i = 0; i < 3; i++) ASSERT_EQ(ZIDUVUD_sk_push(sk, &v[i]), static_cast<size_t>(i + 1));
  EXPECT_EQ(sk->num_alloc, 4u);
  ASSERT_EQ(ZIDUVUD_sk_push(sk, &v[3]), 4u);
  EXPECT_EQ(sk->num_alloc, 8u);
  ZIDUVUD_sk_free(sk);
}

// Walks one stack through its editing calls. It holds a, b, c, d after the two insertions, and d,
// a, b, c, d after the unshift. The return values tell success from an index out of range or an
// empty stack.
TEST(StackTest, InsertDeleteShiftPop) {
  ZIDUVUD_STACK *sk = ZIDUVUD_sk_new_null();
  int a = 1, b = 2, c = 3, d = 4;
  ZIDUVUD_sk_push(sk, &a);
  ZIDUVUD_sk_push(sk, &c);
  EXPECT_EQ(ZIDUVUD_sk_insert(sk, &b, 1), 3u);
  EXPECT_EQ(ZIDUVUD_sk_insert(sk, &d, 100), 4u);  // beyond count: appends
  EXPECT_EQ(ZIDUVUD_sk_value(sk, 3), &d);
  EXPECT_EQ(ZIDUVUD_sk_unshift(sk, &d), 5u);
  EXPECT_EQ(ZIDUVUD_sk_value(sk, 0), &d);
  EXPECT_EQ(ZIDUVUD_sk_value(sk, 5), nullptr);
  EXPECT_EQ(ZIDUVUD_sk_delete_ptr(sk, &d), &d);  // the first one
  EXPECT_EQ(ZIDUVUD_sk_value(sk, 0), &a);
  EXPECT_EQ(ZIDUVUD_sk_delete_ptr(sk, nullptr), nullptr);
  // Removing index 1 from a, b, c, d leaves a, c, d. The shift then takes a and the pop takes d,
  // so only c is left for sk_set to replace with b.
  EXPECT_EQ(ZIDUVUD_sk_delete(sk, 1), &b);
  EXPECT_EQ(ZIDUVUD_sk_delete(sk, 9), nullptr);
  EXPECT_EQ(ZIDUVUD_sk_shift(sk), &a);
  EXPECT_EQ(ZIDUVUD_sk_pop(sk), &d);
  EXPECT_EQ(ZIDUVUD_sk_set(sk, 0, &b), &b);
  // With one element, index 1 is just past the end. Setting replaces existing elements only and
  // does not append as an insertion does.
  EXPECT_EQ(ZIDUVUD_sk_set(sk, 1, &b), nullptr);
  EXPECT_EQ(ZIDUVUD_sk_num(sk), 1u);
  EXPECT_EQ(ZIDUVUD_sk_pop(sk), &b);
  EXPECT_EQ(ZIDUVUD_sk_pop(sk), nullptr);
  EXPECT_EQ(ZIDUVUD_sk_shift(sk), nullptr);
  // Slot 1 is filled and then popped, so that the loop over num_alloc below also covers a slot
  // that was used and given up.
  ZIDUVUD_sk_push(sk, &a);
  ZIDUVUD_sk_push(sk, &b);
  ZIDUVUD_sk_pop(sk);
  ZIDUVUD_sk_set_cmp_func(sk, cmp_int);
  // Sorting sets the flag, which gives the later check that sk_zero clears it something to prove.
  ZIDUVUD_sk_sort(sk);
  ZIDUVUD_sk_zero(sk);
  EXPECT_EQ(ZIDUVUD_sk_num(sk), 0u);
  EXPECT_EQ(sk->sorted, 0);
  for (size_t i = 0; i < sk->num_alloc; i++) EXPECT_EQ(sk->data[i], nullptr) << i;
  ZIDUVUD_sk_free(sk);
}

// A null stack acts like an empty one for reads and counts as sorted. A push onto it returns 0,
// the failure value, and the calls without a result simply return.
TEST(StackTest, NullStackIsTolerated) {
  int a = 1;
  EXPECT_EQ(ZIDUVUD_sk_num(nullptr), 0u);
  EXPECT_EQ(ZIDUVUD_sk_value(nullptr, 0), nullptr);
  EXPECT_EQ(ZIDUVUD_sk_push(nullptr, &a), 0u);
  EXPECT_EQ(ZIDUVUD_sk_pop(nullptr), nullptr);
  EXPECT_EQ(ZIDUVUD_sk_is_sorted(nullptr), 1);
  size_t index;
  EXPECT_EQ(ZIDUVUD_sk_find(nullptr, &index, &a, call_cmp), 0);
  EXPECT_EQ(ZIDUVUD_sk_dup(nullptr), nullptr);
  ZIDUVUD_sk_sort(nullptr);
  ZIDUVUD_sk_zero(nullptr);
  ZIDUVUD_sk_free(nullptr);
  ZIDUVUD_sk_pop_free_ex(nullptr, call_free, free_int);
}

// Takes one stack through the ways a search can run: linear while unsorted, ordered after a sort,
// and by address once the comparison is removed.
TEST(StackTest, FindSortedUnsortedAndWithoutComparison) {
  // The three equal values sit at indices 3, 4 and 5 as pushed. Sorted, the stack reads 0, 1, 3,
  // 3, 3, 5, 9, which moves the first of them to index 2.
  int v[] = {5, 1, 0, 3, 3, 3, 9};
  ZIDUVUD_STACK *sk = ZIDUVUD_sk_new(cmp_int);
  for (int &x : v) ZIDUVUD_sk_push(sk, &x);
  EXPECT_FALSE(ZIDUVUD_sk_is_sorted(sk));
  int three = 3, four = 4;
  // Starting from a value no search can return here shows that sk_find really writes the index.
  size_t index = 99;
  ASSERT_TRUE(ZIDUVUD_sk_find(sk, &index, &three, call_cmp));  // linear
  EXPECT_EQ(index, 3u);
  ZIDUVUD_sk_sort(sk);
  EXPECT_TRUE(ZIDUVUD_sk_is_sorted(sk));
  for (size_t i = 0; i + 1 < ZIDUVUD_sk_num(sk); i++) {
    EXPECT_LE(*static_cast<int *>(ZIDUVUD_sk_value(sk, i)),
              *static_cast<int *>(ZIDUVUD_sk_value(sk, i + 1)));
  }
  // Equal keys at indices 2, 3 and 4: the first is found.
  ASSERT_TRUE(ZIDUVUD_sk_find(sk, &index, &three, call_cmp));
  EXPECT_EQ(index, 2u);
  EXPECT_FALSE(ZIDUVUD_sk_find(sk, &index, &four, call_cmp));
  // Looks up every stored key, so the first and last positions are covered too. Values are
  // compared and not addresses, because the three equal elements all lead to the same index.
  for (int &x : v) {
    ASSERT_TRUE(ZIDUVUD_sk_find(sk, &index, &x, call_cmp));
    EXPECT_EQ(*static_cast<int *>(ZIDUVUD_sk_value(sk, index)), x);
  }
  // A null value is never found with a comparison, even when stored.
  ZIDUVUD_sk_push(sk, nullptr);
  EXPECT_FALSE(ZIDUVUD_sk_find(sk, &index, nullptr, call_cmp));
  // Without a comparison the search is by pointer.
  EXPECT_EQ(ZIDUVUD_sk_set_cmp_func(sk, nullptr), cmp_int);
  // The seven ints take indices 0 to 6, so the null pushed last is found at 7.
  ASSERT_TRUE(ZIDUVUD_sk_find(sk, &index, nullptr, call_cmp));
  EXPECT_EQ(index, 7u);
  // Equal in value to stored elements but at another address, so a search by pointer has to miss
  // it.
  int other3 = 3;
  EXPECT_FALSE(ZIDUVUD_sk_find(sk, &index, &other3, call_cmp));
  ZIDUVUD_sk_free(sk);
}

// The flag promises order under the current comparison, so it must fall when an insertion or a
// different comparison could break that order. A stack with a comparison and fewer than two
// elements reports sorted even without the flag.
TEST(StackTest, SortedFlagRules) {
  ZIDUVUD_STACK *sk = ZIDUVUD_sk_new_null();
  EXPECT_FALSE(ZIDUVUD_sk_is_sorted(sk));  // no comparison
  ZIDUVUD_sk_set_cmp_func(sk, cmp_int);
  EXPECT_TRUE(ZIDUVUD_sk_is_sorted(sk));  // fewer than two elements
  int a = 2, b = 1;
  ZIDUVUD_sk_push(sk, &a);
  ZIDUVUD_sk_sort(sk);
  EXPECT_TRUE(sk->sorted);
  ZIDUVUD_sk_push(sk, &b);  // insertion clears the flag
  EXPECT_FALSE(ZIDUVUD_sk_is_sorted(sk));
  ZIDUVUD_sk_sort(sk);
  EXPECT_EQ(ZIDUVUD_sk_value(sk, 0), &b);
  EXPECT_EQ(ZIDUVUD_sk_set_cmp_func(sk, cmp_int), cmp_int);
  EXPECT_TRUE(sk->sorted);  // same comparison keeps the flag
  ZIDUVUD_sk_free(sk);
}

// Contrasts a shallow duplicate, which shares its elements, with a deep copy, which owns new ones.
// The stack holds 0, 1, null, 3, 4, so each count of copied or freed elements is 4 and not 5.
TEST(StackTest, DupDeepCopyAndPopFree) {
  ZIDUVUD_STACK *sk = ZIDUVUD_sk_new(cmp_int);
  for (int i = 0; i < 5; i++) ZIDUVUD_sk_push(sk, i == 2 ? nullptr : new int(i));
  ZIDUVUD_STACK *dup = ZIDUVUD_sk_dup(sk);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(ZIDUVUD_sk_num(dup), 5u);
  EXPECT_EQ(dup->num_alloc, sk->num_alloc);
  EXPECT_EQ(ZIDUVUD_sk_value(dup, 1), ZIDUVUD_sk_value(sk, 1));
  // Only the duplicate's own array may be released here. Its elements still belong to sk, and
  // freeing them through both stacks would be a double free.
  ZIDUVUD_sk_free(dup);

  g_copies = 0;
  g_copy_fail_at = -1;
  ZIDUVUD_STACK *deep = ZIDUVUD_sk_deep_copy(sk, call_copy, copy_int, call_free, count_free);
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(g_copies, 4);  // nulls are not copied
  EXPECT_EQ(ZIDUVUD_sk_value(deep, 2), nullptr);
  // The addresses differ while the values agree, which proves that the copy owns separate ints.
  EXPECT_NE(ZIDUVUD_sk_value(deep, 3), ZIDUVUD_sk_value(sk, 3));
  EXPECT_EQ(*static_cast<int *>(ZIDUVUD_sk_value(deep, 3)), 3);
  g_freed = 0;
  ZIDUVUD_sk_pop_free_ex(deep, call_free, count_free);
  EXPECT_EQ(g_freed, 4);

  // The third copy fails: the first two are freed.
  g_copies = 0;
  // Nulls do not advance the counter. Elements 0 and 1 are copies number 0 and 1, so the copy that
  // fails is the one for element 3.
  g_copy_fail_at = 2;
  g_freed = 0;
  EXPECT_EQ(ZIDUVUD_sk_deep_copy(sk, call_copy, copy_int, call_free, count_free), nullptr);
  EXPECT_EQ(g_freed, 2);

  g_freed = 0;
  // This form takes the free function without a trampoline. It must be the last use of sk, as it
  // releases both the elements and the stack.
  sk_pop_free(sk, count_free);
  EXPECT_EQ(g_freed, 4);
}

// The survivors 2, 4 and 6 close up and keep their order, so index 2 now holds &v[5].
TEST(StackTest, DeleteIf) {
  int v[] = {1, 2, 3, 4, 5, 6};
  ZIDUVUD_STACK *sk = ZIDUVUD_sk_new_null();
  for (int &x : v) ZIDUVUD_sk_push(sk, &x);
  ZIDUVUD_sk_delete_if(sk, call_delete_if, is_odd, nullptr);
  ASSERT_EQ(ZIDUVUD_sk_num(sk), 3u);
  EXPECT_EQ(ZIDUVUD_sk_value(sk, 0), &v[1]);
  EXPECT_EQ(ZIDUVUD_sk_value(sk, 2), &v[5]);
  ZIDUVUD_sk_free(sk);
}

// Reaches the limit on the element count without pushing two billion elements, by raising the
// count field by hand.
TEST(StackTest, InsertBeyondLargestCountOverflows) {
  ERR_clear_error();
  ZIDUVUD_STACK *sk = ZIDUVUD_sk_new_null();
  // The true count has to be put back before sk_free, since the array behind the stack is nowhere
  // near the pretended size.
  const size_t real = sk->num;
  sk->num = 2147483647;  // pretend; nothing is written at this count
  int a;
  EXPECT_EQ(ZIDUVUD_sk_push(sk, &a), 0u);
  // Library 14 with reason 69 is the pair whose text is "overflow" in the error tests.
  EXPECT_EQ(ERR_get_error(), ERR_PACK(14, 69));
  sk->num = real;
  ZIDUVUD_sk_free(sk);
}

// Hash table over C strings.
uint32_t hash_str(const void *p) { return ZIDUVUD_strhash(static_cast<const char *>(p)); }
int cmp_str(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
uint32_t call_hash(lhash_hash_func f, const void *p) { return f(p); }
int call_lh_cmp(lhash_cmp_func f, const void *a, const void *b) { return f(a, b); }
// Compares a bare key with a stored item, key first. Zero means a match, and because both are C
// strings here strcmp serves as it does for two items.
int cmp_key(const void *key, const void *value) {
  return strcmp(static_cast<const char *>(key), static_cast<const char *>(value));
}
void count_item(void *data, void *arg) {
  (*static_cast<std::vector<std::string> *>(arg)).push_back(static_cast<const char *>(data));
}

// Follows one table through growth, replacement, iteration and shrinking. The table holds pointers
// into the strings, so those strings have to outlive their use in it.
TEST(LhashTest, InsertRetrieveDeleteAndResize) {
  ZIDUVUD_LHASH *lh = ZIDUVUD_lh_new(hash_str, cmp_str);
  ASSERT_NE(lh, nullptr);
  EXPECT_EQ(lh->num_buckets, 16u);
  std::vector<std::string> keys;
  // The whole vector is filled before the first insertion. Appending later could move the strings,
  // and with them the characters the table points to.
  for (int i = 0; i < 100; i++) keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 48; i++) {
    // A non-null start value makes the null check below show that the insertion wrote to old.
    void *old = reinterpret_cast<void *>(1);
    ASSERT_TRUE(ZIDUVUD_lh_insert(lh, &old, keys[i].data(), call_hash, call_lh_cmp));
    EXPECT_EQ(old, nullptr);
    // Growth comes with the insertion that brings the count to 48, three items for each of the 16
    // buckets. Up to 47 items the size stays.
    EXPECT_EQ(lh->num_buckets, i == 47 ? 32u : 16u) << i;
  }
  EXPECT_EQ(ZIDUVUD_lh_num_items(lh), 48u);
  for (int i = 0; i < 48; i++) {
    EXPECT_EQ(ZIDUVUD_lh_retrieve(lh, keys[i].c_str(), call_hash, call_lh_cmp), keys[i].data());
    // This lookup takes a hash computed by the caller, which must come from the same function as
    // the one given to the table, or the wrong bucket is searched.
    EXPECT_EQ(ZIDUVUD_lh_retrieve_key(lh, keys[i].c_str(), ZIDUVUD_strhash(keys[i].c_str()),
                                      cmp_key),
              keys[i].data());
  }
  EXPECT_EQ(ZIDUVUD_lh_retrieve(lh, "absent", call_hash, call_lh_cmp), nullptr);

  // Replacing an equal item returns the old data; the count stays.
  std::string again = "key5";
  // The key exists already, so only the stored pointer changes, from keys[5] to again. From here
  // on, again must stay alive as long as the table is used.
  void *old = nullptr;
  ASSERT_TRUE(ZIDUVUD_lh_insert(lh, &old, again.data(), call_hash, call_lh_cmp));
  EXPECT_EQ(old, keys[5].data());
  EXPECT_EQ(ZIDUVUD_lh_num_items(lh), 48u);
  EXPECT_EQ(ZIDUVUD_lh_retrieve(lh, "key5", call_hash, call_lh_cmp), again.data());

  std::vector<std::string> seen;
  ZIDUVUD_lh_doall_arg(lh, count_item, &seen);
  EXPECT_EQ(seen.size(), 48u);
  // The list is emptied so that the second iteration function has to deliver all 48 items itself.
  seen.clear();
  lh_doall_arg(lh, count_item, &seen);
  EXPECT_EQ(seen.size(), 48u);

  // Shrinks back to 16 when, with 32 buckets, the count drops below 32.
  int deleted = 0;
  // Deletes from the end until the bucket count changes. Going from 48 items to 31 takes 17
  // deletions, key47 down to key31, and the loop then stops by itself.
  for (int i = 47; i >= 0 && lh->num_buckets == 32; i--) {
    ASSERT_NE(ZIDUVUD_lh_delete(lh, keys[i].c_str(), call_hash, call_lh_cmp), nullptr);
    deleted++;
  }
  EXPECT_EQ(deleted, 17);
  EXPECT_EQ(ZIDUVUD_lh_num_items(lh), 31u);
  EXPECT_EQ(lh->num_buckets, 16u);
  EXPECT_EQ(ZIDUVUD_lh_delete(lh, "absent", call_hash, call_lh_cmp), nullptr);
  // The items key0 to key30 must still be found after moving back into 16 buckets.
  for (int i = 0; i < 31; i++) {
    EXPECT_NE(ZIDUVUD_lh_retrieve(lh, keys[i].c_str(), call_hash, call_lh_cmp), nullptr) << i;
  }
  ZIDUVUD_lh_free(lh);
  ZIDUVUD_lh_free(nullptr);
}

// Extra data.
struct Freed {
  // One record is kept per call of ex_free, with the arguments as they arrived, so that a test can
  // check which object, slot and registration each call was made for.
  void *parent;
  void *ptr;
  int index;
  long argl;
  void *argp;
};
// Shared by all callbacks in this program, so a test clears it right before the call it wants to
// observe.
std::vector<Freed> g_freed_ex;
void ex_free(void *parent, void *ptr, CRYPTO_EX_DATA *, int index, long argl, void *argp) {
  g_freed_ex.push_back({parent, ptr, index, argl, argp});
}

// Each class numbers its indices on its own. The variant with application data keeps index 0 back
// and hands out 1 first, while the plain one starts at 0.
TEST(ExDataTest, IndicesStartAtReservedCount) {
  static CRYPTO_EX_DATA_CLASS bio_like = CRYPTO_EX_DATA_CLASS_INIT_WITH_APP_DATA;
  static CRYPTO_EX_DATA_CLASS rsa_like = CRYPTO_EX_DATA_CLASS_INIT;
  int index = -1;
  ASSERT_TRUE(CRYPTO_get_ex_new_index(&bio_like, &index, 0, nullptr, nullptr));
  EXPECT_EQ(index, 1);
  ASSERT_TRUE(CRYPTO_get_ex_new_index(&bio_like, &index, 0, nullptr, nullptr));
  EXPECT_EQ(index, 2);
  ASSERT_TRUE(CRYPTO_get_ex_new_index(&rsa_like, &index, 0, nullptr, nullptr));
  EXPECT_EQ(index, 0);
}

// The three registrations get indices 1, 2 and 3. The second has no free function, and values are
// stored only at 0 and 1, so the release shows how callbacks treat missing functions and missing
// values.
TEST(ExDataTest, SetGetAndFree) {
  static CRYPTO_EX_DATA_CLASS cls = CRYPTO_EX_DATA_CLASS_INIT_WITH_APP_DATA;
  int i1, i2, i3;
  int argp_target;
  ASSERT_TRUE(CRYPTO_get_ex_new_index(&cls, &i1, 11, &argp_target, ex_free));
  ASSERT_TRUE(CRYPTO_get_ex_new_index(&cls, &i2, 22, nullptr, nullptr));
  ASSERT_TRUE(CRYPTO_get_ex_new_index(&cls, &i3, 33, nullptr, ex_free));
  CRYPTO_EX_DATA ad;
  CRYPTO_new_ex_data(&ad);
  EXPECT_EQ(CRYPTO_get_ex_data(&ad, i1), nullptr);
  int value1 = 1, app = 0;
  ASSERT_TRUE(CRYPTO_set_ex_data(&ad, i1, &value1));
  // Index 0 was never registered. It is usable because the class reserves it for application data.
  ASSERT_TRUE(CRYPTO_set_ex_data(&ad, 0, &app));
  EXPECT_EQ(CRYPTO_get_ex_data(&ad, i1), &value1);
  EXPECT_EQ(CRYPTO_get_ex_data(&ad, 0), &app);
  EXPECT_EQ(CRYPTO_get_ex_data(&ad, i3), nullptr);  // beyond the slots
  EXPECT_EQ(CRYPTO_get_ex_data(&ad, -1), nullptr);

  g_freed_ex.clear();
  // Never read or written. Its address identifies the object being freed.
  int parent;
  CRYPTO_free_ex_data(&cls, &parent, &ad);
  EXPECT_EQ(ad.sk, nullptr);
  // Two calls are due: for i1, and for i3 although nothing was stored there. Index i2 has no
  // function, and the reserved index 0 gets no call.
  ASSERT_EQ(g_freed_ex.size(), 2u);
  EXPECT_EQ(g_freed_ex[0].parent, &parent);
  EXPECT_EQ(g_freed_ex[0].ptr, &value1);
  EXPECT_EQ(g_freed_ex[0].index, i1);
  EXPECT_EQ(g_freed_ex[0].argl, 11);
  EXPECT_EQ(g_freed_ex[0].argp, &argp_target);
  // The callback runs with a null value once the object has stored anything at all, so a free
  // function has to accept null.
  EXPECT_EQ(g_freed_ex[1].ptr, nullptr);
  EXPECT_EQ(g_freed_ex[1].index, i3);

  // An object that never stored anything: nothing is called.
  g_freed_ex.clear();
  CRYPTO_EX_DATA empty;
  CRYPTO_new_ex_data(&empty);
  CRYPTO_free_ex_data(&cls, &parent, &empty);
  EXPECT_TRUE(g_freed_ex.empty());
  CRYPTO_cleanup_all_ex_data();
}

// Reading index -1 just returns null, but writing to it ends the process. The death check runs the
// statement in a child, which leaves this program running.
TEST(ExDataDeathTest, NegativeIndexAborts) {
  CRYPTO_EX_DATA ad;
  CRYPTO_new_ex_data(&ad);
  int v;
  EXPECT_DEATH(CRYPTO_set_ex_data(&ad, -1, &v), "assertion failed");
}

}  // namespace
