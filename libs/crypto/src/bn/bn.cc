// The BIGNUM record: life cycle, growth, widths, predicates, comparisons, the
// scratch pool and the byte and DER forms.
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

namespace {

// Manages integers held as a sign flag and an array of 64-bit words, lowest first, where width
// counts the words in use and dmax those allocated. Storage grows through bn_wexpand, and zero
// words at the top are allowed until bn_set_minimal_width removes them, so readers must tolerate
// such padding. Several predicates and comparisons combine words with OR or masks so that their
// time follows the widths and not the values. The scratch pool lends integers in nested frames,
// opened by BN_CTX_start and handed back as a whole by BN_CTX_end.
BN_ULONG or_words(const BN_ULONG *a, size_t from, size_t to) {
  BN_ULONG acc = 0;
  for (size_t i = from; i < to; i++) acc |= a[i];
  return acc;
}

}  // namespace

extern "C" {

BIGNUM *BN_new(void) {
  BIGNUM *bn = static_cast<BIGNUM *>(ZIDUVUD_zalloc(sizeof(BIGNUM)));
  if (bn == nullptr) return nullptr;
  bn->flags = BN_FLAG_ALLOCATED;
  return bn;
}

BIGNUM *BN_secure_new(void) { return BN_new(); }

void BN_init(BIGNUM *bn) { memset(bn, 0, sizeof(BIGNUM)); }

// A record set up by BN_init belongs to the caller, so just its words are freed. Static words are
// not owned by the record and are left alone.
void BN_free(BIGNUM *bn) {
  if (bn == nullptr) return;
  if ((bn->flags & BN_FLAG_STATIC_WORDS) == 0) ZIDUVUD_free(bn->d);
  if (bn->flags & BN_FLAG_ALLOCATED) {
    ZIDUVUD_free(bn);
  } else {
    bn->d = nullptr;
  }
}

void BN_clear_free(BIGNUM *bn) { BN_free(bn); }

void BN_clear(BIGNUM *bn) {
  if (bn->d != nullptr) ZIDUVUD_cleanse(bn->d, bn->dmax * sizeof(BN_ULONG));
  bn->width = 0;
  bn->neg = 0;
}

BIGNUM *BN_dup(const BIGNUM *a) {
  if (a == nullptr) return nullptr;
  BIGNUM *r = BN_new();
  if (r == nullptr) return nullptr;
  if (!BN_copy(r, a)) {
    BN_free(r);
    return nullptr;
  }
  return r;
}

BIGNUM *BN_copy(BIGNUM *r, const BIGNUM *a) {
  if (r == a) return r;
  if (!bn_wexpand(r, a->width)) return nullptr;
  if (a->width > 0) memcpy(r->d, a->d, sizeof(BN_ULONG) * a->width);
  r->width = a->width;
  r->neg = a->neg;
  return r;
}

static BIGNUM g_value_one;
static BN_ULONG g_value_one_word = 1;
static pthread_once_t g_value_one_once = PTHREAD_ONCE_INIT;
static void value_one_init() {
  g_value_one.d = &g_value_one_word;
  g_value_one.width = 1;
  g_value_one.dmax = 1;
  g_value_one.neg = 0;
  g_value_one.flags = BN_FLAG_STATIC_WORDS;
}

// pthread_once fills in the shared constant before a caller gets it, even when several threads
// arrive together.
const BIGNUM *BN_value_one(void) {
  pthread_once(&g_value_one_once, value_one_init);
  return &g_value_one;
}

int BN_get_flags(const BIGNUM *bn, int mask) { return bn->flags & mask; }
void BN_set_flags(BIGNUM *, int) {}

// Makes room for at least the given number of words and keeps the value and width. A new array is
// zeroed, but one that is already large enough is left untouched, so words above width may hold
// old data and must be written before width is raised. On failure bn is unchanged.
int bn_wexpand(BIGNUM *bn, size_t words) {
  if (words <= static_cast<size_t>(bn->dmax)) return 1;
  if (words > BN_MAX_WORDS) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (bn->flags & BN_FLAG_STATIC_WORDS) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_EXPAND_ON_STATIC_BIGNUM_DATA);
    return 0;
  }
  BN_ULONG *a = static_cast<BN_ULONG *>(ZIDUVUD_calloc(words, sizeof(BN_ULONG)));
  if (a == nullptr) return 0;
  if (bn->width > 0) memcpy(a, bn->d, sizeof(BN_ULONG) * bn->width);
  ZIDUVUD_free(bn->d);
  bn->d = a;
  bn->dmax = static_cast<int>(words);
  return 1;
}

