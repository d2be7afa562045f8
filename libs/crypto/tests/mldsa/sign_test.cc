// Signing and verification: contexts, lengths, external mu, hint-area
// malformations, tampering, and ML-DSA-87 on a thread with the async
// runtime's worker stack.
#include <pthread.h>

#include <quzlc/keccak.h>
#include <quzlc/mldsa.h>

#include "mldsa/params.h"
#include "test_util.h"

using namespace mldsa_test;

namespace {

struct Keys {
  Bytes pk, sk;
};

Keys make_keys(const Set &s, uint8_t fill) {
  Keys k{Bytes(s.pk), Bytes(s.sk)};
  Bytes seed(32, fill);
  s.keypair_internal(k.pk.data(), k.sk.data(), seed.data());
  return k;
}

class MldsaSign : public ::testing::TestWithParam<int> {
 protected:
  const Set &s() const { return set_for(GetParam()); }
};

TEST_P(MldsaSign, ContextOf255SignsAnd256Fails) {
  const Keys k = make_keys(s(), 1);
  const Bytes msg = {'h', 'i'};
  Bytes ctx(256, 0x5A);
  Bytes sig(s().sig, 0xEE);
  size_t len = 99;
  ASSERT_EQ(1, s().sign(k.sk.data(), sig.data(), &len, msg.data(), msg.size(), ctx.data(), 255));
  EXPECT_EQ(s().sig, len);
  EXPECT_EQ(1, s().verify(k.pk.data(), sig.data(), len, msg.data(), msg.size(), ctx.data(), 255));
  EXPECT_EQ(0, s().verify(k.pk.data(), sig.data(), len, msg.data(), msg.size(), ctx.data(), 256));
  EXPECT_EQ(0, s().sign(k.sk.data(), sig.data(), &len, msg.data(), msg.size(), ctx.data(), 256));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(Bytes(s().sig, 0), sig);
}

TEST_P(MldsaSign, EmptyMessageAndContextAndWrongLengths) {
  const Keys k = make_keys(s(), 2);
  Bytes sig(s().sig + 1);
  size_t len = 0;
  ASSERT_EQ(1, s().sign(k.sk.data(), sig.data(), &len, nullptr, 0, nullptr, 0));
  EXPECT_EQ(1, s().verify(k.pk.data(), sig.data(), s().sig, nullptr, 0, nullptr, 0));
  EXPECT_EQ(0, s().verify(k.pk.data(), sig.data(), s().sig - 1, nullptr, 0, nullptr, 0));
  EXPECT_EQ(0, s().verify(k.pk.data(), sig.data(), s().sig + 1, nullptr, 0, nullptr, 0));
  EXPECT_EQ(1, s().verify_internal(k.pk.data(), sig.data(), s().sig, nullptr, 0, Bytes{0, 0}.data(), 2));
}

// mu = SHAKE256(tr || 0 || len(ctx) || ctx || M): the external-mu form signs
// it to exactly the pure form's signature and each verifies the other's.
TEST_P(MldsaSign, ExternalMuMatchesPureForm) {
  const Keys k = make_keys(s(), 3);
  const Bytes msg = {1, 2, 3, 4, 5}, ctx = {9, 8, 7};
  Bytes tr(64);
  SHAKE256(k.pk.data(), k.pk.size(), tr.data(), tr.size());
  Bytes in = tr;
  in.push_back(0);
  in.push_back(static_cast<uint8_t>(ctx.size()));
  in.insert(in.end(), ctx.begin(), ctx.end());
  in.insert(in.end(), msg.begin(), msg.end());
  Bytes mu(64);
  SHAKE256(in.data(), in.size(), mu.data(), mu.size());
  const Bytes rnd(32, 0x42);
  Bytes pre = {0, static_cast<uint8_t>(ctx.size())};
  pre.insert(pre.end(), ctx.begin(), ctx.end());
  Bytes a(s().sig), b(s().sig);
  size_t la = 0, lb = 0;
  ASSERT_EQ(1, s().sign_internal(k.sk.data(), a.data(), &la, msg.data(), msg.size(), pre.data(), pre.size(), rnd.data()));
  ASSERT_EQ(1, s().extmu_sign_internal(k.sk.data(), b.data(), &lb, mu.data(), 64, nullptr, 0, rnd.data()));
  EXPECT_EQ(a, b);
  EXPECT_EQ(1, s().extmu_verify(k.pk.data(), a.data(), a.size(), mu.data(), 64));
  Bytes c(s().sig);
  size_t lc = 0;
  ASSERT_EQ(1, s().extmu_sign(k.sk.data(), c.data(), &lc, mu.data(), 64));
  EXPECT_EQ(1, s().verify(k.pk.data(), c.data(), lc, msg.data(), msg.size(), ctx.data(), ctx.size()));
  EXPECT_EQ(0, s().extmu_sign(k.sk.data(), c.data(), &lc, mu.data(), 63));
  EXPECT_EQ(0u, lc);
  EXPECT_EQ(0, s().extmu_verify(k.pk.data(), a.data(), a.size(), mu.data(), 65));
  // Hedged signing draws fresh randomness: two signatures differ.
  Bytes d(s().sig);
  ASSERT_EQ(1, s().extmu_sign(k.sk.data(), d.data(), &lc, mu.data(), 64));
  EXPECT_NE(c, d);
}

TEST_P(MldsaSign, SameInputsGiveSameSignature) {
  const Keys k = make_keys(s(), 4);
  const Bytes msg(100, 0x33), pre = {0, 0}, rnd(32, 7);
  Bytes a(s().sig), b(s().sig);
  size_t l = 0;
  s().sign_internal(k.sk.data(), a.data(), &l, msg.data(), msg.size(), pre.data(), pre.size(), rnd.data());
  s().sign_internal(k.sk.data(), b.data(), &l, msg.data(), msg.size(), pre.data(), pre.size(), rnd.data());
  EXPECT_EQ(a, b);
}

// Hint area: positions (omega bytes) then running counts (K bytes).
TEST_P(MldsaSign, MalformedHintsAndTamperingFail) {
  const Keys k = make_keys(s(), 5);
  const Bytes msg = {'m'};
  Bytes sig(s().sig);
  size_t len = 0;
  ASSERT_EQ(1, s().sign(k.sk.data(), sig.data(), &len, msg.data(), msg.size(), nullptr, 0));
  auto verify = [&](const Bytes &x) { return s().verify(k.pk.data(), x.data(), x.size(), msg.data(), msg.size(), nullptr, 0); };
  ASSERT_EQ(1, verify(sig));
  const size_t h = s().hint_offset;
  const size_t counts = h + s().omega;
  const int total = sig[counts + s().k - 1];
  {
    Bytes x = sig;  // a count above omega
    x[counts + s().k - 1] = static_cast<uint8_t>(s().omega + 1);
    EXPECT_EQ(0, verify(x));
  }
  // A count below the previous row's: find a row with at least one hint.
  for (int i = 1; i < s().k; i++) {
    if (sig[counts + i - 1] == 0) continue;
    Bytes x = sig;
    x[counts + i] = static_cast<uint8_t>(sig[counts + i - 1] - 1);
    EXPECT_EQ(0, verify(x)) << "row " << i;
    break;
  }
  // Two equal or decreasing positions within a row.
  for (int i = 0; i < s().k; i++) {
    const int start = i == 0 ? 0 : sig[counts + i - 1], end = sig[counts + i];
    if (end - start < 2) continue;
    Bytes x = sig;
    x[h + start + 1] = x[h + start];
    EXPECT_EQ(0, verify(x)) << "equal positions in row " << i;
    Bytes y = sig;
    std::swap(y[h + start], y[h + start + 1]);
    EXPECT_EQ(0, verify(y)) << "decreasing positions in row " << i;
    break;
  }
  if (total < s().omega) {
    Bytes x = sig;  // a non-zero byte after the last used position
    x[h + s().omega - 1] = 1;
    EXPECT_EQ(0, verify(x));
  }
  for (size_t pos : {size_t{0}, size_t{5}, h - 1, h / 2}) {
    Bytes x = sig;  // flipped bits in c_tilde and z
    x[pos] ^= 0x01;
    EXPECT_EQ(0, verify(x)) << "byte " << pos;
  }
}

// Signatures never carry more than omega hint bits, and the counts are a
// running total.
TEST_P(MldsaSign, HintCountsWithinOmega) {
  const Keys k = make_keys(s(), 6);
  for (int i = 0; i < 20; i++) {
    const Bytes msg = {static_cast<uint8_t>(i)};
    Bytes sig(s().sig);
    size_t len = 0;
    ASSERT_EQ(1, s().sign(k.sk.data(), sig.data(), &len, msg.data(), 1, nullptr, 0));
    const size_t counts = s().hint_offset + s().omega;
    int prev = 0;
    for (int r = 0; r < s().k; r++) {
      EXPECT_LE(prev, sig[counts + r]);
      prev = sig[counts + r];
    }
    EXPECT_LE(prev, s().omega);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, MldsaSign, ::testing::Values(44, 65, 87),
                         [](const ::testing::TestParamInfo<int> &i) { return "MLDSA" + std::to_string(i.param); });

TEST(MldsaSignLimits, AttemptLimitsKeepNoncesIn16Bits) {
  using namespace quzlc::mldsa;
  EXPECT_EQ(16382u, Params44::MAX_ATTEMPTS);
  EXPECT_EQ(13106u, Params65::MAX_ATTEMPTS);
  EXPECT_EQ(9361u, Params87::MAX_ATTEMPTS);
  EXPECT_LE((Params44::MAX_ATTEMPTS - 1) * 4 + 3, 65535u);
  EXPECT_LE((Params65::MAX_ATTEMPTS - 1) * 5 + 4, 65535u);
  EXPECT_LE((Params87::MAX_ATTEMPTS - 1) * 7 + 6, 65535u);
}

// ML-DSA-87 signing keeps about 56 KiB (and verification as much) on the
// stack. The async runtime's workers are std::threads with the C library's
// default stack size; run both there.
void *sign87(void *arg) {
  int *ok = static_cast<int *>(arg);
  const Set &s = set_for(87);
  Keys k = make_keys(s, 8);
  Bytes sig(s.sig);
  size_t len = 0;
  const Bytes msg = {'s', 't', 'a', 'c', 'k'};
  *ok = s.sign(k.sk.data(), sig.data(), &len, msg.data(), msg.size(), nullptr, 0) &&
        s.verify(k.pk.data(), sig.data(), len, msg.data(), msg.size(), nullptr, 0);
  return nullptr;
}

TEST(MldsaSignStack, Mldsa87OnWorkerSizedStack) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  size_t def = 0;
  pthread_attr_getstacksize(&attr, &def);
  // Also a stack far below the default: 256 KiB.
  for (size_t size : {def, size_t{256 * 1024}}) {
    pthread_attr_setstacksize(&attr, size);
    pthread_t t;
    int ok = 0;
    ASSERT_EQ(0, pthread_create(&t, &attr, sign87, &ok));
    pthread_join(t, nullptr);
    EXPECT_EQ(1, ok) << "stack " << size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace
