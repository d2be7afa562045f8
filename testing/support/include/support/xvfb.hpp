// A display for tests that open windows or GL contexts: the one in DISPLAY
// when it is set, else a private Xvfb server (Debian xvfb) started the
// tests' one way (testing/support/xvfb.py: a free display number, no reset
// between clients) and stopped with the object. `reason()` says why there is
// none (the test then skips with it). `server_args` go to a private server
// only (such as "-maxbigreqsize", "64").
#pragma once

#include <glib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/xvfb_path.h"

namespace zul::testing {

class TestDisplay {
 public:
  explicit TestDisplay(std::vector<std::string> server_args = {}) {
    if (const char *d = g_getenv("DISPLAY"); d && *d) {
      ok_ = true;
      return;
    }
    gchar *xvfb = g_find_program_in_path("Xvfb");
    if (!xvfb) {
      reason_ = "no display: DISPLAY is not set and Xvfb is not installed (Debian package xvfb)";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      g_free(xvfb);
      reason_ = "no display: pipe failed";
      return;
    }
    const std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The server ends with the test, and keeps none of its output streams.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // The script becomes the server; it writes the display number to the
      // pipe once the server accepts clients.
      std::vector<const char *> argv{"python3", ZUL_TEST_XVFB_PY, "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24"};
      for (const std::string &a : server_args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", const_cast<char *const *>(argv.data()));
      execvp("python3", const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    g_free(xvfb);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (pid_ < 0 || number.empty()) {
      reason_ = "no display: Xvfb did not start";
      stop();
      return;
    }
    g_setenv("DISPLAY", (":" + number).c_str(), TRUE);
    ok_ = true;
  }
  ~TestDisplay() { stop(); }
  TestDisplay(const TestDisplay &) = delete;
  TestDisplay &operator=(const TestDisplay &) = delete;

  bool ok() const noexcept { return ok_; }
  const std::string &reason() const noexcept { return reason_; }
  // The private server's process (-1 when the display was given).
  pid_t pid() const noexcept { return pid_; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string reason_;
};

}  // namespace zul::testing