int bn_expand(BIGNUM *bn, size_t bits) {
  if (bits + 63 < bits) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  return bn_wexpand(bn, (bits + 63) / 64);
}

// Sets width to exactly the given count. Growing fills the new words with zeros; shrinking works
// if the words cut off are all zero, and otherwise fails with bn unchanged.
int bn_resize_words(BIGNUM *bn, size_t words) {
  if (static_cast<size_t>(bn->width) <= words) {
    if (!bn_wexpand(bn, words)) return 0;
    for (size_t i = bn->width; i < words; i++) bn->d[i] = 0;
    bn->width = static_cast<int>(words);
    return 1;
  }
  // Whether the value fits is public; the words are not.
  if (constant_time_declassify_int(or_words(bn->d, words, bn->width) != 0)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  bn->width = static_cast<int>(words);
  return 1;
}

int bn_fits_in_words(const BIGNUM *bn, size_t num) {
  if (num >= static_cast<size_t>(bn->width)) return 1;
  return or_words(bn->d, num, bn->width) == 0;
}

// Stops at the first non-zero word from the top, so the running time depends on how many zero
// words lie there; bn_minimal_width_public reads all words instead.
int bn_minimal_width(const BIGNUM *bn) {
  int ret = bn->width;
  while (ret > 0 && bn->d[ret - 1] == 0) ret--;
  return ret;
}

int BN_get_minimal_width(const BIGNUM *bn) { return bn_minimal_width(bn); }

void bn_set_minimal_width(BIGNUM *bn) {
  bn->width = bn_minimal_width(bn);
  // Zero must not carry a sign: BN_cmp looks at the signs first and would report -0 and 0 as
  // different.
  if (bn->width == 0) bn->neg = 0;
}

int bn_set_words(BIGNUM *bn, const BN_ULONG *words, size_t num) {
  if (!bn_wexpand(bn, num)) return 0;
  if (num > 0) memmove(bn->d, words, num * sizeof(BN_ULONG));
  bn->width = static_cast<int>(num);
  bn->neg = 0;
  return 1;
}

// Points bn at the caller's words without copying them, so they must outlive its use, and the cast
// means that nothing may write through bn->d. Because dmax equals num, a request for more room
// reaches the static check in bn_wexpand and fails.
void bn_set_static_words(BIGNUM *bn, const BN_ULONG *words, size_t num) {
  QUZLC_CHECK(num <= BN_MAX_WORDS);
  if ((bn->flags & BN_FLAG_STATIC_WORDS) == 0) ZIDUVUD_free(bn->d);
  bn->d = const_cast<BN_ULONG *>(words);
  bn->width = static_cast<int>(num);
  bn->dmax = static_cast<int>(num);
  bn->neg = 0;
  bn->flags |= BN_FLAG_STATIC_WORDS;
}

int bn_copy_words(BN_ULONG *out, size_t num, const BIGNUM *bn) {
  if (bn->neg) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  size_t width = static_cast<size_t>(bn->width);
  if (width > num) {
    if (!constant_time_declassify_int(bn_fits_in_words(bn, num))) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
      return 0;
    }
    width = num;
  }
  memset(out, 0, sizeof(BN_ULONG) * num);
  if (width > 0) memcpy(out, bn->d, sizeof(BN_ULONG) * width);
  return 1;
}

void bn_select_words(BN_ULONG *r, BN_ULONG mask, const BN_ULONG *a, const BN_ULONG *b,
                     size_t num) {
  for (size_t i = 0; i < num; i++) r[i] = constant_time_select_w(mask, a[i], b[i]);
}

