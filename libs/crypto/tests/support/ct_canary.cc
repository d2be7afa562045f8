// A comparison that branches on a secret. Run under valgrind by the
// quzlc_constant_time_canary test, which expects the run to fail: proof that
// CONSTTIME_SECRET marks take effect.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "constant_time.h"

__attribute__((noinline)) static int leaky_compare(const uint8_t *a, const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return 1;
  }
  return 0;
}

int main() {
  uint8_t a[16] = {1}, b[16] = {2};
  CONSTTIME_SECRET(a, sizeof(a));
  int r = leaky_compare(a, b, sizeof(a));
  CONSTTIME_DECLASSIFY(&r, sizeof(r));
  printf("compared: %d\n", r);
  return 0;
}
