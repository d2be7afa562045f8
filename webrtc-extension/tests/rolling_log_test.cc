// The rolling log files on an injected clock and real folders: rotation by
// time slot and by size, pruning to the newest files, name clashes, the
// folder lock across processes, and the line format.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rolling_log.hpp"
#include "support/temp_dir.h"

namespace lg = zul::webrtc::logging;

namespace {

using namespace std::chrono_literals;

// 2026-03-01 12:19:59.9 UTC and so on.
lg::SystemTime rolling_at(int hour, int minute, double second) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  const std::time_t base = timegm(&tm);
  return std::chrono::system_clock::from_time_t(base) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(second));
}

std::vector<std::string> rolling_names(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (const dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string rolling_read(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void rolling_touch(const std::string &path, lg::SystemTime t, const std::string &content = "x") {
  std::ofstream(path) << content;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct RollingFixture : testing::Test {
  zul::test::TempDir dir_;
  std::string dir() const { return dir_.path(); }
  lg::SystemTime now_ = rolling_at(12, 19, 59.9);
  lg::LoggingConfig config_ = [] {
    lg::LoggingConfig c;
    c.level = zul::log::Level::Info;
    return c;
  }();
  std::unique_ptr<lg::CustomRollingFileAppender> make(const std::string &name = "ext.log") {
    return std::make_unique<lg::CustomRollingFileAppender>(dir(), name, config_, [this] { return now_; });
  }
  void line(lg::CustomRollingFileAppender &a, const std::string &text) {
    const std::string l = text + "\n";
    ASSERT_TRUE(a.write(std::span<const char>(l.data(), l.size())).is_ok());
    ASSERT_TRUE(a.flush().is_ok());
  }
};

TEST_F(RollingFixture, ANewTimeSlotRotatesAndTheSameSlotDoesNot) {
  EXPECT_EQ(lg::FrequencyRollingCondition::whole_intervals({1200, 0}, rolling_at(12, 19, 59.9)) + 1,
            lg::FrequencyRollingCondition::whole_intervals({1200, 0}, rolling_at(12, 20, 0.1)));
  EXPECT_EQ(lg::FrequencyRollingCondition::whole_intervals({1200, 0}, rolling_at(12, 20, 1)),
            lg::FrequencyRollingCondition::whole_intervals({1200, 0}, rolling_at(12, 39, 59)));
  auto a = make();
  ASSERT_TRUE(a->open_writer_if_needed().is_ok());
  line(*a, "one");  // the first line never rotates by time
  now_ = rolling_at(12, 20, 0.1);
  line(*a, "two");
  auto names = rolling_names(dir());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(rolling_read(dir() + "/ext.log"), "two\n");
  now_ = rolling_at(12, 20, 1);
  line(*a, "three");
  now_ = rolling_at(12, 39, 59);
  line(*a, "four");
  EXPECT_EQ(rolling_names(dir()).size(), 2u);
  EXPECT_EQ(rolling_read(dir() + "/ext.log"), "two\nthree\nfour\n");
}

TEST_F(RollingFixture, AFullFileRotatesWithinItsSlot) {
  // The size counts what the file held when it was opened.
  const std::string live = dir() + "/ext.log";
  {
    const int fd = ::open(live.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(::ftruncate(fd, 10000000 - 4), 0);
    ::close(fd);
  }
  auto a = make();
  ASSERT_TRUE(a->open_writer_if_needed().is_ok());
  EXPECT_EQ(a->bytes_written(), 10000000u - 4);
  line(*a, "abc");  // reaches exactly 10000000
  EXPECT_EQ(rolling_names(dir()).size(), 1u);
  line(*a, "next");  // same slot, but the file is full
  EXPECT_EQ(rolling_names(dir()).size(), 2u);
  EXPECT_EQ(rolling_read(live), "next\n");
}

TEST_F(RollingFixture, PruningKeepsTheNewestFilesOfTheStem) {
  // 24 rotated files and the live one, a minute apart, plus a file that only
  // starts with the stem (counted) and a folder (never counted).
  for (int i = 0; i < 24; ++i) rolling_touch(dir() + "/ext.log.old" + std::to_string(i), rolling_at(10, i, 0));
  rolling_touch(dir() + "/ext-other", rolling_at(10, 30, 0));
  ASSERT_EQ(::mkdir((dir() + "/ext.dir").c_str(), 0700), 0);
  rolling_touch(dir() + "/ext.log", rolling_at(11, 0, 0));
  rolling_touch(dir() + "/unrelated", rolling_at(9, 0, 0));
  auto a = make();
  ASSERT_TRUE(a->rotate_files().is_ok());
  const auto names = rolling_names(dir());
  // 20 of the stem remain (the live file renamed to its stamp), the folder
  // and the unrelated file stay.
  std::size_t stem = 0;
  for (const auto &n : names)
    if (n.rfind("ext", 0) == 0 && n != "ext.dir") ++stem;
  EXPECT_EQ(stem, 20u) << ::testing::PrintToString(names);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(std::count(names.begin(), names.end(), "ext.log.old" + std::to_string(i)), 0) << i;
  EXPECT_EQ(std::count(names.begin(), names.end(), "ext.log.old6"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ext.log.2026-03-01-11-00"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ext.dir"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "unrelated"), 1);
}

TEST_F(RollingFixture, NoFilesKeptWithMaxFilesZero) {
  config_.max_files = 0;
  for (int i = 0; i < 3; ++i) rolling_touch(dir() + "/ext.log.x" + std::to_string(i), rolling_at(10, i, 0));
  rolling_touch(dir() + "/ext.log", rolling_at(11, 0, 0));
  auto a = make();
  ASSERT_TRUE(a->rotate_files().is_ok());
  EXPECT_TRUE(rolling_names(dir()).empty()) << ::testing::PrintToString(rolling_names(dir()));
  // A file name that is not ".log" is moved to its stamp in step 8; with the
  // plain name taken only n = 0 is tried.
  auto b = make("ext.txt");
  rolling_touch(dir() + "/ext.txt.2026-03-01-12-19", now_);  // pruned first: max_files 0
  rolling_touch(dir() + "/ext.txt", now_);
  ASSERT_TRUE(b->rotate_files().is_ok());
  EXPECT_TRUE(rolling_names(dir()).empty());
}

TEST_F(RollingFixture, NameClashesAndTwoRotationsInAMinute) {
  // Not ".log": the live file moves in step 8, and a clash takes n = 0.
  rolling_touch(dir() + "/ext.txt.2026-03-01-12-19", now_ - 1h);
  rolling_touch(dir() + "/ext.txt", now_);
  auto a = make("ext.txt");
  ASSERT_TRUE(a->rotate_files().is_ok());
  auto names = rolling_names(dir());
  EXPECT_EQ(std::count(names.begin(), names.end(), "ext.txt.0.2026-03-01-12-19"), 1) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ext.txt"), 0);
  // ".log" files are renamed to their own stamp in step 7: a second
  // rotation within the minute replaces the first one's file.
  rolling_touch(dir() + "/ext.log", now_, "first");
  auto b = make();
  ASSERT_TRUE(b->rotate_files().is_ok());
  rolling_touch(dir() + "/ext.log", now_, "second");
  ASSERT_TRUE(b->rotate_files().is_ok());
  EXPECT_EQ(rolling_read(dir() + "/ext.log.2026-03-01-12-19"), "second");
  EXPECT_FALSE(std::ifstream(dir() + "/ext.log").good());
}

TEST_F(RollingFixture, TheFolderLockHoldsAcrossProcesses) {
  const int held = lg::acquire_rotate_lock(dir());
  ASSERT_GE(held, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY);
    _exit(::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(held);
  EXPECT_EQ(lg::acquire_rotate_lock(dir() + "/missing"), -1);
}

TEST_F(RollingFixture, TwoProcessesRotatingOneFolder) {
  // Each writes lines that each rotate (a file is full after one line); the
  // lock keeps their pruning and renames apart, so nothing fails and at most
  // max_files files remain.
  config_.max_file_size = 1;
  config_.max_files = 5;
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    if (children[k] == 0) {
      lg::CustomRollingFileAppender a(dir(), k == 0 ? "ext.log" : "ext.log", config_);
      bool ok = a.open_writer_if_needed().is_ok();
      for (int i = 0; i < 200 && ok; ++i) {
        const std::string l = "line\n";
        ok = a.write(std::span<const char>(l.data(), l.size())).is_ok() && a.flush().is_ok();
      }
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_LE(rolling_names(dir()).size(), 5u + 1);
}

TEST(RollingFormat, OneLinePerEvent) {
  lg::change_log_tag(std::nullopt);
  zul::log::Record record{zul::log::Level::Info, "ZUL:webrtc-main", "Hello there", "", "", 0};
  const auto t = rolling_at(12, 19, 59.25);
  const std::string line = lg::EventFormatter::format(record, t, false);
  EXPECT_EQ(line.rfind("2026-03-01 12:19:59,250000 [", 0), 0u) << line;
  EXPECT_NE(line.find("]  INFO [no_session] Hello there\n"), std::string::npos) << line;
  // pid at least 6 wide, right-aligned; tid at least 6, left-aligned.
  const auto open = line.find('['), colon = line.find(':', open), close = line.find(']', open);
  EXPECT_GE(colon - open - 1, 6u);
  EXPECT_GE(close - colon - 1, 6u);
  lg::change_log_tag(std::string("session-7"));
  record.level = zul::log::Level::Warn;
  const std::string traced = lg::EventFormatter::format(record, t, true);
  EXPECT_NE(traced.find("]  WARN [session-7] ZUL:webrtc-main:Hello there\n"), std::string::npos) << traced;
  lg::change_log_tag(std::nullopt);
}

}  // namespace
