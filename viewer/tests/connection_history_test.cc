#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <set>

#include "platform/constants.hpp"
#include "model/connection_history.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.h"

namespace zul::viewer {
namespace {

ConnectionConfig history_config(std::string host, std::optional<std::string> user = std::nullopt,
                                std::optional<std::uint16_t> port = std::nullopt) {
  ConnectionConfig c;
  c.host = std::move(host);
  c.username = std::move(user);
  c.port = port;
  return c;
}

std::string history_run(const std::string &command) {
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

using ConfigList = std::vector<ConnectionConfig>;

class HistoryTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "support/connections.plist"; }
  zul::test::TempDir dir_;
  SearchIndex index_;
};

TEST_F(HistoryTest, TwentyFirstEntryEvictsTheOldest) {
  ConnectionHistory history(path(), index_);
  int changes = 0;
  history.observe([&] { ++changes; });
  for (int i = 0; i < 21; ++i) history.add(history_config("h" + std::to_string(i), "u", 443));
  EXPECT_EQ(history.all().size(), 20u);
  EXPECT_EQ(history.all().front().host, "h20");
  EXPECT_EQ(history.all().back().host, "h1");
  EXPECT_EQ(index_.items().count("u@h0:443"), 0u);
  ASSERT_EQ(index_.items().count("u@h1:443"), 1u);
  const SearchItem &item = index_.items().at("u@h20:443");
  EXPECT_EQ(item.domain_identifier, bundle_id());
  EXPECT_EQ(item.title, "h20");
  EXPECT_EQ(item.content_description, app_name() + " Connection");
  EXPECT_EQ(item.keywords, (std::vector<std::string>{"h20", "zul://u@h20:443"}));
  EXPECT_EQ(changes, 22);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another reader of binary property lists sees the same list.
  const std::string python = history_run(
      "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\"), fmt=plistlib.FMT_BINARY); "
      "print(len(d), d[0][\"host\"], d[0][\"username\"], d[0][\"port\"], d[19][\"host\"], sorted(d[0]))' " + path());
  EXPECT_EQ(python, "20 h20 u 443 h1 ['host', 'port', 'username']\n");
  ConnectionHistory reread(path(), index_);
  ASSERT_EQ(reread.all().size(), 20u);
  EXPECT_EQ(reread.all()[0].url(), "zul://u@h20:443");
}

TEST_F(HistoryTest, SameIdentityMovesToTheFront) {
  ConnectionHistory history(path(), index_);
  history.add(history_config("Alpha", "Bob", 1));
  history.add(history_config("other"));
  auto again = history_config("Alpha", "Bob", 1);
  again.session = "s2";
  again.alias = "kept in memory";
  history.add(again);
  ASSERT_EQ(history.all().size(), 2u);
  EXPECT_EQ(history.all()[0].port, 1);
  EXPECT_EQ(history.all()[0].session, "s2");
  EXPECT_EQ(history.all()[0].alias, "kept in memory");
  EXPECT_EQ(ConnectionHistory(path(), index_).all()[0].alias, std::nullopt);
  EXPECT_EQ(history.filter("bob@al").size(), 1u);
  EXPECT_EQ(history.filter("ALPHA").size(), 1u);
  EXPECT_TRUE(history.filter("").empty());
  EXPECT_EQ(history.config("Bob@Alpha:1")->session, "s2");
  EXPECT_EQ(history.config("other")->host, "other");  // no port: the bare identity
  EXPECT_EQ(history.config("bob@alpha:1"), std::nullopt);
}

TEST_F(HistoryTest, HostsDifferingByCaseAreOneEntryUsersAreNot) {
  ConnectionHistory history(path(), index_);
  history.add(history_config("Host.Example", "Dan", 443));
  history.add(history_config("other.example"));
  history.add(history_config("host.EXAMPLE", "Dan", 443));  // the same server: to the front, as last written
  history.add(history_config("host.example", "dan", 443));  // another user
  ASSERT_EQ(history.all().size(), 3u);
  EXPECT_EQ(history.all()[0].username, "dan");
  EXPECT_EQ(history.all()[1].host, "host.EXAMPLE");
  EXPECT_EQ(history.all()[1].username, "Dan");
  EXPECT_EQ(index_.items().count("Dan@host.example:443"), 1u);
  EXPECT_EQ(index_.items().size(), 3u);
  // An identifier of the host as it was written finds it.
  EXPECT_EQ(history.config("Dan@Host.Example:443")->host, "host.EXAMPLE");
  // A list saved before holds the server twice: the most recent stays.
  ConfigList twice{history_config("Box.Example", "u", 1), history_config("box.example", "u", 1),
                   history_config("box.example", "U", 1)};
  {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << ConnectionHistory::encode(twice);
  }
  ConnectionHistory reread(path(), index_);
  ASSERT_EQ(reread.all().size(), 2u);
  EXPECT_EQ(reread.all()[0].host, "Box.Example");
  EXPECT_EQ(reread.all()[1].username, "U");
}

// The same host on two ports would share one entry by identity alone (the
// second port replacing the first); two servers behind one address are kept
// as two entries, each reopening on its own port.
TEST_F(HistoryTest, ServersOnOneAddressAreKeptApartByPort) {
  ConnectionHistory history(path(), index_);
  for (std::uint16_t port : {4000, 4001, 4002, 4003}) history.add(history_config("10.0.0.5", "u", port));
  history.add(history_config("10.0.0.5", "u", 4001));  // again: to the front, not a fifth row
  ASSERT_EQ(history.all().size(), 4u);
  EXPECT_EQ(history.all()[0].port, 4001);
  EXPECT_EQ(history.all()[1].port, 4003);
  std::set<std::string> ids;
  for (const auto &entry : history.all()) ids.insert(ConnectionHistory::entry_id(entry));
  EXPECT_EQ(ids, (std::set<std::string>{"u@10.0.0.5:4000", "u@10.0.0.5:4001", "u@10.0.0.5:4002", "u@10.0.0.5:4003"}));
  EXPECT_EQ(index_.items().size(), 4u);
  ConnectionHistory reread(path(), index_);
  EXPECT_EQ(reread.all().size(), 4u);
  EXPECT_EQ(history.config("u@10.0.0.5:4002")->port, 4002);
}

// Case is folded beyond ASCII, in the start view's suggestions and in the
// desktop's search (every term must be found, in the host or the address).
TEST_F(HistoryTest, FilterAndSearchFoldCaseBeyondAscii) {
  ConnectionHistory history(path(), index_);
  history.add(history_config("école.example", "Zoë"));
  history.add(history_config("Alpha", "Bob", 1));
  EXPECT_EQ(history.filter("ÉCOLE").size(), 1u);
  EXPECT_EQ(history.filter("ZOË@").size(), 1u);
  EXPECT_EQ(history.filter("").size(), 0u);
  const auto items = history.search_items();
  EXPECT_EQ(search_matches(items, {"ÉCOLE"}), std::vector<std::string>{"Zoë@école.example"});
  EXPECT_EQ(search_matches(items, {"alpha", "zul://"}), std::vector<std::string>{"Bob@alpha:1"});
  EXPECT_EQ(search_matches(items, {"alpha", "école"}), std::vector<std::string>{});
  EXPECT_EQ(search_matches(items, {}), std::vector<std::string>{});
}

TEST_F(HistoryTest, MalformedFilesLoadEmpty) {
  ConnectionHistory history(path(), index_);
  history.add(history_config("a"));
  history.add(history_config("b"));
  // A second element without "host", written by another program.
  const std::string python =
      "python3 -c 'import plistlib,sys; plistlib.dump([{\"host\":\"x\"},{\"port\":1}], open(sys.argv[1],\"wb\"), "
      "fmt=plistlib.FMT_BINARY)' " + path();
  ASSERT_EQ(std::system(python.c_str()), 0);
  EXPECT_TRUE(ConnectionHistory(path(), index_).all().empty());
  const char *bad[] = {
      "<?xml version=\"1.0\"?><plist><array><dict><key>host</key><string>h</string><key>port</key>"
      "<integer>70000</integer></dict></array></plist>",
      "<?xml version=\"1.0\"?><plist><array><dict><key>host</key><integer>1</integer></dict></array></plist>",
      "<?xml version=\"1.0\"?><plist><dict><key>host</key><string>h</string></dict></plist>",
      "garbage",
  };
  for (const char *text : bad) {
    std::ofstream(path(), std::ios::trunc) << text;
    EXPECT_TRUE(ConnectionHistory(path(), index_).all().empty()) << text;
  }
  // The one that does not decode is kept beside itself byte for byte when
  // the next connection is saved, never written over.
  {
    ConnectionHistory broken(path(), index_);
    broken.add(history_config("after"));
    std::vector<std::string> kept;
    for (const auto &e : std::filesystem::directory_iterator(dir_ / "support"))
      if (e.path().filename().string().starts_with("connections.plist.broken-")) {
        std::ifstream in(e.path());
        kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::filesystem::remove(e.path());
      }
    EXPECT_EQ(kept, std::vector<std::string>{"garbage"});
    ASSERT_EQ(ConnectionHistory(path(), index_).all().size(), 1u);
  }
  std::ofstream(path(), std::ios::trunc)
      << "<?xml version=\"1.0\"?><plist><array><dict><key>host</key><string>h</string>"
         "<key>webPort</key><integer>8443</integer><key>extra</key><true/></dict></array></plist>";
  ::chmod(path().c_str(), 0644);
  ConnectionHistory xml(path(), index_);
  ASSERT_EQ(xml.all().size(), 1u);
  EXPECT_EQ(xml.all()[0].web_port, 8443);
  xml.add(history_config("n"));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Keys and texts holding NUL bytes (a damaged or planted binary list): the
// property-list library asserts when it hands such a key or text out, which
// aborted the viewer at every start. Now such a key is one the entry does not
// know, and a text is read up to its NUL.
TEST_F(HistoryTest, KeysAndTextsWithNulBytesLoadWithoutAborting) {
  // A binary list whose first key is a text holding a NUL (found by the
  // fuzzer); that it loads at all, without the library's abort, is the point.
  static const unsigned char kFile[] = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xa2, 0x01, 0x08, 0xd3, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x69, 0x00, 0x6f, 0x27, 0x74, 0x54, 0x70, 0x00, 0x00, 0x74, 0x58, 0x75, 0x73, 0x65, 0x72, 0x6e, 0x61, 0x6d, 0x65, 0x51, 0x68, 0x10, 0x01, 0x51, 0x75, 0xd2, 0x02, 0x09, 0x0a, 0x0b, 0x57, 0x73, 0x65, 0x73, 0x73, 0x69, 0x6f, 0x6e, 0x51, 0x78, 0x51, 0xda, 0x08, 0x0b, 0x12, 0x17, 0x1c, 0x25, 0x27, 0x29, 0x2b, 0x30, 0x38, 0x3a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3c};
  std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  std::ofstream(path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(kFile), sizeof kFile);
  ConnectionHistory history(path(), index_);
  EXPECT_TRUE(history.all().empty()) << "its entry has no host: loaded empty, as a damaged list does";
}

// A history whose texts are not UTF-8 (a damaged file): the entries load
// with the bad bytes replaced, and what is written back reads again, so the
// next start does not lose the whole list.
TEST_F(HistoryTest, TextThatIsNotUtf8LoadsAndSavesReadably) {
  static const unsigned char kFile[] = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xa2, 0x01, 0x08, 0xd3, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x54, 0x68, 0x6f, 0x73, 0x74, 0x54, 0x70, 0x6f, 0x72, 0x74, 0x58, 0x75, 0x73, 0x65, 0x72, 0x6e, 0x61, 0x6d, 0x65, 0x51, 0x68, 0x10, 0x01, 0x51, 0x75, 0xd2, 0x02, 0x09, 0x0a, 0x0b, 0x57, 0x73, 0x65, 0x73, 0x73, 0x69, 0x6f, 0x6e, 0x51, 0x78, 0x51, 0xda, 0x08, 0x0b, 0x12, 0x17, 0x1c, 0x25, 0x27, 0x29, 0x2b, 0x30, 0x38, 0x3a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3c};
  std::filesystem::create_directories(dir_ / "support");
  std::ofstream(path(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(kFile), sizeof kFile);
  ConnectionHistory history(path(), index_);
  ASSERT_EQ(history.all().size(), 2u);
  ASSERT_TRUE(history.all()[1].session.has_value());
  EXPECT_EQ(*history.all()[1].session, "\xEF\xBF\xBD");  // U+FFFD
  history.add(history_config("n"));
  EXPECT_EQ(ConnectionHistory(path(), index_).all().size(), 3u);
}

// A history that cannot be saved (its folder is a file here; a full disk
// fails the same way) says so once in words, with the file, while the
// saves keep failing; a save that works ends the streak.
TEST_F(HistoryTest, AFailedSaveIsSaidOnceInWords) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  {
    std::ofstream blocker(dir_ / "support");
  }
  ConnectionHistory history(path(), index_);
  for (int i = 0; i < 5; ++i) history.add(history_config("host" + std::to_string(i)));
  EXPECT_EQ(history.all().size(), 5u);
  auto said = logs.take_messages("ZUL:viewer");
  std::erase_if(said, [](const std::string &m) { return m.rfind("Failed to save connection data", 0) != 0; });
  ASSERT_EQ(said.size(), 1u);
  // The folder could not be made: a file is in its place.
  EXPECT_EQ(said[0], "Failed to save connection data: 17 (" + path() + ": File exists)");
  std::filesystem::remove(dir_ / "support");
  history.add(history_config("host5"));
  EXPECT_TRUE(std::filesystem::exists(path()));
  {
    std::filesystem::remove_all(dir_ / "support");
    std::ofstream blocker(dir_ / "support");
  }
  history.add(history_config("host6"));
  said = logs.take_messages("ZUL:viewer");
  std::erase_if(said, [](const std::string &m) { return m.rfind("Failed to save connection data", 0) != 0; });
  EXPECT_EQ(said.size(), 1u) << "a new streak is said again";
}

