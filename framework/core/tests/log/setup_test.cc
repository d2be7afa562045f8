// Logging set-up and its C interface. The logger is process-wide and set
// once: CTest runs every test here in its own process.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <zul/core/log-setup.hpp>
#include <zul/zul-log.h>

#include "log/logger.h"
#include "util/fatal.h"
#include "support/line_shape.h"
#include "support/temp_dir.h"

namespace {

using zul::test::read_file;
using zul::test::TempDir;

// A newline at the end does not add an empty last line: "a\nb\n" gives "a" and "b". Text without a
// final newline still yields its last piece, and blank lines in between are kept, so a stray one
// would show up in a comparison.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The part of a file line after the time, pid and thread id.
std::vector<std::string> bodies(const std::string &file) {
  std::vector<std::string> out;
  for (const auto &line : lines_of(read_file(file))) {
    // A line without the expected start fails the test but still adds an empty entry, so the later
    // lines keep their positions.
    const auto prefix = zul::test::log_line_prefix_length(line);
    EXPECT_TRUE(prefix) << line;
    out.push_back(prefix ? line.substr(*prefix) : std::string());
  }
  return out;
}

// Writes to <dir>/viewer.log with no size limit, three kept rotations, counter suffixes and no
// interval. As set-up works once per process, a second call in the same test is expected to fail.
bool setup_file(const std::string &dir, const char *level = "info") {
  return zul_log_setup("viewer", dir.c_str(), level, 0, 3, 0, 0, FALSE, 0);
}

// "ZUL:" is cut from the target while "ZULU" stays whole. The tag stands before the target until a
// null tag removes it.
TEST(LogSetup, FileLinesTargetsAndTag) {
  TempDir dir;
  ASSERT_TRUE(setup_file(dir.path()));
  ZUL_LOG_INFO("ZUL:display", "Connected {}", 1);
  ZUL_LOG_WARN("ZULU", "kept in full");
  ZUL_LOG_DEBUG("ZUL:display", "dropped");
  ASSERT_TRUE(zul_log_set_tag("s1"));
  ZUL_LOG_ERROR("ZUL:client", "tagged");
  ASSERT_TRUE(zul_log_set_tag(nullptr));
  ZUL_LOG_INFO("ZUL", "untagged");
  EXPECT_EQ(bodies(dir / "viewer.log"),
            (std::vector<std::string>{"INFO  display - Connected 1", "WARN  ZULU - kept in full",
                                      "ERROR [s1]::client - tagged", "INFO  ZUL - untagged"}));
}

TEST(LogSetup, LevelsCanChangeAtRunTime) {
  TempDir dir;
  // Starts with a value that the later steps do not yield, so that a failed call writing to it
  // would be noticed.
  ZulLogLevel level = ZUL_LOG_LEVEL_ERROR;
  EXPECT_FALSE(zul_log_get_level(&level));
  EXPECT_EQ(level, ZUL_LOG_LEVEL_ERROR);  // untouched
  ASSERT_TRUE(setup_file(dir.path(), "trace"));
  ASSERT_TRUE(zul_log_get_level(&level));
  // The C interface reports "trace" as debug.
  EXPECT_EQ(level, ZUL_LOG_LEVEL_DEBUG);
  ASSERT_TRUE(zul_log_set_levels("info,display@debug"));
  ASSERT_TRUE(zul_log_get_level(&level));
  // The reported level is the default one; the separate level for display does not show here.
  EXPECT_EQ(level, ZUL_LOG_LEVEL_INFO);
  ZUL_LOG_DEBUG("ZUL:display", "display debug");
  ZUL_LOG_DEBUG("ZUL:client", "client debug");
  // The trailing comma makes the whole string invalid, and the filter set before stays in force.
  EXPECT_FALSE(zul_log_set_levels("info,"));  // unchanged
  ASSERT_TRUE(zul_log_get_level(&level));
  EXPECT_EQ(level, ZUL_LOG_LEVEL_INFO);
  ASSERT_TRUE(zul_log_set_levels("Warning"));
  ASSERT_TRUE(zul_log_get_level(&level));
  EXPECT_EQ(level, ZUL_LOG_LEVEL_WARNING);
  EXPECT_EQ(bodies(dir / "viewer.log"), std::vector<std::string>{"DEBUG display - display debug"});
}

// Before set-up the getters and setters return FALSE. Afterwards the directory is handed out as a
// string that the caller frees with g_free().
TEST(LogSetup, GettersReportTheConfiguration) {
  TempDir dir;
  char *logdir = nullptr;
  gboolean console = TRUE;
  EXPECT_FALSE(zul_log_get_logdir(&logdir));
  EXPECT_FALSE(zul_log_get_console(&console));
  EXPECT_FALSE(zul_log_set_tag("x"));
  EXPECT_FALSE(zul_log_set_levels("info"));
  // Capturing sends standard output to a file, so set-up finds no terminal and logs to the file
  // alone.
  testing::internal::CaptureStdout();  // standard output is not a terminal
  ASSERT_TRUE(setup_file(dir.path()));
  ZUL_LOG_ERROR("ZUL:x", "only in the file");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(zul_log_get_logdir(&logdir));
  EXPECT_STREQ(logdir, dir.path().c_str());
  g_free(logdir);
  ASSERT_TRUE(zul_log_get_console(&console));
  EXPECT_FALSE(console);
}

// Puts a pseudo-terminal in the place of standard output, sets up logging and compares what the
// terminal received with the line in the file.
TEST(LogSetup, TerminalGetsColouredFileLines) {
  TempDir dir;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal available";
  // In raw mode the terminal passes output on unchanged; otherwise it could turn "\n" into "\r\n"
  // and the comparison would fail.
  struct termios raw;
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  // Output still in the buffer belongs to the old standard output, so it is flushed before the
  // descriptor is replaced. The same is done again before the old one is put back.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_EQ(::dup2(slave, 1), 1);
  // The result is checked only after standard output is restored, so a failure does not leave the
  // test's own messages on the pseudo-terminal.
  const bool ok = setup_file(dir.path());
  ZUL_LOG_WARN("ZUL:display", "to both");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(ok);
  gboolean console = FALSE;
  // Standard output has been put back by now, so the answer reflects what was found at set-up.
  ASSERT_TRUE(zul_log_get_console(&console));
  EXPECT_TRUE(console);
  char buf[512];
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string seen(buf, static_cast<std::size_t>(n));
  const std::string line = lines_of(read_file(dir / "viewer.log")).at(0);
  // The colour codes enclose the whole file line, time included, and the newline follows the reset
  // code.
  EXPECT_EQ(seen, "\x1b[1;33m" + line + "\x1b[0m\n");
  ::close(master);
  ::close(slave);
}

// An invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, both in the reported directory and
// in the names on disk. The null level is accepted too.
TEST(LogSetup, InvalidUtf8InTextsIsReplaced) {
  TempDir dir;
  ASSERT_TRUE(zul_log_setup("v\xff", (dir.path() + "/d\xfe").c_str(), nullptr, 0, 0, 0, 0, FALSE, 0));
  char *logdir = nullptr;
  ASSERT_TRUE(zul_log_get_logdir(&logdir));
  EXPECT_EQ(std::string(logdir), dir.path() + "/d\xEF\xBF\xBD");
  g_free(logdir);
  EXPECT_TRUE(zul::test::exists(dir.path() + "/d\xEF\xBF\xBD/v\xEF\xBF\xBD.log"));
}

// The file set-up and the console set-up are refused with different messages. The refusal comes
// before the directory is created, and the first logger goes on working.
TEST(LogSetup, SecondSetupFailsAndCreatesNothing) {
  TempDir dir;
  ASSERT_TRUE(setup_file(dir / "first"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(setup_file(dir / "second"));
  EXPECT_FALSE(zul_log_setup_with_console());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Could not setup logging: Unable to setup logging config\n"
            "Could not setup logging: Unable to install the logger: a logger is already set\n");
  EXPECT_FALSE(zul::test::exists(dir / "second"));
  ZUL_LOG_INFO("ZUL:x", "still logging");
  EXPECT_EQ(bodies(dir / "first/viewer.log"), std::vector<std::string>{"INFO  x - still logging"});
}

// A bad level does not make set-up fail: it prints a message to standard error and goes on with
// info.
TEST(LogSetup, BogusLevelFallsBackToInfo) {
  TempDir dir;
  const struct {
    const char *level, *message;
  } cases[] = {
      {"bogus",
       "Unable to parse log level string 'bogus': 'bogus' is not a valid log level - falling back to default "
       "log level 'info'\n"},
  };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_file(dir.path(), cases[0].level));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), cases[0].message);
  ZulLogLevel level;
  ASSERT_TRUE(zul_log_get_level(&level));
  EXPECT_EQ(level, ZUL_LOG_LEVEL_INFO);
}

