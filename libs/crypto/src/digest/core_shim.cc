// Temporary definitions of the library core used by the digests until the core lands.
#include "digest/core_shim.h"

#include <stdlib.h>
#include <string.h>
#include <cpuid.h>

extern "C" {
// Supplies the digests with memory functions, a run-once helper, an error hook that discards its
// input, and a vector of processor features. A constructor fills the vector at load time, from
// CPUID and then from an environment override.
__attribute__((visibility("default"))) uint32_t ZIDUVUD_ia32cap_P[4];

void *ZIDUVUD_malloc(size_t size) {
  // The 8 bytes in front record the size, which ZIDUVUD_free needs to wipe the whole block. A size
  // of 0 still yields a usable pointer.
  uint8_t *p = static_cast<uint8_t *>(malloc(size + 8));
  if (!p) return nullptr;
  memcpy(p, &size, 8);
  return p + 8;
}
void *ZIDUVUD_zalloc(size_t size) {
  void *p = ZIDUVUD_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}
void ZIDUVUD_cleanse(void *ptr, size_t len) {
  if (ptr && len) {
    memset(ptr, 0, len);
    // Tells the compiler the memory is read, so it cannot drop the memset as a dead store before
    // free.
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
  }
}
void ZIDUVUD_free(void *ptr) {
  if (!ptr) return;
  uint8_t *p = static_cast<uint8_t *>(ptr) - 8;
  size_t size;
  memcpy(&size, p, 8);
  ZIDUVUD_cleanse(p, size + 8);
  free(p);
}
void ERR_put_error(int, int, int, const char *, unsigned) {}
void CRYPTO_once(CRYPTO_once_t *once, void (*init)(void)) {
  if (pthread_once(once, init) != 0) abort();
}
}

static void shim_probe() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __get_cpuid(0, &a, &b, &c, &d);
  unsigned max = a;
  bool intel = b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e;
  uint32_t w2 = 0, w3 = 0;
  if (max >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    w2 = b;
    w3 = c;
  }
  __get_cpuid(1, &a, &b, &c, &d);
  d &= ~((1u << 20) | (1u << 28) | (1u << 30));
  d |= 1u << 28;
  if (intel) d |= 1u << 30;
  // xgetbv faults unless the operating system has enabled it, so this bit must be tested first.
  if (c & (1u << 27)) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Both bits are required: lo = 3 gives 3 & 6 = 2 and the features are cleared.
    if ((lo & 6) == 6) {
      c &= ~(1u << 11);
    } else {
      c &= ~((1u << 11) | (1u << 12) | (1u << 28));
      w2 &= ~((1u << 5) | (1u << 16) | (1u << 21) | (1u << 30) | (1u << 31));
    }
  } else {
    c &= ~((1u << 11) | (1u << 12) | (1u << 28));
    w2 &= ~((1u << 5) | (1u << 16) | (1u << 21) | (1u << 30) | (1u << 31));
  }
  w2 &= ~(1u << 16);
  ZIDUVUD_ia32cap_P[0] = d;
  ZIDUVUD_ia32cap_P[1] = c;
  ZIDUVUD_ia32cap_P[2] = w2;
  ZIDUVUD_ia32cap_P[3] = w3;
  // Simplified override: "~0xLOW:~0xHIGH" style clears and "|" adds.
  const char *env = getenv("ZIDUVUD_ia32cap");
  if (env) {
    // Edits two neighbouring words, the low 32 bits in w[0] and the high 32 in w[1]; without a
    // prefix it replaces both. Text with no number changes nothing, so ":|0x20" only sets bit 5 of
    // word 2.
    auto apply = [](uint32_t *w, const char *s) {
      char op = *s;
      if (op == '~' || op == '|') s++;
      char *end;
      unsigned long long v = strtoull(s, &end, 0);
      if (end == s) return;
      uint32_t lo = (uint32_t)v, hi = (uint32_t)(v >> 32);
      if (op == '~') { w[0] &= ~lo; w[1] &= ~hi; }
      else if (op == '|') { w[0] |= lo; w[1] |= hi; }
      else { w[0] = lo; w[1] = hi; }
    };
    apply(&ZIDUVUD_ia32cap_P[0], env);
    const char *colon = strchr(env, ':');
    if (colon) apply(&ZIDUVUD_ia32cap_P[2], colon + 1);
  }
}

__attribute__((constructor)) static void shim_init() { shim_probe(); }