void BN_zero(BIGNUM *bn) {
  bn->width = 0;
  bn->neg = 0;
}

int BN_set_word(BIGNUM *bn, BN_ULONG value) {
  if (value == 0) {
    BN_zero(bn);
    return 1;
  }
  if (!bn_wexpand(bn, 1)) return 0;
  bn->neg = 0;
  bn->d[0] = value;
  bn->width = 1;
  return 1;
}

int BN_set_u64(BIGNUM *bn, uint64_t value) { return BN_set_word(bn, value); }
int BN_one(BIGNUM *bn) { return BN_set_word(bn, 1); }

void BN_set_negative(BIGNUM *bn, int sign) {
  bn->neg = (sign != 0 && !BN_is_zero(bn)) ? 1 : 0;
}

int BN_is_zero(const BIGNUM *bn) { return or_words(bn->d, 0, bn->width) == 0; }

int BN_is_one(const BIGNUM *bn) {
  if (bn->neg || bn->width == 0) return 0;
  return ((bn->d[0] ^ 1) | or_words(bn->d, 1, bn->width)) == 0;
}

// A differing bit in the lowest word or a set bit above it makes mask non-zero. A number of width
// 0 may have no d[0] to read, so it is handled first.
int BN_abs_is_word(const BIGNUM *bn, BN_ULONG w) {
  if (bn->width == 0) return w == 0;
  BN_ULONG mask = bn->d[0] ^ w;
  mask |= or_words(bn->d, 1, bn->width);
  return mask == 0;
}

int BN_is_word(const BIGNUM *bn, BN_ULONG w) { return BN_abs_is_word(bn, w) && (w == 0 || !bn->neg); }

int BN_is_odd(const BIGNUM *bn) { return bn->width > 0 && (bn->d[0] & 1) == 1; }
int BN_is_negative(const BIGNUM *bn) { return bn->neg != 0; }

int BN_is_pow2(const BIGNUM *bn) {
  int width = bn_minimal_width(bn);
  if (width == 0 || bn->neg) return 0;
  for (int i = 0; i < width - 1; i++) {
    if (bn->d[i] != 0) return 0;
  }
  // Subtracting 1 flips the lowest set bit and the bits below it: 8 & 7 is 0, but 12 & 11 leaves
  // 8.
  return (bn->d[width - 1] & (bn->d[width - 1] - 1)) == 0;
}

unsigned BN_num_bits_word(BN_ULONG l) {
  // Five halving steps, each selecting by mask.
  BN_ULONG x, mask;
  unsigned bits = (l != 0);
  x = l >> 32;
  // x is below 2^32, so 0 - x has its top bit set exactly when x is non-zero, and the next line
  // spreads that bit into a full mask. A non-empty upper half adds 32 and replaces l by x; the
  // later steps do the same with 16 down to 1. For l = 80 the step of 4 leaves 5, the step of 2
  // leaves 1, and bits is 1 + 4 + 2 = 7.
  mask = 0u - x;
  mask = (0u - (mask >> 63));
  bits += 32 & mask;
  l ^= (x ^ l) & mask;
  x = l >> 16;
  mask = 0u - x;
  mask = (0u - (mask >> 63));
  bits += 16 & mask;
  l ^= (x ^ l) & mask;
  x = l >> 8;
  mask = 0u - x;
  mask = (0u - (mask >> 63));
  bits += 8 & mask;
  l ^= (x ^ l) & mask;
  x = l >> 4;
  mask = 0u - x;
  mask = (0u - (mask >> 63));
  bits += 4 & mask;
  l ^= (x ^ l) & mask;
  x = l >> 2;
  mask = 0u - x;
  mask = (0u - (mask >> 63));
  bits += 2 & mask;
  l ^= (x ^ l) & mask;
  x = l >> 1;
  mask = 0u - x;
  mask = (0u - (mask >> 63));
  bits += 1 & mask;
  return bits;
}

