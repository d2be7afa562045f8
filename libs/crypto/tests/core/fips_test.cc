// Validated-mode queries, the service indicator and the failure report.
#include <gtest/gtest.h>

#include <quzlc/crypto.h>

#include "core/fips_seam.h"

namespace {

// Pins the constant answers of the mode queries, swaps the entropy kind provider to see the source
// query follow it, and checks in a child process that a reported failure prints its message and
// returns.
TEST(FipsTest, FixedAnswers) {
  EXPECT_EQ(FIPS_mode(), 0);
  EXPECT_EQ(is_fips_build(), 0);
  EXPECT_EQ(FIPS_mode_set(1), 0);
  EXPECT_EQ(FIPS_mode(), 0);
  EXPECT_EQ(FIPS_mode_set(0), 1);
  EXPECT_EQ(FIPS_mode_set(-1), 0);
  EXPECT_EQ(FIPS_version(), 0u);
  EXPECT_STREQ(FIPS_module_name(), "QUZ-LC");
  EXPECT_NE(FIPS_service_indicator_before_call(), FIPS_service_indicator_after_call());
  EXPECT_EQ(FIPS_service_indicator_before_call(), 0u);
  EXPECT_EQ(FIPS_service_indicator_after_call(), 1u);
}

TEST(FipsTest, EntropySourceKind) {
  // No virtual-machine generation detection and no override: the jitter
  // source.
  EXPECT_EQ(FIPS_is_entropy_cpu_jitter(), 1);
  quzlc::set_entropy_kind_provider([] { return 2; });
  EXPECT_EQ(FIPS_is_entropy_cpu_jitter(), 0);
  quzlc::set_entropy_kind_provider([] { return 1; });
  EXPECT_EQ(FIPS_is_entropy_cpu_jitter(), 1);
  // Passing null removes the override, so the query answers 1 again and later tests do not inherit
  // a test provider.
  quzlc::set_entropy_kind_provider(nullptr);
  EXPECT_EQ(FIPS_is_entropy_cpu_jitter(), 1);
}

// The last printed line and exit status 0 can only appear if the report returns to its caller.
TEST(FipsDeathTest, FailureReportDoesNotStopTheProcess) {
  EXPECT_EXIT(
      {
        QUZ_LC_FIPS_failure("SHA-256 KAT failed");
        fprintf(stderr, "still running\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^QUZ-LC FIPS failure caused by:\nSHA-256 KAT failed\nstill running\n$");
}

}  // namespace
