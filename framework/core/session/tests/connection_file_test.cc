// Connection files: loading and the version check, round trips through a
// real file, hostile values that must stay one value, and the C interface.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <zul/session/connection_file.hpp>
#include <zul/zul-connection-file.h>

#include "support/temp_dir.h"

namespace {

class ConnectionFileTest : public ::testing::Test {
 protected:
  std::string path(const char *name = "c.zul") const { return dir_ / name; }
  std::string write(const std::string &content, const char *name = "c.zul") const {
    std::ofstream(path(name)) << content;
    return path(name);
  }
  static std::string read(const std::string &p) { return zul::test::read_file(p); }
  zul::test::TempDir dir_;
};

TEST_F(ConnectionFileTest, VersionCheck) {
  struct Case {
    const char *content;
    bool ok;
    GQuark domain;
    int code;
    const char *message;
  } cases[] = {
      {"[version]\nformat=  1.0  \n", true, 0, 0, nullptr},
      {"[version]\nformat=1.00\n", false, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
       "Wrong version specified in connection file: 1.00 (this version reads format=1.0 in [version])"},
      {"[version]\nformat=1\n", false, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
       "Wrong version specified in connection file: 1 (this version reads format=1.0 in [version])"},
      // Said with what the file lacks (GLib's 'Key file does not have group "version"' was).
      {"[other]\nformat=1.0\n", false, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND,
       "No [version] group with format=1.0, the two lines a connection file begins with"},
      {"[version]\nx=1.0\n", false, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND,
       "No [version] group with format=1.0, the two lines a connection file begins with"},
      {"not a key file\n", false, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, nullptr},
      // An invalid escape sequence: GLib gives a text and an error; the
      // version cannot be read (a trailing backslash left "1.0" loaded with
      // the error still set).
      {"[version]\nformat=1.0\\\n", false, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, nullptr},
      {"[version]\nformat=1.0 \\3\n", false, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    zul::session::ConnectionFile f;
    auto loaded = f.load(write(c.content));
    EXPECT_EQ(loaded.is_ok(), c.ok);
    if (!c.ok && loaded.is_err()) {
      const GError *e = loaded.error().get();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->domain, c.domain);
      EXPECT_EQ(e->code, c.code);
      if (c.message) {
        EXPECT_STREQ(e->message, c.message);
      }
    }
  }
  zul::session::ConnectionFile f;
  auto missing = f.load(path("missing.zul"));
  ASSERT_TRUE(missing.is_err());
  ASSERT_NE(missing.error(), nullptr);
  EXPECT_EQ(missing.error()->domain, G_FILE_ERROR);
}

// What is no connection file on disk is refused before a byte is read: a
// pipe (its open blocked until a writer came: this test hung), a device
// (/dev/zero was read without end), a folder; a file over 1 MiB; and an
// empty one, said in words a person reads.
TEST_F(ConnectionFileTest, OnlyARegularFileOfAFewLinesIsRead) {
  const std::string fifo = path("pipe.zul");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = path("folder.zul");
  ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
  std::string large = "[version]\nformat=1.0\n";
  large.append((1 << 20) + 1 - large.size(), '#');
  struct Case {
    std::string path;
    const char *says;
    int code = -1;  // checked where a C caller may rely on it
  } cases[] = {
      {fifo, "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
      {folder, "Not a regular file"},
      {write(large, "large.zul"), "Too large for a connection file"},
      // An empty file lacks the version group, and says so by its code.
      {write("", "empty.zul"), "The file is empty", G_KEY_FILE_ERROR_GROUP_NOT_FOUND},
      {write(" \n\r\n\t", "blank.zul"), "The file is empty", G_KEY_FILE_ERROR_GROUP_NOT_FOUND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    zul::session::ConnectionFile f;
    auto loaded = f.load(c.path);
    ASSERT_TRUE(loaded.is_err());
    ASSERT_NE(loaded.error(), nullptr);
    EXPECT_NE(std::string(loaded.error()->message).find(c.says), std::string::npos) << loaded.error()->message;
    if (c.code >= 0) {
      EXPECT_TRUE(g_error_matches(loaded.error().get(), G_KEY_FILE_ERROR, c.code)) << loaded.error()->code;
    }
  }
  // At the limit it is still read.
  large.resize(1 << 20);
  zul::session::ConnectionFile f;
  EXPECT_TRUE(f.load(write(large, "limit.zul")).is_ok());
}

// What editors write for the same file: a UTF-8 byte order mark, UTF-16 of
// either order with its mark (and CR LF line ends) read as the plain file;
// a mark before what is no connection file still fails as a parse error.
TEST_F(ConnectionFileTest, EncodingMarksOfEditors) {
  const std::string text = "[version]\r\nformat=1.0\r\n\r\n[connect]\r\nhost=d\xC3\xA9sk.example\r\n";
  auto utf16 = [&](bool little) {
    gsize n = 0;
    gchar *out = g_convert(text.data(), static_cast<gssize>(text.size()), little ? "UTF-16LE" : "UTF-16BE", "UTF-8",
                           nullptr, &n, nullptr);
    std::string bytes = std::string(little ? "\xFF\xFE" : "\xFE\xFF") + std::string(out, n);
    g_free(out);
    return bytes;
  };
  struct Case {
    const char *what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"UTF-8 with CR LF", text, true},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + text, true},
      {"UTF-16 little-endian with its mark", utf16(true), true},
      {"UTF-16 big-endian with its mark", utf16(false), true},
      {"a mark before no key file", "\xEF\xBB\xBFnot a key file\n", false},
      {"UTF-16's mark before an odd byte", "\xFF\xFE[", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << c.bytes;
    zul::session::ConnectionFile f;
    auto loaded = f.load(path());
    ASSERT_EQ(loaded.is_ok(), c.ok);
    if (c.ok) {
      auto host = f.string("connect", "host");
      ASSERT_TRUE(host.is_ok());
      EXPECT_EQ(host.value(), "d\xC3\xA9sk.example");
    } else {
      EXPECT_TRUE(g_error_matches(loaded.error().get(), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE));
    }
  }
}

TEST_F(ConnectionFileTest, SaveOfEmptyFileHoldsOnlyTheVersion) {
  zul::session::ConnectionFile f;
  ASSERT_TRUE(f.save(path()).is_ok());
  EXPECT_EQ(read(path()), "[version]\nformat=1.0\n");
}

TEST_F(ConnectionFileTest, CommentsAreNotKept) {
  zul::session::ConnectionFile f;
  ASSERT_TRUE(f.load(write("# a comment\n[version]\n# another\nformat=1.0\n[s]\nk=v\n")).is_ok());
  ASSERT_TRUE(f.save(path("out.zul")).is_ok());
  EXPECT_EQ(read(path("out.zul")), "[version]\nformat=1.0\n\n[s]\nk=v\n");
}

// Values as a person writes them: the text after "=" as written, except
// where every backslash is one of the key file's escapes (how this library
// and the viewer write them).
TEST_F(ConnectionFileTest, TextValuesAsWritten) {
  struct Case {
    const char *line;  // after "k="
    const char *read;
  } cases[] = {
      {"pa\\ss", "pa\\ss"},              // a backslash and "s" inside: no blank
      {"DOMAIN\\user", "DOMAIN\\user"},  // not an escape at all (GLib failed on it)
      {"p\\xq\\", "p\\xq\\"},            // an unknown escape, a backslash last
      {"a#b;c=d", "a#b;c=d"},
      {"trailing  ", "trailing  "},
      {" after the blank", "after the blank"},  // the key file drops blanks after "="
      {"\\sleading", " leading"},
      {"\\s\\s\\tx", "  \tx"},                 // GLib's own leading blanks and tab
      {"a\\\\b\\tc", "a\\b\tc"},               // the viewer's backslash and tab
      {"x\\s", "x\\s"},                        // "\s" after the blanks: as written
      {"\\spa\\ss", "\\spa\\ss"},              // not every backslash an escape
  };
  for (const auto &c : cases) {
    zul::session::ConnectionFile f;
    ASSERT_TRUE(f.load(write(std::string("[version]\nformat=1.0\n[connect]\nk=") + c.line + "\n")).is_ok()) << c.line;
    auto got = f.string("connect", "k");
    ASSERT_TRUE(got.is_ok()) << c.line;
    EXPECT_EQ(got.value(), c.read) << c.line;
  }
}

TEST_F(ConnectionFileTest, HostileValuesRoundTrip) {
  const std::string values[] = {
      "plain",
      "back\\nslash",  // a backslash and the letter n, not a line break
      "line\nbreak\n[evil]\nkey=injected",
      "\r\n[version]\r\nformat=2.0",
      "  leading and trailing  ",
      "tab\there\\s\\",
      "unicode \xC3\xA9 \xE2\x80\xA8",
      "#not a comment",
      "",
  };
  zul::session::ConnectionFile f;
  int i = 0;
  for (const auto &v : values) f.set_string("server", "k" + std::to_string(i++), v);
  f.set_boolean("server", "flag", true);
  f.set_int("server", "n", -2147483647 - 1);
  ASSERT_TRUE(f.save(path()).is_ok());

  // The saved file has exactly the two groups and the keys we wrote.
  GKeyFile *raw = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(raw, path().c_str(), G_KEY_FILE_NONE, nullptr));
  gsize ngroups = 0, nkeys = 0;
  g_strfreev(g_key_file_get_groups(raw, &ngroups));
  EXPECT_EQ(ngroups, 2u);
  g_strfreev(g_key_file_get_keys(raw, "server", &nkeys, nullptr));
  EXPECT_EQ(nkeys, std::size(values) + 2);
  g_key_file_unref(raw);

  zul::session::ConnectionFile back;
  ASSERT_TRUE(back.load(path()).is_ok());
  i = 0;
  for (const auto &v : values) {
    auto r = back.string("server", "k" + std::to_string(i++));
    ASSERT_TRUE(r.is_ok()) << r.error()->message;
    EXPECT_EQ(r.value(), v);
  }
  EXPECT_TRUE(back.boolean("server", "flag").value());
  EXPECT_EQ(back.integer("server", "n").value(), -2147483647 - 1);
  auto missing = back.string("server", "nope");
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error()->code, G_KEY_FILE_ERROR_KEY_NOT_FOUND);
}

