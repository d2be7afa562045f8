// Tests on a umockdev testbed need its preload library from the start of
// the process: such a test runs its own program again, for itself alone,
// under umockdev-wrapper, and reports what that run reported.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace ivousbd_test {

// True when this process is the run inside umockdev-wrapper; false in the
// outer run (which has then waited for the inner one and checked it).
inline bool insideUmockdevWrapper() {
  if (access("/usr/bin/umockdev-wrapper", X_OK) != 0) {
    ADD_FAILURE() << "umockdev-wrapper is not installed (package umockdev)";
    return false;
  }
  if (getenv("IVOUSBD_UNDER_UMOCKDEV")) return true;
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char link[4096] = {};
  ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
  std::string self = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
  std::vector<std::string> args = {"env", "IVOUSBD_UNDER_UMOCKDEV=1", "umockdev-wrapper", self, filter};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "env", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "umockdev-wrapper cannot be started";
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed under umockdev-wrapper";
  return false;
}

}  // namespace ivousbd_test
