// Constant-time checks, run under valgrind by quzlc_mlkem_constant_time: the
// secret inputs are marked undefined, so any branch or memory index that
// depends on them fails the run. Each operation runs on both backends.
#include <string.h>

#include <quzlc/mlkem.h>

#include "constant_time.h"
#include "test_util.h"

namespace {

using mlkem_test::Backend;

template <size_t EK, size_t DK, size_t CT>
void exercise(int k, void (*keypair)(uint8_t *, uint8_t *, const uint8_t *),
              int (*enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *),
              int (*dec)(uint8_t *, const uint8_t *, const uint8_t *)) {
  for (bool portable : mlkem_test::portable_choices()) {
    Backend backend(portable);
    uint8_t seed[64], m[32], ek[EK], dk[DK], ct[CT], ss[32], back[32];
    for (int i = 0; i < 64; i++) seed[i] = static_cast<uint8_t>(i * 11 + 1);
    for (int i = 0; i < 32; i++) m[i] = static_cast<uint8_t>(i * 5 + 3);

    CONSTTIME_SECRET(seed, sizeof(seed));
    keypair(ek, dk, seed);
    CONSTTIME_DECLASSIFY(ek, sizeof(ek));
    CONSTTIME_DECLASSIFY(dk, sizeof(dk));

    CONSTTIME_SECRET(m, sizeof(m));
    int r = enc(ct, ss, ek, m);
    CONSTTIME_DECLASSIFY(&r, sizeof(r));
    ASSERT_EQ(r, 0);
    CONSTTIME_DECLASSIFY(ct, sizeof(ct));
    CONSTTIME_DECLASSIFY(ss, sizeof(ss));

    // The secret parts of dk: the secret vector and z. The embedded ek and
    // its hash are public.
    for (int tamper = 0; tamper < 2; tamper++) {
      ct[7] = static_cast<uint8_t>(ct[7] ^ tamper);
      CONSTTIME_SECRET(dk, 384 * k);
      CONSTTIME_SECRET(dk + DK - 32, 32);
      r = dec(back, ct, dk);
      CONSTTIME_DECLASSIFY(&r, sizeof(r));
      CONSTTIME_DECLASSIFY(back, sizeof(back));
      CONSTTIME_DECLASSIFY(dk, sizeof(dk));
      ASSERT_EQ(r, 0);
      EXPECT_EQ(memcmp(back, ss, 32) == 0, tamper == 0);
    }
  }
}

TEST(MlkemConstantTime, Mlkem512) {
  exercise<800, 1632, 768>(2, mlkem512_keypair_derand, mlkem512_enc_derand, mlkem512_dec);
}
TEST(MlkemConstantTime, Mlkem768) {
  exercise<1184, 2400, 1088>(3, mlkem768_keypair_derand, mlkem768_enc_derand, mlkem768_dec);
}
TEST(MlkemConstantTime, Mlkem1024) {
  exercise<1568, 3168, 1568>(4, mlkem1024_keypair_derand, mlkem1024_enc_derand, mlkem1024_dec);
}

}  // namespace
