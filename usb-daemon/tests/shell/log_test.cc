#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ivo/log.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace ivo::log;

TEST(DaemonLogTest, EscapesControlBytes) {
  struct Case {
    std::string in, out;
  };
  for (const Case &c : {Case{"a\nb", "a\\nb"}, Case{"t\tr\r", "t\\tr\\r"}, Case{std::string("\x01\x7f", 2), "\\x01\\x7f"},
                        Case{"\xc3\xa9", "\xc3\xa9"}})
    EXPECT_EQ(escapeText(c.in), c.out);
  // 3000 control bytes: 4 characters each, cut where 4095 would be passed.
  std::string escaped = escapeText(std::string(3000, '\x02'));
  EXPECT_EQ(escaped.size(), 4092u);
  EXPECT_EQ(escapeText(std::string(5000, 'x')).size(), 4095u);
}

TEST(DaemonLogTest, Tags) {
  EXPECT_EQ(queueTag("com.belvar.usb-host-daemon.pm"), "[pm]");
  EXPECT_EQ(queueTag("com.belvar.usb-host-daemon.control-1"), "[control-1]");
  EXPECT_EQ(queueTag("main-thread"), "[main]");
  EXPECT_EQ(queueTag(""), "");
  EXPECT_EQ(bracketTag("launchd"), "[launchd]");
  EXPECT_EQ(bracketTag("a-very-long-tag-name-here"), "[a-very-long-tag-n");
}

TEST(DaemonLogTest, Lines) {
  EXPECT_EQ(formatLine(false, 86400, 42, "[pm]", kError, "text"), "1970-01-02 00:00:00,000042               [pm] ERR text\n");
  EXPECT_EQ(formatLine(false, 0, 0, "", kNotice, "x"), "-,000000                        x\n");
  EXPECT_EQ(formatLine(true, 0, 0, "[install]", kError, "bad"), "[install]         [ERR] bad\n");
  EXPECT_EQ(formatLine(true, 0, 0, "", kInfo, "ok"), "                   ok\n");
  EXPECT_EQ(levelLabel(kEmergency), "EMR");
  EXPECT_EQ(levelLabel(kWarning), "WAR");
  EXPECT_EQ(levelLabel(kNotice), "");
}

TEST(DaemonLogTest, RotatesAtTwentyMebibytes) {
  ivo::testing_support::TempRoot root;
  std::string path = root.path() + "/r.log";
  ASSERT_EQ(truncate((path).c_str(), 0), -1);
  { std::ofstream(path).put('x'); }
  ASSERT_EQ(truncate(path.c_str(), kRotateSize - 1), 0);
  EXPECT_FALSE(rotateIfFull(path));
  ASSERT_EQ(truncate(path.c_str(), kRotateSize), 0);
  for (int i = 0; i <= 9; ++i) std::ofstream(path + "." + std::to_string(i)) << i;
  EXPECT_TRUE(rotateIfFull(path));
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);
  ASSERT_EQ(stat((path + ".0").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kRotateSize);
  std::ifstream nine(path + ".9");
  std::string content;
  nine >> content;
  EXPECT_EQ(content, "8");  // the old .9 went, .8 moved up
}

TEST(DaemonLogTest, FileSinkWritesFilteredLinesAndRecreatesTheFile) {
  ivo::testing_support::TempRoot root;
  std::string path = root.path() + "/d.log";
  ASSERT_TRUE(setup({Mode::File, path, 5}));
  message(kNotice, "first\nline");
  message(kInfo, "not written at level 5");
  tagged(kError, "pm", "tagged {}", 7);
  EXPECT_EQ(setLogLevel(8), -1);
  EXPECT_EQ(getLogLevel(), 5);
  unlink(path.c_str());
  message(kWarning, "after removal");
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("first\\nline"), std::string::npos);  // in the removed file
  EXPECT_NE(all.find(" WAR after removal\n"), std::string::npos) << all;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(DaemonLogTest, RefusedLevelIsLogged) {
  ivo::testing_support::TempRoot root;
  std::string path = root.path() + "/e.log";
  ASSERT_TRUE(setup({Mode::File, path, 5}));
  message(kNotice, "first\nline");
  message(kInfo, "hidden");
  EXPECT_EQ(setLogLevel(8), -1);
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("first\\nline\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("hidden"), std::string::npos);
  EXPECT_NE(all.find(" ERR Can't change log level to: 8\n"), std::string::npos) << all;
  EXPECT_EQ(levelFromSetting(-1), 7);
  EXPECT_EQ(levelFromSetting(6), 6);
  EXPECT_EQ(levelFromSetting(9), 7);
}

}  // namespace