TEST_F(ConnectionFileTest, CInterface) {
  ZulConnectionFile *f = zul_connection_file_new();
  zul_connection_file_set_string(f, "s", "empty", "");
  zul_connection_file_set_string(f, "s", "text", "v\xFF");
  zul_connection_file_set_string(f, "s", "num", "abc");
  zul_connection_file_set_boolean(f, "s", "b", TRUE);
  zul_connection_file_set_int(f, "s", "i", 42);
  GError *e = nullptr;
  ASSERT_TRUE(zul_connection_file_save(f, path().c_str(), &e));
  ZulConnectionFile *g = zul_connection_file_new();
  ASSERT_TRUE(zul_connection_file_load(g, path().c_str(), &e));
  gboolean present = TRUE;
  EXPECT_EQ(zul_connection_file_get_string(g, "s", "empty", &present), nullptr);
  EXPECT_FALSE(present);
  char *t = zul_connection_file_get_string(g, "s", "text", &present);
  EXPECT_STREQ(t, "v\xEF\xBF\xBD");
  EXPECT_TRUE(present);
  g_free(t);
  EXPECT_EQ(zul_connection_file_get_int(g, "s", "num", &present), 0);
  EXPECT_FALSE(present);
  EXPECT_EQ(zul_connection_file_get_int(g, "s", "i", &present), 42);
  EXPECT_TRUE(present);
  EXPECT_TRUE(zul_connection_file_get_boolean(g, "s", "b", &present));
  EXPECT_FALSE(zul_connection_file_get_boolean(g, "s", "num", &present));
  EXPECT_FALSE(present);
  EXPECT_FALSE(zul_connection_file_get_boolean(g, "nogroup", "b", nullptr));
  // A failed load with no error pointer.
  EXPECT_FALSE(zul_connection_file_load(g, path("missing").c_str(), nullptr));
  // The boxed copy shares the file.
  auto *shared = static_cast<ZulConnectionFile *>(g_boxed_copy(zul_connection_file_get_type(), g));
  EXPECT_EQ(shared, g);
  g_boxed_free(zul_connection_file_get_type(), shared);
  zul_connection_file_unref(g);
  zul_connection_file_unref(f);
}

TEST(ConnectionFileDeathTest, NullArguments) {
  EXPECT_DEATH(zul_connection_file_ref(nullptr), "assertion failed: !this.is_null\\(\\)");
  ZulConnectionFile *f = zul_connection_file_new();
  EXPECT_DEATH(zul_connection_file_set_string(f, "g", "k", nullptr), "assertion failed: !value.is_null\\(\\)");
  EXPECT_DEATH(zul_connection_file_get_int(f, nullptr, "k", nullptr), "assertion failed: !group.is_null\\(\\)");
  EXPECT_DEATH(zul_connection_file_save(f, nullptr, nullptr), "assertion failed: !path.is_null\\(\\)");
  zul_connection_file_unref(f);
}

}  // namespace
