#include <gtest/gtest.h>

#include "util/fatal.h"

namespace {

TEST(FatalDeathTest, NullArgumentNamesTheArgument) {
  const char *channel = nullptr;
  EXPECT_DEATH(ZUL_REQUIRE_NON_NULL(channel), "assertion failed: !channel\\.is_null\\(\\)");
}

TEST(FatalDeathTest, NonNullArgumentPasses) {
  int value = 1;
  ZUL_REQUIRE_NON_NULL(&value);
  SUCCEED();
}

}  // namespace
