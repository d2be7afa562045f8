#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "metrics/rotate.h"
#include "support/temp_dir.h"
#include "zul/zul-metrics.h"

namespace zul::metrics {
namespace {

namespace fs = std::filesystem;

using zul::test::TempDir;

std::string slurp(const fs::path &p) { return zul::test::read_file(p); }
void put(const fs::path &p, const std::string &text) { zul::test::write_file(p, text); }

std::map<std::string, std::string> files_in(const fs::path &dir) {
  std::map<std::string, std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

// 2025-03-07 14:05:00 UTC plus whole minutes.
std::time_t minute(int offset) { return 1741356300 + offset * 60; }

bool write(ZulMetricsRotate &sink, const std::string &text) {
  std::string error;
  bool ok = sink.write(text, error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

TEST(ReportRotation, CounterSuffixShiftsFilesAndRecreates) {
  TempDir dir;
  fs::path p = dir.fs_path() / "viewer-metrics.json";
  put(p, "0\n");
  for (int i = 1; i <= 3; ++i) put(add_extension(p, std::to_string(i)), std::to_string(i) + "\n");
  ASSERT_FALSE(rotate(p, RotationSuffix::Counter, 3));
  auto files = files_in(dir.fs_path());
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"viewer-metrics.json.1", "0\n"}, {"viewer-metrics.json.2", "1\n"}, {"viewer-metrics.json.3", "2\n"}}));
  put(p, "x\n");
  ASSERT_FALSE(rotate(p, RotationSuffix::Counter, 0));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(rotate(dir.fs_path() / "missing", RotationSuffix::Counter, 3));
}

// The configured count comes from embedders (up to 2^32 - 1 through the C
// set-up); a rotation must not rename once per possible number.
TEST(ReportRotation, CounterSuffixWithHugeCountStaysBounded) {
  TempDir dir;
  fs::path p = dir.fs_path() / "viewer-metrics.json";
  put(p, "0\n");
  put(add_extension(p, "1"), "1\n");
  ASSERT_FALSE(rotate(p, RotationSuffix::Counter, std::uint64_t{1} << 40));
  EXPECT_EQ(files_in(dir.fs_path()),
            (std::map<std::string, std::string>{{"viewer-metrics.json.1", "0\n"}, {"viewer-metrics.json.2", "1\n"}}));
  put(p, "x\n");
  rotate_files_once("viewer-metrics.json", dir.fs_path(), RotationSuffix::Counter, G_MAXINT, 0);
  EXPECT_EQ(files_in(dir.fs_path()), (std::map<std::string, std::string>{{"viewer-metrics.json.1", "x\n"},
                                                                      {"viewer-metrics.json.2", "0\n"},
                                                                      {"viewer-metrics.json.3", "1\n"}}));
}

TEST(ReportRotation, AddExtension) {
  EXPECT_EQ(add_extension("a.json", "1"), fs::path("a.json.1"));
  EXPECT_EQ(add_extension("a", "1"), fs::path("a.1"));
}

TEST(ReportRotation, ByCount) {
  TempDir dir;
  fs::path p = dir.fs_path() / "r.json";
  ZulMetricsRotate sink(p, RotationSuffix::Counter, 3, 5, std::nullopt, false);
  for (int report = 1; report <= 4; ++report) {
    write(sink, "report " + std::to_string(report) + "\n");
    sink.report_written();
  }
  EXPECT_EQ(slurp(add_extension(p, "1")), "report 1\nreport 2\nreport 3\n");
  EXPECT_EQ(slurp(p), "report 4\n");

  ZulMetricsRotate unlimited(dir.fs_path() / "u.json", RotationSuffix::Counter, 0, 5, std::nullopt, false);
  for (int i = 0; i < 50; ++i) {
    write(unlimited, "x\n");
    unlimited.report_written();
  }
  EXPECT_EQ(slurp(dir.fs_path() / "u.json").size(), 100u);
  EXPECT_FALSE(fs::exists(dir.fs_path() / "u.json.1"));
}

TEST(ReportRotation, BySizeAtTheBoundary) {
  TempDir dir;
  fs::path p = dir.fs_path() / "s.json";
  ZulMetricsRotate sink(p, RotationSuffix::Counter, 0, 5, 10, false);
  write(sink, "ab");
  write(sink, "123456789");  // 9 bytes: 2 + 9 > 10, rotated first
  EXPECT_EQ(slurp(add_extension(p, "1")), "ab");
  EXPECT_EQ(slurp(p), "123456789");
  write(sink, "c");  // exactly fills the file
  EXPECT_EQ(slurp(p), "123456789c");
  // A report that can never fit is kept whole, alone in a file of its own.
  write(sink, "0123456789ABCDEF");
  EXPECT_EQ(slurp(add_extension(p, "1")), "123456789c");
  EXPECT_EQ(slurp(p), "0123456789ABCDEF");
  write(sink, "d");
  EXPECT_EQ(slurp(add_extension(p, "1")), "0123456789ABCDEF");
  EXPECT_EQ(slurp(p), "d");
}

TEST(ReportRotation, AtStartup) {
  TempDir dir;
  fs::path p = dir.fs_path() / "st.json";
  put(p, "old\n");
  {
    ZulMetricsRotate keep(p, RotationSuffix::Counter, 0, 3, std::nullopt, false);
    write(keep, "new\n");
  }
  EXPECT_EQ(slurp(p), "old\nnew\n");
  {
    ZulMetricsRotate exact(p, RotationSuffix::Counter, 0, 3, 8, false);  // exactly at the limit: kept
    EXPECT_EQ(exact.file_size(), 8u);
  }
  EXPECT_FALSE(fs::exists(add_extension(p, "1")));
  put(p, "0123456789");
  {
    ZulMetricsRotate larger(p, RotationSuffix::Counter, 0, 3, 8, false);
    EXPECT_EQ(larger.file_size(), 0u);
  }
  EXPECT_EQ(slurp(add_extension(p, "1")), "0123456789");
  {
    ZulMetricsRotate forced(p, RotationSuffix::Counter, 0, 3, std::nullopt, true);
    write(forced, "z");
  }
  EXPECT_EQ(slurp(add_extension(p, "2")), "0123456789");
  EXPECT_EQ(slurp(add_extension(p, "1")), "");
  EXPECT_EQ(slurp(p), "z");
}

TEST(ReportRotation, OpensLaterWhenTheDirectoryAppears) {
  TempDir dir;
  fs::path p = dir.fs_path() / "deep" / "er" / "m.json";
  ZulMetricsRotate sink(p, RotationSuffix::Counter, 0, 3, std::nullopt, false);
  write(sink, "line\n");
  EXPECT_EQ(slurp(p), "line\n");
}

TEST(ReportRotation, TimestampSuffixWithinOneMinute) {
  TempDir dir;
  fs::path p = dir.fs_path() / "viewer-metrics.json";
  std::time_t now = minute(0);
  WallClock clock = [&now] { return now; };
  const std::string t = "2025-03-07-14-05";
  put(p, "a");
  ASSERT_FALSE(rotate(p, RotationSuffix::Timestamp, 5, clock));
  EXPECT_EQ(slurp(add_extension(p, t)), "a");
  put(p, "b");
  ASSERT_FALSE(rotate(p, RotationSuffix::Timestamp, 5, clock));
  EXPECT_EQ(slurp(dir.fs_path() / ("viewer-metrics.json.1." + t)), "b");
  put(p, "c");
  ASSERT_FALSE(rotate(p, RotationSuffix::Timestamp, 5, clock));
  EXPECT_EQ(slurp(dir.fs_path() / ("viewer-metrics.json.2." + t)), "b");
  EXPECT_EQ(slurp(dir.fs_path() / ("viewer-metrics.json.1." + t)), "c");
  EXPECT_EQ(slurp(add_extension(p, t)), "a");
  for (char c = 'd'; c <= 'k'; ++c) {
    put(p, std::string(1, c));
    ASSERT_FALSE(rotate(p, RotationSuffix::Timestamp, 5, clock));
  }
  put(p, "full");
  auto err = rotate(p, RotationSuffix::Timestamp, 5, clock);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Reached maximum file rotations limit (10)");
  EXPECT_EQ(slurp(p), "full");  // nothing moved or lost

  // Through the sink: the failed rotation is logged, the reports keep going
  // to P until the minute changes.
  ZulMetricsRotate sink(p, RotationSuffix::Timestamp, 1, 5, std::nullopt, false, clock);
  write(sink, "r1\n");
  sink.report_written();
  write(sink, "r2\n");
  sink.report_written();
  EXPECT_EQ(slurp(p), "fullr1\nr2\n");
  now = minute(1);
  write(sink, "r3\n");
  EXPECT_EQ(slurp(add_extension(p, "2025-03-07-14-06")), "fullr1\nr2\n");
  EXPECT_EQ(slurp(p), "r3\n");
}

TEST(ReportRotation, TimestampPruning) {
  TempDir dir;
  fs::path p = dir.fs_path() / "m.json";
  put(add_extension(p, "2025-03-07-14-05"), "g0");
  put(dir.fs_path() / "m.json.1.2025-03-07-14-05", "g0c");
  put(add_extension(p, "2025-03-07-14-06"), "g1");
  put(dir.fs_path() / "m.json.not-a-time", "keep");
  put(dir.fs_path() / "m.json.2025-03-07-14-05.bak", "keep too");
  put(p, "live");
  std::time_t now = minute(2);
  ASSERT_FALSE(rotate(p, RotationSuffix::Timestamp, 2, [&] { return now; }));
  EXPECT_EQ(files_in(dir.fs_path()), (std::map<std::string, std::string>{{"m.json.2025-03-07-14-06", "g1"},
                                                                        {"m.json.2025-03-07-14-07", "live"},
                                                                        {"m.json.not-a-time", "keep"},
                                                                        {"m.json.2025-03-07-14-05.bak", "keep too"}}));
}

// A second rotation within the minute keeps what the first moved aside and
// what it moves itself, even when only one group is kept.
TEST(ReportRotation, SameMinuteRotationKeepsItsOwnGroup) {
  TempDir dir;
  fs::path p = dir.fs_path() / "m.json";
  put(add_extension(p, "2025-03-07-14-04"), "older");
  std::time_t now = minute(0);
  put(p, "first");
  ASSERT_FALSE(rotate(p, RotationSuffix::Timestamp, 1, [&] { return now; }));
  put(p, "second");
  ASSERT_FALSE(rotate(p, RotationSuffix::Timestamp, 1, [&] { return now; }));
  EXPECT_EQ(files_in(dir.fs_path()), (std::map<std::string, std::string>{{"m.json.2025-03-07-14-05", "first"},
                                                                        {"m.json.1.2025-03-07-14-05", "second"}}));
}

TEST(ReportRotation, ClockSetBackKeepsEveryFile) {
  TempDir dir;
  fs::path p = dir.fs_path() / "m.json";
  put(add_extension(p, "2025-03-07-14-05"), "early");
  put(add_extension(p, "2025-03-07-14-09"), "late");
  put(p, "live");
  std::time_t now = minute(0);  // back to 14:05, which is not the newest group
  ASSERT_FALSE(rotate(p, RotationSuffix::Timestamp, 5, [&] { return now; }));
  EXPECT_EQ(slurp(add_extension(p, "2025-03-07-14-05")), "early");
  EXPECT_EQ(slurp(dir.fs_path() / "m.json.1.2025-03-07-14-05"), "live");
}

// Many lines of varied length through the sink, for both suffix schemes and
// several limits: every line ends up whole in exactly one file, no file holds
// more than the limit (except a line that alone exceeds it), and no more files
// are kept than allowed.
TEST(ReportRotation, NothingLostOrSplitAtTheBoundaries) {
  struct Case {
    RotationSuffix suffix;
    std::uint64_t max_reports;
    std::optional<std::uint64_t> max_size;
    std::uint64_t max_files;
  };
  const Case cases[] = {
      {RotationSuffix::Counter, 0, 64, 1000}, {RotationSuffix::Counter, 3, 100, 1000},
      {RotationSuffix::Counter, 5, std::nullopt, 1000}, {RotationSuffix::Counter, 0, 40, 3},
      {RotationSuffix::Timestamp, 0, 64, 1000}, {RotationSuffix::Timestamp, 4, std::nullopt, 1000},
      {RotationSuffix::Timestamp, 2, 50, 2},
  };
  for (const auto &c : cases) {
    TempDir dir;
    fs::path p = dir.fs_path() / "viewer-metrics.json";
    int tick = 0;
    WallClock clock = [&tick] { return minute(tick / 7); };  // several rotations per minute
    std::vector<std::string> written;
    {
      ZulMetricsRotate sink(p, c.suffix, c.max_reports, c.max_files, c.max_size, false, clock);
      for (int i = 0; i < 120; ++i, ++tick) {
        std::string line = "report " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7 % 45), 'x') + "\n";
        ASSERT_TRUE(write(sink, line));
        sink.report_written();
        written.push_back(line);
      }
    }
    std::vector<std::string> found;
    std::size_t n_files = 0;
    for (const auto &[name, text] : files_in(dir.fs_path())) {
      ++n_files;
      ASSERT_TRUE(text.empty() || text.back() == '\n') << name;
      std::istringstream in(text);
      std::string line;
      std::size_t lines = 0;
      while (std::getline(in, line)) {
        found.push_back(line + "\n");
        ++lines;
      }
      if (c.max_size && lines > 1) {
        EXPECT_LE(text.size(), *c.max_size) << name;
      }
      if (c.max_reports) {
        EXPECT_LE(lines, c.max_reports) << name;
      }
    }
    if (c.max_files >= 1000) {
      std::sort(found.begin(), found.end());
      std::sort(written.begin(), written.end());
      EXPECT_EQ(found, written);
    } else {
      if (c.suffix == RotationSuffix::Counter) {
        EXPECT_LE(n_files, c.max_files + 1);
      } else {
        std::set<std::string> groups;
        for (const auto &[name, text] : files_in(dir.fs_path())) {
          if (name != p.filename().string()) groups.insert(name.substr(name.size() - 16));
        }
        EXPECT_LE(groups.size(), c.max_files);
      }
      // The newest lines are all there.
      for (std::size_t i = written.size() - 3; i < written.size(); ++i) {
        EXPECT_NE(std::find(found.begin(), found.end(), written[i]), found.end());
      }
    }
  }
}

