// The KEM cores (key checks, matrix and noise properties, both backends giving
// the same bytes) and the exported interface with its length conventions.
#include <string.h>

#include <random>

#include <quzlc/mlkem.h>

#include "test_util.h"

namespace {

using mlkem_test::Backend;

std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<uint8_t> v(n);
  // Keeps the low eight bits of each draw. The generator has a fixed seed, so a failing input
  // comes back on the next run.
  for (auto &x : v) x = static_cast<uint8_t>(rng());
  return v;
}

// One parameter set as plain function pointers, so each test body is written once. The cores take
// no lengths: callers must supply buffers of exactly the sizes given by ek, dk and ct, or larger.
// They return 0 on success, -4 for a bad public key and -5 for a bad secret key.
struct Core {
  int k;
  size_t ek, dk, ct;
  void (*keypair)(uint8_t *, uint8_t *, const uint8_t *);
  int (*enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *);
  int (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
  int (*check_pk)(const uint8_t *);
  int (*check_sk)(const uint8_t *);
  void (*gen_matrix)(mlk_poly *, const uint8_t *, int);
};

const Core kCores[] = {
    {2, 800, 1632, 768, mlkem512_keypair_derand, mlkem512_enc_derand, mlkem512_dec, mlkem512_check_pk,
     mlkem512_check_sk, mlkem512_gen_matrix},
    {3, 1184, 2400, 1088, mlkem768_keypair_derand, mlkem768_enc_derand, mlkem768_dec, mlkem768_check_pk,
     mlkem768_check_sk, mlkem768_gen_matrix},
    {4, 1568, 3168, 1568, mlkem1024_keypair_derand, mlkem1024_enc_derand, mlkem1024_dec, mlkem1024_check_pk,
     mlkem1024_check_sk, mlkem1024_gen_matrix},
};

// The test parameter is an index into kCores, not the rank: index 0 is k = 2. The values in
// INSTANTIATE_TEST_SUITE_P must stay within that table.
class Cores : public ::testing::TestWithParam<int> {
 protected:
  const Core &c() const { return kCores[GetParam()]; }
  // googletest builds a new fixture for each test, so every test starts its random stream afresh,
  // with a different seed for each parameter set.
  std::mt19937 rng{static_cast<unsigned>(99 + GetParam())};
};

// Every output of a whole operation, for one seed and one message.
struct Outputs {
  std::vector<uint8_t> ek, dk, ct, ss, back, rejected;
  // Compares all six vectors, which is why a caller must even out a field that is expected to
  // differ before using it.
  bool operator==(const Outputs &) const = default;
};

// Runs key generation, encapsulation, decapsulation and decapsulation of a damaged ciphertext on
// whichever backend is active. The result depends on the arguments alone, so two backends can be
// compared byte for byte.
Outputs run_all(const Core &c, const std::vector<uint8_t> &seed, const std::vector<uint8_t> &m, size_t flip) {
  Outputs o{std::vector<uint8_t>(c.ek), std::vector<uint8_t>(c.dk), std::vector<uint8_t>(c.ct),
            std::vector<uint8_t>(32), std::vector<uint8_t>(32), std::vector<uint8_t>(32)};
  c.keypair(o.ek.data(), o.dk.data(), seed.data());
  EXPECT_EQ(0, c.enc(o.ct.data(), o.ss.data(), o.ek.data(), m.data()));
  EXPECT_EQ(0, c.dec(o.back.data(), o.ct.data(), o.dk.data()));
  std::vector<uint8_t> bad = o.ct;
  // The remainder brings any flip value into the ciphertext: 1000 in a 768-byte ciphertext selects
  // byte 232. The XOR changes that byte whatever it held, so the copy surely differs.
  bad[flip % bad.size()] ^= 0x10;
  // Still returns 0, because rejection is implicit: the output is a different secret rather than
  // an error.
  EXPECT_EQ(0, c.dec(o.rejected.data(), bad.data(), o.dk.data()));
  return o;
}

TEST_P(Cores, BackendsGiveIdenticalBytesAndRoundTrip) {
  for (int t = 0; t < 20; t++) {
    const auto seed = random_bytes(rng, 64), m = random_bytes(rng, 32);
    Outputs portable;
    {
      // The inner block ends this object's lifetime before the other backend is selected below.
      Backend b(true);
      portable = run_all(c(), seed, m, rng());
    }
    EXPECT_EQ(portable.back, portable.ss);
    EXPECT_NE(portable.rejected, portable.ss);
    if (mlkem_test::avx2_available()) {
      Backend b(false);
      // Flips byte 0 while the portable run flipped a random one. The rejection secret depends on
      // the ciphertext, so those two values can't be compared.
      Outputs avx = run_all(c(), seed, m, 0);
      avx.rejected = portable.rejected;  // flipped at another place
      EXPECT_TRUE(avx == portable);
    }
  }
}

TEST_P(Cores, ModulusCheckRejectsUnreducedFieldsOnly) {
  // Repeats the checks on each available backend, as both must refuse the same keys.
  for (bool portable : mlkem_test::portable_choices()) {
    Backend b(portable);
    const auto seed = random_bytes(rng, 64), m = random_bytes(rng, 32);
    std::vector<uint8_t> ek(c().ek), dk(c().dk);
    c().keypair(ek.data(), dk.data(), seed.data());
    EXPECT_EQ(0, c().check_pk(ek.data()));
    EXPECT_EQ(0, c().check_sk(dk.data()));

    // A field of 0xFFF (and one of exactly q) fails: encapsulation returns -4
    // and writes nothing.
    for (uint16_t field : {uint16_t{0xFFF}, uint16_t{MLKEM_Q}}) {
      std::vector<uint8_t> bad = ek;
      // Three bytes hold two 12-bit fields, so byte 51 starts coefficient 34. Its low eight bits
      // go here and its top four into the low nibble of the next byte, whose high nibble belongs
      // to coefficient 35 and is kept. For q = 0xD01 these are 0x01 and 0xD.
      bad[3 * 17] = static_cast<uint8_t>(field);
      bad[3 * 17 + 1] = static_cast<uint8_t>((bad[3 * 17 + 1] & 0xF0) | (field >> 8));
      EXPECT_EQ(-4, c().check_pk(bad.data()));
      // The fill pattern makes any write before the refusal visible.
      std::vector<uint8_t> ct(c().ct, 0x5A), ss(32, 0x5A);
      EXPECT_EQ(-4, c().enc(ct.data(), ss.data(), bad.data(), m.data()));
      EXPECT_EQ(ct, std::vector<uint8_t>(c().ct, 0x5A));
      EXPECT_EQ(ss, std::vector<uint8_t>(32, 0x5A));
    }
    // Changing only rho passes the check.
    std::vector<uint8_t> rho = ek;
    // The last 32 bytes of the key are the matrix seed, not packed coefficients, so there is no
    // range for them to break.
    rho[c().ek - 1] ^= 0xFF;
    EXPECT_EQ(0, c().check_pk(rho.data()));

    // A stored H(ek) off by one byte: decapsulation returns -5, ss untouched.
    std::vector<uint8_t> ct(c().ct), ss(32);
    // The ciphertext is valid, so the later -5 can come from the damaged key alone.
    ASSERT_EQ(0, c().enc(ct.data(), ss.data(), ek.data(), m.data()));
    std::vector<uint8_t> bad_dk = dk;
    // The hash starts at 768k + 32, and adding 31 reaches its last byte, 1599 for k = 2. A
    // comparison that stopped short of the full 32 bytes would miss this change.
    bad_dk[768 * c().k + 32 + 31] ^= 1;
    EXPECT_EQ(-5, c().check_sk(bad_dk.data()));
    std::vector<uint8_t> out(32, 0x77);
    EXPECT_EQ(-5, c().dec(out.data(), ct.data(), bad_dk.data()));
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0x77));
  }
}

