// The daemon's program as a person runs it from a terminal, without root
// and as root: what it says and its exit status. A refused start must say
// why where it was started, not only in a log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ivo/label.h"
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

// A command line a person mistypes, or asks about, is answered at once and
// nothing starts (it is run as the unprivileged user, who would otherwise
// be told about root instead): "--help" printed getopt's complaints and
// started the service, a misspelt command started it too, and "reset 1234"
// worked on the device at 0x0.
TEST(DaemonCommandLine, UsageAndMistakesAreAnsweredAndStartNothing) {
  struct Usage {
    const char *args;
    int status;
    const char *said;  // in the output, both streams
  };
  constexpr Usage cases[] = {
      {"--help", 0, "Usage: ivousbd-IOUSBHost [-d]"},
      {"-h", 0, "ivousbd-IOUSBHost reset 0xLOCATION"},
      {"instal", 64, "ivousbd-IOUSBHost: unknown command 'instal'\nUsage:"},
      {"status", 64, "unknown command 'status'"},
      {"-x", 64, "unknown option '-x'"},
      {"install now", 64, "install takes no arguments ('now' given)"},
      {"reset", 64, "reset needs the device's locationID, such as 0x01120000"},
      {"reset 1234", 64, "'1234' is not a locationID: write 0x and up to 8 hexadecimal digits"},
      {"reset 0xZZ", 64, "'0xZZ' is not a locationID"},
      {"reset 0x123456789", 64, "'0x123456789' is not a locationID"},
      {"reset 0x01120000 0x2", 64, "reset takes one locationID ('0x2' given too)"},
  };
  for (const Usage &c : cases) {
    SCOPED_TRACE(c.args);
    auto r = zul::test::run_oracle({"sh", "-c", unprivileged(c.args) + " </dev/null"});
    ASSERT_TRUE(r);
    const std::string said = r->out + r->err;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(r->exit_status, c.status) << said;
    EXPECT_EQ(said.find("root privileges"), std::string::npos) << said;
  }
}

// As root the daemon's own paths are used: each case runs in a private
// mount namespace whose /run, /var/log and /var/lib are empty, so that the
// machine's daemon (if any) is neither seen nor touched.
bool can_use_private_paths() {
  auto r = zul::test::run_oracle({"unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs none /run"});
  return r && r->exit_status == 0;
}

std::string in_private_paths(const std::string &body) {
  return "unshare -m --propagation private sh -c 'mount -t tmpfs none /run && mount -t tmpfs none /var/log && "
         "mount -t tmpfs none /var/lib || exit 90; " +
         body + "'";
}

struct RootCase {
  const char *what;
  const char *before;  // shell lines run first, in the private paths
  const char *said;
  int status;
};

TEST(DaemonCommandLine, RefusedStartAsRootSaysWhyOnTheTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon's own paths need root";
  auto script = zul::test::find_program("script");
  if (!script) GTEST_SKIP() << "needs script (util-linux) for a terminal";
  if (!can_use_private_paths()) GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
  const std::string program = IVOUSBD_DAEMON;
  const std::string dir = IVOUSBD_SOCKET_DIR;
  // The running daemon is started off the terminal, as systemd starts it,
  // and is ready once its control socket is there.
  const std::string running = program + " </dev/null >/dev/null 2>&1 & first=$!; for i in $(seq 500); do [ -S " + dir +
                              "/control ] && break; sleep 0.01; done; [ -S " + dir + "/control ] || exit 91; ";
  const std::string linked = "mkdir -m 755 /run/elsewhere && ln -s /run/elsewhere " + dir + "; first=; ";
  const RootCase cases[] = {
      {"a second instance", running.c_str(), "Daemon is allready working - no new instances", 114},
      {"a linked socket directory", linked.c_str(), "the socket directory " IVOUSBD_SOCKET_DIR " is not safe", 109},
  };
  for (const RootCase &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = std::string(c.before) + program + "; status=$?; [ -n \"$first\" ] && kill $first && wait $first; exit $status";
    auto r = zul::test::run_oracle({*script, "-qec", in_private_paths(body), "/dev/null"});
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find(c.said), std::string::npos) << r->out;
    EXPECT_EQ(r->exit_status, c.status) << r->out;
  }
}

