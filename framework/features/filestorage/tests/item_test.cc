// ZulFilestorageItem: collation order, folder membership, renaming and its
// notifications, and items built from listing entries.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include <zul/features/filestorage_channel.hpp>
#include <zul/features/filestorage_item.hpp>
#include <zul/zul-filestorage-enum-types.h>

namespace {

namespace fsi = zul::features::filestorage_item;
namespace fsc = zul::features::filestorage_channel;
using zul::features::filestorage::ItemPtr;

// The item has no MIME type, a null timestamp and size 0, the defaults that PropertiesAndDefaults
// checks. The display name is passed apart from the path, so a test can set one without the other.
ItemPtr item_of(const std::string &path, const std::string &display) {
  return ItemPtr(fsi::create(ZUL_FILESTORAGE_ITEM_TYPE_FILE, path, display, "", nullptr, 0));
}

TEST(FilestorageItem, SortsByFilenameCollation) {
  std::vector<ItemPtr> items;
  for (const char *name : {"file10", "file2", "File1"}) items.push_back(item_of(std::string("/") + name, name));
  // Raw pointers borrowed from `items`, which keeps the objects alive while they are sorted and
  // read.
  std::vector<ZulFilestorageItem *> sorted;
  for (auto &i : items) sorted.push_back(i.get());
  std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) { return fsi::compare(a, b) < 0; });
  std::vector<std::string> names;
  for (auto *i : sorted) names.push_back(fsi::display_name(i));
  // Digits compare by value: file2 before file10, whatever the case order.
  auto pos = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // A plain byte comparison would put file10 first, because '1' is below '2'. Where File1 lands is
  // not asserted.
  EXPECT_LT(pos("file2"), pos("file10"));
  EXPECT_EQ(fsi::compare(items[0].get(), items[0].get()), 0);
  auto twin = item_of("/other", "file10");
  EXPECT_EQ(fsi::compare(items[0].get(), twin.get()), 0) << "the type and path play no part";
}

TEST(FilestorageItem, DirectoryMembership) {
  struct Case {
    const char *path;
    const char *directory;
    bool inside;
  };
  // Only direct children count: "/x/a.txt" is not in "/". Trailing slashes on the directory are
  // ignored ("/x/" equals "/x") and doubled ones fold, but a leading slash matters, so "x" does
  // not match "/x". The root is in "" and not in itself.
  const Case cases[] = {
      {"/a.txt", "/", true},   {"/x/a.txt", "/", false}, {"a.txt", "", true},      {"/a.txt", "", false},
      {"/x/a.txt", "/x/", true}, {"/x/a.txt", "/x", true}, {"/x/a.txt", "x", false}, {"/x//a.txt", "//x", true},
      {"/", "", true},         {"", "", true},           {"/", "/", false},
  };
  for (const Case &c : cases) {
    auto item = item_of(c.path, "n");
    EXPECT_EQ(fsi::is_in_directory(item.get(), c.directory), c.inside) << c.path << " in " << c.directory;
  }
}

TEST(FilestorageItem, RenameNotifiesWhatChanged) {
  struct Case {
    const char *path, *name, *display;
    const char *expected_path;
    std::vector<std::string> notified;
  };
  // The name replaces the last path component, so "/" becomes "/b" and "a", which has no folder
  // part, becomes "b". The comparison is ordered: "path" has to be notified before "display-name".
  const std::vector<Case> cases = {
      {"/x/a.txt", "b.txt", "b.txt", "/x/b.txt", {"path", "display-name"}},
      {"/x/a.txt", "a.txt", "a.txt", "/x/a.txt", {}},
      {"/x/a.txt", "a.txt", "shown", "/x/a.txt", {"display-name"}},
      {"/", "b", "a.txt", "/b", {"path"}},
      {"a", "b", "a.txt", "b", {"path"}},
  };
  for (const Case &c : cases) {
    // Each item starts with the display name "a.txt" whatever its path, so the last two cases
    // change the path alone.
    auto item = item_of(c.path, "a.txt");
    std::vector<std::string> seen;
    // Connecting to "notify" without a detail catches changes of every property, so an unexpected
    // notification fails the case too.
    g_signal_connect(item.get(), "notify", G_CALLBACK(+[](GObject *, GParamSpec *p, gpointer data) {
                       static_cast<std::vector<std::string> *>(data)->push_back(g_param_spec_get_name(p));
                     }),
                     &seen);
    fsi::rename(item.get(), c.name, c.display);
    EXPECT_EQ(fsi::path(item.get()), c.expected_path) << c.path;
    EXPECT_EQ(seen, c.notified) << c.path;
    // The handler holds the address of `seen`, which is destroyed before `item`, so it must be
    // disconnected within the iteration.
    g_signal_handlers_disconnect_by_data(item.get(), &seen);
  }
}