// Two viewers of one user (standalone, or without a session bus) each
// keep the list in memory and save it whole.
TEST_F(HistoryTest, TwoViewersOnOneFileKeepEachOthersEntries) {
  ConnectionHistory first(path(), index_);
  ConnectionHistory second(path(), index_);
  auto mine = history_config("a", "u", 1);
  mine.alias = "this run's own";
  first.add(mine);
  second.add(history_config("b", "u", 2));
  first.add(history_config("c", "u", 3));
  second.add(history_config("d", "u", 4));
  std::vector<std::string> hosts;
  const ConnectionHistory saved(path(), index_);
  for (const auto &e : saved.all()) hosts.push_back(e.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"d", "c", "b", "a"}));
  // The one taken in keeps what the file does not store.
  first.add(history_config("e", "u", 5));
  ASSERT_EQ(first.all().size(), 5u);
  EXPECT_EQ(first.all()[4].alias, "this run's own");
  // A damaged file since: this run's list is saved over it, nothing dropped.
  { std::ofstream(path(), std::ios::binary) << "not a list"; }
  second.add(history_config("f", "u", 6));
  EXPECT_EQ(ConnectionHistory(path(), index_).all().size(), 5u);
}

TEST_F(HistoryTest, ResetClearsFileAndIndexNotTheLiveList) {
  ConnectionHistory history(path(), index_);
  history.add(history_config("a"));
  index_.index(SearchItem{"foreign", "other.domain", "", "", "", {}});
  ConnectionHistory::reset(path(), index_);
  EXPECT_EQ(history.all().size(), 1u);
  EXPECT_TRUE(ConnectionHistory(path(), index_).all().empty());
  EXPECT_EQ(index_.items().size(), 1u);
  EXPECT_EQ(index_.items().count("foreign"), 1u);
  ConnectionHistory::reset(path(), index_);  // missing file: fine
}

}  // namespace
}  // namespace zul::viewer