// The valid "debug" before the comma is not used; one bad item rejects the whole string. This C++
// call returns std::nullopt on success.
TEST(LogSetup, TrailingCommaFallsBackToInfo) {
  TempDir dir;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(zul::log::setup_logging("v", dir.path(), "debug,", 0, 0, 0, 0, false, 0) == std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unable to parse log level string 'debug,': '' is not a valid log level - falling back to default "
            "log level 'info'\n");
}

// A failed set-up still uses up the one chance: the configuration is stored before the directory
// is created. The directory is therefore reported although it does not exist, and the next attempt
// is refused even with a usable path.
TEST(LogSetup, FailedDirectoryCreationKeepsTheConfiguration) {
  TempDir dir;
  zul::test::write_file(dir / "file", "");
  const std::string logdir = dir / "file/logs";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(setup_file(logdir));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not setup logging: Not a directory (os error 20)\n");
  char *got = nullptr;
  ASSERT_TRUE(zul_log_get_logdir(&got));
  EXPECT_EQ(got, logdir);
  g_free(got);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(setup_file(dir / "other"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not setup logging: Unable to setup logging config\n");
}

TEST(LogSetup, NewDirectoriesGetMode0755) {
  TempDir dir;
  // With this umask a plain mkdir with 0755 would give 0700, so the check below shows that the
  // mode is set regardless of the umask.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(setup_file(dir / "a/b"));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Records from GLib's own logging calls must reach the file. Messages are logged as INFO and
// criticals as ERROR, a missing domain becomes "ZUL", and text from g_printerr() appears under
// "stderr".
TEST(LogSetup, GlibLoggingIsBridged) {
  TempDir dir;
  ASSERT_TRUE(setup_file(dir.path(), "debug"));
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "library warning");
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "library debug");  // held to warn
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "no domain debug");
  g_log("ZUL:display", G_LOG_LEVEL_MESSAGE, "message");
  g_log("ZUL:display", G_LOG_LEVEL_CRITICAL, "critical");
  g_log_structured("ZUL:client", G_LOG_LEVEL_INFO, "MESSAGE", "structured %d", 7);
  // A structured record without a MESSAGE field leaves no line in the file.
  const GLogField no_message[] = {{"GLIB_DOMAIN", "ZUL:client", -1}, {"OTHER", "x", -1}};
  g_log_structured_array(G_LOG_LEVEL_WARNING, no_message, G_N_ELEMENTS(no_message));
  g_printerr("to stderr");
  EXPECT_EQ(bodies(dir / "viewer.log"),
            (std::vector<std::string>{"WARN  GLib-GIO - library warning", "DEBUG ZUL - no domain debug",
                                      "INFO  display - message", "ERROR display - critical",
                                      "INFO  client - structured 7", "INFO  stderr - to stderr"}));
}