unsigned BN_num_bits(const BIGNUM *bn) {
  const int width = bn_minimal_width(bn);
  if (width == 0) return 0;
  return (width - 1) * 64 + BN_num_bits_word(bn->d[width - 1]);
}

}  // extern "C"

namespace quzlc {

int bn_minimal_width_public(const BIGNUM *bn) {
  // Index of the top non-zero word plus one, by masks over every word.
  crypto_word_t width = 0;
  for (int i = 0; i < bn->width; i++) {
    // Each non-zero word replaces width by its index plus one, so the highest one wins: for the
    // words 7, 0, 3, 0 width goes 1, 1, 3, 3.
    crypto_word_t nonzero = ~constant_time_is_zero_w(bn->d[i]);
    width = constant_time_select_w(nonzero, static_cast<crypto_word_t>(i + 1), width);
  }
  return constant_time_declassify_int(static_cast<int>(width));
}

unsigned bn_num_bits_public(const BIGNUM *bn) {
  const int width = bn_minimal_width_public(bn);
  if (width == 0) return 0;
  int bits = static_cast<int>(BN_num_bits_word(bn->d[width - 1]));
  return static_cast<unsigned>(constant_time_declassify_int(bits) + 64 * (width - 1));
}

}  // namespace quzlc

extern "C" {

unsigned BN_num_bytes(const BIGNUM *bn) { return (BN_num_bits(bn) + 7) / 8; }

// Returns the magnitude without the sign. Values of two or more words give all ones, as does the
// one-word value 2^64 - 1; BN_get_u64 can tell these apart.
BN_ULONG BN_get_word(const BIGNUM *bn) {
  switch (bn_minimal_width(bn)) {
    case 0:
      return 0;
    case 1:
      return bn->d[0];
    default:
      return ~static_cast<BN_ULONG>(0);
  }
}

int BN_get_u64(const BIGNUM *bn, uint64_t *out) {
  switch (bn_minimal_width(bn)) {
    case 0:
      *out = 0;
      return 1;
    case 1:
      *out = bn->d[0];
      return 1;
    default:
      return 0;
  }
}

int bn_cmp_words_consttime(const BN_ULONG *a, size_t a_len, const BN_ULONG *b, size_t b_len) {
  int ret = 0;
  size_t min = a_len < b_len ? a_len : b_len;
  for (size_t i = 0; i < min; i++) {
    crypto_word_t eq = constant_time_eq_w(a[i], b[i]);
    crypto_word_t lt = constant_time_lt_w(a[i], b[i]);
    // Words are visited from low to high, so a later difference overrides an earlier one and equal
    // words keep the result so far. Comparing {9, 1} with {2, 3} gives 1 and then -1.
    ret = constant_time_select_int(eq, ret, constant_time_select_int(lt, -1, 1));
  }
  if (a_len < b_len) {
    // If an extra word of the longer array is non-zero, that array is the larger; zero padding
    // leaves ret as it was.
    crypto_word_t mask = constant_time_is_zero_w(or_words(b, a_len, b_len));
    ret = constant_time_select_int(mask, ret, -1);
  } else if (b_len < a_len) {
    crypto_word_t mask = constant_time_is_zero_w(or_words(a, b_len, a_len));
    ret = constant_time_select_int(mask, ret, 1);
  }
  return ret;
}

int bn_less_than_words(const BN_ULONG *a, const BN_ULONG *b, size_t len) {
  return static_cast<unsigned>(bn_cmp_words_consttime(a, len, b, len)) >> 31;
}

int BN_ucmp(const BIGNUM *a, const BIGNUM *b) {
  return bn_cmp_words_consttime(a->d, a->width, b->d, b->width);
}

int BN_cmp(const BIGNUM *a, const BIGNUM *b) {
  if (a == nullptr || b == nullptr) {
    // A null pointer sorts after a real number, and two nulls are equal.
    if (a != nullptr) return -1;
    if (b != nullptr) return 1;
    return 0;
  }
  if (a->neg != b->neg) return a->neg ? -1 : 1;
  int ret = BN_ucmp(a, b);
  // Among negative numbers the larger magnitude is the smaller value: for -5 and -3, BN_ucmp gives
  // 1 and the result is -1.
  return a->neg ? -ret : ret;
}

int BN_cmp_word(const BIGNUM *a, BN_ULONG b) {
  BIGNUM b_bn;
  BN_init(&b_bn);
  b_bn.d = &b;
  b_bn.width = b > 0;
  b_bn.dmax = 1;
  b_bn.flags = BN_FLAG_STATIC_WORDS;
  if (a == nullptr) return 1;
  return BN_cmp(a, &b_bn);
}

int BN_equal_consttime(const BIGNUM *a, const BIGNUM *b) {
  BN_ULONG mask = 0;
  int min = a->width < b->width ? a->width : b->width;
  for (int i = 0; i < min; i++) mask |= a->d[i] ^ b->d[i];
  mask |= or_words(a->d, min, a->width);
  mask |= or_words(b->d, min, b->width);
  crypto_word_t eq = constant_time_is_zero_w(mask) & constant_time_eq_int(a->neg, b->neg);
  return static_cast<int>(eq & 1);
}

// Scratch pool.

struct bignum_ctx {
  // Numbers created so far, kept for reuse until the context is freed. The first "used" entries
  // are lent out.
  BIGNUM **pool;
  size_t pool_len;
  size_t pool_cap;
  // A stack with the value of "used" at each BN_CTX_start; depth counts its entries and capacity
  // its allocated slots.
  size_t *frames;
  size_t depth;
  size_t capacity;
  size_t used;
  // Stays set once a failure occurs; from then on frames are neither opened nor closed and
  // BN_CTX_get returns null.
  bool error;
  // Records a failure in BN_CTX_start, which has no return value; the next BN_CTX_get puts it on
  // the error queue, once.
  bool error_pending;
};

BN_CTX *BN_CTX_new(void) { return static_cast<BN_CTX *>(ZIDUVUD_zalloc(sizeof(BN_CTX))); }
BN_CTX *BN_CTX_secure_new(void) { return BN_CTX_new(); }

void BN_CTX_free(BN_CTX *ctx) {
  if (ctx == nullptr) return;
  // All frames must be closed by now. After an error BN_CTX_end no longer lowers "used", so that
  // case is exempt.
  QUZLC_CHECK(ctx->used == 0 || ctx->error);
  for (size_t i = 0; i < ctx->pool_len; i++) BN_free(ctx->pool[i]);
  ZIDUVUD_free(ctx->pool);
  ZIDUVUD_free(ctx->frames);
  ZIDUVUD_free(ctx);
}

void BN_CTX_start(BN_CTX *ctx) {
  if (ctx->error) return;
  if (ctx->depth == ctx->capacity) {
    size_t new_cap = ctx->capacity == 0 ? 32 : ctx->capacity * 3 / 2;
    if (new_cap <= ctx->capacity || new_cap > SIZE_MAX / sizeof(size_t)) {
      ctx->error = ctx->error_pending = true;
      return;
    }
    size_t *frames =
        static_cast<size_t *>(ZIDUVUD_realloc(ctx->frames, new_cap * sizeof(size_t)));
    if (frames == nullptr) {
      ctx->error = ctx->error_pending = true;
      return;
    }
    ctx->frames = frames;
    ctx->capacity = new_cap;
  }
  ctx->frames[ctx->depth++] = ctx->used;
}

BIGNUM *BN_CTX_get(BN_CTX *ctx) {
  if (ctx->error) {
    if (ctx->error_pending) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES);
      ctx->error_pending = false;
    }
    return nullptr;
  }
  if (ctx->used == ctx->pool_len) {
    if (ctx->pool_len == ctx->pool_cap) {
      size_t cap = ctx->pool_cap == 0 ? 16 : ctx->pool_cap * 2;
      BIGNUM **pool =
          static_cast<BIGNUM **>(ZIDUVUD_realloc(ctx->pool, cap * sizeof(BIGNUM *)));
      if (pool == nullptr) {
        ZIDUVUD_PUT_ERROR(BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES);
        ctx->error = true;
        return nullptr;
      }
      ctx->pool = pool;
      ctx->pool_cap = cap;
    }
    BIGNUM *bn = BN_new();
    if (bn == nullptr) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES);
      ctx->error = true;
      return nullptr;
    }
    ctx->pool[ctx->pool_len++] = bn;
  }
  BIGNUM *ret = ctx->pool[ctx->used++];
  // Width and sign are reset, but the storage and its old words stay, so a caller must write words
  // before reading them.
  BN_zero(ret);
  return ret;
}

