// The C interface tests' fixtures: the shared main-loop pump and death tests
// in threadsafe style.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <zul/testing/main_loop.hpp>

namespace wuk::capi::test {

// The shared main-loop pump (testing/support).
using MainLoopFixture = zul::testing::MainLoop;

// Death tests fork a fresh process: the runtime's threads of earlier
// statements must not be inherited half-way.
class ThreadsafeDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace wuk::capi::test
