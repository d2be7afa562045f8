/*
 * Checks how shim bundles are named, laid out, given icons, refreshed and removed on disk. The
 * fixture points the data folder at a temporary directory and the shim program at a path that does
 * not exist, so bundles are built here without starting a shim. Most tests create a bundle and
 * then read its link, plist, PNGs or desktop entry back from disk. Settings and environment
 * variables belong to the whole process, so the fixture puts the settings back after a test. A
 * last group works without the fixture and checks the application name taken from a title and a
 * key.
 */
#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <support/log_capture.hpp>
#include <support/temp_dir.h>
#include <zul/seamless/shim_bundle.hpp>
#include <zul/seamless/shim_naming.hpp>
#include <zul/seamless/shim_process.hpp>
#include "support/peer_skip.hpp"

namespace {

namespace zs = zul::seamless;
using ::testing::HasSubstr;

class ShimBundleTest : public ::testing::Test {
 protected:
  // The current settings are copied whole and one field is changed, so whatever else the process
  // was set up with still applies during the test.
  void SetUp() override {
    saved = zs::shim_settings();
    auto s = saved;
    // The program need not exist: the bundle only holds a symlink to it, and a symlink may point
    // at a missing file.
    s.shim_executable = "/nonexistent/libexec/zul-shim";
    zs::set_shim_settings(s);
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  }
  void TearDown() override {
    // This also undoes the badge that one of the tests adds to the settings.
    zs::set_shim_settings(saved);
    ::unsetenv("XDG_DATA_HOME");
  }
  // The expected folder of one connection, spelled out by hand rather than asked of the code under
  // test. With pid 4000 and connection 3 it ends in viewer-4000/conn-3.
  std::string conn_dir(std::uint64_t conn) {
    return data.path() + "/zulviewer/Shims/viewer-" + std::to_string(::getpid()) + "/conn-" + std::to_string(conn);
  }
  zul::test::TempDir data;
  zs::ShimSettings saved;
};

// The id is the key in lower case with dots and spaces turned into hyphens and underscores kept. A
// key of blanks leaves nothing usable, so its id is "app-" and the hash.
TEST_F(ShimBundleTest, NamesFromTheApplicationKey) {
  struct Case {
    std::string key;
    std::string id;
  } cases[] = {
      {"Notepad.EXE", "notepad-exe"}, {"Calc Pro 2", "calc-pro-2"}, {"my_app", "my_app"},
      {"  ", "app-" + zs::fnv1a64_hex("  ")},
  };
  for (const auto &c : cases) {
    // The hash covers the raw key, not the id: "a b" and "a.b" both give the id "a-b" but still
    // get separate folders. The connection number 3 shows up in the identifier as "-c3" and not in
    // the folder name.
    const auto n = zs::shim_names(c.key, "Name", 3);
    EXPECT_EQ(n.sanitized_id, c.id);
    EXPECT_EQ(n.folder_name, c.id + "-" + zs::fnv1a64_hex(c.key) + ".app");
    EXPECT_EQ(n.bundle_identifier, "com.belvar.shim." + c.id + "-" + zs::fnv1a64_hex(c.key) + "-c3");
  }
  // 300 letters: the folder keeps 200, the identifier all.
  const std::string key(300, 'Q'), lower(300, 'q');
  const auto n = zs::shim_names(key, "x", 4);
  // Only the readable part is cut to 200 letters. The hash still covers the full 300, so long keys
  // that differ after letter 200 do not share a folder.
  EXPECT_EQ(n.folder_name, lower.substr(0, 200) + "-" + zs::fnv1a64_hex(key) + ".app");
  EXPECT_EQ(n.bundle_identifier, "com.belvar.shim." + lower + "-" + zs::fnv1a64_hex(key) + "-c4");
  // The control character and the two spaces after it become one space, and the trailing space
  // goes.
  EXPECT_EQ(zs::shim_names("k", "Report\x01  Word ", 1).display_name, "ZUL: Report Word");
  // Trimming is done on the name alone, so an empty name leaves the prefix with its own trailing
  // space.
  EXPECT_EQ(zs::shim_names("k", "", 1).display_name, "ZUL: ");
}

// The same application on two connections gets the same folder name, and only the conn- directory
// above it keeps the two bundles apart.
TEST_F(ShimBundleTest, FoldersAndTwoConnectionsOfOneProcess) {
  EXPECT_EQ(zs::shims_root(), data.path() + "/zulviewer/Shims");
  auto a = zs::create_shim_bundle("Notepad.EXE", "Notepad", 3, nullptr);
  auto b = zs::create_shim_bundle("Notepad.EXE", "Notepad", 4, nullptr);
  ASSERT_TRUE(a.is_ok()) << a.error();
  ASSERT_TRUE(b.is_ok()) << b.error();
  const std::string folder = "notepad-exe-" + zs::fnv1a64_hex("Notepad.EXE") + ".app";
  EXPECT_EQ(a.value().bundle_path, conn_dir(3) + "/" + folder);
  EXPECT_EQ(b.value().bundle_path, conn_dir(4) + "/" + folder);
  EXPECT_THAT(a.value().names.bundle_identifier, ::testing::EndsWith("-c3"));
  EXPECT_THAT(b.value().names.bundle_identifier, ::testing::EndsWith("-c4"));
  // A null icon pointer has an outcome of its own, distinct from an icon that was given and
  // refused.
  EXPECT_EQ(a.value().icon, zs::IconWriteOutcome::NoIcon);
  // The link is made again each time and points at the shim program.
  char target[256] = {};
  // readlink does not terminate what it writes. The zeroed buffer and the one byte held back make
  // sure the target ends in a null.
  ASSERT_GT(::readlink(a.value().executable_link.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/nonexistent/libexec/zul-shim");
  EXPECT_EQ(a.value().executable_link, a.value().bundle_path + "/Contents/MacOS/zul-shim");
  // A second creation finds the link already in place. symlink() fails on an existing name, so
  // this passes only if the old link is dealt with first.
  ASSERT_TRUE(zs::create_shim_bundle("Notepad.EXE", "Notepad", 3, nullptr).is_ok());
}

TEST_F(ShimBundleTest, WithoutAnyHomeNoBundleIsMade) {
  ::unsetenv("XDG_DATA_HOME");
  const char *home = std::getenv("HOME");
  // The value is copied before unsetenv, because the pointer from getenv may no longer be valid
  // afterwards.
  const std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_EQ(zs::shims_root(), std::nullopt);
  auto r = zs::create_shim_bundle("k", "n", 1, nullptr);
  // HOME comes back before the assertions, since a failing ASSERT returns at once and would leave
  // later tests without it.
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(r.is_err());
  EXPECT_THAT(r.error(), HasSubstr("Failed to create bundle MacOS dir"));
  ::setenv("HOME", "/home/someone", 1);
  // Without XDG_DATA_HOME the root falls back to .local/share under HOME. Only the path is
  // computed here; no bundle is made under it.
  EXPECT_EQ(zs::shims_root(), "/home/someone/.local/share/zulviewer/Shims");
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(ShimBundleTest, InfoPlistReadsBackWithPlistlib) {
  gchar *python = g_find_program_in_path("python3");
  // The answer is kept as a bool because the string is freed on the next line; g_free accepts
  // null.
  const bool have_python = python != nullptr;
  g_free(python);
  if (!have_python) ZUL_SKIP_WITHOUT_PEER("python3 is not installed");
  // Key and title carry ampersands, angle brackets and quotes, so a plist written without escaping
  // would fail to parse or read back changed.
  auto r = zs::create_shim_bundle("R&D <Tool>", "Report.docx & \"Q\" <b>", 2, nullptr);
  ASSERT_TRUE(r.is_ok()) << r.error();
  const std::string plist = r.value().bundle_path + "/Contents/Info.plist";
  // The keys are printed in file order, since a Python dict keeps insertion order. repr shows the
  // type too: '0' for a string, True for a boolean.
  const std::string script =
      "import plistlib,sys\n"
      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
      "print(list(d.keys()))\n"
      "for k,v in d.items(): print(k, repr(v))\n";
  const char *argv[] = {"python3", "-c", script.c_str(), plist.c_str(), nullptr};
  char *out = nullptr;
  // Starting at 1 means a status that was never filled in cannot pass for success.
  gint status = 1;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                           nullptr, &status, nullptr));
  const std::string text = out ? out : "";
  g_free(out);
  EXPECT_EQ(status, 0);
  const std::string id = r.value().names.bundle_identifier;
  // The whole output is compared, so a missing, extra or reordered key fails as well as a wrong
  // value or type.
  EXPECT_EQ(text,
            "['CFBundleDevelopmentRegion', 'CFBundleDisplayName', 'CFBundleExecutable', 'CFBundleIconFile', "
            "'CFBundleIdentifier', 'CFBundleInfoDictionaryVersion', 'CFBundleName', 'CFBundlePackageType', "
            "'CFBundleShortVersionString', 'CFBundleVersion', 'LSUIElement', 'NSHighResolutionCapable', "
            "'NSPrincipalClass']\n"
            "CFBundleDevelopmentRegion 'English'\n"
            "CFBundleDisplayName 'ZUL: Report.docx & \"Q\" <b>'\n"
            "CFBundleExecutable 'zul-shim'\n"
            "CFBundleIconFile 'AppIcon'\n"
            "CFBundleIdentifier '" + id + "'\n"
            "CFBundleInfoDictionaryVersion '6.0'\n"
            "CFBundleName 'ZUL: Report.docx & \"Q\" <b>'\n"
            "CFBundlePackageType 'APPL'\n"
            "CFBundleShortVersionString '1.0'\n"
            "CFBundleVersion '1.0'\n"
            "LSUIElement '0'\n"
            "NSHighResolutionCapable True\n"
            "NSPrincipalClass 'NSApplication'\n");
  // plistlib ignores whitespace between elements, so the tabs and line breaks are checked on the
  // raw file.
  EXPECT_THAT(zul::test::read_file(plist), HasSubstr("\t<key>CFBundleExecutable</key>\n\t<string>zul-shim</string>\n"));
}

// A square of one colour as raw bytes, four to a pixel in the order blue, green, red, alpha. Side
// 2 gives 2 * 2 * 4 = 16 bytes.
std::vector<std::uint8_t> shim_bundle_icon(int side, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < side * side; ++i) px.insert(px.end(), {b, g, r, a});
  return px;
}

// The RGBA of one pixel of a PNG.
std::array<int, 4> shim_bundle_pixel(const std::string &png, int x, int y, int *side = nullptr) {
  // Cairo returns a surface in an error state rather than null when loading fails, so the status
  // decides and the destroy below is valid either way.
  cairo_surface_t *s = cairo_image_surface_create_from_png(png.c_str());
  // No real channel can be -1, so an unreadable PNG fails the caller's comparison instead of
  // looking black.
  std::array<int, 4> out{-1, -1, -1, -1};
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    if (side) *side = cairo_image_surface_get_width(s);
    // Rows are stepped by the stride, which may be wider than four bytes times the width.
    const auto *row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    std::uint32_t v;
    // Cairo keeps a pixel as one native-endian 32-bit word with alpha on top, so shifting the word
    // works on any byte order. 0xFFC8140A becomes {200, 20, 10, 255}. Colours are premultiplied,
    // so they read true here because the tests use opaque pixels.
    std::memcpy(&v, row + 4 * x, 4);
    out = {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255), int(v >> 24)};
  }
  cairo_surface_destroy(s);
  return out;
}