void BN_CTX_end(BN_CTX *ctx) {
  if (ctx->error) return;
  QUZLC_CHECK(ctx->depth > 0);
  // Gives back everything taken since the matching BN_CTX_start. Pointers from that frame must not
  // be used afterwards, as a later BN_CTX_get can lend the same numbers again.
  ctx->used = ctx->frames[--ctx->depth];
}

// Bytes.

void bn_big_endian_to_words(BN_ULONG *out, size_t out_len, const uint8_t *in, size_t in_len) {
  if (in_len > out_len * 8) abort();
  for (size_t i = 0; i < out_len; i++) {
    BN_ULONG w = 0;
    for (size_t j = 0; j < 8; j++) {
      size_t byte = i * 8 + j;  // little-endian byte index
      // Byte 0 of the value is the last input byte, and positions beyond the input count as 0. The
      // input bytes 01 02 give the word 0x0102.
      if (byte < in_len) w |= static_cast<BN_ULONG>(in[in_len - 1 - byte]) << (8 * j);
    }
    out[i] = w;
  }
}

void bn_little_endian_to_words(BN_ULONG *out, size_t out_len, const uint8_t *in,
                               size_t in_len) {
  QUZLC_CHECK(out_len > 0);
  QUZLC_CHECK(in_len <= out_len * 8);
  memset(out, 0, out_len * sizeof(BN_ULONG));
  for (size_t i = 0; i < in_len; i++) out[i / 8] |= static_cast<BN_ULONG>(in[i]) << (8 * (i % 8));
}

