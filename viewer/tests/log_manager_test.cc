#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include "app/log_manager.hpp"
#include "model/preferences.hpp"
#include "support/temp_dir.h"
#include "zul/log.hpp"

namespace zul::viewer {
namespace {

using LogTime = std::chrono::system_clock::time_point;

std::string log_read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool log_exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// 2025-03-04 05:06:07 UTC
const LogTime kLogBase = LogTime(std::chrono::seconds(1741064767));

class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogManager::set_terminal(false);
    LogManager::set_system_log([this](int priority, std::string_view domain, std::string_view message) {
      system_lines_.push_back(fmt::format("{} {} {}", priority, domain, message));
    });
    LogManager::set_clock([this] { return now_; });
  }
  // The hooks are the process's: each refers to this fixture (or to a
  // test's locals), gone once the test is, and would take every line a
  // later test of the program writes.
  void TearDown() override {
    LogManager::teardown();
    LogManager::set_system_log(nullptr);
    LogManager::set_clock(nullptr);
    LogManager::set_terminal(std::nullopt);
    LogManager::set_metrics_sink(nullptr);
    ::unsetenv("ZUL_LOG_DIR");
  }
  LogManager::Config config() const {
    LogManager::Config c;
    c.directory = dir_ / "logs/deep";
    return c;
  }
  std::string log_path() const { return dir_ / "logs/deep/viewer.log"; }
  zul::test::TempDir dir_;
  LogTime now_ = kLogBase;
  std::vector<std::string> system_lines_;
};

TEST(ViewerLogLine, Format) {
  EXPECT_EQ(LogManager::format_line(kLogBase + std::chrono::microseconds(89), 4242, 77321, 1, "zulrust::client",
                                    "Connected"),
            "2025-03-04 05:06:07,000089 [  4242:77321   ] INFO  zulrust::client - Connected");
  EXPECT_EQ(LogManager::format_line(kLogBase + std::chrono::milliseconds(500), 1, 123456789012, 9, "d", "%s %d"),
            "2025-03-04 05:06:07,500000 [     1:123456789012] ERROR d - %s %d");
  EXPECT_EQ(LogManager::format_line(kLogBase, 7, 1, 0, "d", "m").substr(27, 23), "[     7:1       ] DEBUG");
  EXPECT_EQ(LogManager::format_line(kLogBase, 7, 1, 2, "d", "m").substr(45, 6), "WARN  ");
  // A record is one line whatever its message holds.
  const std::string line = LogManager::format_line(kLogBase, 7, 1, 2, "d", "first\nsecond\r\nthird\r");
  EXPECT_EQ(line.substr(line.find(" d - ") + 5), "first\\nsecond\\nthird\\n");
}

TEST_F(LogManagerTest, LinesByteForByteAndLevelFilter) {
  auto c = config();
  c.level = LogLevel::Warning;
  LogManager::setup(c);
  EXPECT_STREQ(std::getenv("ZUL_LOG_DIR"), c.directory.c_str());
  LogManager::write_at(kLogBase + std::chrono::microseconds(500000), 2, "viewer", "100% sure %s");
  LogManager::write_at(kLogBase, 1, "viewer", "not written");
  LogManager::write_at(kLogBase, 0, "viewer", "not written");
  LogManager::write_at(kLogBase, 3, "other", "bad");
  LogManager::flush();
  const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  const long pid = ::getpid();
  EXPECT_EQ(log_read(log_path()), fmt::format("2025-03-04 05:06:07,500000 [{:6}:{:<8}] WARN  viewer - 100% sure %s\n"
                                              "2025-03-04 05:06:07,000000 [{:6}:{:<8}] ERROR other - bad\n",
                                              pid, tid, pid, tid));
  EXPECT_EQ(system_lines_, (std::vector<std::string>{fmt::format("{} viewer 100% sure %s", LOG_ERR),
                                                     fmt::format("{} other bad", LOG_ERR)}));
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogManagerTest, FrameworkRecordsArriveToo) {
  auto c = config();
  c.level = LogLevel::Debug;
  LogManager::setup(c);
  ZUL_LOG_INFO("ZUL:framework-part", "framework says {}", "%d hi");
  LogManager::flush();
  EXPECT_NE(log_read(log_path()).find("] INFO  ZUL:framework-part - framework says %d hi\n"), std::string::npos);
}