TEST(RotateFilesC, CounterAndNullArguments) {
  TempDir dir;
  fs::path p = dir.fs_path() / "f.emf";
  put(p, "0");
  put(add_extension(p, "1"), "1");
  zul_metrics_rotate_files("f.emf", dir.fs_path().c_str(), ZUL_ROTATION_SUFFIX_COUNTER, 2, 0);
  EXPECT_EQ(files_in(dir.fs_path()), (std::map<std::string, std::string>{{"f.emf.1", "0"}, {"f.emf.2", "1"}}));
  put(p, "x");
  zul_metrics_rotate_files("f.emf", dir.fs_path().c_str(), ZUL_ROTATION_SUFFIX_COUNTER, -1, 0);
  EXPECT_FALSE(fs::exists(p));
  zul_metrics_rotate_files("missing", dir.fs_path().c_str(), ZUL_ROTATION_SUFFIX_COUNTER, 2, 0);
  zul_metrics_rotate_files(nullptr, dir.fs_path().c_str(), ZUL_ROTATION_SUFFIX_COUNTER, 2, 0);
  zul_metrics_rotate_files("f.emf", nullptr, ZUL_ROTATION_SUFFIX_COUNTER, 2, 0);
}

TEST(RotateFilesC, TimestampMergeKeepsWholeNewestLines) {
  TempDir dir;
  fs::path p = dir.fs_path() / "f.json";
  std::time_t now = minute(0);
  WallClock clock = [&now] { return now; };
  fs::path target = add_extension(p, "2025-03-07-14-05");
  put(p, "first\n");
  rotate_files_once("f.json", dir.fs_path(), RotationSuffix::Timestamp, 0, 0, clock);
  EXPECT_EQ(slurp(target), "first\n");
  EXPECT_FALSE(fs::exists(p));
  put(p, "second\n");
  rotate_files_once("f.json", dir.fs_path(), RotationSuffix::Timestamp, 0, 0, clock);
  EXPECT_EQ(slurp(target), "first\nsecond\n");
  EXPECT_FALSE(fs::exists(p));

  // 1,500,000 bytes in 15 lines of 100,000, limited to 1,000,000.
  std::string line(99999, 'a');
  line += '\n';
  std::string old, live;
  for (int i = 0; i < 10; ++i) old += line;
  for (int i = 0; i < 5; ++i) live += line;
  live.back() = '\n';
  put(target, old);
  put(p, live);
  rotate_files_once("f.json", dir.fs_path(), RotationSuffix::Timestamp, 0, 1, clock);
  std::string merged = slurp(target);
  EXPECT_LE(merged.size(), 1000000u);
  EXPECT_EQ(merged.size() % 100000, 0u);
  EXPECT_EQ(merged, (old + live).substr(old.size() + live.size() - merged.size()));
  EXPECT_FALSE(fs::exists(p));
}

}  // namespace
}  // namespace zul::metrics