BIGNUM *BN_bin2bn(const uint8_t *in, size_t len, BIGNUM *ret) {
  BIGNUM *bn = nullptr;
  if (ret == nullptr) {
    bn = ret = BN_new();
    if (ret == nullptr) return nullptr;
  }
  if (len == 0) {
    ret->width = 0;
    ret->neg = 0;
    return ret;
  }
  // Rounds up without the overflow that len + 7 could have: 8 bytes need 1 word and 9 need 2.
  // Leading zero bytes are not stripped, so the top word may be zero.
  size_t num_words = ((len - 1) / 8) + 1;
  if (!bn_wexpand(ret, num_words)) {
    // bn is null when the caller supplied ret, so a failure frees just a number created here.
    BN_free(bn);
    return nullptr;
  }
  ret->width = static_cast<int>(num_words);
  ret->neg = 0;
  bn_big_endian_to_words(ret->d, ret->width, in, len);
  return ret;
}

BIGNUM *BN_le2bn(const uint8_t *in, size_t len, BIGNUM *ret) {
  BIGNUM *bn = nullptr;
  if (ret == nullptr) {
    bn = ret = BN_new();
    if (ret == nullptr) return nullptr;
  }
  if (len == 0) {
    ret->width = 0;
    ret->neg = 0;
    return ret;
  }
  size_t num_words = ((len - 1) / 8) + 1;
  if (!bn_wexpand(ret, num_words)) {
    BN_free(bn);
    return nullptr;
  }
  ret->width = static_cast<int>(num_words);
  ret->neg = 0;
  bn_little_endian_to_words(ret->d, ret->width, in, len);
  return ret;
}

// Whether the value of in_len words fits in out_len bytes; time depends only
// on the lengths.
static int fits_in_bytes(const BN_ULONG *words, size_t in_len, size_t out_len) {
  // Reading the words as bytes relies on a little-endian machine, where byte i has the weight
  // 256^i.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(words);
  size_t total = in_len * 8;
  uint8_t acc = 0;
  for (size_t i = out_len; i < total; i++) acc |= bytes[i];
  return acc == 0;
}

