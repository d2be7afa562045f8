#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

CommandLineOptions startup_cli(std::vector<std::string> urls, bool version = false, bool reset = false,
                               bool standalone = false) {
  CommandLineOptions cli;
  cli.urls = std::move(urls);
  cli.version = version;
  cli.reset = reset;
  cli.standalone = standalone;
  return cli;
}

TEST(Startup, EdgesOfTheLaunch) {
  using Kind = LaunchDecision::Kind;
  const FileExists none = [](const std::string &) { return false; };
  struct Case {
    const char *what;
    CommandLineOptions cli;
    bool other;
    LaunchDecision want;
  };
  const std::vector<Case> cases = {
      {"version wins over reset", startup_cli({}, true, true), true, {Kind::print_version, {}}},
      {"reset", startup_cli({"h"}, false, true), true, {Kind::reset, {}}},
      {"a bare host is forwarded as zul://host", startup_cli({"host"}), true, {Kind::hand_over, {"zul://host"}}},
      {"no argument activates the running one", startup_cli({}), true, {Kind::activate_running, {}}},
      {"standalone starts fully", startup_cli({"host"}, false, false, true), true, {Kind::start, {}}},
      {"alone starts", startup_cli({"host"}), false, {Kind::start, {}}},
      {"three URLs are all forwarded",
       startup_cli({"a", "zul://b?user=x", "https://c/"}),
       true,
       {Kind::hand_over, {"zul://a", "zul://b?user=x", "https://c/"}}},
      {"text that is no URI is dropped", startup_cli({"bad host", "zul://%zz"}), true, {Kind::activate_running, {}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide_launch(c.cli, c.other, none), c.want);
  }
}

TEST(Startup, FilesBecomeFileUrisAndOpenWindows) {
  zul::test::TempDir dir;
  const std::string path = dir.path() + "/desk one.zul";
  std::ofstream(path) << "[version]\nformat=1.0\n\n[connect]\nhost=desk.example.com\n";
  const auto uris = handover_uris({path}, path_is_file);
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_EQ(uris[0].rfind("file://", 0), 0u);
  EXPECT_NE(uris[0].find("desk%20one.zul"), std::string::npos);

  // A launcher may pass the file as its file:// URI: read as the file.
  const auto windows =
      command_line_windows({path, "zul://other.example.com", "zul://[::1", uris[0]}, path_is_file);
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_TRUE(windows[0].data.has_value());
  EXPECT_TRUE(windows[1].data.has_value());
  EXPECT_FALSE(windows[2].data.has_value());
  ASSERT_TRUE(windows[3].data.has_value()) << windows[3].reason;
  EXPECT_TRUE(windows[3].is_file);
  EXPECT_EQ(windows[3].entry, path);
  EXPECT_EQ(windows[3].data->config.host, "desk.example.com");

  // Forwarded to the running viewer, each entry is a window as on a fresh
  // start: one that yields nothing says why, the ones after it still open.
  const auto forwarded = command_line_windows({"file:///no/such/file.zul", "zul://second.example.com", uris[0]},
                                              path_is_file);
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_FALSE(forwarded[0].data.has_value());
  EXPECT_TRUE(forwarded[0].is_file);
  EXPECT_NE(forwarded[0].reason.find("No such file"), std::string::npos) << forwarded[0].reason;
  ASSERT_TRUE(forwarded[1].data.has_value());
  EXPECT_EQ(forwarded[1].data->config.host, "second.example.com");
  ASSERT_TRUE(forwarded[2].data.has_value());
  EXPECT_EQ(forwarded[2].data->config.host, "desk.example.com");

  // A path with nothing there goes over as a file, never as a host name.
  const auto missing = handover_uris({dir.path() + "/gone.zul", "notes/gone"}, path_is_file);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0], "file://" + dir.path() + "/gone.zul");
  EXPECT_EQ(missing[1].rfind("file:///", 0), 0u) << missing[1];
}

// An entry that cannot be used says why, and a path is read as a file even
// when nothing readable is there (it never becomes a host name).
TEST(Startup, EntriesWithoutDataSayWhy) {
  zul::test::TempDir dir;
  const std::string folder = dir.path() + "/folder.zul";
  std::filesystem::create_directory(folder);
  const std::string garbage = dir.path() + "/garbage.zul";
  std::ofstream(garbage) << "[[[\n";
  const std::string no_host = dir.path() + "/nohost.zul";
  std::ofstream(no_host) << "[version]\nformat=1.0\n\n[connect]\nport=443\n";
  struct Case {
    std::string entry;
    bool file;
    std::string reason_part;
  };
  const Case cases[] = {
      {"zul://host:99999", false, "invalid port number"},
      {"ftp://host", false, "unsupported scheme"},
      {dir.path() + "/missing.zul", true, "No such file or directory"},
      {"missing.zul", true, "No such file or directory"},
      // Read as files for their slash: said so, with how an address is written.
      {"zul//desk.example.com:8443", true, "as it has a slash; an address is written as zul://host:port"},
      {"desk.example.com:8443/", true, "No such file or directory (read as a connection file"},
      {"file://" + dir.path() + "/missing.zul", true, "No such file or directory"},
      {folder, true, "Not a regular file"},
      {garbage, true, "not a key-value pair"},
      {no_host, true, "names no host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    const auto windows = command_line_windows({c.entry}, path_is_file);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_FALSE(windows[0].data.has_value());
    EXPECT_EQ(windows[0].is_file, c.file);
    EXPECT_NE(windows[0].reason.find(c.reason_part), std::string::npos) << windows[0].reason;
  }
  EXPECT_FALSE(command_line_windows({"desk.example.com"}, path_is_file)[0].is_file);
}

TEST(Startup, RecentMenuTitlesAreShortHostsOfDistinctEntries) {
  auto config = [](std::string host) {
    ConnectionConfig c;
    c.host = std::move(host);
    return c;
  };
  EXPECT_TRUE(recent_menu_entries({}).empty());
  EXPECT_EQ(recent_menu_entries({config("desk.a.example"), config("desk.b.example"), config("192.168.1.20")}),
            (std::vector<RecentMenuEntry>{{"desk", 0}, {"desk", 1}, {"192.168.1.20", 2}}));
}

TEST(Startup, VersionLine) {
  EXPECT_EQ(version_line(std::string("1.2"), std::nullopt), "Belvar ZUL 1.2 (?)");
}

}  // namespace
}  // namespace zul::viewer
