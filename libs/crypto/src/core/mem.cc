// The library's allocator (hidden size header, wipe on free), wiping,
// constant-time comparisons, hashes and locale-independent string helpers.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "core/internal.h"

namespace {

constexpr size_t kHeaderSize = 8;

using MallocHook = void *(*)(size_t, const char *, int);
using ReallocHook = void *(*)(void *, size_t, const char *, int);
using FreeHook = void (*)(void *, const char *, int);

// Set once, before any allocation, by CRYPTO_set_mem_functions.
MallocHook g_malloc_hook = nullptr;
// Where wiped blocks go; tests look at them on the way.
void (*g_system_free)(void *) = free;
ReallocHook g_realloc_hook = nullptr;
FreeHook g_free_hook = nullptr;

}  // namespace

namespace quzlc {

void set_system_free_for_testing(void (*release)(void *)) {
  g_system_free = release != nullptr ? release : free;
}

void check_failed(const char *function, const char *file, int line,
                  const char *condition) noexcept {
  fprintf(stderr, "%s: %s:%d: assertion failed: %s\n", function, file, line, condition);
  fflush(stderr);
  abort();
}

}  // namespace quzlc

extern "C" {

void ZIDUVUD_cleanse(void *ptr, size_t len) {
  if (ptr == nullptr || len == 0) return;
  memset(ptr, 0, len);
  // The barrier tells the compiler that the zeros are read, so the store
  // cannot be dropped as dead.
  __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

void *ZIDUVUD_malloc(size_t size) {
  if (g_malloc_hook != nullptr) return g_malloc_hook(size, "", 0);
  if (size > SIZE_MAX - kHeaderSize) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  auto *block = static_cast<uint8_t *>(malloc(size + kHeaderSize));
  if (block == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const uint64_t header = size;
  memcpy(block, &header, kHeaderSize);
  return block + kHeaderSize;
}

void *ZIDUVUD_zalloc(size_t size) {
  void *ret = ZIDUVUD_malloc(size);
  if (ret != nullptr) memset(ret, 0, size);
  return ret;
}

void *ZIDUVUD_calloc(size_t num, size_t size) {
  if (size != 0 && num > SIZE_MAX / size) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    return nullptr;
  }
  return ZIDUVUD_zalloc(num * size);
}

void ZIDUVUD_free(void *ptr) {
  if (ptr == nullptr) return;
  if (g_free_hook != nullptr) {
    g_free_hook(ptr, "", 0);
    return;
  }
  uint8_t *block = static_cast<uint8_t *>(ptr) - kHeaderSize;
  uint64_t size;
  memcpy(&size, block, kHeaderSize);
  if (size + kHeaderSize != 0) ZIDUVUD_cleanse(block, size + kHeaderSize);
  g_system_free(block);
}

void ZIDUVUD_clear_free(void *ptr, size_t) { ZIDUVUD_free(ptr); }

void *ZIDUVUD_realloc(void *ptr, size_t new_size) {
  if (ptr == nullptr) return ZIDUVUD_malloc(new_size);
  if (g_realloc_hook != nullptr) return g_realloc_hook(ptr, new_size, "", 0);
  uint64_t old_size;
  memcpy(&old_size, static_cast<uint8_t *>(ptr) - kHeaderSize, kHeaderSize);
  void *ret = ZIDUVUD_malloc(new_size);
  if (ret == nullptr) return nullptr;
  memcpy(ret, ptr, old_size < new_size ? old_size : new_size);
  ZIDUVUD_free(ptr);
  return ret;
}

void *CRYPTO_malloc(size_t size, const char *, int) { return ZIDUVUD_malloc(size); }
void *CRYPTO_realloc(void *ptr, size_t new_size, const char *, int) {
  return ZIDUVUD_realloc(ptr, new_size);
}
void CRYPTO_free(void *ptr, const char *, int) { ZIDUVUD_free(ptr); }

int CRYPTO_set_mem_functions(void *(*m)(size_t, const char *, int),
                             void *(*r)(void *, size_t, const char *, int),
                             void (*f)(void *, const char *, int)) {
  if (m == nullptr || r == nullptr || f == nullptr) return 0;
  if (g_malloc_hook != nullptr || g_realloc_hook != nullptr || g_free_hook != nullptr) return 0;
  g_malloc_hook = m;
  g_realloc_hook = r;
  g_free_hook = f;
  return 1;
}

int CRYPTO_mem_ctrl(int) { return 0; }

int CRYPTO_secure_malloc_init(size_t, size_t) { return 0; }
int CRYPTO_secure_malloc_initialized(void) { return 0; }
size_t CRYPTO_secure_used(void) { return 0; }
void *ZIDUVUD_secure_malloc(size_t size, const char *, int) { return ZIDUVUD_malloc(size); }
void *ZIDUVUD_secure_zalloc(size_t size, const char *, int) { return ZIDUVUD_zalloc(size); }
void ZIDUVUD_secure_clear_free(void *ptr, size_t, const char *, int) { ZIDUVUD_free(ptr); }

static inline uint64_t xor_word64(const uint8_t *a, const uint8_t *b) {
  uint64_t wa, wb;
  memcpy(&wa, a, 8);
  memcpy(&wb, b, 8);
  return wa ^ wb;
}

static inline uint64_t xor_word32(const uint8_t *a, const uint8_t *b) {
  uint32_t wa, wb;
  memcpy(&wa, a, 4);
  memcpy(&wb, b, 4);
  return wa ^ wb;
}

// The OR of the XOR of a[i] and b[i] over more than sixteen bytes: sixteen
// bytes at a time (two words, two accumulators), then the last sixteen bytes
// as two more words, which overlap the ones before when the length is no
// multiple of sixteen (OR takes a byte twice without changing the result).
// Its own function, aligned to a cache line, so that the loop never
// straddles two lines whatever the linker does (seen: a placement that did
// ran it at half speed) and the short paths below stay compact.
__attribute__((noinline, aligned(64))) static uint64_t xor_or_long(const uint8_t *a, const uint8_t *b,
                                                                  size_t len) {
  uint64_t x = 0, y = 0;
  for (size_t i = 0; i + 16 < len; i += 16) {
    x |= xor_word64(a + i, b + i);
    y |= xor_word64(a + i + 8, b + i + 8);
    __asm__("" : "+r"(x), "+r"(y));
  }
  x |= xor_word64(a + len - 16, b + len - 16);
  y |= xor_word64(a + len - 8, b + len - 8);
  __asm__("" : "+r"(x), "+r"(y));
  return x | y;
}

__attribute__((aligned(64))) int CRYPTO_memcmp(const void *in_a, const void *in_b, size_t len) {
  // The result is the OR of every byte's XOR, folded into one byte, with no
  // byte loop: from eight to sixteen bytes (a tag) the first and the last
  // word, which overlap when the length is under sixteen; to 32 bytes the
  // first and the last two words; under eight bytes the same with two
  // four-byte words, or with the first, middle and last byte; longer inputs
  // in xor_or_long. Only the length picks a path; the
  // empty asm after each step keeps the accumulator opaque, so the compiler
  // can neither stop early nor turn this into a comparison that branches on
  // the data.
  const auto *a = static_cast<const uint8_t *>(in_a);
  const auto *b = static_cast<const uint8_t *>(in_b);
  uint64_t x = 0;
  if (__builtin_expect(len - 8 <= 8, 1)) {
    x = xor_word64(a, b);
    __asm__("" : "+r"(x));
    x |= xor_word64(a + len - 8, b + len - 8);
  } else if (len > 16) {
    if (len <= 32) {
      uint64_t y = xor_word64(a + 8, b + 8);
      x = xor_word64(a, b);
      __asm__("" : "+r"(x), "+r"(y));
      x |= xor_word64(a + len - 16, b + len - 16);
      y |= xor_word64(a + len - 8, b + len - 8);
      __asm__("" : "+r"(x), "+r"(y));
      x |= y;
    } else {
      x = xor_or_long(a, b, len);
    }
  } else if (len >= 4) {
    x = xor_word32(a, b);
    __asm__("" : "+r"(x));
    x |= xor_word32(a + len - 4, b + len - 4);
  } else if (len != 0) {
    x = static_cast<uint64_t>(a[0] ^ b[0]);
    __asm__("" : "+r"(x));
    x |= static_cast<uint64_t>(a[len / 2] ^ b[len / 2]);
    __asm__("" : "+r"(x));
    x |= static_cast<uint64_t>(a[len - 1] ^ b[len - 1]);
  }
  __asm__("" : "+r"(x));
  x |= x >> 32;
  x |= x >> 16;
  x |= x >> 8;
  return static_cast<int>(x & 0xff);
}

int64_t ZIDUVUD_memcmp(const uint8_t *a, const uint8_t *b, size_t len) {
  // Walk from the end so the value left behind is the difference at the
  // lowest differing position; masks select without branching on the data.
  int64_t result = 0;
  for (size_t i = len; i-- > 0;) {
    const int64_t diff = static_cast<int64_t>(a[i]) - static_cast<int64_t>(b[i]);
    // all ones when diff != 0
    uint64_t nz = static_cast<uint64_t>(diff) | (0 - static_cast<uint64_t>(diff));
    uint64_t mask = 0 - (nz >> 63);
    __asm__("" : "+r"(mask));
    result = static_cast<int64_t>((static_cast<uint64_t>(diff) & mask) |
                                  (static_cast<uint64_t>(result) & ~mask));
  }
  return result;
}

uint32_t ZIDUVUD_hash32(const void *data, size_t len) {
  const auto *in = static_cast<const uint8_t *>(data);
  uint32_t h = 0x811c9dc5u;
  for (size_t i = 0; i < len; i++) {
    h ^= in[i];
    h *= 0x01000193u;
  }
  return h;
}

uint32_t ZIDUVUD_strhash(const char *s) { return ZIDUVUD_hash32(s, strlen(s)); }

size_t ZIDUVUD_strnlen(const char *s, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (s[i] == 0) return i;
  }
  return len;
}

char *ZIDUVUD_strdup(const char *s) {
  if (s == nullptr) return nullptr;
  const size_t len = strlen(s) + 1;
  auto *ret = static_cast<char *>(ZIDUVUD_malloc(len));
  if (ret == nullptr) return nullptr;
  memcpy(ret, s, len);
  return ret;
}

char *ZIDUVUD_strndup(const char *str, size_t size) {
  if (str == nullptr) return nullptr;
  size = ZIDUVUD_strnlen(str, size);
  if (size == SIZE_MAX) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  auto *ret = static_cast<char *>(ZIDUVUD_malloc(size + 1));
  if (ret == nullptr) return nullptr;
  memcpy(ret, str, size);
  ret[size] = 0;
  return ret;
}

void *ZIDUVUD_memdup(const void *data, size_t size) {
  if (size == 0) return nullptr;
  void *ret = ZIDUVUD_malloc(size);
  if (ret == nullptr) return nullptr;
  memcpy(ret, data, size);
  return ret;
}

size_t ZIDUVUD_strlcpy(char *dst, const char *src, size_t dst_size) {
  size_t l = 0;
  for (; dst_size > 1 && *src; dst_size--) {
    *dst++ = *src++;
    l++;
  }
  if (dst_size) *dst = 0;
  return l + strlen(src);
}

size_t ZIDUVUD_strlcat(char *dst, const char *src, size_t dst_size) {
  size_t l = 0;
  for (; dst_size > 0 && *dst; dst_size--, dst++) l++;
  return l + ZIDUVUD_strlcpy(dst, src, dst_size);
}

int ZIDUVUD_isalpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int ZIDUVUD_isdigit(int c) { return c >= '0' && c <= '9'; }
int ZIDUVUD_isxdigit(int c) {
  return ZIDUVUD_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int ZIDUVUD_isalnum(int c) { return ZIDUVUD_isalpha(c) || ZIDUVUD_isdigit(c); }
int ZIDUVUD_isspace(int c) { return c == ' ' || (c >= 9 && c <= 13); }
int ZIDUVUD_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int ZIDUVUD_fromxdigit(uint8_t *out, int c) {
  if (c >= '0' && c <= '9') {
    *out = static_cast<uint8_t>(c - '0');
    return 1;
  }
  if (c >= 'a' && c <= 'f') {
    *out = static_cast<uint8_t>(c - 'a' + 10);
    return 1;
  }
  if (c >= 'A' && c <= 'F') {
    *out = static_cast<uint8_t>(c - 'A' + 10);
    return 1;
  }
  return 0;
}

int ZIDUVUD_strncasecmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const signed char ca = static_cast<signed char>(ZIDUVUD_tolower(a[i]));
    const signed char cb = static_cast<signed char>(ZIDUVUD_tolower(b[i]));
    if (ca < cb) return -1;
    if (ca > cb) return 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int ZIDUVUD_strcasecmp(const char *a, const char *b) {
  return ZIDUVUD_strncasecmp(a, b, SIZE_MAX);
}

uint8_t *ZIDUVUD_hexstr2buf(const char *str, size_t *len) {
  if (str == nullptr || len == nullptr) return nullptr;
  const size_t slen = strlen(str);
  if (slen >= 32767 || (slen & 1) != 0) return nullptr;
  const size_t buflen = slen / 2;
  auto *buf = static_cast<uint8_t *>(ZIDUVUD_zalloc(buflen));
  if (buf == nullptr) return nullptr;
  for (size_t i = 0; i < buflen; i++) {
    uint8_t hi, lo;
    if (!ZIDUVUD_fromxdigit(&hi, str[2 * i]) || !ZIDUVUD_fromxdigit(&lo, str[2 * i + 1])) {
      ZIDUVUD_free(buf);
      return nullptr;
    }
    buf[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  *len = buflen;
  return buf;
}

int ZIDUVUD_vasprintf_internal(char **str, const char *format, va_list args,
                               int system_malloc) {
  void *(*alloc)(size_t) = system_malloc ? malloc : ZIDUVUD_malloc;
  void (*deallocate)(void *) = system_malloc ? free : ZIDUVUD_free;
  void *(*reallocate)(void *, size_t) = system_malloc ? realloc : ZIDUVUD_realloc;

  size_t candidate_len = 64;
  auto *candidate = static_cast<char *>(alloc(candidate_len));
  if (candidate == nullptr) goto err;
  {
    va_list args_copy;
    va_copy(args_copy, args);
    const int ret = vsnprintf(candidate, candidate_len, format, args_copy);
    va_end(args_copy);
    if (ret < 0) goto err;
    if (static_cast<size_t>(ret) >= candidate_len) {
      candidate_len = static_cast<size_t>(ret) + 1;
      auto *grown = static_cast<char *>(reallocate(candidate, candidate_len));
      if (grown == nullptr) goto err;
      candidate = grown;
      va_copy(args_copy, args);
      const int ret2 = vsnprintf(candidate, candidate_len, format, args_copy);
      va_end(args_copy);
      if (ret2 < 0 || static_cast<size_t>(ret2) >= candidate_len) goto err;
      *str = candidate;
      return ret2;
    }
    *str = candidate;
    return ret;
  }

err:
  deallocate(candidate);
  *str = nullptr;
  errno = ENOMEM;
  return -1;
}

int ZIDUVUD_vasprintf(char **str, const char *format, va_list args) {
  return ZIDUVUD_vasprintf_internal(str, format, args, 0);
}

int ZIDUVUD_asprintf(char **str, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int ret = ZIDUVUD_vasprintf(str, format, args);
  va_end(args);
  return ret;
}

}  // extern "C"
