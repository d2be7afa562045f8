// The install mode with a fake job control: the commands it runs, the unit
// it writes, its exit codes.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ivo/config.hpp"
#include "ivo/daemon.hpp"
#include "ivo/log.hpp"
#include "ivo/paths.hpp"
#include "ivo/platform/fakes.hpp"
#include "ivousbd_test/support.hpp"
#include "support/oracle.hpp"

namespace {

using namespace ivo;

// Fixture that runs installDaemon against a temporary root, a scripted fake for the job control
// and an in-memory group table. A test sets the scripts and groups, calls installDaemon(env_),
// then checks the return value, the recorded commands and the log.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<ivousbd_test::TempRoot>();
    const Paths &p = paths();
    mkdir(p.unitDir.c_str(), 0755);
    mkdir(p.socketDir.c_str(), 0755);
    log::setup({log::Mode::File, p.logFile, 7});
    auto jobs = std::make_unique<platform::FakeJobControl>();
    // env_ takes ownership on the next line; this raw pointer lets tests script and inspect the
    // fake, and is valid only while env_.jobs holds it.
    jobs_ = jobs.get();
    env_.jobs = std::move(jobs);
    // Reads groups_ at each call, so a group inserted halfway through an install is found by the
    // next lookup. A name in the set gets gid 489, whichever name it is; others get kNoGid.
    env_.lookupGroup = [this](const std::string &name) -> wuk::Result<gid_t, int> {
      return groups_.count(name) ? gid_t{489} : platform::kNoGid;
    };
    // Default answer: the unit is active. Tests that need another state script the same command
    // again.
    jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {0}, "active\n");
  }
  std::string logText() { return ivousbd_test::readFile(paths().logFile); }
  // Splits the suite: NotRootIs108 skips for root and the other InstallTest cases skip for
  // everyone else, so one run never covers both sides.
  static bool root() { return geteuid() == 0; }

  std::unique_ptr<ivousbd_test::TempRoot> root_;
  DaemonEnvironment env_;
  platform::FakeJobControl *jobs_ = nullptr;
  std::set<std::string> groups_;
};

TEST_F(InstallTest, NotRootIs108) {
  if (root()) GTEST_SKIP() << "runs as root";
  EXPECT_EQ(installDaemon(env_), 108);
  EXPECT_NE(logText().find("install failed: BAD_EUID (108)"), std::string::npos);
}

TEST_F(InstallTest, GroupPresentWritesTheUnitAndWaitsForActive) {
  if (!root()) GTEST_SKIP() << "the install mode needs root";
  groups_.insert("_zulusb");
  // A loaded unit is stopped first; then the new one starts after two polls.
  jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {0}, "active\n");
  // Counts every is-active call, including the one made before the stop, so the fourth is the
  // third after enable.
  int polls = 0;
  jobs_->onRun = [&](const std::string &command) {
    // The state changes only as enable runs, so the check before it still sees the old unit
    // active. From here the exit codes are 3, 3, 0.
    if (command == "systemctl enable --now com.belvar.usb-host-daemon.service")
      jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {3, 3, 0}, "activating\n");
    if (command == "systemctl is-active com.belvar.usb-host-daemon.service" && ++polls == 4)
      jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {0}, "active\n");
  };
  EXPECT_EQ(installDaemon(env_), 0);
  // Compared whole, so an extra, missing or reordered command fails the test. No groupadd appears
  // because the group is already there.
  const std::vector<std::string> expected = {
      "systemctl is-active com.belvar.usb-host-daemon.service",
      "systemctl stop com.belvar.usb-host-daemon.service",
      "systemctl daemon-reload",
      "systemctl enable --now com.belvar.usb-host-daemon.service",
      "systemctl show -p ExecMainStatus --value com.belvar.usb-host-daemon.service",
      "systemctl is-active com.belvar.usb-host-daemon.service",
      "systemctl is-active com.belvar.usb-host-daemon.service",
      "systemctl is-active com.belvar.usb-host-daemon.service",
  };
  EXPECT_EQ(jobs_->commands(), expected);
  std::string log = logText();
  EXPECT_NE(log.find("data group '_zulusb' already exists (gid 489)"), std::string::npos) << log;
  EXPECT_NE(log.find("daemon launched"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(paths().unitFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(paths().unitFile());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(unit, unitText(installedProgram()));
  // The comparison above takes its expected text from unitText too, so it would not notice a line
  // dropped there; these two checks would.
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
}

TEST_F(InstallTest, TakenGidIsRetriedWithout) {
  if (!root()) GTEST_SKIP() << "the install mode needs root";
  jobs_->script("groupadd --system -g 489 _zulusb", {4});  // gid taken
  // Plays the effect of the second groupadd: without the insert, a lookup after it would still
  // report no group.
  jobs_->onRun = [&](const std::string &command) {
    if (command == "groupadd --system _zulusb") groups_.insert("_zulusb");
  };
  EXPECT_EQ(installDaemon(env_), 0);
  auto commands = jobs_->commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "groupadd --system -g 489 _zulusb");
  EXPECT_EQ(commands[1], "groupadd --system _zulusb");
  std::string log = logText();
  EXPECT_NE(log.find("could not create group '_zulusb' with gid 489 (groupadd returned 4); retrying without a preferred gid"),
            std::string::npos) << log;
  // The 489 here comes from the fixture's lookup, which gives that gid to any known group; it does
  // not mean that the preferred gid was obtained.
  EXPECT_NE(log.find("data group '_zulusb' created with gid 489"), std::string::npos);
}

TEST_F(InstallTest, NoReadinessWithinSixtySecondsIs112) {
  if (!root()) GTEST_SKIP() << "the install mode needs root";
  groups_.insert("_zulusb");
  jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {3}, "inactive\n");
  jobs_->onRun = [&](const std::string &command) {
    if (command == "systemctl enable --now com.belvar.usb-host-daemon.service")
      jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {3}, "activating\n");
  };
  EXPECT_EQ(installDaemon(env_), 112);
  // The fake adds up the requested sleeps, so the full 60 seconds of waiting, plus 2 more, are
  // checked without real delay.
  EXPECT_EQ(jobs_->slept(), 2 + 60);
  std::string log = logText();
  EXPECT_NE(log.find("daemon was not launched within 60 seconds"), std::string::npos);
  EXPECT_NE(log.find("install failed: LAUNCH_TIMEOUT (112)"), std::string::npos);
  // A launch that timed out must not leave the unit enabled, so disabling it has to be the last
  // command.
  EXPECT_EQ(jobs_->commands().back(), "systemctl disable --now com.belvar.usb-host-daemon.service");
}

