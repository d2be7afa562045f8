// Test hook of the self tests: makes the comparison named `name` see its
// stored expected value with the first byte flipped, as if the constant had
// been corrupted (nullptr restores normal operation). Tests only.
#ifndef QUZLC_SELF_TEST_INTERNAL_H
#define QUZLC_SELF_TEST_INTERNAL_H

namespace quzlc {

void self_test_corrupt_for_testing(const char *name);

}  // namespace quzlc

#endif  // QUZLC_SELF_TEST_INTERNAL_H
