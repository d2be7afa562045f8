// The masked helpers give the right masks over a table of values, and, under
// valgrind (quzlc_core_constant_time), do so without branching on secrets.
#include <gtest/gtest.h>

#include "constant_time.h"
#include "core/constant_time.h"

namespace {

using quzlc::crypto_word_t;

// The values sit around the edges where a carry or sign mistake would show. With a = 0 and b =
// 0xffffffffffffffff, a - b wraps to 1 and its top bit is clear although a < b, so a comparison
// built on that bit alone would fail here.
const crypto_word_t kValues[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0x100, 0x7fffffffffffffffull,
                                 0x8000000000000000ull, 0xfffffffffffffffeull,
                                 0xffffffffffffffffull};

crypto_word_t mask(bool b) { return b ? ~crypto_word_t{0} : 0; }

void check_all() {
  for (crypto_word_t a : kValues) {
    for (crypto_word_t b : kValues) {
      crypto_word_t sa = a, sb = b;
      // Only the copies are marked, because a and b are still needed for the ordinary, branching
      // comparisons that compute the expected masks.
      CONSTTIME_SECRET(&sa, sizeof(sa));
      CONSTTIME_SECRET(&sb, sizeof(sb));
      crypto_word_t lt = quzlc::constant_time_lt_w(sa, sb);
      crypto_word_t ge = quzlc::constant_time_ge_w(sa, sb);
      crypto_word_t eq = quzlc::constant_time_eq_w(sa, sb);
      crypto_word_t zero = quzlc::constant_time_is_zero_w(sa);
      crypto_word_t msb = quzlc::constant_time_msb_w(sa);
      crypto_word_t sel = quzlc::constant_time_select_w(eq, sa, sb);
      uint8_t lt8 = quzlc::constant_time_lt_8(sa, sb);
      uint8_t eq8 = quzlc::constant_time_eq_8(sa, sb);
      // Whatever is computed from marked bytes counts as secret too, so each result must be
      // declassified before EXPECT_EQ branches on it.
      for (auto *v : {&lt, &ge, &eq, &zero, &msb, &sel}) CONSTTIME_DECLASSIFY(v, sizeof(*v));
      CONSTTIME_DECLASSIFY(&lt8, 1);
      CONSTTIME_DECLASSIFY(&eq8, 1);
      EXPECT_EQ(lt, mask(a < b)) << a << " " << b;
      EXPECT_EQ(ge, mask(a >= b)) << a << " " << b;
      EXPECT_EQ(eq, mask(a == b)) << a << " " << b;
      EXPECT_EQ(zero, mask(a == 0)) << a;
      EXPECT_EQ(msb, mask(a >> 63)) << a;
      EXPECT_EQ(sel, a == b ? a : b);
      EXPECT_EQ(lt8, a < b ? 0xff : 0);
      EXPECT_EQ(eq8, a == b ? 0xff : 0);
    }
  }
  uint8_t x[4] = {1, 2, 3, 4}, y[4] = {5, 6, 7, 8}, out[4];
  uint8_t m = 0xff;
  CONSTTIME_SECRET(&m, 1);
  CONSTTIME_SECRET(x, 4);
  quzlc::constant_time_select_bytes(m, out, x, y, 4);
  // The mask 0xff picks x, so out[3] is 4 and not 8. The output inherits the marks of m and x and
  // has to be released before it is compared.
  CONSTTIME_DECLASSIFY(out, 4);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(quzlc::constant_time_select_int(0, 3, 9), 9);
  EXPECT_EQ(quzlc::constant_time_eq_int(-1, -1), ~crypto_word_t{0});
}

TEST(MaskedHelpersConstantTime, TableOfValues) { check_all(); }

}  // namespace
