/*
 * Checks how a live log file is moved to suffixed names beside it, by counter ("a.log.1") or by
 * minute ("a.log.2025-03-04-10-15"), and how missing directories are created. The suffix helpers
 * and the static rotate() take the time as an argument. The writer from FileRotate::open() mostly
 * gets a FakeClock, so minutes pass without waiting. Rotation and write calls return an optional
 * error, hence ASSERT_FALSE for success. The tests that touch files each use their own temporary
 * directory and judge the result by its contents.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "log/rotate.h"
#include "support/temp_dir.h"

namespace {

using namespace zul::log;
using zul::add_extension;
using zul::create_dir_all;
using zul::create_dir_all_with_permissions;
using zul::test::exists;
using zul::test::list_dir;
using zul::test::read_file;
using zul::test::TempDir;
using zul::test::write_file;
using std::chrono::seconds;

// 2025-03-04 10:15:00 UTC.
constexpr std::int64_t k1015 = 1741083300;

// Serves both the monotonic and the UTC time, and advance() moves them together so that spacing
// and suffixes agree. The writer gets a plain pointer to it, so the clock is declared before the
// writer and outlives it.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() override { return mono; }
  std::int64_t utc_seconds() override { return utc; }
  void advance(seconds s) {
    mono += s;
    utc += s.count();
  }
  std::chrono::steady_clock::time_point mono{seconds(1000)};
  std::int64_t utc = k1015;
};

// The suffix is added after the whole name; an existing ".log" is kept, not replaced.
TEST(RotateSuffix, AddExtension) {
  EXPECT_EQ(add_extension("viewer.log", "3"), "viewer.log.3");
  EXPECT_EQ(add_extension("viewer", "3"), "viewer.3");
  EXPECT_EQ(add_extension("/d/a.log", "2025-03-04-10-15"), "/d/a.log.2025-03-04-10-15");
}

// The form is strict: a real calendar minute, then optionally a dot and a counter that fits 32
// bits. A missing counter reads as 0. "1" is refused, so files of the counter scheme are not taken
// for timestamped ones.
TEST(RotateSuffix, ParseTimestampSuffix) {
  const struct {
    const char *text;
    bool ok;
    std::int64_t when;
    std::uint32_t counter;
  } cases[] = {
      {"2025-03-04-10-15", true, k1015, 0},
      {"2025-03-04-10-15.2", true, k1015, 2},
      {"2025-03-04-10-15.4294967295", true, k1015, 4294967295u},
      {"2025-03-04-10-15.4294967296", false, 0, 0},
      {"2025-03-04-10-15.x", false, 0, 0},
      {"2025-03-04-10-15.", false, 0, 0},
      {"2025-03-04-10-15.1.2", false, 0, 0},
      {"old", false, 0, 0},
      {"1", false, 0, 0},
      {"2025-02-30-10-15", false, 0, 0},
      {"2025-03-04-24-00", false, 0, 0},
      {"2025-03-04-10", false, 0, 0},
      {"2025-03-04-10-15-00", false, 0, 0},
  };
  for (const auto &c : cases) {
    const auto parsed = parse_timestamp_suffix(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->first, c.when) << c.text;
      EXPECT_EQ(parsed->second, c.counter) << c.text;
    }
  }
}

// Seconds are dropped, so 10:15:59 still gives "10-15". If that minute is already in the set, the
// suffix gets the highest counter plus one: after 0 comes ".1", after 1 comes ".2". At 4294967295
// the counter stays where it is instead of wrapping to 0.
TEST(RotateSuffix, NextTimestampSuffix) {
  RotatedSet set;
  EXPECT_EQ(next_timestamp_suffix(k1015, set), "2025-03-04-10-15");
  // An entry holds the time of the minute, the counter and the suffix text. One from another
  // minute does not affect the counter.
  set.emplace(k1015 - 60, 0, "2025-03-04-10-14");
  EXPECT_EQ(next_timestamp_suffix(k1015 + 59, set), "2025-03-04-10-15");
  set.emplace(k1015, 0, "2025-03-04-10-15");
  EXPECT_EQ(next_timestamp_suffix(k1015, set), "2025-03-04-10-15.1");
  set.emplace(k1015, 1, "2025-03-04-10-15.1");
  EXPECT_EQ(next_timestamp_suffix(k1015, set), "2025-03-04-10-15.2");
  set.emplace(k1015, 4294967295u, "2025-03-04-10-15.4294967295");
  EXPECT_EQ(next_timestamp_suffix(k1015, set), "2025-03-04-10-15.4294967295");
}

// With a maximum of 3, each file moves up one number and the old ".3" is lost: "content.2" ends up
// in ".3" and "content.3" is gone. The live file is moved away and not created again.
TEST(RotateFiles, CounterSchemeShiftsFiles) {
  TempDir dir;
  const std::string live = dir / "a.log";
  for (const char *n : {"", ".1", ".2", ".3"}) write_file(live + n, std::string("content") + n);
  ASSERT_FALSE(FileRotate::rotate(live, 0, 3, k1015));
  EXPECT_FALSE(exists(live));
  EXPECT_EQ(read_file(live + ".1"), "content");
  EXPECT_EQ(read_file(live + ".2"), "content.1");
  EXPECT_EQ(read_file(live + ".3"), "content.2");
  EXPECT_EQ(list_dir(dir.path()).size(), 3u);
}

TEST(RotateFiles, CounterSchemeWithNoRotationsDeletesLiveFile) {
  TempDir dir;
  write_file(dir / "a.log", "x");
  ASSERT_FALSE(FileRotate::rotate(dir / "a.log", 0, 0, k1015));
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Neither case is an error: rotate() reports success and changes nothing, for a missing file as
// well as for a directory of that name.
TEST(RotateFiles, MissingOrNonRegularLiveFileIsLeftAlone) {
  TempDir dir;
  EXPECT_FALSE(FileRotate::rotate(dir / "a.log", 0, 3, k1015));
  ASSERT_EQ(::mkdir((dir / "b.log").c_str(), 0700), 0);
  EXPECT_FALSE(FileRotate::rotate(dir / "b.log", 1, 3, k1015));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"b.log"});
}

TEST(RotateFiles, TimestampSchemeCountsWithinAMinuteAndKeepsMax) {
  TempDir dir;
  const std::string live = dir / "a.log";
  // These three names share the "a.log." start but are not valid timestamp suffixes, so they must
  // neither be deleted nor counted towards the maximum.
  write_file(dir / "a.log.old", "keep");
  write_file(dir / "a.log.2025-03-04-10-15.x", "keep");
  write_file(dir / "a.log.1", "keep");
  for (int i = 0; i < 3; ++i) {
    write_file(live, "r" + std::to_string(i));
    ASSERT_FALSE(FileRotate::rotate(live, 1, 5, k1015 + 10));
  }
  EXPECT_EQ(read_file(live + ".2025-03-04-10-15"), "r0");
  EXPECT_EQ(read_file(live + ".2025-03-04-10-15.1"), "r1");
  EXPECT_EQ(read_file(live + ".2025-03-04-10-15.2"), "r2");

  // With max 2, the oldest are deleted; files that are not ours stay.
  write_file(live, "r3");
  // This rotation happens at 10:17, which makes four timestamped files: 10-15, 10-15.1, 10-15.2
  // and 10-17. The two newest, 10-15.2 and 10-17, are kept.
  ASSERT_FALSE(FileRotate::rotate(live, 1, 2, k1015 + 120));
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"a.log.1", "a.log.2025-03-04-10-15.2", "a.log.2025-03-04-10-15.x",
                                      "a.log.2025-03-04-10-17", "a.log.old"}));
}

// Unlike the counter scheme, which leaves nothing when the maximum is 0, the timestamp scheme
// keeps the file it has just rotated and deletes the older ones.
TEST(RotateFiles, TimestampSchemeWithNoRotationsKeepsNewestOnly) {
  TempDir dir;
  const std::string live = dir / "a.log";
  write_file(live + ".2025-03-04-10-14", "old");
  write_file(live, "new");
  ASSERT_FALSE(FileRotate::rotate(live, 1, 0, k1015));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.log.2025-03-04-10-15"});
}

// Counter suffixes are the default; size, startup and interval rotation stay off until a test
// turns them on.
FileRotate::Options options(const std::string &path) {
  FileRotate::Options o;
  o.path = path;
  o.max_rotations = 3;
  return o;
}

// The file is over its limit of 100 bytes from the first write, so what holds the rotation back is
// the 60 seconds that must pass since the start. Both write() and flush() are tried while waiting.
TEST(FileRotateWriter, SizeRotationWaitsSixtySecondsAfterStart) {
  TempDir dir;
  FakeClock clock;
  auto o = options(dir / "a.log");
  o.size_rotation = true;
  o.max_size = 100;
  zul::IoError error;
  auto writer = FileRotate::open(o, error, &clock);
  ASSERT_TRUE(writer) << error.to_string();
  ASSERT_FALSE(writer->write(std::string(150, 'x')));
  clock.advance(seconds(30));
  ASSERT_FALSE(writer->write("a\n"));
  ASSERT_FALSE(writer->flush());
  EXPECT_FALSE(exists(dir / "a.log.1"));
  clock.advance(seconds(30));  // exactly 60 s: the spacing is strict
  ASSERT_FALSE(writer->flush());
  EXPECT_FALSE(exists(dir / "a.log.1"));
  clock.advance(seconds(1));
  ASSERT_FALSE(writer->write("b\n"));
  // The rotation comes before the new text is written: the old file holds 150 + 2 bytes, and "b\n"
  // opens the new one.
  EXPECT_EQ(read_file(dir / "a.log.1").size(), 152u);
  EXPECT_EQ(read_file(dir / "a.log"), "b\n");
  EXPECT_EQ(writer->current_size(), 2u);
}

TEST(FileRotateWriter, ZeroSizeLimitMeansNoSizeRotation) {
  TempDir dir;
  FakeClock clock;
  auto o = options(dir / "a.log");
  zul::IoError error;
  auto writer = FileRotate::open(o, error, &clock);
  ASSERT_TRUE(writer);
  ASSERT_FALSE(writer->write(std::string(1000, 'x')));
  clock.advance(seconds(3600));
  ASSERT_FALSE(writer->flush());
  EXPECT_FALSE(exists(dir / "a.log.1"));
}

// The size check in open() does not wait 60 seconds: the clock never moves here, yet the 200 byte
// file is rotated and the writer starts with an empty one.
TEST(FileRotateWriter, OversizedFileRotatesAtStartup) {
  TempDir dir;
  FakeClock clock;
  write_file(dir / "a.log", std::string(200, 'o'));
  auto o = options(dir / "a.log");
  o.size_rotation = true;
  o.max_size = 100;
  zul::IoError error;
  auto writer = FileRotate::open(o, error, &clock);
  ASSERT_TRUE(writer);
  EXPECT_EQ(read_file(dir / "a.log.1").size(), 200u);
  EXPECT_EQ(writer->current_size(), 0u);
  ASSERT_FALSE(writer->write("n"));
  EXPECT_EQ(read_file(dir / "a.log"), "n");
}

TEST(FileRotateWriter, RotateAtStartup) {
  TempDir dir;
  FakeClock clock;
  auto o = options(dir / "a.log");
  o.rotate_at_startup = true;
  zul::IoError error;
  auto writer = FileRotate::open(o, error, &clock);  // no live file: nothing to rotate
  ASSERT_TRUE(writer);
  ASSERT_FALSE(writer->write("first"));
  // The first writer must be gone before the second opens the same path and moves the file away.
  writer.reset();
  writer = FileRotate::open(o, error, &clock);
  ASSERT_TRUE(writer);
  EXPECT_EQ(read_file(dir / "a.log.1"), "first");
  EXPECT_EQ(read_file(dir / "a.log"), "");
}

TEST(FileRotateWriter, IntervalRotationWithTimestampSuffixes) {
  TempDir dir;
  FakeClock clock;
  auto o = options(dir / "a.log");
  o.rotation_suffix = 1;
  o.rotation_interval = 1;  // every minute
  // The context is never iterated, so the timer does not fire by itself; the flush() calls below
  // take its place.
  GMainContext *context = g_main_context_new();
  zul::IoError error;
  auto writer = FileRotate::open(o, error, &clock, context);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->has_timer());
  EXPECT_EQ(writer->timer_period(), 60u);
  ASSERT_FALSE(writer->write("one\n"));
  clock.advance(seconds(45));
  ASSERT_FALSE(writer->flush());
  // 45 of the 60 seconds have passed, and flush() sets the timer again for the remaining 15.
  EXPECT_EQ(writer->timer_period(), 15u);  // what is left of the interval
  clock.advance(seconds(16));
  // Nothing written: the timer's flush rotates even an idle file.
  ASSERT_FALSE(writer->flush());
  // The suffix is the minute of the rotation, 10:16:01, not the minute in which "one" was written.
  EXPECT_EQ(read_file(dir / "a.log.2025-03-04-10-16"), "one\n");
  EXPECT_EQ(writer->timer_period(), 60u);
  // The next rotation falls at 10:17:02, and this time write() triggers it.
  clock.advance(seconds(61));
  ASSERT_FALSE(writer->write("two\n"));
  EXPECT_TRUE(exists(dir / "a.log.2025-03-04-10-17"));  // the empty file rotated
  EXPECT_EQ(read_file(dir / "a.log"), "two\n");
  // The writer goes first because its timer was set up with this context.
  writer.reset();
  g_main_context_unref(context);
}

// Access 0 gives 0666 and 1 gives 0600; an unknown value such as 7 falls back to the private 0600.
// The umask is cleared so that the mode on disk is the one asked for.
TEST(FileRotateWriter, AccessModeSelectsFileMode) {
  TempDir dir;
  const mode_t old = ::umask(0);
  for (const auto &[access, mode] : {std::pair{0u, 0666u}, std::pair{1u, 0600u}, std::pair{7u, 0600u}}) {
    auto o = options(dir / ("m" + std::to_string(access) + ".log"));
    o.access_mode = access;
    zul::IoError error;
    auto writer = FileRotate::open(o, error);
    ASSERT_TRUE(writer);
    struct stat st;
    ASSERT_EQ(::stat(o.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << access;
  }
  ::umask(old);
}

// open() does not create missing parent directories. It returns nothing and fills in the error.
TEST(FileRotateWriter, OpenErrorIsReturned) {
  TempDir dir;
  auto o = options(dir / "missing/a.log");
  zul::IoError error;
  EXPECT_FALSE(FileRotate::open(o, error));
  EXPECT_EQ(error.to_string(), "No such file or directory (os error 2)");
}

// The mode is given to the directories that the call creates, here y and z. An existing one keeps
// its own, which is why x starts with a different mode, 0700.
TEST(CreateDirs, WithPermissions) {
  TempDir dir;
  const mode_t old = ::umask(022);
  ASSERT_EQ(::mkdir((dir / "x").c_str(), 0700), 0);
  ASSERT_FALSE(create_dir_all_with_permissions(dir / "x/y/z", 0755));
  struct stat st;
  for (const char *p : {"x/y", "x/y/z"}) {
    ASSERT_EQ(::stat((dir / p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  ASSERT_EQ(::stat((dir / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // existing: unchanged
  ASSERT_FALSE(create_dir_all_with_permissions(dir / "x", 0755));
  ASSERT_EQ(::stat((dir / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  write_file(dir / "f", "");
  const auto error = create_dir_all_with_permissions(dir / "f/sub", 0755);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "Not a directory (os error 20)");
  ::umask(old);
}

// Kind 1 gives 0755, 3 and 4 give 0777, and the others tried give 0700. Here the error text also
// gets a "Cannot create dir, " prefix.
TEST(CreateDirs, ByAccessKind) {
  TempDir dir;
  const mode_t old = ::umask(0);
  const struct {
    std::uint32_t access;
    unsigned mode;
  } cases[] = {{1, 0755}, {3, 0777}, {4, 0777}, {0, 0700}, {2, 0700}};
  for (const auto &c : cases) {
    // A separate parent for each kind makes the call create the directories anew, since existing
    // ones would keep their mode.
    const std::string path = dir / ("k" + std::to_string(c.access) + "/leaf");
    ASSERT_FALSE(create_dir_all(path, c.access));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.access;
  }
  write_file(dir / "f", "");
  const auto error = create_dir_all(dir / "f/sub", 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "Cannot create dir, Not a directory (os error 20)");
  ::umask(old);
}

}  // namespace
