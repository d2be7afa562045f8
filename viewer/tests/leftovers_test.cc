#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <utime.h>

#include <gtest/gtest.h>

#include "app/leftovers.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

void leftover_write(const std::string &path, std::time_t age_seconds = 0) {
  std::ofstream(path) << "x";
  if (age_seconds > 0) {
    struct utimbuf times {};
    times.actime = times.modtime = std::time(nullptr) - age_seconds;
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
}

std::set<std::string> leftover_names(const std::string &folder) {
  std::set<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(RunLeftovers, NamesOfSavesAndDownloads) {
  struct Case {
    const char *name;
    bool save;      // of "connections.plist"
    bool download;
  };
  const Case cases[] = {
      {"connections.plist.Ab12Cd", true, false},
      {"connections.plist.Ab12C", false, false},
      {"connections.plist.Ab12Cd7", false, false},
      {"connections.plist.Ab-2Cd", false, false},
      {"connections.plistXAb12Cd", false, false},
      {"report.pdf.0123456789abcdef.part", false, true},
      {".0123456789abcdef.part", false, false},
      {"report.pdf.0123456789ABCDEF.part", false, false},
      {"report.pdf.0123456789abcde.part", false, false},
      {"report.pdf-0123456789abcdef.part", false, false},
      {"report.pdf.part", false, false},
      {"report.pdf.0123456789abcdef.partial", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(is_save_leftover(c.name, "connections.plist"), c.save) << c.name;
    EXPECT_EQ(is_download_leftover(c.name), c.download) << c.name;
  }
}

// A killed run's leftovers go; what may belong to another running viewer
// (a save under a minute old, a part file held locked or just finished and
// unlocked for its rename), what is no
// leftover, and what is not a plain file stay.
TEST(RunLeftovers, RemovedAtStartExceptWhatIsInUse) {
  zul::test::TempDir state, downloads;
  const std::string s = state.path(), d = downloads.path();
  leftover_write(s + "/connections.plist");
  leftover_write(s + "/connections.plist.Ab12Cd", 3600);  // a killed save
  leftover_write(s + "/connections.plist.Zz9Yy8");        // another instance's save in flight
  leftover_write(s + "/known_hosts.json.Qw3Er4", 3600);   // no such stored file here: not ours to judge
  leftover_write(d + "/report.pdf.0123456789abcdef.part", 3600);
  leftover_write(d + "/busy.bin.fedcba9876543210.part", 3600);
  leftover_write(d + "/done.bin.00112233445566aa.part");  // written to the end a moment ago
  leftover_write(d + "/report.pdf");
  leftover_write(d + "/film.mkv.part");  // another program's
  ASSERT_EQ(::symlink((d + "/report.pdf").c_str(), (d + "/link.txt.00000000000000aa.part").c_str()), 0);
  const int busy = ::open((d + "/busy.bin.fedcba9876543210.part").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX | LOCK_NB), 0);

  const auto removed = remove_run_leftovers({s}, {d});
  ::close(busy);
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{s + "/connections.plist.Ab12Cd", d + "/report.pdf.0123456789abcdef.part"}));
  EXPECT_EQ(leftover_names(s), (std::set<std::string>{"connections.plist", "connections.plist.Zz9Yy8",
                                                      "known_hosts.json.Qw3Er4"}));
  EXPECT_EQ(leftover_names(d), (std::set<std::string>{"busy.bin.fedcba9876543210.part", "done.bin.00112233445566aa.part",
                                                      "report.pdf", "film.mkv.part", "link.txt.00000000000000aa.part"}));
  // A folder that is not there is no failure.
  EXPECT_TRUE(remove_run_leftovers({s + "/missing"}, {d + "/missing"}).empty());
}

}  // namespace
}  // namespace zul::viewer
