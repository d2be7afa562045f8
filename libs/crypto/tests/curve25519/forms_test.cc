// The MULX/ADX and base-instruction forms of the secret-path routines give
// identical bytes, and the capability vector picks between them.
#include <gtest/gtest.h>
#include <quzlc/curve25519.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "constant_time.h"
#include "core/cpucap.h"
#include "curve25519/internal.h"
#include "test_util.h"

using namespace quzlc::c25519;
using c25519_test::to_hex;

namespace {

// Asks CPUID leaf 7, subleaf 0, and wants both EBX bit 8 (BMI2) and bit 19 (ADX). It reads the
// processor itself and not the capability vector, so the override of that vector does not change
// the answer here.
bool machine_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

TEST(Curve25519Forms, IdenticalBytes) {
  if (!machine_has_mulx_adx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
  std::mt19937_64 rng(47108);
  for (int i = 0; i < 200; i++) {
    uint8_t e[32], u[32], o1[32], o2[32];
    for (int j = 0; j < 32; j++) e[j] = (uint8_t)rng(), u[j] = (uint8_t)rng();
    if (i == 0) memset(u, 0xff, 32);
    if (i == 1) memset(u, 0, 32);
    // Clamp by hand before calling the ladder form: the low three bits and bit 255 are cleared and
    // bit 254 is set, so a last byte of 0xff becomes 0x7f and 0x00 becomes 0x40.
    e[0] &= 248;
    e[31] = (e[31] & 63) | 64;
    x25519_ladder_form(o1, e, u, Form::kMulx);
    x25519_ladder_form(o2, e, u, Form::kAlt);
    ASSERT_EQ(to_hex(o1, 32), to_hex(o2, 32));
    ge_p3 p1, p2;
    e[31] &= 127;
    ge_scalarmult_base_form(p1, e, Form::kMulx);
    ge_scalarmult_base_form(p2, e, Form::kAlt);
    // Compares the raw coordinates, which is stricter than comparing points: both forms must end
    // with the same limbs and the same Z, not merely the same encoded point.
    ASSERT_EQ(0, memcmp(&p1, &p2, sizeof(p1)));
  }
}

// Run with ZIDUVUD_ia32cap set (see CMakeLists.txt): the choice follows the
// vector, and the published vectors still hold on the chosen form.
TEST(Curve25519Forms, ChoiceFollowsCapabilityVector) {
  // The variable names the form the test entry expects: "mulx" means kMulx and any other value
  // means kAlt. Unset, there is nothing to compare with and the test skips.
  const char *want = getenv("ZUL_C25519_EXPECT");
  if (want == nullptr) GTEST_SKIP() << "only under the override entries";
  const bool mulx = strcmp(want, "mulx") == 0;
  if (mulx && !machine_has_mulx_adx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
  EXPECT_EQ(current_form(), mulx ? Form::kMulx : Form::kAlt);
  auto hex = c25519_test::hex;
  auto k = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  uint8_t out[32];
  // Known answers show that the chosen form also computes correctly when reached through the
  // public functions.
  ASSERT_EQ(1, X25519(out, k.data(), u.data()));
  EXPECT_EQ(to_hex(out, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  auto seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  uint8_t pub[32], priv[64], sig[64];
  ED25519_keypair_from_seed(pub, priv, seed.data());
  EXPECT_EQ(to_hex(pub, 32), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The empty message is passed as a null pointer with length 0, and signing must still succeed.
  ASSERT_EQ(1, ED25519_sign(sig, nullptr, 0, priv));
  EXPECT_EQ(to_hex(sig, 64),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

// Both forms under valgrind (it runs MULX even where it hides it from CPUID).
TEST(Curve25519FormsConstantTime, LadderAndBaseBothForms) {
  if (!machine_has_mulx_adx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
  // Names each form directly, so both run whatever current_form() would pick.
  for (Form form : {Form::kMulx, Form::kAlt}) {
    uint8_t e[32], u[32], out[32];
    for (int i = 0; i < 32; i++) e[i] = (uint8_t)(i * 5 + 9), u[i] = (uint8_t)(i * 3 + 1);
    e[31] &= 127;
    // Marked only after the bytes are filled in and masked. e stays marked for the second call,
    // while results are declassified once written. There are no expectations here: a finding comes
    // from the checker that follows the marks.
    CONSTTIME_SECRET(e, 32);
    CONSTTIME_SECRET(u, 32);
    x25519_ladder_form(out, e, u, form);
    CONSTTIME_DECLASSIFY(out, 32);
    ge_p3 p;
    ge_scalarmult_base_form(p, e, form);
    CONSTTIME_DECLASSIFY(&p, sizeof(p));
  }
}

}  // namespace