TEST(LogSetup, TransportLogsAreInitialisedOnce) {
  TempDir dir;
  ASSERT_TRUE(setup_file(dir.path()));
  // Set-up has already initialised the transport logs, so the separate call has nothing left to do
  // and returns FALSE.
  EXPECT_FALSE(zul_log_init_transport_logs());
}

TEST(LogSetup, TransportLogsAloneSucceedOnce) {
  EXPECT_TRUE(zul_log_init_transport_logs());
  EXPECT_FALSE(zul_log_init_transport_logs());
}

// The callback gets the target with its "ZUL:" prefix and the bare message, but the filter still
// applies first. "lib" is dropped at info because it is neither a ZUL target nor named in the
// filter.
TEST(LogSetup, CallbackReceivesUnformattedRecords) {
  std::vector<std::string> seen;
  ASSERT_EQ(zul::log::setup_logging_with_callback(
                [&](const zul::log::Record &r) {
                  seen.push_back(std::string(zul::log::level_name(r.level)) + "|" + std::string(r.target) + "|" +
                                 std::string(r.message));
                },
                "debug,h2@trace"),
            std::nullopt);
  ZUL_LOG_DEBUG("ZUL:display", "one");
  ZUL_LOG_TRACE("ZUL:display", "dropped");
  ZUL_LOG_TRACE("h2", "two");
  ZUL_LOG_INFO("lib", "dropped");
  EXPECT_EQ(seen, (std::vector<std::string>{"DEBUG|ZUL:display|one", "TRACE|h2|two"}));
  ZulLogLevel level;
  // Logging through a callback stores no file configuration, so the level and tag functions fail
  // as they do before set-up.
  EXPECT_FALSE(zul_log_get_level(&level));
  EXPECT_FALSE(zul_log_set_tag("x"));
}

