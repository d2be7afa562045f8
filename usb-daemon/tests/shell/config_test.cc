#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ivo/config.hpp"
#include "ivo/plist_file.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace ivo::config;

TEST(DaemonConfigTest, DefaultsAndDeletion) {
  ivo::testing_support::TempRoot root;
  EXPECT_EQ(getString("auth_group"), "_zulusb");
  EXPECT_EQ(getString("control_group"), "");
  EXPECT_EQ(getInt("loglevel"), 5);
  EXPECT_EQ(getInt("tcp_rcvbuf"), 1048576);
  EXPECT_EQ(getInt("optimize-usb-traffic"), 0);
  set("auth_group", Value(std::string("wheel")));
  EXPECT_EQ(getString("auth_group"), "wheel");
  set("auth_group", std::nullopt);
  EXPECT_EQ(getString("auth_group"), "_zulusb");
  // Stored loglevel and traceflags are ignored.
  set("loglevel", Value(std::int64_t{7}));
  EXPECT_EQ(getInt("loglevel"), 5);
  set("compress", Value(std::string("2")));
  EXPECT_EQ(getInt("compress"), 2);
  set("compress", Value(std::int64_t{1}));
  EXPECT_EQ(getInt("compress"), 1);
  EXPECT_EQ(getString("compress"), "");  // a number is no text
  struct stat st {};
  ASSERT_EQ(stat(ivo::paths().settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DaemonConfigTest, LeadingInt) {
  EXPECT_EQ(leadingInt("12abc"), 12);
  EXPECT_EQ(leadingInt("abc"), 0);
  EXPECT_EQ(leadingInt(" -3"), -3);
  EXPECT_EQ(leadingInt("99999999999"), 2147483647);
}

TEST(DaemonConfigTest, LegacyDictionaryIsImportedOnceAndDeleted) {
  ivo::testing_support::TempRoot root;
  std::ofstream(ivo::paths().legacySettings)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>auth_group</key><string>legacy</string><key>compress</key><integer>2</integer>"
         "</dict></plist>\n";
  EXPECT_EQ(getString("auth_group"), "legacy");
  EXPECT_EQ(getInt("compress"), 2);
  struct stat st {};
  EXPECT_NE(stat(ivo::paths().legacySettings.c_str(), &st), 0);
}

TEST(DaemonConfigTest, LegacyArrayStaysAndChangesNothing) {
  ivo::testing_support::TempRoot root;
  std::ofstream(ivo::paths().legacySettings)
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(getString("auth_group"), "_zulusb");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("config: could not read config\n"), std::string::npos) << err;
  struct stat st {};
  EXPECT_EQ(stat(ivo::paths().legacySettings.c_str(), &st), 0);
  EXPECT_FALSE(parseLegacy("not a plist").error.empty());
}

TEST(DaemonConfigTest, StoredFileReader) {
  auto entries = parseStored("[settings]\nauth_group=s:wheel\ncompress=i:2\nodd=plain\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(parseStored("garbage [[").empty());
}

}  // namespace

namespace {

// A damaged legacy file with a NUL byte inside a text: read, not a stop.
TEST(DaemonConfigTest, LegacyTextWithNulByte) {
  std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>auth_group</key><string>le";
  plist.push_back('\0');
  plist += "gacy</string></dict></plist>";
  auto parsed = ivo::config::parseLegacy(plist);
  EXPECT_TRUE(parsed.error.empty());
}

}  // namespace

namespace {

TEST(PlistFileTest, SaveReplacesAndCreateReads) {
  ivo::testing_support::TempRoot root;
  const std::string path = root.path() + "/init.plist";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ivo::config::plistCreate(path), nullptr);  // missing: silently
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::ofstream(path) << "old";
  ivo::config::Plist list(plist_new_dict());
  plist_dict_set_item(list.get(), "shares", plist_new_array());
  ASSERT_TRUE(ivo::config::plistSave(path, list.get()));
  auto back = ivo::config::plistCreate(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(plist_get_node_type(back.get()), PLIST_DICT);
  EXPECT_NE(plist_dict_get_item(back.get(), "shares"), nullptr);
  std::ofstream(path) << "<plist><dict><key>x";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ivo::config::plistCreate(path), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "config: file '" + path + "' is not plist or damaged\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ivo::config::plistSave("", list.get()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "config: ivousb_plist_save(): bad arguments\n");
}

}  // namespace
