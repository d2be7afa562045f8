// The console prompt over a pipe (standard input, no terminal) and over a
// pseudo-terminal that is the child's controlling terminal. Each case runs
// in a forked child, which owns standard input and the terminal; results
// come back through a pipe.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/console.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>

namespace {

struct ReadResult {
  int ret = 99;
  std::string text;
};

// In the child: one prompt exchange, reported as "<ret>:<text>" on fd.
void report_read(int fd, int min, int size, int echo, int reads = 1) {
  ziduvud_console_acquire_mutex();
  std::string report;
  if (!ziduvud_console_open()) {
    report = "open failed";
  } else {
    ziduvud_console_write("Pass phrase: ");
    for (int i = 0; i < reads; i++) {
      std::string buf((size_t)(size > 0 ? size : 1), '\0');
      const int r = ziduvud_console_read(buf.data(), min, size, echo);
      report += std::to_string(r) + ":" + std::string(buf.c_str()) + ";";
    }
    ziduvud_console_close();
  }
  ziduvud_console_release_mutex();
  (void)!write(fd, report.data(), report.size());
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, (size_t)n);
  return out;
}

// Runs child() in a new session with `input` on standard input; returns
// what it reported and its standard error.
std::string run_over_pipe(const std::string &input, bool no_tty_env,
                          const std::function<void(int)> &child, std::string *err_out = nullptr) {
  int in_pipe[2], report_pipe[2], err_pipe[2];
  EXPECT_EQ(0, pipe(in_pipe));
  EXPECT_EQ(0, pipe(report_pipe));
  EXPECT_EQ(0, pipe(err_pipe));
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    dup2(in_pipe[0], 0);
    dup2(err_pipe[1], 2);
    close(in_pipe[1]);
    close(report_pipe[0]);
    close(err_pipe[0]);
    if (no_tty_env) setenv("QUZLC_CONSOLE_NO_TTY_DETECT", "1", 1);
    child(report_pipe[1]);
    _exit(0);
  }
  close(in_pipe[0]);
  close(report_pipe[1]);
  close(err_pipe[1]);
  // A child that reads nothing may be gone before the input is written.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in_pipe[1], input.data(), input.size());
  close(in_pipe[1]);
  const std::string report = read_all(report_pipe[0]);
  const std::string err = read_all(err_pipe[0]);
  close(report_pipe[0]);
  close(err_pipe[0]);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (err_out != nullptr) *err_out = err;
  return report;
}

TEST(ConsolePipe, ReadsFromStandardInputWithoutTerminal) {
  for (bool env : {true, false}) {
    std::string err;
    const std::string report =
        run_over_pipe("hunter2\n", env, [](int fd) { report_read(fd, 4, 64, 0); }, &err);
    EXPECT_EQ("0:hunter2;", report) << env;
    // The prompt went to standard error, then the line feed for the
    // unechoed Enter.
    EXPECT_EQ("Pass phrase: \n", err) << env;
  }
}

TEST(ConsolePipe, LengthLimitsAndLongLines) {
  struct Case {
    std::string input;
    int min, size;
    std::string want;
  };
  const std::string k1024(1024, 'a'), k1025(1025, 'b');
  const Case cases[] = {
      {k1024 + "\n", 0, 2000, "0:" + k1024 + ";"},
      {k1025 + "\n", 0, 2000, "-1:" + k1025 + ";"},
      {"abc\n", 4, 64, "-1:abc;"},
      {"abc\n", 8, 4, "-1:;"},  // size below the minimum: nothing read
      {"", 0, 64, "-1:;"},      // end of file
  };
  for (const Case &c : cases) {
    const std::string report = run_over_pipe(
        c.input, true, [&](int fd) { report_read(fd, c.min, c.size, 1); });
    EXPECT_EQ(c.want, report) << c.input.size();
  }
  // A line longer than the buffer is cut to size - 1 and the rest consumed:
  // the next read starts on the next line.
  const std::string report = run_over_pipe(
      "0123456789abcdef\nnext\n", true, [](int fd) { report_read(fd, 0, 8, 1, 2); });
  EXPECT_EQ("0:0123456;0:next;", report);
}

// The envelope's pass phrase prompt over the console: the default prompt,
// the verifying second entry, and what it reports on a mismatch or a
// failed read.
void report_pw_read(int fd, int min, int len, const char *prompt, int verify) {
  std::string buf((size_t)len, 'x');
  const int r = EVP_read_pw_string_min(buf.data(), min, len, prompt, verify);
  const uint32_t err = ERR_get_error();
  std::string report = std::to_string(r) + ":" + std::string(buf.c_str()) + ":" +
                       std::to_string(ERR_GET_LIB(err)) + "/" + std::to_string(ERR_GET_REASON(err));
  // The failure's text as a person reads it from the error queue.
  if (err != 0) report += std::string(" ") + ERR_reason_error_string(err);
  (void)!write(fd, report.data(), report.size());
}