// The console gets the coloured message alone, without time, level or target. Debug passes here
// even for the foreign target "other", which a file logger would hold to warnings; trace is
// dropped.
TEST(LogSetup, ConsoleLoggingWritesColouredMessages) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(zul_log_setup_with_console());
  ZUL_LOG_WARN("ZUL:x", "careful");
  ZUL_LOG_TRACE("ZUL:x", "dropped");
  ZUL_LOG_DEBUG("other", "debug passes");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[1;33mcareful\x1b[0m\n\x1b[1;32mdebug passes\x1b[0m\n");
  ZulLogLevel level;
  EXPECT_FALSE(zul_log_get_level(&level));
}

TEST(LogSetup, RotationBySizeThroughTheLogger) {
  TempDir dir;
  // 1 MB limit; the first record already exceeds it, but rotation waits 60 s.
  ASSERT_TRUE(zul_log_setup("viewer", dir.path().c_str(), "info", 1, 2, 0, 0, FALSE, 0));
  ZUL_LOG_INFO("ZUL:x", "{}", std::string(1000001, 'x'));
  ZUL_LOG_INFO("ZUL:x", "after");
  EXPECT_FALSE(zul::test::exists(dir / "viewer.log.1"));
}

// Four threads write 200 records each. The 300 characters at the end of a record make a torn or
// mixed line visible, since it would lose its start or its tail.
TEST(LogSetup, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  ASSERT_TRUE(setup_file(dir.path()));
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) ZUL_LOG_INFO("ZUL:t", "thread {} record {} {}", t, i, std::string(300, 'x'));
    });
  // The file is read once the threads have finished, so that the 800 lines are there.
  for (auto &thread : threads) thread.join();
  const auto lines = bodies(dir / "viewer.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  // next[t] is the record number expected from thread t. The threads may alternate freely, but
  // within one of them the numbers must rise by one.
  std::vector<int> next(kThreads, 0);
  for (const auto &line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "INFO  t - thread %d record %d", &t, &i), 2) << line;
    // Checked before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's records in order
    EXPECT_TRUE(line.ends_with(" " + std::string(300, 'x')));
  }
}

// Rotation on request works without any logger set up. "v.log.1" is not a timestamp suffix, so the
// second call leaves it alone, and together with the new timestamped file it makes two.
TEST(LogRotate, RotatesOnRequest) {
  TempDir dir;
  zul::test::write_file(dir / "v.log", "live");
  zul_log_rotate("v", dir.path().c_str(), 2, ZUL_ROTATION_SUFFIX_COUNTER);
  EXPECT_EQ(read_file(dir / "v.log.1"), "live");
  zul::test::write_file(dir / "v.log", "live2");
  zul_log_rotate("v", dir.path().c_str(), 2, ZUL_ROTATION_SUFFIX_TIMESTAMP);
  EXPECT_EQ(zul::test::list_dir(dir.path()).size(), 2u);
  EXPECT_FALSE(zul::test::exists(dir / "v.log"));
}

