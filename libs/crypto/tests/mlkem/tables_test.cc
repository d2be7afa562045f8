// The constant tables against their rules and anchors.
#include <string.h>

#include "test_util.h"

namespace {

// Reducing after each multiplication keeps r below m, so the product never outgrows a long.
// pow_mod(17, 64, 3329) gives 1729.
int pow_mod(int b, int e, int m) {
  long r = 1;
  for (int i = 0; i < e; i++) r = r * b % m;
  return static_cast<int>(r);
}
// Bit i moves to bit 6 - i, so 1 becomes 64 and 2 becomes 32.
int bitrev7(int k) {
  int r = 0;
  for (int i = 0; i < 7; i++) r |= ((k >> i) & 1) << (6 - i);
  return r;
}
// Since 62209 * 3329 is 1 modulo 65536, this is z divided by q modulo 65536. The unsigned casts
// let the product wrap without signed overflow.
int16_t prime(int16_t z) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(z) * 62209u)); }

TEST(MlkemTables, ZetasFollowTheirRule) {
  for (int k = 0; k < 128; k++) {
    const int z = mlk_zetas[k];
    ASSERT_GE(z, -1664);
    ASSERT_LE(z, 1664);
    // C++ remainders keep the sign, hence the added MLKEM_Q: z = -758 becomes 2571. For k = 1 the
    // right side is 1729 * 65536 mod 3329, also 2571.
    ASSERT_EQ(((z % MLKEM_Q) + MLKEM_Q) % MLKEM_Q, pow_mod(17, bitrev7(k), MLKEM_Q) * 65536L % MLKEM_Q) << k;
  }
  const std::pair<int, int> anchors[] = {{0, -1044}, {1, -758}, {2, -359}, {3, -1517},
                                         {4, 1493},  {64, -1103}, {127, 1628}};
  for (auto [k, v] : anchors) EXPECT_EQ(mlk_zetas[k], v) << k;
  EXPECT_EQ(prime(mlk_zetas[1]), 31498);
  EXPECT_EQ(prime(mlk_zetas[2]), 14745);
  EXPECT_EQ(prime(mlk_zetas[64]), -335);
  EXPECT_EQ(prime(mlk_zetas[127]), 23132);
}

TEST(MlkemTables, QdataLayout) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mlkem_qdata) % 32, 0u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(mlkem_qdata[32 + i], 31498);
    EXPECT_EQ(mlkem_qdata[36 + i], -758);
  }
  for (int i = 40; i < 48; i++) EXPECT_EQ(mlkem_qdata[i], 0);
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(mlkem_qdata[48 + i], 14745);
    EXPECT_EQ(mlkem_qdata[64 + i], -359);
    EXPECT_EQ(mlkem_qdata[96 + i], mlk_zetas[4 + i / 8]);
    EXPECT_EQ(mlkem_qdata[192 + i], mlk_zetas[32 + i]);
    EXPECT_EQ(mlkem_qdata[224 + i], mlk_zetas[64 + 2 * i]);
    EXPECT_EQ(mlkem_qdata[256 + i], mlk_zetas[65 + 2 * i]);
    EXPECT_EQ(mlkem_qdata[288 + i], mlk_zetas[3]);
    EXPECT_EQ(mlkem_qdata[480 + i], mlk_zetas[97 + 2 * i]);
    for (int g = 0; g < 4; g++) {
      // g / 2 picks the lower or upper 32 zetas and g % 2 the even or odd ones: g = 3, i = 5 gives
      // 107.
      const int idx = 64 + 32 * (g / 2) + 2 * i + g % 2;
      EXPECT_EQ(mlkem_qdata[496 + 16 * g + i], mlk_zetas[idx]);
      EXPECT_EQ(mlkem_qdata[560 + 16 * g + i], prime(mlk_zetas[idx]));
    }
  }
  // The byte shuffle reversing 16-bit words, and the 32-bit indices 7..0.
  const uint8_t *shuffle = reinterpret_cast<const uint8_t *>(mlkem_qdata);
  EXPECT_EQ(shuffle[0], 14);
  EXPECT_EQ(shuffle[1], 15);
  EXPECT_EQ(shuffle[14], 0);
  // Byte 17 repeats byte 1, because the shuffle restarts in the second 16-byte lane.
  EXPECT_EQ(shuffle[17], 15);
  EXPECT_EQ(mlkem_qdata[16], 7);
  EXPECT_EQ(mlkem_qdata[30], 0);
}

TEST(MlkemTables, RejectionShuffles) {
  for (int m = 0; m < 256; m++) {
    const uint8_t *e = mlkem_rej_uniform_table + 16 * m;
    int n = 0;
    for (int j = 0; j < 8; j++)
      if ((m >> j) & 1) {
        ASSERT_EQ(e[2 * n], 2 * j);
        ASSERT_EQ(e[2 * n + 1], 2 * j + 1);
        n++;
      }
    // Mask 5 keeps words 0 and 2, so its row is 0, 1, 4, 5 and then 0xFF, which makes a byte
    // shuffle write zero.
    for (int b = 2 * n; b < 16; b++) ASSERT_EQ(e[b], 0xFF);
  }
}

}  // namespace
