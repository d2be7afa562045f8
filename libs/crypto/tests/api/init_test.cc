// Initialisation, validated-mode queries, the self-test entry and the version.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quzlc/crypto.h>

#include "quzlc/api/init.h"
#include "self_test/internal.h"

namespace {

namespace api = quzlc::api;

TEST(ApiInit, ConcurrentFirstCallsAndQueries) {
  std::vector<std::thread> threads;
  // The four threads may enter init() at the same moment. Nothing is asserted about it: the test
  // passes if every call returns, the repeat after the joins included.
  for (int i = 0; i < 4; i++) threads.emplace_back([] { api::init(); });
  for (auto &t : threads) t.join();
  api::init();

  auto mode = api::try_fips_mode();
  ASSERT_TRUE(mode.is_err());
  EXPECT_EQ(mode.error(), "FIPS mode not enabled!");

  auto jitter = api::try_fips_cpu_jitter_entropy();
  // The expected answer follows the library's own flag, so the test holds whether or not jitter
  // entropy is built in.
  if (FIPS_is_entropy_cpu_jitter() == 1) {
    EXPECT_TRUE(jitter.is_ok());
  } else {
    ASSERT_TRUE(jitter.is_err());
    EXPECT_EQ(jitter.error(), "FIPS CPU Jitter Entropy not enabled!");
  }
}

TEST(ApiInit, SelfTestEntry) {
  EXPECT_TRUE(api::try_fips_self_test().is_ok());
  // The named test stays corrupted until the nullptr call below, so the reset comes before any
  // result is checked. The last expectation shows that a failure does not stick once the
  // corruption is gone.
  quzlc::self_test_corrupt_for_testing("SHA-1 KAT");
  testing::internal::CaptureStderr();
  const auto failed = api::try_fips_self_test();
  const std::string err = testing::internal::GetCapturedStderr();
  quzlc::self_test_corrupt_for_testing(nullptr);
  EXPECT_TRUE(failed.is_err());
  EXPECT_NE(err.find("SHA-1 KAT failed."), std::string::npos) << err;
  EXPECT_TRUE(api::try_fips_self_test().is_ok());
}

TEST(ApiInit, VersionIsTheTextAfterTheLastBlank) {
  EXPECT_EQ(api::quzlc_version(), "5.12.0");
  // The full text is "QUZ-LC 5.12.0"; a version change must also update the literal above.
  EXPECT_EQ("QUZ-LC " + api::quzlc_version(), ZiduVUD_version(ZIDUVUD_VERSION));
}

}  // namespace