TEST(ConsolePassphrase, PromptVerifyAndFailures) {
  EXPECT_STREQ("Enter PEM passphrase:", EVP_get_pw_prompt());
  struct Case {
    std::string input;
    int min, len, verify;
    const char *prompt;
    std::string want_report, want_err;
  };
  const Case cases[] = {
      {"hunter2\n", 0, 64, 0, nullptr, "0:hunter2:0/0", "Enter PEM passphrase:\n"},
      {"hunter2\nhunter2\n", 4, 64, 1, "Key: ", "0:hunter2:0/0", "Key: \nVerifying - Key: \n"},
      {"hunter2\nhunter3\n", 0, 64, 1, nullptr, "-1:hunter2:0/0",
       "Enter PEM passphrase:\nVerifying - Enter PEM passphrase:\nVerify failure\n"},
      // Too short for the minimum: the entry is wiped and the failure named.
      {"abc\n", 4, 64, 0, nullptr, "-1::9/115 PROBLEMS_GETTING_PASSWORD", "Enter PEM passphrase:\n"},
      // A minimum not below the buffer's length never reaches the console.
      {"hunter2\n", 10, 10, 0, nullptr, "-1:xxxxxxxxxx:0/0", ""},
  };
  for (const Case &c : cases) {
    std::string err;
    const std::string report = run_over_pipe(
        c.input, true, [&](int fd) { report_pw_read(fd, c.min, c.len, c.prompt, c.verify); }, &err);
    EXPECT_EQ(c.want_report, report) << c.input;
    EXPECT_EQ(c.want_err, err) << c.input;
  }
  // The short form has no minimum.
  const std::string report = run_over_pipe("\n", true, [](int fd) {
    char buf[16];
    const int r = EVP_read_pw_string(buf, sizeof(buf), nullptr, 0);
    const std::string out = std::to_string(r) + ":" + buf;
    (void)!write(fd, out.data(), out.size());
  });
  EXPECT_EQ("0:", report);
}

// A pseudo-terminal as the child's controlling terminal.
struct Pty {
  int master = -1;
  std::string slave_name;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(0, grantpt(master));
    EXPECT_EQ(0, unlockpt(master));
    slave_name = ptsname(master);
  }
  ~Pty() { close(master); }
};

pid_t fork_on_pty(const Pty &pty, int report_fd_out[2], const std::function<void(int)> &child) {
  EXPECT_EQ(0, pipe(report_fd_out));
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int slave = open(pty.slave_name.c_str(), O_RDWR);  // becomes the controlling tty
    if (slave < 0) _exit(3);
    close(report_fd_out[0]);
    child(report_fd_out[1]);
    // Echo must be on again after the read.
    struct termios t;
    if (tcgetattr(slave, &t) != 0 || !(t.c_lflag & ECHO)) _exit(4);
    _exit(0);
  }
  close(report_fd_out[1]);
  return pid;
}

// Waits until the terminal's echo is off (the master reports the slave's
// modes): the read has then installed its handlers and switched echo off.
void wait_for_echo_off(int master) {
  for (int i = 0; i < 500; i++) {
    struct termios t;
    if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO)) return;
    usleep(10000);
  }
  ADD_FAILURE() << "echo never went off";
}

// Reads from the master until `needle` shows up (or 5 s pass).
std::string wait_for(int master, const std::string &needle) {
  std::string seen;
  for (int i = 0; i < 500 && seen.find(needle) == std::string::npos; i++) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(master, &set);
    struct timeval tv = {0, 10000};
    if (select(master + 1, &set, nullptr, nullptr, &tv) > 0) {
      char buf[256];
      const ssize_t n = read(master, buf, sizeof(buf));
      if (n > 0) seen.append(buf, (size_t)n);
    }
  }
  return seen;
}

TEST(ConsolePty, EchoOffDuringTheReadAndRestoredAfter) {
  Pty pty;
  int report[2];
  const pid_t pid = fork_on_pty(pty, report, [](int fd) { report_read(fd, 1, 64, 0); });
  const std::string prompt = wait_for(pty.master, "Pass phrase: ");
  EXPECT_NE(std::string::npos, prompt.find("Pass phrase: "));
  // Typed before echo is off, the terminal would echo it.
  wait_for_echo_off(pty.master);
  (void)!write(pty.master, "s3cret\n", 7);
  const std::string result = read_all(report[0]);
  close(report[0]);
  EXPECT_EQ("0:s3cret;", result);
  const std::string after = wait_for(pty.master, "\n");
  EXPECT_EQ(std::string::npos, after.find("s3cret")) << "the pass phrase was echoed";
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ConsolePty, InterruptReturnsMinusTwoAndRestoresEcho) {
  Pty pty;
  int report[2];
  // A SIGINT that lands after echo is off but before the read blocks is
  // recorded and the read goes on waiting, so the parent repeats it until
  // the child reports. The child ignores SIGINT outside the read (the read
  // restores that), so a late repeat does not kill it.
  const pid_t pid = fork_on_pty(pty, report, [](int fd) {
    signal(SIGINT, SIG_IGN);
    report_read(fd, 1, 64, 0);
  });
  wait_for(pty.master, "Pass phrase: ");
  wait_for_echo_off(pty.master);
  for (int i = 0; i < 500; i++) {
    kill(pid, SIGINT);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(report[0], &set);
    struct timeval tv = {0, 20000};
    if (select(report[0] + 1, &set, nullptr, nullptr, &tv) > 0) break;
  }
  const std::string result = read_all(report[0]);
  close(report[0]);
  EXPECT_EQ("-2:;", result);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the interrupt ended the child";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "echo left off";
}

TEST(ConsoleDeathTest, CallsWithoutTheLockStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ziduvud_console_open(), "");
}

}  // namespace
