// The daemon's program as a person runs it from a terminal without root:
// what it says and its exit status. A refused start must say why where it
// was started, not only in a log the user cannot open.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/oracle.hpp"

namespace {

// The command as an unprivileged user (nobody when the test runs as root).
std::string unprivileged(const std::string &args) {
  std::string program = IVOUSBD_DAEMON;
  std::string command = program + (args.empty() ? "" : " " + args);
  if (::geteuid() == 0) command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
  return command;
}

bool has_journal() {
  struct stat st {};
  return ::stat("/run/systemd/journal/socket", &st) == 0;
}

struct Case {
  const char *what;
  const char *args;
  const char *said;
  int status;
};

constexpr Case kCases[] = {
    {"normal mode", "", "daemon can not work without root privileges", 108},
    {"debug option", "-d", "daemon can not work without root privileges", 108},
    {"reset mode", "reset 0x01120000", "daemon can not work without root privileges", 108},
    {"install mode", "install", "root privileges are required", 108},
};

TEST(DaemonCommandLine, NotRootSaysWhyOnTheTerminal) {
  auto script = zul::test::find_program("script");
  if (!script) GTEST_SKIP() << "needs script (util-linux) for a terminal";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // script gives the program a terminal and returns its exit status.
    auto r = zul::test::run_oracle({*script, "-qec", unprivileged(c.args), "/dev/null"});
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find(c.said), std::string::npos) << r->out;
    EXPECT_EQ(r->exit_status, c.status) << r->out;
  }
}

TEST(DaemonCommandLine, NotRootWithoutJournalSaysWhyOnStandardError) {
  if (has_journal()) GTEST_SKIP() << "the journal takes the lines here (/run/systemd/journal/socket)";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    auto r = zul::test::run_oracle({"sh", "-c", unprivileged(c.args) + " </dev/null"});
    ASSERT_TRUE(r);
    EXPECT_NE((r->out + r->err).find(c.said), std::string::npos) << r->out << r->err;
    EXPECT_EQ(r->exit_status, c.status);
  }
}

}  // namespace
