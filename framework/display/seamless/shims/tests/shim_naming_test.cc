/*
 * Checks the naming and parsing helpers against tables of input and expected output, then runs log
 * pruning over real files in a temporary folder. The pruning fixture provides one dead and one
 * live pid, writes files with chosen modification times and looks at which names survive. Settings
 * reach the code through environment variables, which are shared by the whole process, so the
 * fixture clears its two before and after a test. The health monitor test at the end depends on
 * the default GLib context, which advances while the test iterates it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>

#include <support/log_capture.hpp>
#include <support/temp_dir.h>
#include <zul/seamless/shim_naming.hpp>

#include "shim_peers.hpp"

namespace {

namespace zs = zul::seamless;

// Letters are lowered, an underscore stays, and a space or dot inside the key becomes a dash.
// Separators at either end vanish, so "-.a.-" gives "a" and "Notepad++" gives "notepad".
TEST(ShimNamingTest, BundleIdentifiers) {
  struct Case {
    const char *key, *id;
  } cases[] = {
      {"Notepad++", "notepad"},     {"Text Editor", "text-editor"}, {"Notepad.EXE", "notepad-exe"},
      {"Calc Pro 2", "calc-pro-2"}, {"my_app", "my_app"},           {"-.a.-", "a"},
  };
  for (const auto &c : cases) EXPECT_EQ(zs::sanitize_bundle_id(c.key), c.id) << c.key;
  // Nothing left: "app-" and the FNV-1a of the key's bytes.
  EXPECT_EQ(zs::fnv1a64(""), 0xcbf29ce484222325ull);
  // Pins the hash to a literal, because the fallbacks below are computed with the same function
  // and would follow it if it changed.
  EXPECT_EQ(zs::fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(zs::sanitize_bundle_id("Блокнот"), "app-" + zs::fnv1a64_hex("Блокнот"));
  // The hash covers the original key and not the emptied text, so two blanks and "-.-." still get
  // different identifiers.
  EXPECT_EQ(zs::sanitize_bundle_id("  "), "app-" + zs::fnv1a64_hex("  "));
  EXPECT_EQ(zs::sanitize_bundle_id("-.-."), "app-" + zs::fnv1a64_hex("-.-."));
  // The fallback names the bundle unchanged.
  EXPECT_EQ(zs::sanitize_bundle_name(zs::sanitize_bundle_id("-.-.")), zs::sanitize_bundle_id("-.-."));
}

TEST(ShimNamingTest, BundleNames) {
  struct Case {
    // The input is a std::string because one row holds a NUL. Its six bytes x, NUL, y, 0x1f, z,
    // 0x7f give "x-y-z": control characters turn into dashes and the last dash is trimmed.
    // Literals such as "\x85" "b" are split because b would otherwise be read as a hex digit.
    std::string in, out;
  } cases[] = {
      {"a/b:c\\d", "a-b-c-d"},
      {std::string("x\0y\x1f" "z\x7f", 6), "x-y-z"},
      {"é\xc2\x85" "b", "é-b"},                       // U+0085 is a control character
      {" \t.-Name-. ", "Name"},
      {"\xe2\x80\x83Word\xe3\x80\x80", "Word"},       // em space and ideographic space
      {"\xc2\xa0" "x\xe2\x80\xa8", "x"},              // no-break space, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},             // zero-width space is not White_Space
      {"...", ""},
      {"Über Café", "Über Café"},
  };
  for (const auto &c : cases) EXPECT_EQ(zs::sanitize_bundle_name(c.in), c.out) << c.in;
}

// A name yields a pid when the number is positive and fits 32 signed bits, so 2147483647 parses
// and 2147483648 does not. After ".log" a date or a number may follow, but not a word or a bare
// dot.
TEST(ShimNamingTest, ShimLogNames) {
  struct Case {
    const char *name;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"zul-shim-4242.log", 4242},
      {"zul-shim-4242.log.2024-01-31", 4242},
      {"zul-shim-4242.log.1", 4242},
      {"zul-shim-+7.log", 7},
      {"zul-shim-4242.log.old", std::nullopt},
      {"zul-shim-4242.log.", std::nullopt},
      {"zul-shim-4242.txt", std::nullopt},
      {"zul-shim-0.log", std::nullopt},
      {"zul-shim--5.log", std::nullopt},
      {"zul-shim-abc.log", std::nullopt},
      {"zul-shim-.log", std::nullopt},
      {"zul-shim-2147483647.log", 2147483647},
      {"zul-shim-2147483648.log", std::nullopt},
      {"zul-shim-99999999999999999999.log", std::nullopt},
      {"zul-shim-", std::nullopt},
      {"zul-shim-12", std::nullopt},
      {"other-12.log", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(zs::parse_shim_pid(c.name), c.pid) << c.name;
}

// The second argument is the default, returned for anything that is not a plain decimal number
// with an optional plus; blanks around the digits are enough to reject a value.
TEST(ShimNamingTest, RetentionValues) {
  struct Case {
    const char *value;
    // The largest 64-bit value is accepted, and one more falls back to the default instead of
    // being clamped.
    std::uint64_t days;
  } cases[] = {
      {"7", 7},   {"+7", 7},  {" 7", 3},  {"7 ", 3}, {"-1", 3}, {"", 3}, {"+", 3},
      {"0", 0},   {"00012", 12}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 3}, {"1e3", 3},
  };
  for (const auto &c : cases) EXPECT_EQ(zs::parse_retention_days(c.value, 3), c.days) << c.value;
  // getenv returns null for an unset variable, so null has to give the default as well.
  EXPECT_EQ(zs::parse_retention_days(nullptr, 90), 90u);
}

TEST(ShimNamingTest, LogFolder) {
  zul::test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("ZUL_LOG_DIR", "   ", 1);
  // A value of blanks counts as not set, so the folder is built from HOME. XDG_STATE_HOME is
  // removed first because by convention it replaces ~/.local/state.
  EXPECT_EQ(zs::shim_log_dir(), home.path() + "/.local/state/com.belvar.zul/logs");
  ::setenv("ZUL_LOG_DIR", "/var/tmp/logs", 1);
  // A value with text in it is used as it stands, with no subfolder added.
  EXPECT_EQ(zs::shim_log_dir(), "/var/tmp/logs");
  ::unsetenv("ZUL_LOG_DIR");
}

class ShimLogPruneTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kDay = 86400;
  zul::test::TempDir dir;
  // Read once and used both for the file times and for the pruning, so a slow run does not shift
  // the ages.
  std::int64_t now = std::time(nullptr);

  void SetUp() override {
    ::unsetenv("ZUL_SEAMLESS_LOG_RETENTION_DAYS");
    ::unsetenv("ZUL_SEAMLESS_LOG_MAX_AGE_DAYS");
    // A pid that is certainly gone: a reaped child's.
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // Reaping matters here: until waitpid returns, the child remains as a zombie and its pid still
    // counts as existing.
    dead = child;
  }
  void TearDown() override {
    ::unsetenv("ZUL_SEAMLESS_LOG_RETENTION_DAYS");
    ::unsetenv("ZUL_SEAMLESS_LOG_MAX_AGE_DAYS");
  }
  std::string file(const std::string &name, std::int64_t age_days) {
    const std::string path = dir / name;
    zul::test::write_file(path, "log");
    struct utimbuf t{};
    // The ten extra seconds push a file just past its whole day: age 8 becomes now - 691210. Age 0
    // is therefore slightly in the past, while age -3 is 259190 seconds in the future.
    t.actime = t.modtime = static_cast<time_t>(now - age_days * kDay - 10);
    ::utime(path.c_str(), &t);
    return path;
  }
  bool kept(const std::string &name) { return zul::test::exists(dir / name); }
  pid_t dead = 0;
  // The test process itself, which is sure to run as long as the test does.
  pid_t live = ::getpid();
};

// No setting is present, so the defaults decide. The ages sit on both sides of each limit: 6 and 8
// days for a dead pid, 89 and 91 for a name without one.
TEST_F(ShimLogPruneTest, DefaultsKeepLiveAndYoungLogs) {
  const std::string d = std::to_string(dead), l = std::to_string(live);
  file("zul-shim-" + d + ".log", 8);                 // dead, past retention: deleted
  file("zul-shim-" + d + ".log.2024-01-31", 8);      // rotated: the same
  file("zul-shim-" + d + ".log.old", 400);           // not a shim log name: untouched
  file("zul-shim-" + d + ".txt", 400);               // untouched
  file("zul-shim-" + d + ".log.1", 6);               // dead but young: kept
  file("zul-shim-" + l + ".log", 8);                 // live: kept
  file("zul-shim-" + l + ".log.3", 200);             // live and old: kept
  file("zul-shim-1.log", 200);                       // pid 1 runs (or EPERM): kept
  file("zul-shim-abc.log", 89);                      // no pid, young: kept
  file("zul-shim-def.log", 91);                      // no pid, past the maximum age: deleted
  file("zul-shim-0.log", 91);                        // pid 0 is no pid: deleted
  file("zul-shim-" + d + "-future.log", -3);         // no pid, in the future: skipped
  zs::prune_shim_logs_in(dir.path(), now);
  EXPECT_FALSE(kept("zul-shim-" + d + ".log"));
  EXPECT_FALSE(kept("zul-shim-" + d + ".log.2024-01-31"));
  // 400 days is past both limits, so the name alone protects this file. parse_shim_pid gives no
  // pid for ".log.old" nor for "zul-shim-abc.log", yet just the latter can be deleted for age.
  EXPECT_TRUE(kept("zul-shim-" + d + ".log.old"));
  EXPECT_TRUE(kept("zul-shim-" + d + ".txt"));
  EXPECT_TRUE(kept("zul-shim-" + d + ".log.1"));
  EXPECT_TRUE(kept("zul-shim-" + l + ".log"));
  EXPECT_TRUE(kept("zul-shim-" + l + ".log.3"));
  EXPECT_TRUE(kept("zul-shim-1.log"));
  EXPECT_TRUE(kept("zul-shim-abc.log"));
  EXPECT_FALSE(kept("zul-shim-def.log"));
  EXPECT_FALSE(kept("zul-shim-0.log"));
  EXPECT_TRUE(kept("zul-shim-" + d + "-future.log"));
}

TEST_F(ShimLogPruneTest, SettingsChangeTheAges) {
  const std::string d = std::to_string(dead);
  struct Case {
    // A null pointer here means that the variable is unset for this row, which differs from an
    // empty value.
    const char *retention, *max_age;
    std::string name;
    std::int64_t age;
    bool kept;
  } cases[] = {
      {"0", nullptr, "zul-shim-" + d + ".log", 0, false},    // gone: deleted whatever its age
      {" 7", nullptr, "zul-shim-" + d + ".log", 6, true},    // bad value: the default 7
      {"-1", nullptr, "zul-shim-" + d + ".log", 8, false},
      {"+2", nullptr, "zul-shim-" + d + ".log", 3, false},
      {nullptr, "0", "zul-shim-abc.log", 5000, true},        // no maximum age: never without a pid
      {nullptr, "0", "zul-shim-" + d + ".log", 8, false},    // retention still applies
      {nullptr, "0", "zul-shim-" + d + ".log", 6, true},
      {"30", "10", "zul-shim-" + d + ".log", 20, true},      // cutoff is the larger age
      {"30", "10", "zul-shim-abc.log", 29, true},
      {"30", "10", "zul-shim-abc.log", 31, false},
  };
  // Rows run one at a time with a single file, which is unlinked afterwards so that a survivor
  // cannot affect the next row.
  for (const auto &c : cases) {
    if (c.retention) ::setenv("ZUL_SEAMLESS_LOG_RETENTION_DAYS", c.retention, 1);
    else ::unsetenv("ZUL_SEAMLESS_LOG_RETENTION_DAYS");
    if (c.max_age) ::setenv("ZUL_SEAMLESS_LOG_MAX_AGE_DAYS", c.max_age, 1);
    else ::unsetenv("ZUL_SEAMLESS_LOG_MAX_AGE_DAYS");
    file(c.name, c.age);
    zs::prune_shim_logs_in(dir.path(), now);
    // A dash stands for an unset variable because a null char pointer must not be streamed.
    EXPECT_EQ(kept(c.name), c.kept) << (c.retention ? c.retention : "-") << " " << (c.max_age ? c.max_age : "-")
                                    << " " << c.name << " " << c.age;
    ::unlink((dir / c.name).c_str());
  }
}

TEST_F(ShimLogPruneTest, AProcessOfAnotherUserCountsAsRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // Seen from that user, pid 1 (root's) answers EPERM; from root every pid answers.
  // So run the pruning as the other user over a log named after root's pid 1.
  file("zul-shim-1.log", 400);
  // The user change cannot be undone once all three ids are given up, so it happens in a child and
  // the test process stays root.
  const pid_t pruner = ::fork();
  // The folder is opened to everyone while the child is still root. Without that the other user
  // could not delete anything, and the log would survive for the wrong reason.
  if (pruner == 0) {
    ::chmod(dir.path().c_str(), 0777);
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    zs::prune_shim_logs_in(dir.path(), now);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pruner, &status, 0);
  // A child that failed to change user or crashed would also leave the log in place, so its exit
  // status is checked before the file.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(kept("zul-shim-1.log"));
}

}  // namespace

namespace {

// The flag in the connection state admits one timer at a time: a second start logs a line and
// returns, and its callback does not run.
TEST(ShimHealthMonitorTest, OneTimerPerConnectionWhileTheDisplayLivesAndSeamlessIsOn) {
  auto state = std::make_shared<zul::seamless::ConnState>();
  state->set_active(true);
  bool exists = true;
  int ticks = 0, other_ticks = 0;
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  zs::start_shim_health_monitor({[&] { return exists; }, [] { return true; }}, state, [&] { ++ticks; });
  zs::start_shim_health_monitor({[&] { return exists; }, [] { return true; }}, state, [&] { ++other_ticks; });
  // The whole list is compared, so the first start must have logged nothing to this target.
  EXPECT_EQ(logs.take_messages("ZUL:seamless_macos"), std::vector<std::string>{"Shim health monitor already running"});
  ASSERT_TRUE(shims_test::run_default_until([&] { return ticks == 1; }, std::chrono::seconds(5)));
  // The display goes: the next tick stops the timer and clears the flag.
  exists = false;
  ASSERT_TRUE(shims_test::run_default_until([&] { return !state->shim_monitor_running.load(); }, std::chrono::seconds(5)));
  // Still 1: the tick that finds the display gone stops before it calls the callback.
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(other_ticks, 0);
  // Started again, it stops when the connection is no longer active.
  exists = true;
  // The same state can be used again because the stopping tick cleared the flag.
  zs::start_shim_health_monitor({[&] { return exists; }, [] { return true; }}, state, [&] { ++ticks; });
  EXPECT_TRUE(state->shim_monitor_running.load());
  // The display still exists this time, so the inactive connection is the sole reason for the
  // timer to stop.
  state->set_active(false);
  ASSERT_TRUE(shims_test::run_default_until([&] { return !state->shim_monitor_running.load(); }, std::chrono::seconds(5)));
  EXPECT_EQ(ticks, 1);
}

}  // namespace
