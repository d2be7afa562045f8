// Run under valgrind by quzlc_mldsa_constant_time: the seed and the private
// key are secret, so any branch or memory index on them (or on anything
// derived from them) fails the run. The places where a branch is accepted
// declassify exactly that fact in the library: which ExpandS nibbles were
// rejected (rej_eta_portable and the two eta kernels), whether a signing
// attempt is rejected and where its hints fall (signature_core), the
// commitment hash (published), and rho and tr (public). Both backends run.
#include <quzlc/mldsa.h>

#include "constant_time.h"
#include "test_util.h"

using namespace mldsa_test;

namespace {

class MldsaConstantTime : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(MldsaConstantTime, KeygenAndSign) {
  const Set &s = set_for(std::get<0>(GetParam()));
  Backend backend(std::get<1>(GetParam()));
  Bytes seed(32, 0x3C), pk(s.pk), sk(s.sk), sig(s.sig);
  CONSTTIME_SECRET(seed.data(), seed.size());
  ASSERT_EQ(1, s.keypair_internal(pk.data(), sk.data(), seed.data()));
  CONSTTIME_DECLASSIFY(pk.data(), pk.size());
  CONSTTIME_SECRET(sk.data(), sk.size());
  const Bytes msg = {'c', 't'}, pre = {0, 0};
  Bytes rnd(32, 0x99);
  CONSTTIME_SECRET(rnd.data(), rnd.size());
  size_t len = 0;
  const int ok = s.sign_internal(sk.data(), sig.data(), &len, msg.data(), msg.size(), pre.data(), pre.size(),
                                 rnd.data());
  CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
  CONSTTIME_DECLASSIFY(&len, sizeof(len));
  CONSTTIME_DECLASSIFY(sig.data(), sig.size());
  ASSERT_EQ(1, ok);
  EXPECT_EQ(1, s.verify(pk.data(), sig.data(), len, msg.data(), msg.size(), nullptr, 0));
}

INSTANTIATE_TEST_SUITE_P(Sets, MldsaConstantTime,
                         ::testing::Combine(::testing::Values(44, 65, 87), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>> &i) {
                           return "MLDSA" + std::to_string(std::get<0>(i.param)) +
                                  (std::get<1>(i.param) ? "Avx2" : "Portable");
                         });

}  // namespace