TEST_F(InstallTest, ADaemonThatExitsAtOnceReportsItsStatus) {
  if (!root()) GTEST_SKIP() << "the install mode needs root";
  groups_.insert("_zulusb");
  jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {3}, "inactive\n");
  // Here the status comes from systemd: the 114 printed by show must become the return value of
  // installDaemon.
  jobs_->script("systemctl show -p ExecMainStatus --value com.belvar.usb-host-daemon.service", {0}, "114\n");
  EXPECT_EQ(installDaemon(env_), 114);
  std::string log = logText();
  EXPECT_NE(log.find("daemon failed to launch"), std::string::npos);
  EXPECT_NE(log.find("install failed: DAEMON_ALLREADY_WORKING (114)"), std::string::npos);
}

TEST_F(InstallTest, ADaemonThatFailsReportsItsExitCode) {
  if (!root()) GTEST_SKIP() << "the install mode needs root";
  groups_.insert("_zulusb");
  jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {3}, "inactive\n");
  jobs_->onRun = [&](const std::string &command) {
    if (command == "systemctl enable --now com.belvar.usb-host-daemon.service") {
      // Here the status comes from the exit-code file, and show has no script. The temporary
      // stream closes at the end of the statement, so the 114 is on disk before the install goes
      // on.
      std::ofstream(paths().exitCodeFile()) << "114";
      jobs_->script("systemctl is-active com.belvar.usb-host-daemon.service", {3}, "failed\n");
    }
  };
  EXPECT_EQ(installDaemon(env_), 114);
  EXPECT_NE(logText().find("daemon failed to launch"), std::string::npos);
}

// The unit names the program wherever it was installed, also in a folder
// whose name systemd would read otherwise (a blank, its specifier sign, a
// dollar): systemd-analyze verify, which checks that the command it reads
// is an executable file, finds it. A path systemd runs in no way (a quote,
// a backslash) is refused with the reason.
TEST(UnitText, OddProgramPathsReachSystemdAsThemselves) {
  auto analyze = zul::test::find_program("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "needs systemd-analyze (systemd) to read the unit";
  ivousbd_test::TempRoot root;
  struct Case {
    const char *folder;
    bool runs;  // systemd can run a program there
  };
  constexpr Case cases[] = {{"plain", true},        {"with blank", true},  {"per%cent", true},
                            {"dollar$sign", true},  {"quote\"mark", false}, {"back\\slash", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string dir = root.path() + "/" + c.folder;
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string program = dir + "/ivousbd-IOUSBHost";
    std::filesystem::copy_file("/bin/true", program);
    // An empty refusal means the path is accepted: "per%cent" must give an empty text,
    // "back\slash" a reason.
    EXPECT_EQ(unitProgramRefusal(program).empty(), c.runs) << unitProgramRefusal(program);
    if (!c.runs) continue;
    const std::string unit = root.path() + "/check.service";
    // Each accepted case overwrites the same unit file. The temporary stream is flushed and closed
    // here, before systemd-analyze reads it.
    std::ofstream(unit, std::ios::trunc) << unitText(program);
    auto r = zul::test::run_oracle({*analyze, "verify", unit});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, 0) << unitText(program) << r->out << r->err;
    // Also looks at the output, so a complaint printed along with exit status 0 still fails the
    // case.
    EXPECT_EQ((r->out + r->err).find("not executable"), std::string::npos) << r->out << r->err;
  }
}

}  // namespace
