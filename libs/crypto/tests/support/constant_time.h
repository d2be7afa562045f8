// Constant-time checks for the crypto library's tests.
//
// A test marks its secret inputs with CONSTTIME_SECRET before calling the code
// under test and marks the result public with CONSTTIME_DECLASSIFY before it
// compares it. Natively both are no-ops. Under valgrind memcheck (the
// quzlc_add_ct_test() ctest entries run every test whose name contains
// "ConstantTime" that way) a secret is "undefined" memory, so any conditional
// branch or memory index computed from it is reported and the run fails.
//
//   TEST(FooConstantTime, Compare) {
//     uint8_t key[32] = {...};
//     CONSTTIME_SECRET(key, sizeof(key));
//     int r = code_under_test(key);
//     CONSTTIME_DECLASSIFY(&r, sizeof(r));
//     EXPECT_EQ(r, 0);
//   }
#pragma once

#include <valgrind/memcheck.h>

#define CONSTTIME_SECRET(ptr, len) VALGRIND_MAKE_MEM_UNDEFINED((ptr), (len))
#define CONSTTIME_DECLASSIFY(ptr, len) VALGRIND_MAKE_MEM_DEFINED((ptr), (len))

namespace quzlc_test {

// True when the test runs under valgrind, i.e. when the marks take effect.
inline bool running_under_valgrind() { return RUNNING_ON_VALGRIND != 0; }

}  // namespace quzlc_test