TEST_F(ShimBundleTest, IconsOfEverySizeAndTheDesktopEntry) {
  zul::testing::LogCapture logs;
  auto r = zs::create_shim_bundle("paint.exe", "Paint", 1, nullptr);
  ASSERT_TRUE(r.is_ok());
  // Messages from creating the bundle are dropped, so the exact list below holds those of the icon
  // writes alone.
  logs.clear();
  const std::string res = r.value().bundle_path + "/Contents/Resources";
  // 16 bytes: side 2, written at its own size in all six slots; BGRA order read right.
  EXPECT_EQ(zs::write_icon_to_bundle(res, shim_bundle_icon(2, 10, 20, 200, 255)), zs::IconWriteOutcome::IconWritten);
  for (int size : zs::kIconSizes) {
    int side = 0;
    EXPECT_EQ(shim_bundle_pixel(zs::icon_png_path(res, size), 0, 0, &side), (std::array<int, 4>{200, 20, 10, 255}));
    EXPECT_EQ(side, 2);
  }
  // 12 bytes (not square) and a square of side 1025 are refused.
  EXPECT_EQ(zs::write_icon_to_bundle(res, std::vector<std::uint8_t>(12)), zs::IconWriteOutcome::IconRejected);
  EXPECT_EQ(zs::write_icon_to_bundle(res, std::vector<std::uint8_t>()), zs::IconWriteOutcome::IconRejected);
  // 1025 is one past the largest side taken, and it is a true square, so the size cap is what
  // refuses it.
  EXPECT_EQ(zs::write_icon_to_bundle(res, shim_bundle_icon(1025, 0, 0, 0, 255)), zs::IconWriteOutcome::IconRejected);
  // The list is exact, so the accepted write before the three refusals logged nothing under this
  // tag.
  EXPECT_EQ(logs.take_messages("ZUL:seamless_macos"),
            (std::vector<std::string>{"Icon data is not a square BGRA32 buffer (12 bytes); skipping",
                                      "Icon data is not a square BGRA32 buffer (0 bytes); skipping",
                                      "Icon side 1025px exceeds 1024px cap; skipping"}));
  // 1024 x 1024: every slot at its size.
  EXPECT_EQ(zs::write_icon_to_bundle(res, shim_bundle_icon(1024, 0, 128, 0, 255)), zs::IconWriteOutcome::IconWritten);
  for (int size : zs::kIconSizes) {
    int side = 0;
    // The sample lies a quarter of the way in, at 4 for size 16 and 256 for size 1024. The icon is
    // one colour, so scaling cannot alter green 128.
    EXPECT_EQ(shim_bundle_pixel(zs::icon_png_path(res, size), size / 4, size / 4, &side)[1], 128);
    EXPECT_EQ(side, size);
  }
  // A launch with an icon names its PNG in the desktop entry, whose window
  // class is the bundle identifier.
  const auto icon = shim_bundle_icon(4, 1, 2, 3, 255);
  auto with_icon = zs::create_shim_bundle("word.exe", "Word", 1, &icon);
  ASSERT_TRUE(with_icon.is_ok());
  EXPECT_EQ(with_icon.value().icon, zs::IconWriteOutcome::IconWritten);
  const std::string entry = zul::test::read_file(with_icon.value().bundle_path + "/Contents/zul-shim.desktop");
  // The entry names the 1024 slot even though this icon is only 4 pixels wide, because that file
  // is written for small icons too.
  EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=ZUL: Word\nIcon=" + with_icon.value().bundle_path +
                       "/Contents/Resources/AppIcon-1024.png\nStartupWMClass=" +
                       with_icon.value().names.bundle_identifier + "\nNoDisplay=true\n");
}