void bn_assert_fits_in_bytes(const BIGNUM *bn, size_t num) {
  QUZLC_CHECK_SECRET(fits_in_bytes(bn->d, bn->width, num));
}

void bn_words_to_little_endian(uint8_t *out, size_t out_len, const BN_ULONG *in,
                               size_t in_len) {
  QUZLC_CHECK_SECRET(fits_in_bytes(in, in_len, out_len));
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(in);
  size_t num = in_len * 8 < out_len ? in_len * 8 : out_len;
  if (num > 0) memcpy(out, bytes, num);
  memset(out + num, 0, out_len - num);
}

void bn_words_to_big_endian(uint8_t *out, size_t out_len, const BN_ULONG *in, size_t in_len) {
  QUZLC_CHECK_SECRET(fits_in_bytes(in, in_len, out_len));
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(in);
  size_t num = in_len * 8 < out_len ? in_len * 8 : out_len;
  // The lowest byte goes to the end of out, so 0x0102 written to 4 bytes becomes 00 00 01 02.
  // Positions beyond the input words are zeroed below.
  for (size_t i = 0; i < num; i++) out[out_len - 1 - i] = bytes[i];
  memset(out, 0, out_len - num);
}

// Writes the magnitude without leading zero bytes. The buffer needs room for BN_num_bytes(bn)
// bytes; the value zero writes none and returns 0.
size_t BN_bn2bin(const BIGNUM *bn, uint8_t *out) {
  size_t n = BN_num_bytes(bn);
  bn_words_to_big_endian(out, n, bn->d, bn->width);
  return n;
}

int BN_bn2le_padded(uint8_t *out, size_t len, const BIGNUM *bn) {
  if (!constant_time_declassify_int(fits_in_bytes(bn->d, bn->width, len))) return 0;
  bn_words_to_little_endian(out, len, bn->d, bn->width);
  return 1;
}

int BN_bn2bin_padded(uint8_t *out, size_t len, const BIGNUM *bn) {
  if (!constant_time_declassify_int(fits_in_bytes(bn->d, bn->width, len))) return 0;
  bn_words_to_big_endian(out, len, bn->d, bn->width);
  return 1;
}

int BN_bn2binpad(const BIGNUM *bn, uint8_t *out, int len) {
  if (len < 0 || !BN_bn2bin_padded(out, static_cast<size_t>(len), bn)) return -1;
  return len;
}

int BN_bn2cbb_padded(CBB *cbb, size_t len, const BIGNUM *bn) {
  uint8_t *ptr;
  return CBB_add_space(cbb, &ptr, len) && BN_bn2bin_padded(ptr, len, bn);
}

// DER INTEGER.

int BN_parse_asn1_unsigned(CBS *cbs, BIGNUM *ret) {
  CBS child;
  int is_negative;
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_INTEGER) ||
      !CBS_is_valid_asn1_integer(&child, &is_negative)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BAD_ENCODING);
    return 0;
  }
  if (is_negative) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // A positive DER integer may begin with a zero byte that keeps its sign bit clear. It is
  // converted along with the rest, so 9 content bytes can give a second word of 0.
  return BN_bin2bn(CBS_data(&child), CBS_len(&child), ret) != nullptr;
}

int BN_marshal_asn1(CBB *cbb, const BIGNUM *bn) {
  if (BN_is_negative(bn)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  CBB child;
  // DER integers are signed, so a bit length that is a multiple of 8 calls for a leading zero
  // byte: 128 is written as 00 80, but 127 as 7f. The value zero has 0 bits, and the same test
  // gives it its single byte 00.
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_INTEGER) ||
      ((BN_num_bits(bn) % 8) == 0 && !CBB_add_u8(&child, 0x00)) ||
      !BN_bn2cbb_padded(&child, BN_num_bytes(bn), bn) || !CBB_flush(cbb)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

}  // extern "C"