// systemctl as far as the install mode asks it, for a machine without
// systemd: "enable --now" starts the unit's ExecStart as systemd would (a
// program that cannot be run leaves the unit failed with status 203, the
// status systemd gives), "is-active" is "active" once the daemon serves.
constexpr const char *kSystemctl = R"sh(#!/bin/sh
echo "$*" >> "$STATE/calls"
case "$1" in
  is-active) state=$(cat "$STATE/state" 2>/dev/null || echo inactive); echo "$state"; [ "$state" = active ]; exit $? ;;
  show) cat "$STATE/status" 2>/dev/null || echo 0 ;;
  enable)
    program=$(sed -n 's/^ExecStart=//p' "/etc/systemd/system/$3")
    if [ -x "$program" ]; then
      "$program" </dev/null >/dev/null 2>&1 & echo $! > "$STATE/pid"
      for i in $(seq 500); do [ -S "$SOCKET" ] && break; sleep 0.01; done
      [ -S "$SOCKET" ] && echo active > "$STATE/state" || echo activating > "$STATE/state"
    else
      echo 203 > "$STATE/status"; echo failed > "$STATE/state"
    fi ;;
  disable) [ -f "$STATE/pid" ] && kill "$(cat "$STATE/pid")" ;;
esac
exit 0
)sh";

// sudo ivousbd-IOUSBHost install: the unit it writes passes systemd's own
// check (systemd-analyze verify) and runs the program that was installed,
// wherever that is; the daemon it starts serves. The unit once named the
// build's default prefix, a file that was not there. A program that
// another user could replace is not made a root service, and a system
// without systemd is told so before a group is made or a unit written.
TEST(DaemonCommandLine, InstallWritesAUnitThatRunsThisProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install mode needs root";
  auto analyze = zul::test::find_program("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "needs systemd-analyze (systemd) to check the unit";
  if (!can_use_private_paths()) GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
  char pattern[] = "/tmp/ivousbd-install-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string bin = root + "/bin", open = root + "/open";
  for (const std::string &d : {bin, open}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ::chmod(open.c_str(), 0777);
  std::filesystem::copy_file(IVOUSBD_DAEMON, open + "/ivousbd-IOUSBHost");
  std::ofstream(bin + "/systemctl") << kSystemctl;
  // The group is not made on this machine; a call is noted.
  std::ofstream(bin + "/groupadd") << "#!/bin/sh\necho \"$*\" >> \"$STATE/groupadd\"\nexit 9\n";
  ::chmod((bin + "/systemctl").c_str(), 0755);
  ::chmod((bin + "/groupadd").c_str(), 0755);
  struct Case {
    const char *what;
    std::string program;
    bool systemd;  // the private /run says systemd runs the system
    int status;
    const char *said;  // in the output, when the install is refused
  };
  const Case cases[] = {
      {"the built program", IVOUSBD_DAEMON, true, 0, nullptr},
      {"a copy in a folder everyone may write", open + "/ivousbd-IOUSBHost", true, 109,
       "/open/ivousbd-IOUSBHost is not safe to run as root ("},
      {"a system without systemd", IVOUSBD_DAEMON, false, 111,
       "systemd does not run this system (no /run/systemd/system), so there is no unit to install"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string units = root + "/units" + std::to_string(n), state = root + "/state" + std::to_string(n);
    ++n;
    for (const std::string &d : {units, state}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    const std::string body = std::string(c.systemd ? "mkdir -p /run/systemd/system && " : "") +
                             "mkdir -p /etc/systemd/system && mount --bind " + units +
                             " /etc/systemd/system || exit 92; STATE=" + state + " SOCKET=" IVOUSBD_SOCKET_DIR
                             "/control PATH=" + bin + ":$PATH " + c.program + " install; status=$?; "
                             "[ -f " + state + "/pid ] && kill $(cat " + state + "/pid); exit $status";
    auto r = zul::test::run_oracle({"sh", "-c", in_private_paths(body)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, c.status) << r->out << r->err;
    const std::string written = units + "/" IVOUSBD_UNIT_NAME;
    if (c.said) {
      EXPECT_NE((r->out + r->err).find(c.said), std::string::npos) << r->out << r->err;
      EXPECT_FALSE(std::filesystem::exists(written));
      EXPECT_FALSE(std::filesystem::exists(state + "/groupadd")) << "a group was made for an install refused";
      continue;
    }
    std::ifstream in(written);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nExecStart=" + c.program + "\n"), std::string::npos) << text;
    auto verify = zul::test::run_oracle({*analyze, "verify", written});
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->exit_status, 0) << verify->out << verify->err;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