TEST_F(ShimBundleTest, TheBadgeSitsInTheLowerRightQuarter) {
  zul::test::TempDir art;
  const std::string badge = art / "badge.png";
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  cairo_t *cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0, 0, 1, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, badge.c_str());
  cairo_surface_destroy(s);
  auto settings = zs::shim_settings();
  // The badge is read from the settings, so it has to be set before the icon is written.
  settings.badge_png = badge;
  zs::set_shim_settings(settings);
  auto r = zs::create_shim_bundle("b.exe", "B", 9, nullptr);
  ASSERT_TRUE(r.is_ok());
  const std::string res = r.value().bundle_path + "/Contents/Resources";
  ASSERT_EQ(zs::write_icon_to_bundle(res, shim_bundle_icon(64, 0, 0, 255, 255)), zs::IconWriteOutcome::IconWritten);
  // An icon smaller than its slot keeps its own size, so this PNG is 64 wide and its quarters meet
  // at 32. Of the four points only (48, 48) lies right of and below that, and only it turns blue.
  const auto png = zs::icon_png_path(res, 128);
  EXPECT_EQ(shim_bundle_pixel(png, 8, 8), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(shim_bundle_pixel(png, 48, 48), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(shim_bundle_pixel(png, 48, 8), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(shim_bundle_pixel(png, 8, 48), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST_F(ShimBundleTest, IconRefreshOnlyGrowsAndGivesUp) {
  auto r = zs::create_shim_bundle("grow.exe", "Grow", 1, nullptr);
  ASSERT_TRUE(r.is_ok());
  const std::string bundle = r.value().bundle_path;
  int writes = 0;
  zs::IconWriteOutcome next = zs::IconWriteOutcome::IconWritten;
  // Stands in for the real icon writer. It captures by reference, so the test can change the
  // outcome through next and reset the count between steps.
  auto writer = [&](const std::string &, const std::vector<std::uint8_t> &) {
    ++writes;
    return next;
  };
  // The launch icon had 16384 bytes. A smaller or equal buffer is turned down, and 65536 is
  // written and becomes the new size to beat.
  auto st = zs::IconState::after_launch(zs::IconWriteOutcome::IconWritten, 16384);
  EXPECT_FALSE(zs::refresh_shim_icon(st, "grow.exe", bundle, std::vector<std::uint8_t>(4096), writer));
  EXPECT_FALSE(zs::refresh_shim_icon(st, "grow.exe", bundle, std::vector<std::uint8_t>(16384), writer));
  EXPECT_TRUE(zs::refresh_shim_icon(st, "grow.exe", bundle, std::vector<std::uint8_t>(65536), writer));
  EXPECT_EQ(st.icon_size, 65536u);
  // The same size failing three times is not tried again; a larger one is,
  // up to 8 failures in all.
  next = zs::IconWriteOutcome::IconFailed;
  writes = 0;
  for (int i = 0; i < 5; ++i) zs::refresh_shim_icon(st, "grow.exe", bundle, std::vector<std::uint8_t>(262144), writer);
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(st.icon_fail_streak, 3u);
  // The sizes alternate between 262148 and 262152, so neither fails three times in a row and only
  // the total can stop them. Three earlier failures plus five here make eight; the other five
  // calls write nothing.
  for (int i = 0; i < 10; ++i)
    zs::refresh_shim_icon(st, "grow.exe", bundle, std::vector<std::uint8_t>(262144 + 4 * (i % 2 + 1)), writer);
  EXPECT_EQ(writes, 8);
  EXPECT_EQ(st.icon_failures, 8u);
  // A success resets the counts; a refused size is remembered.
  auto fresh = zs::IconState::after_launch(zs::IconWriteOutcome::IconFailed, 100);
  // A failed write at launch already counts as the first failure.
  EXPECT_EQ(fresh.icon_fail_streak, 1u);
  EXPECT_EQ(fresh.icon_failures, 1u);
  next = zs::IconWriteOutcome::IconRejected;
  writes = 0;
  // 12 bytes is less than the 100 of the failed launch icon and is still tried, so a size that was
  // never written does not set the bar.
  zs::refresh_shim_icon(fresh, "grow.exe", bundle, std::vector<std::uint8_t>(12), writer);
  zs::refresh_shim_icon(fresh, "grow.exe", bundle, std::vector<std::uint8_t>(12), writer);
  EXPECT_EQ(writes, 1);
  // No resources folder: nothing tried.
  auto none = zs::IconState{};
  EXPECT_FALSE(zs::refresh_shim_icon(none, "x", data / "missing.app", std::vector<std::uint8_t>(16), writer));
}

TEST_F(ShimBundleTest, RemovalsNeverFollowLinksAndDeadViewersAreSwept) {
  zul::test::TempDir outside;
  zul::test::write_file(outside / "keep", "x");
  auto r = zs::create_shim_bundle("l.exe", "L", 1, nullptr);
  ASSERT_TRUE(r.is_ok());
  // The link leads out of the bundle. A removal that followed it would delete the file "keep".
  ASSERT_EQ(::symlink(outside.path().c_str(), (r.value().bundle_path + "/Contents/elsewhere").c_str()), 0);
  EXPECT_TRUE(zs::remove_tree_nofollow(r.value().bundle_path));
  EXPECT_FALSE(zul::test::exists(r.value().bundle_path));
  EXPECT_TRUE(zul::test::exists(outside / "keep"));
  // A dead viewer's folder goes, a live one's (ours) stays.
  const pid_t child = ::fork();
  // _exit leaves the child without running the exit handlers and buffered output it shares with
  // the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = data.path() + "/zulviewer/Shims/viewer-" + std::to_string(child);
  // The folder is nested, so the sweep must clear a whole tree and not just an empty directory.
  ASSERT_EQ(g_mkdir_with_parents((dead + "/conn-1/x.app").c_str(), 0700), 0);
  zul::testing::LogCapture logs;
  zs::sweep_dead_viewer_folders();
  EXPECT_FALSE(zul::test::exists(dead));
  EXPECT_EQ(logs.take_messages("ZUL:seamless_macos"),
            (std::vector<std::string>{"Cleaned orphaned shim bundles from dead viewer pid " + std::to_string(child)}));
  // This viewer's own folder was made by create_shim_bundle above and outlives both the removal of
  // its bundle and the sweep.
  EXPECT_TRUE(zul::test::exists(*zs::process_shims_dir()));
}

}  // namespace

namespace {

// The name is what follows the last " - " of the title, even when that is empty, as with "Draft -
// ". The key is used only for an empty title, and it loses a lower-case ".exe" but not an
// upper-case one.
TEST(ShimAppNameTest, FromTheTitleElseTheKey) {
  struct Case {
    const char *title, *key, *name;
  } cases[] = {
      {"Report.docx - Word", "WINWORD.EXE", "Word"},
      {"a - b - Excel", "EXCEL.EXE", "Excel"},
      {"Untitled", "notepad.exe", "Untitled"},
      {"Draft - ", "notepad.exe", ""},
      {"", "notepad.exe", "notepad"},
      {"", "NOTEPAD.EXE", "NOTEPAD.EXE"},
      {"", ".exe", ""},
      {"", "exe", "exe"},
  };
  for (const auto &c : cases) EXPECT_EQ(zs::shim_app_name(c.title, c.key), c.name) << c.title << "|" << c.key;
  // The empty name is passed on as it is, so the display name is the bare prefix and not the key.
  EXPECT_EQ(zs::shim_names("notepad.exe", zs::shim_app_name("Draft - ", "notepad.exe"), 1).display_name, "ZUL: ");
}

}  // namespace
