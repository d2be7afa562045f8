/* The data cache's C interface from C: the header compiles as C and the
 * functions are exported by libZulCocoaFramework.so. */
#include <stdio.h>
#include <string.h>

#include <zul/zul-smartcard-cache.h>

#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                              \
    }                                                        \
  } while (0)

int main(void) {
  ZulSmartcardSCardCache *cache = zul_smartcard_scard_cache_new();
  GBytes *data = g_bytes_new("\x01\x02", 2);
  GBytes *out = NULL;
  gsize len = 0;

  CHECK(zul_smartcard_scard_cache_get(cache, "A", 5, "x", &out) == 0 && out == NULL);
  zul_smartcard_scard_cache_add(cache, "A", 5, "x", data);
  g_bytes_unref(data);
  CHECK(zul_smartcard_scard_cache_get(cache, "A", 5, "x", &out) == 1);
  CHECK(memcmp(g_bytes_get_data(out, &len), "\x01\x02", 2) == 0 && len == 2);
  g_bytes_unref(out);
  out = NULL;
  CHECK(zul_smartcard_scard_cache_get(cache, "A", 6, "x", &out) == -1 && out == NULL);
  CHECK(g_type_is_a(zul_smartcard_scard_cache_get_type(), G_TYPE_BOXED));
  zul_smartcard_scard_cache_ref(cache);
  zul_smartcard_scard_cache_unref(cache);
  zul_smartcard_scard_cache_clear(cache);
  zul_smartcard_scard_cache_unref(cache);
  return 0;
}
