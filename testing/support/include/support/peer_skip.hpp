// A test that needs a peer CI installs (a program of scripts/deps, Xvfb, a
// server started from one) skips with the reason on a developer's machine
// and fails under CI=true: there every listed package is installed, so a
// skip would only hide that the feature went untested. A part of a test
// that needs one: peer_for_part. Skips for what no package gives (a
// processor feature, root, a kernel module, a USB device) stay plain
// GTEST_SKIPs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zul::testing {

// True under CI=true (what CI and `.ci/run` set).
inline bool in_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// For a part of a test that needs a peer CI installs (the capture tshark
// reads, the pointer moves xdotool makes) where the rest stands without it:
// true when the peer is `present`; otherwise false, and the part is passed
// over with `what` printed on a developer's machine, a failure under
// CI=true.
//
//   if (!zul::testing::peer_for_part(have_tshark(), "tshark is not installed (Debian package tshark)")) return;
inline bool peer_for_part(bool present, std::string_view what) {
  if (present) return true;
  if (in_ci()) ADD_FAILURE() << "a peer CI installs is missing (CI=true, so this fails): " << what;
  else std::printf("not checked: %.*s\n", static_cast<int>(what.size()), what.data());
  return false;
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

// ZUL_STEP_MAY_SKIP(statement): runs a helper (a fixture's start_daemon())
// that may end in ZUL_SKIP_WITHOUT_PEER, GTEST_SKIP or a fatal failure, and
// then ends the calling test body or SetUp too. A skip or an ASSERT inside a
// helper returns from the helper only: without this the test would go on
// against a peer that is not there.
#define ZUL_STEP_MAY_SKIP(statement)                                                     \
  do {                                                                                   \
    statement;                                                                           \
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;      \
  } while (0)
