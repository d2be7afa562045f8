// A test that needs a peer CI installs (a program of scripts/deps, Xvfb, a
// server started from one) skips with the reason on a developer's machine
// and fails under CI=true: there every listed package is installed, so a
// skip would only hide that the feature went untested. Skips for what no
// package gives (a processor feature, root, a kernel module, a USB device)
// stay plain GTEST_SKIPs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zul::testing {

// True under CI=true (what CI and `.ci/run` set).
inline bool in_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace zul::testing

// ZUL_SKIP_WITHOUT_PEER(reason): in a test body or SetUp, like GTEST_SKIP().
#define ZUL_SKIP_WITHOUT_PEER(reason)                                                      \
  do {                                                                                     \
    if (::zul::testing::in_ci()) {                                                         \
      GTEST_FAIL() << "a peer CI installs is missing (CI=true, so this fails): " << reason; \
    } else {                                                                               \
      GTEST_SKIP() << reason;                                                              \
    }                                                                                      \
  } while (0)