TEST(FilestorageItem, PropertiesAndDefaults) {
  auto item = item_of("/a", "a");
  EXPECT_EQ(fsi::timestamp(item.get()), nullptr);
  EXPECT_EQ(fsi::size(item.get()), 0u);
  EXPECT_EQ(fsi::item_type(item.get()), ZUL_FILESTORAGE_ITEM_TYPE_FILE);
  GDateTime *t = g_date_time_new_utc(2026, 1, 2, 3, 4, 5);
  ItemPtr dir(fsi::create(ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY, "/d", "d", "inode/directory", t, 42));
  // The test drops its own reference before reading the time back, so the item has to hold one
  // itself. fsi::timestamp returns a reference that the caller releases.
  g_date_time_unref(t);
  GDateTime *back = fsi::timestamp(dir.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(g_date_time_get_year(back), 2026);
  g_date_time_unref(back);
  EXPECT_EQ(fsi::size(dir.get()), 42u);
  EXPECT_EQ(fsi::mime_type(dir.get()), "inode/directory");
  gchar *nick = nullptr;
  GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(ZUL_TYPE_FILESTORAGE_ITEM_TYPE));
  EXPECT_STREQ(g_enum_get_value(klass, 0)->value_nick, "directory");
  EXPECT_STREQ(g_enum_get_value(klass, 1)->value_nick, "file");
  g_type_class_unref(klass);
  g_free(nick);
}

TEST(FilestorageItem, ParsedFromListingEntries) {
  struct Case {
    const char *directory;
    std::int32_t type;
    const char *modified;
    const char *path;  // null: refused
    bool has_time;
  };
  // Trailing slashes of the directory are trimmed before joining: "/docs//" and "a.txt" give
  // "/docs/a.txt", while "" gives a bare "a.txt". A time without a zone is accepted. An unreadable
  // date only leaves the timestamp null, but a type other than 0 or 1 refuses the entry.
  const Case cases[] = {
      {"/docs//", 0, "2026-01-02T03:04:05Z", "/docs/a.txt", true},
      {"/", 1, "2026-01-02T03:04:05", "/a.txt", true},
      {"", 0, "not a date", "a.txt", false},
      {"/", 7, "", nullptr, false},
      {"/", -1, "", nullptr, false},
      {"/", 0x7FFFFFFF, "", nullptr, false},
  };
  for (const Case &c : cases) {
    zul::features::filestorage::FileInfoData info;
    info.type = c.type;
    info.name = "a.txt";
    info.display_name = "A";
    info.last_modified = c.modified;
    info.size = 9;
    auto item = fsc::parse_into_fs_item(c.directory, info);
    if (c.path == nullptr) {
      ASSERT_TRUE(item.is_err());
      EXPECT_EQ(std::string(item.error()->message),
                "Received unsupported file type (" + std::to_string(c.type) + ") from server");
      continue;
    }
    ASSERT_TRUE(item.is_ok()) << c.directory;
    EXPECT_EQ(fsi::path(item.value().get()), c.path);
    // The numbers in a listing run opposite to the item enum: here 1 is a directory and 0 a file,
    // while the enum has directory at 0. A plain cast would swap them.
    EXPECT_EQ(fsi::item_type(item.value().get()),
              c.type == 1 ? ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY : ZUL_FILESTORAGE_ITEM_TYPE_FILE);
    GDateTime *t = fsi::timestamp(item.value().get());
    EXPECT_EQ(t != nullptr, c.has_time) << c.modified;
    if (t != nullptr) g_date_time_unref(t);
  }
}

}  // namespace