TEST_P(Cores, TransposedMatrixIsTheTranspose) {
  Backend b(true);  // standard order, so entries compare directly
  const auto rho = random_bytes(rng, 32);
  const int k = c().k;
  // Both matrices are stored row by row, with entry (i, j) at index i * k + j.
  std::vector<mlk_poly> a(k * k), at(k * k);
  c().gen_matrix(a.data(), rho.data(), 0);
  // The last argument selects the transposed matrix, built from the same seed.
  c().gen_matrix(at.data(), rho.data(), 1);
  for (int i = 0; i < k; i++)
    for (int j = 0; j < k; j++) {
      // For k = 2, at[1] must equal a[2]. Diagonal entries match either way, so the others are
      // what tell the two apart.
      EXPECT_EQ(0, memcmp(at[i * k + j].coeffs, a[j * k + i].coeffs, sizeof(mlk_poly))) << i << "," << j;
      // Matrix entries come from rejection sampling and are therefore already in the range 0 to q
      // - 1.
      for (int16_t x : a[i * k + j].coeffs) ASSERT_TRUE(x >= 0 && x < MLKEM_Q);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, Cores, ::testing::Values(0, 1, 2));

TEST(MlkemNoise, FourthOutputMayBeNull) {
  uint8_t seed[32];
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(i);
  mlk_poly a[4], b[3];
  mlkem768_poly_getnoise_eta1_4x(&a[0], &a[1], &a[2], &a[3], seed, 0, 1, 2, 0xFF);
  // Passing null drops the fourth output. The other three must not change, and the comparison
  // covers just those, since b has three elements.
  mlkem768_poly_getnoise_eta1_4x(&b[0], &b[1], &b[2], nullptr, seed, 0, 1, 2, 0xFF);
  EXPECT_EQ(0, memcmp(a, b, sizeof(b)));
  for (const auto &p : a)
    for (int16_t x : p.coeffs) ASSERT_TRUE(x >= -2 && x <= 2);
}

// ---- The exported interface. ----

TEST(MlkemApi, CapacitiesAndLengths) {
  uint8_t seed[64] = {1, 2, 3};
  // Ten spare bytes make the capacity differ from the real size, so a length that was merely left
  // alone shows up.
  std::vector<uint8_t> pk(MLKEM512_PUBLIC_KEY_BYTES + 10, 0xEE), sk(MLKEM512_SECRET_KEY_BYTES + 10, 0xEE);
  size_t pk_len = MLKEM512_PUBLIC_KEY_BYTES - 1, sk_len = sk.size();
  EXPECT_EQ(1, ml_kem_512_keypair_deterministic(pk.data(), &pk_len, sk.data(), &sk_len, seed));
  // A failed call leaves both lengths as they were passed in, including that of the secret key,
  // whose buffer was large enough.
  EXPECT_EQ(pk_len, MLKEM512_PUBLIC_KEY_BYTES - 1u);
  EXPECT_EQ(sk_len, sk.size());
  EXPECT_EQ(pk[0], 0xEE);
  EXPECT_EQ(1, ml_kem_512_keypair_deterministic(nullptr, &pk_len, sk.data(), &sk_len, seed));
  pk_len = MLKEM512_PUBLIC_KEY_BYTES;
  EXPECT_EQ(0, ml_kem_512_keypair_deterministic(pk.data(), &pk_len, sk.data(), &sk_len, seed));
  EXPECT_EQ(pk_len, 800u);
  // The capacity of 1642 has been replaced by the number of bytes written.
  EXPECT_EQ(sk_len, 1632u);

  // Ciphertext capacity exactly 768 succeeds, 767 fails without writing;
  // a 100-byte shared-secret buffer reports 32.
  std::vector<uint8_t> ct(MLKEM512_CIPHERTEXT_BYTES, 0xCC), ss(100, 0xCC);
  size_t ct_len = 767, ss_len = 100;
  uint8_t m[32] = {9};
  EXPECT_EQ(1, ml_kem_512_encapsulate_deterministic(ct.data(), &ct_len, ss.data(), &ss_len, pk.data(), m));
  EXPECT_EQ(ct_len, 767u);
  EXPECT_EQ(ct[0], 0xCC);
  EXPECT_EQ(ss[0], 0xCC);
  ct_len = 768;
  // Now the ciphertext fits and the shared secret is one byte short: each output's capacity is
  // checked on its own.
  ss_len = 31;
  EXPECT_EQ(1, ml_kem_512_encapsulate_deterministic(ct.data(), &ct_len, ss.data(), &ss_len, pk.data(), m));
  ss_len = 100;
  EXPECT_EQ(0, ml_kem_512_encapsulate_deterministic(ct.data(), &ct_len, ss.data(), &ss_len, pk.data(), m));
  EXPECT_EQ(ct_len, 768u);
  EXPECT_EQ(ss_len, 32u);
  // The secret fills the first 32 of the 100 bytes; the rest is still the fill pattern.
  std::vector<uint8_t> want_ss(ss.begin(), ss.begin() + 32);

  // Decapsulation: null or 31-byte output fails; a tampered ciphertext
  // succeeds with the implicit-rejection value.
  std::vector<uint8_t> out(32);
  size_t out_len = 31;
  EXPECT_EQ(1, ml_kem_512_decapsulate(out.data(), &out_len, ct.data(), sk.data()));
  EXPECT_EQ(1, ml_kem_512_decapsulate(nullptr, &out_len, nullptr, nullptr));
  out_len = 32;
  EXPECT_EQ(0, ml_kem_512_decapsulate(out.data(), &out_len, ct.data(), sk.data()));
  EXPECT_EQ(out, want_ss);
  ct[5] ^= 1;
  // The length has to be set again before each call, because a successful call overwrites it with
  // the size used.
  out_len = 64;
  std::vector<uint8_t> rej(64);
  EXPECT_EQ(0, ml_kem_512_decapsulate_no_self_test(rej.data(), &out_len, ct.data(), sk.data()));
  EXPECT_EQ(out_len, 32u);
  EXPECT_NE(std::vector<uint8_t>(rej.begin(), rej.begin() + 32), want_ss);

  // A public key failing the modulus check: 1, nothing written.
  std::vector<uint8_t> bad = pk;
  // Sets the first coefficient to 0xFFF, above q, while keeping the neighbour's bits in the high
  // nibble of the next byte.
  bad[0] = 0xFF;
  bad[1] |= 0x0F;
  ct_len = 768;
  ss_len = 32;
  std::vector<uint8_t> ct2(768, 0x11), ss2(32, 0x11);
  EXPECT_EQ(1, ml_kem_512_encapsulate(ct2.data(), &ct_len, ss2.data(), &ss_len, bad.data()));
  EXPECT_EQ(ct2, std::vector<uint8_t>(768, 0x11));
  EXPECT_EQ(ss2, std::vector<uint8_t>(32, 0x11));
  EXPECT_EQ(ct_len, 768u);
}

TEST(MlkemApi, KeyChecksTestTheLength) {
  // One byte longer than the keys, so that passing 1185 as the length describes memory that
  // exists.
  std::vector<uint8_t> pk(MLKEM768_PUBLIC_KEY_BYTES + 1), sk(MLKEM768_SECRET_KEY_BYTES + 1);
  size_t pk_len = pk.size(), sk_len = sk.size();
  ASSERT_EQ(0, ml_kem_768_keypair(pk.data(), &pk_len, sk.data(), &sk_len));
  EXPECT_EQ(0, ml_kem_768_check_pk(pk.data(), 1184));
  EXPECT_EQ(1, ml_kem_768_check_pk(pk.data(), 1185));
  EXPECT_EQ(1, ml_kem_768_check_pk(nullptr, 1184));
  EXPECT_EQ(0, ml_kem_768_check_sk(sk.data(), 2400));
  EXPECT_EQ(1, ml_kem_768_check_sk(sk.data(), 2399));
  // Byte 2360 lies in the hash, which spans 2336 to 2367. The length is right this time, so the
  // failure comes from the content.
  sk[2400 - 40] ^= 1;  // inside the stored hash
  EXPECT_EQ(1, ml_kem_768_check_sk(sk.data(), 2400));
}

TEST(MlkemApi, RandomisedRoundTripsAllSets) {
  struct Fns {
    int (*keypair)(uint8_t *, size_t *, uint8_t *, size_t *);
    int (*enc)(uint8_t *, size_t *, uint8_t *, size_t *, const uint8_t *);
    int (*dec)(uint8_t *, size_t *, const uint8_t *, const uint8_t *);
    size_t pk, sk, ct;
  } sets[] = {{ml_kem_512_keypair, ml_kem_512_encapsulate, ml_kem_512_decapsulate, 800, 1632, 768},
              {ml_kem_768_keypair, ml_kem_768_encapsulate, ml_kem_768_decapsulate, 1184, 2400, 1088},
              {ml_kem_1024_keypair, ml_kem_1024_encapsulate, ml_kem_1024_decapsulate, 1568, 3168, 1568}};
  for (const auto &f : sets) {
    std::vector<uint8_t> pk(f.pk), sk(f.sk), ct(f.ct), ss(32), back(32);
    // Fresh lengths for each set, as the calls both read and overwrite them.
    size_t pk_len = f.pk, sk_len = f.sk, ct_len = f.ct, ss_len = 32, back_len = 32;
    ASSERT_EQ(0, f.keypair(pk.data(), &pk_len, sk.data(), &sk_len));
    ASSERT_EQ(0, f.enc(ct.data(), &ct_len, ss.data(), &ss_len, pk.data()));
    ASSERT_EQ(0, f.dec(back.data(), &back_len, ct.data(), sk.data()));
    EXPECT_EQ(back, ss);
  }
}

// Counts how often a wrapper reached its callback, which separates a refusal up front from a
// failure inside the callback.
int g_calls;
// The comma expression counts the call first and then yields the return code.
int fails(uint8_t *, uint8_t *) { return g_calls++, -4; }
int works(uint8_t *, uint8_t *) { return g_calls++, 0; }
int dec_fails(uint8_t *, const uint8_t *, const uint8_t *) { return g_calls++, 7; }

TEST(MlkemApi, GenericWrappers) {
  uint8_t a[8], b[8];
  size_t la = 8, lb = 8;
  // Reset here so that the counts hold when the test is repeated in one process.
  g_calls = 0;
  // Each argument group is a buffer, a pointer to its capacity and the size the operation needs.
  // The callback's -4 becomes 1, and both lengths stay untouched.
  EXPECT_EQ(1, ml_kem_common_keypair(fails, {a, &la, 4}, {b, &lb, 8}));
  EXPECT_EQ(la, 8u);
  EXPECT_EQ(lb, 8u);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(1, ml_kem_common_keypair(works, {a, &la, 9}, {b, &lb, 8}));  // capacity below expected
  EXPECT_EQ(1, ml_kem_common_keypair(works, {a, &la, 4}, {nullptr, &lb, 8}));
  // Still 1: neither the short capacity nor the null buffer let the callback run.
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(0, ml_kem_common_keypair(works, {a, &la, 4}, {b, &lb, 8}));
  // On success the length drops from the capacity 8 to the needed 4.
  EXPECT_EQ(la, 4u);
  EXPECT_EQ(lb, 8u);
  size_t ls = 32;
  // Any non-zero callback result is turned into 1, here from 7, and the length stays at 32 instead
  // of becoming 8.
  EXPECT_EQ(1, ml_kem_common_decapsulate(dec_fails, nullptr, nullptr, {a, &ls, 8}));
  EXPECT_EQ(ls, 32u);
}

}  // namespace