// Threads the process does not join (the SDK thread) still log while the
// exit handlers run. A handler registered before the first set-up runs
// after any exit-time teardown of the framework's sink, so it logs there
// as such a thread would.
TEST(LogManagerExit, FrameworkRecordsWhileExiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the sink not yet plugged
  EXPECT_EXIT(
      {
        const std::string dir = zul::test::TempDir().path();  // removed at once; set-up makes it again
        std::atexit([] {
          ZUL_LOG_INFO("ZUL:exit", "still logging");
          zul::log::flush();
        });
        LogManager::set_terminal(false);
        LogManager::Config c;
        c.directory = dir;
        LogManager::setup(c);
        ZUL_LOG_INFO("ZUL:exit", "set up");
        LogManager::teardown();
        zul::test::remove_tree(dir);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A logger another part plugged in first keeps the framework's records:
// the set-up says so on standard error and the viewer's own lines are still
// written.
TEST(LogManagerExit, RefusedFrameworkLoggerIsSaid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no sink plugged yet
  EXPECT_EXIT(
      {
        struct Other : zul::log::ProcessLogger {
          bool enabled(zul::log::Level, std::string_view) const noexcept override { return true; }
          void write(const zul::log::Record &) noexcept override {}
          void flush() noexcept override {}
        };
        static Other other;
        if (!zul::log::plug_process_logger(&other, zul::log::Level::Trace)) std::exit(3);
        const std::string dir = zul::test::TempDir().path();
        LogManager::set_terminal(false);
        LogManager::Config c;
        c.directory = dir;
        c.per_run_files = false;
        LogManager::setup(c);
        LogManager::write(2, "viewer", "still written");
        LogManager::flush();
        const bool written = log_read(dir + "/viewer.log").find("still written") != std::string::npos;
        LogManager::teardown();
        zul::test::remove_tree(dir);
        std::exit(written ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "another logger was set up first: the framework's log lines go there");
}

TEST_F(LogManagerTest, NumberedRotationAtSetup) {
  auto c = config();
  c.rotation_count = 0;  // behaves as 1
  LogManager::setup(c);
  LogManager::write(1, "v", "first");
  LogManager::setup(c);
  LogManager::write(1, "v", "second");
  LogManager::setup(c);
  LogManager::flush();
  EXPECT_NE(log_read(log_path() + ".1").find("second"), std::string::npos);
  EXPECT_FALSE(log_exists(log_path() + ".2"));
  EXPECT_EQ(log_read(log_path()), "");
  c.rotation_count = 3;
  for (int i = 0; i < 5; ++i) {
    LogManager::write(1, "v", fmt::format("run {}", i));
    LogManager::setup(c);
  }
  EXPECT_NE(log_read(log_path() + ".1").find("run 4"), std::string::npos);
  EXPECT_NE(log_read(log_path() + ".3").find("run 2"), std::string::npos);
  EXPECT_FALSE(log_exists(log_path() + ".4"));
}

// Each run its own file: a start never moves or removes the file of an
// instance still running, keeps the newest ten ended runs, and takes in a
// plain "viewer.log" of an older version as an ended run.
TEST_F(LogManagerTest, EachRunItsOwnFileAndRunningOnesStay) {
  auto c = config();
  c.per_run_files = true;
  const std::string dir = c.directory;
  std::filesystem::create_directories(dir);
  auto make = [&](const std::string &name) {
    std::ofstream(dir + "/" + name) << name;
    return dir + "/" + name;
  };
  // The oldest file is held by a running instance.
  const std::string running = make("viewer-20240101-000000-100.log");
  const int held = ::open(running.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<std::string> ended;
  for (int i = 1; i <= 12; ++i) ended.push_back(make(fmt::format("viewer-202402{:02}-000000-{}.log", i, 200 + i)));
  make("viewer-20240201-000000-201.log.1");  // a size rotation of the oldest ended run
  const std::string old_plain = make("viewer.log");
  ::utime(old_plain.c_str(), nullptr);

  LogManager::setup(c);
  LogManager::write(1, "v", "this run");
  LogManager::flush();
  const std::string own = LogManager::file_path();
  EXPECT_EQ(own, fmt::format("{}/viewer-20250304-050607-{}.log", dir, ::getpid()));
  EXPECT_NE(log_read(log_path()).find("this run"), std::string::npos);  // viewer.log links to it
  EXPECT_TRUE(std::filesystem::is_symlink(log_path()));
  EXPECT_TRUE(log_exists(running));
  // Thirteen ended runs (twelve and the old plain file, the newest by its
  // time of today): the three oldest go with their rotations.
  EXPECT_FALSE(log_exists(ended[0]));
  EXPECT_FALSE(log_exists(ended[0] + ".1"));
  EXPECT_FALSE(log_exists(ended[1]));
  EXPECT_FALSE(log_exists(ended[2]));
  for (std::size_t i = 3; i < ended.size(); ++i) EXPECT_TRUE(log_exists(ended[i])) << ended[i];
  std::size_t kept = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("viewer-") && name.ends_with("-0.log")) {
      ++kept;
      EXPECT_NE(log_read(entry.path()).find("viewer.log"), std::string::npos);
    }
  }
  EXPECT_EQ(kept, 1u);
  ::close(held);

  // The next start (a second later) leaves this run's file, now ended, in place.
  LogManager::teardown();
  now_ += std::chrono::seconds(1);
  LogManager::setup(c);
  EXPECT_TRUE(log_exists(own));
  EXPECT_NE(LogManager::file_path(), own);
}

TEST_F(LogManagerTest, SizeRotationAtMostOnceAMinute) {
  auto c = config();
  c.max_file_size_mb = 1;  // 1,000,000 bytes
  LogManager::setup(c);
  const std::string filler(200, 'x');
  // Each line is 200 + the prefix bytes + a line feed; write past 1 MB.
  int lines = 0;
  while (true) {
    LogManager::write(1, "v", filler);
    ++lines;
    struct stat st {};
    LogManager::flush();
    if (::stat(log_path().c_str(), &st) == 0 && st.st_size >= 1000000) break;
    ASSERT_LT(lines, 10000);
  }
  EXPECT_FALSE(log_exists(log_path() + ".1"));  // within 60 s of the last rotation
  now_ += std::chrono::seconds(61);
  LogManager::write(1, "v", "after the minute");
  EXPECT_TRUE(log_exists(log_path() + ".1"));
  EXPECT_NE(log_read(log_path() + ".1").find("after the minute"), std::string::npos);
  LogManager::write(1, "v", "in the new file");
  LogManager::flush();
  EXPECT_NE(log_read(log_path()).find("in the new file"), std::string::npos);
}

TEST_F(LogManagerTest, TimestampRotation) {
  auto c = config();
  c.rotate_with_timestamp = true;
  c.rotation_count = 3;
  LogManager::setup(c);  // no file yet: nothing rotated
  const std::string base = log_path() + ".2025-03-04-";
  for (const char *minute : {"10-00", "10-05", "10-07"}) std::ofstream(base + minute) << minute;
  LogManager::write(1, "v", "current");
  LogManager::flush();
  now_ = LogTime(std::chrono::seconds(1741082940));  // 2025-03-04 10:09 UTC
  LogManager::setup(c);
  EXPECT_FALSE(log_exists(base + "10-00"));
  EXPECT_TRUE(log_exists(base + "10-05"));
  EXPECT_TRUE(log_exists(base + "10-07"));
  EXPECT_NE(log_read(base + "10-09").find("current"), std::string::npos);
  LogManager::write(1, "v", "same minute");
  LogManager::flush();
  LogManager::setup(c);  // a file for this minute exists: nothing moves
  EXPECT_EQ(log_read(base + "10-09").find("same minute"), std::string::npos);
  EXPECT_TRUE(log_exists(base + "10-05"));
}

TEST_F(LogManagerTest, EightThreadsWriteWholeLines) {
  auto c = config();
  c.level = LogLevel::Debug;
  LogManager::setup(c);
  LogManager::set_system_log([](int, std::string_view, std::string_view) {});
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Odd threads come in as the framework's records, even ones as the viewer's.
      for (int i = 0; i < kLines; ++i) {
        const std::string text = fmt::format("t{} line {} {}", t, i, std::string(50, 'a' + t));
        if (t % 2) {
          ZUL_LOG_INFO("thread", "{}", text);
        } else {
          LogManager::write(1, "thread", text);
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  LogManager::flush();
  std::istringstream in(log_read(log_path()));
  const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{6} \[ *\d+:\d+ *\] INFO  thread - t(\d) line (\d+) ([a-h])+$)");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
    EXPECT_EQ(line.substr(line.size() - 50), std::string(50, 'a' + t));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogManagerTest, OpenFailureGoesToStandardError) {
  auto c = config();
  c.directory = "/proc/zul-no-such/logs";
  ::testing::internal::CaptureStderr();
  LogManager::setup(c);
  LogManager::write(1, "v", "nowhere");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Failed to create log directory '/proc/zul-no-such/logs': ", 0), 0u) << err;
  EXPECT_NE(err.find("Failed to open log file '/proc/zul-no-such/logs/viewer.log': "), std::string::npos);
  EXPECT_EQ(err.find("nowhere"), std::string::npos);  // not a terminal: no lines
}

// A log file that cannot take more (here the process's file size limit, as a
// full disk would): one line on standard error naming the file and the
// reason in words, however many lines follow; the system log still gets them.
TEST_F(LogManagerTest, AFileThatCannotBeWrittenIsSaidOnce) {
  LogManager::setup(config());
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ::testing::internal::CaptureStderr();
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string text(200, 'x');
  for (int i = 0; i < 196; ++i) {
    LogManager::write(1, "v", text);
    if (i % 49 == 48) LogManager::flush();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, old_handler);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string said = "cannot write the log file " + log_path() + ": File too large; this run logs no more to it";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(system_lines_.size(), 196u);
}

TEST_F(LogManagerTest, SetupFromPreferences) {
  UserDefaults defaults(dir_ / "defaults.ini");
  defaults.set("logDirectory", std::string(dir_ / "from-prefs"));
  defaults.set("logLevel", std::string("error"));
  MemorySecretStore secrets;
  CommandLineOptions cli;
  cli.log_max_file_size_mb = 3;
  cli.metrics_reporters = "jsonlogfile,emf";
  defaults.set("logRotate", std::int64_t{-4});
  defaults.set("metricsJsonReportInterval", std::int64_t{15});
  Preferences prefs(cli, defaults, secrets);
  std::vector<LogManager::MetricsConfiguration> metrics;
  LogManager::set_metrics_sink([&](const LogManager::MetricsConfiguration &m) { metrics.push_back(m); });
  LogManager::setup(prefs);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].reporters, "jsonlogfile,emf");
  EXPECT_EQ(metrics[0].directory, dir_ / "from-prefs");
  EXPECT_EQ(metrics[0].max_files, 1u);
  EXPECT_EQ(metrics[0].report_interval_json, 15u);
  EXPECT_EQ(metrics[0].max_reports_emf, 10u);
  cli.metrics_reporters = "";
  prefs.set_cli(cli);
  LogManager::setup(prefs);
  EXPECT_EQ(metrics.size(), 1u);
  LogManager::write(2, "v", "filtered");
  LogManager::write(3, "v", "kept");
  LogManager::flush();
  const std::string text = log_read(dir_ / "from-prefs/viewer.log");
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
}

}  // namespace
}  // namespace zul::viewer