// The failure must leave the live file in place and show up as a warning in the logger's own file,
// which was opened before descriptors ran out.
TEST(LogRotate, FailureIsLogged) {
  TempDir dir;
  ASSERT_TRUE(setup_file(dir / "logs"));
  zul::test::write_file(dir / "v.log", "live");
  // A record before the descriptor limit: the undefined-behaviour sanitizer
  // checks a dynamic type the first time it meets it and needs a pipe to do
  // so, which it cannot get below the limit (it then reports a false "invalid
  // vptr"). The logger's outputs are met here instead.
  ZUL_LOG_WARN("ZUL:test", "before the limit");
  // The timestamp scheme lists the folder; with no descriptor left to open
  // it, the rotation fails (also for a privileged user).
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // dup() returns the lowest free descriptor. With the limit set to that number no further one can
  // be opened: if 0 to 5 are in use, it returns 6, and a limit of 6 allows just 0 to 5.
  const int next_fd = ::dup(0);
  ASSERT_GE(next_fd, 0);
  ::close(next_fd);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  limit.rlim_cur = static_cast<rlim_t>(next_fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  zul_log_rotate("v", dir.path().c_str(), 2, ZUL_ROTATION_SUFFIX_TIMESTAMP);
  // Must come before the checks, which need a descriptor to read the files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_EQ(read_file(dir / "v.log"), "live");
  EXPECT_EQ(bodies(dir / "logs/viewer.log"),
            (std::vector<std::string>{"WARN  test - before the limit",
                                      "WARN  zulcore::log::ffi - Unable to rotate log file v: Too many open files (os error 24)"}));
}

// The failing statement runs in a child process, which inherits the open log file. Its last line
// can therefore be read here after the child has died.
TEST(LogSetupDeathTest, FatalStopsAreLogged) {
  TempDir dir;
  ASSERT_TRUE(setup_file(dir.path()));
  EXPECT_DEATH(
      {
        const char *channel_name = nullptr;
        ZUL_REQUIRE_NON_NULL(channel_name);
      },
      "assertion failed: !channel_name\\.is_null\\(\\)");
  const auto lines = bodies(dir / "viewer.log");
  ASSERT_EQ(lines.size(), 1u);
  // ERROR panic - thread '<name>' panicked at '<message>': <file>:<line>
  const std::string_view line = lines[0];
  // The thread's name is left open: the line must start with this text and contain the message
  // further on.
  const std::string_view head = "ERROR panic - thread '";
  const std::string_view message = "' panicked at 'assertion failed: !channel_name.is_null()': ";
  const std::string_view file = "setup_test.cc:";
  const auto at = line.find(message);
  // Searched from the end, so that the match is the place after the message. The directory before
  // the file name may vary.
  const auto file_at = line.rfind(file);
  const std::size_t number_at = file_at + file.size();
  // The file name must follow the message, and the digits after it must reach the end of the line.
  // The npos checks come first, so the later terms are not evaluated with a failed search.
  EXPECT_TRUE(line.starts_with(head) && at != std::string_view::npos && file_at != std::string_view::npos &&
              file_at >= at + message.size() && zul::test::digits_from(line, number_at) > 0 &&
              number_at + zul::test::digits_from(line, number_at) == line.size())
      << line;
}

// The newline turns into a space and the note brings its own, hence the two spaces after "b". The
// replaced byte alone does not count as a control character. The caller frees the result.
TEST(LogEscapeC, InvalidUtf8BecomesReplacementCharacter) {
  char *out = zul_log_escape("a\xff" "b\n");
  EXPECT_STREQ(out, "a\xEF\xBF\xBD" "b  [contains control characters]");
  g_free(out);
}

TEST(LogEnums, RegisteredWithNicks) {
  const struct {
    GType type;
    const char *type_name;
    int value;
    const char *value_name, *nick;
  } cases[] = {
      {zul_log_level_get_type(), "ZulLogLevel", 1, "ZUL_LOG_LEVEL_WARNING", "warning"},
      {zul_log_level_get_type(), "ZulLogLevel", 3, "ZUL_LOG_LEVEL_DEBUG", "debug"},
      {zul_rotation_interval_get_type(), "ZulRotationInterval", 2, "ZUL_ROTATION_INTERVAL_EVERY_TWENTY_MINUTES",
       "every-twenty-minutes"},
      {zul_rotation_interval_get_type(), "ZulRotationInterval", 4, "ZUL_ROTATION_INTERVAL_EVERY_DAY", "every-day"},
      {zul_rotation_suffix_get_type(), "ZulRotationSuffix", 1, "ZUL_ROTATION_SUFFIX_TIMESTAMP", "timestamp"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(g_type_name(c.type), c.type_name);
    // The class must be referenced while its values are looked up, and v points into it, so the
    // reference is dropped after the checks.
    GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(c.type));
    const GEnumValue *v = g_enum_get_value(klass, c.value);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->value_name, c.value_name);
    EXPECT_STREQ(v->value_nick, c.nick);
    g_type_class_unref(klass);
  }
  // The type is registered once; a second call has to return the same one.
  EXPECT_EQ(zul_log_level_get_type(), zul_log_level_get_type());
}

}  // namespace
