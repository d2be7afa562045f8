// Extension manifests on real files: the field checks of the reader, the
// executable path rules of each party and the loader's folder search.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "extensions/protocol/extension_manifest.hpp"
#include "support/temp_dir.h"
#include "extensions/extension_manifest_loader.hpp"

namespace ext = zul::features::extensions;

namespace {

// A scratch tree: <root>/bundle (the bundle root) with the first-party
// folder and an executable inside, a system-wide and a user folder, and
// an "outside" folder with another executable.
class ManifestTree : public testing::Test {
 protected:
  // Runs before each test of the fixture, so the tests start from the same fresh tree; a failed
  // ASSERT here makes gtest skip the test body.
  void SetUp() override {
    // An empty root would turn the paths below into ones directly under "/", such as "/bundle", so
    // nothing is created until the path is known to be there.
    ASSERT_NE(tmp.path(), "");
    root = tmp.path();
    for (const char *d : {"bundle", "bundle/share", "bundle/share/extensions", "bundle/libexec", "system", "user",
                          "outside"})
      ASSERT_EQ(g_mkdir_with_parents((root + "/" + d).c_str(), 0755), 0);
    exe = root + "/bundle/libexec/ext";
    outside_exe = root + "/outside/ext";
    // Both programs exist and are executable, so when a test sees one refused, the cause is where
    // it lies and not a missing file or mode. The chmod is needed because ofstream creates files
    // without execute bits.
    for (const auto &p : {exe, outside_exe}) {
      write(p, "#!/bin/sh\n");
      chmod(p.c_str(), 0755);
    }
    // The first-party folder lies inside the bundle root, while the other two lie beside the
    // bundle. The relative path tests depend on this depth.
    folders.first_party = root + "/bundle/share/extensions";
    folders.system_wide = root + "/system";
    folders.user = root + "/user";
    folders.bundle_root = root + "/bundle";
  }

  // Replaces whatever the file held, which lets a test reuse one path for several contents. The
  // temporary stream is destroyed at the end of the statement, so the text is flushed and closed
  // before a reader opens the file.
  static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

  // Builds the JSON text by plain joining, with no escaping, so path must hold no quote or
  // backslash. The extra text lands just before the closing brace and has to bring its own leading
  // comma, as in ", \"termination_timeout\": null". By default the manifest starts on the client
  // and not on the server.
  static std::string manifest(const std::string &path, const std::string &extra = "", bool client = true,
                              bool server = false) {
    return std::string("{\"name\": \"Test\", \"description\": \"A test\", \"path\": \"") + path +
           "\", \"start_on_server\": " + (server ? "true" : "false") +
           ", \"start_on_client\": " + (client ? "true" : "false") + extra + "}";
  }

  // Reduces each manifest to the file name after the last slash, so "/tmp/x/system/upper.JSON"
  // becomes "upper.JSON". Sorting makes the comparison independent of the order in which a folder
  // lists its files.
  std::vector<std::string> names(const std::vector<ext::ManifestRef> &list) {
    std::vector<std::string> out;
    for (const auto &m : list) out.push_back(m->manifest_path.substr(m->manifest_path.rfind('/') + 1));
    std::sort(out.begin(), out.end());
    return out;
  }

  zul::test::TempDir tmp{"zul-manifest"};
  std::string root, exe, outside_exe;
  ext::ManifestFolders folders;
};

// One row of the table below. The text is a std::string because most rows join it from parts, and
// a bare pointer into such a temporary would dangle.
struct TextCase {
  const char *what;
  std::string text;
  const char *failure;  // nullptr: accepted; else a part of the failure text
};

}  // namespace

TEST(ManifestText, FieldsAreChecked) {
  // The braces are left out on purpose: a row can add a key before the closing brace, repeat a
  // key, or put text after the object, and the required fields stay valid in each of them.
  const std::string base = R"("name": "n", "description": "d", "path": "/bin/true", "start_on_server": false, "start_on_client": true)";
  const TextCase cases[] = {
      {"minimal", "{" + base + "}", nullptr},
      {"extra keys", "{" + base + R"(, "colour": [1, {"a": 2}])" + "}", nullptr},
      {"trailing whitespace", "{" + base + "} \t\r\n", nullptr},
      {"timeout null", "{" + base + R"(, "termination_timeout": null)" + "}", nullptr},
      {"timeout max", "{" + base + R"(, "termination_timeout": 4294967295)" + "}", nullptr},
      {"namespace null", "{" + base + R"(, "virtual_channel_namespace": null)" + "}", nullptr},
      {"name twice", "{" + base + R"(, "name": "m")" + "}", "duplicate field `name` at line 1 column"},
      {"a key twice inside metrics refuses only that metric", "{" + base + R"(, "metrics": [{"a": 1, "a": 2}])" + "}",
       nullptr},
      {"no start_on_client", R"({"name": "n", "description": "d", "path": "/x", "start_on_server": true})",
       "missing field `start_on_client` at line 1 column"},
      {"name null", R"({"name": null, "description": "d", "path": "/x", "start_on_server": true, "start_on_client": true})",
       "invalid type: null, expected a string for `name`"},
      {"number for a string", R"({"name": 5, "description": "d", "path": "/x", "start_on_server": true, "start_on_client": true})",
       "invalid type: integer `5`, expected a string for `name`"},
      {"string for a boolean", R"({"name": "n", "description": "d", "path": "/x", "start_on_server": "yes", "start_on_client": true})",
       "invalid type: string \"yes\", expected a boolean"},
      {"timeout -1", "{" + base + R"(, "termination_timeout": -1)" + "}", "invalid value: integer `-1`"},
      {"timeout 1.5", "{" + base + R"(, "termination_timeout": 1.5)" + "}", "invalid type: floating point `1.5`"},
      {"timeout 4294967296", "{" + base + R"(, "termination_timeout": 4294967296)" + "}",
       "invalid value: integer `4294967296`"},
      {"timeout string", "{" + base + R"(, "termination_timeout": "5")" + "}", "invalid type: string \"5\""},
      {"array form", R"(["n", "d", "/bin/true", false, true, "ns", 3, null])", nullptr},
      {"array too short", R"(["n", "d", "/bin/true", false, true])", "invalid length 5, expected an array of 8 values"},
      {"array wrong type", R"(["n", "d", "/bin/true", false, 1, null, null, null])",
       "invalid type: integer `1`, expected a boolean for `start_on_client`"},
      {"not an object", R"("manifest")", "expected a manifest object"},
      {"text after the object", "{" + base + "} x", "line 1 column"},
      {"syntax error on line 2", "{\n  \"name\" \"n\"}", "at line 2 column"},
      {"empty", "", "at line 1 column 1"},
  };
  // An accepted row uses EXPECT, so a failure there lets the later rows run. A refused row needs
  // ASSERT first, because reading the error text makes sense only for a failed result; a wrongly
  // accepted row therefore ends the whole table.
  for (const auto &c : cases) {
    auto r = ext::parse_manifest_text(c.text);
    if (!c.failure) {
      EXPECT_TRUE(r.is_ok()) << c.what << ": " << (r.is_err() ? r.error() : "");
    } else {
      ASSERT_TRUE(r.is_err()) << c.what;
      // Looks for a part of the text, which lets rows leave out the exact column or the position
      // altogether.
      EXPECT_NE(r.error().find(c.failure), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // In the array form position replaces the key: name, description, path, start_on_server,
  // start_on_client, namespace, timeout, metrics. All eight places must be filled, with null for
  // an absent optional one, as the row with five values shows.
  auto arr = ext::parse_manifest_text(R"(["n", "d", "/bin/true", false, true, "ns", 3, {"m": 1}])");
  ASSERT_TRUE(arr.is_ok());
  EXPECT_EQ(arr.value().virtual_channel_namespace, "ns");
  EXPECT_EQ(arr.value().termination_timeout, 3u);
  // The metrics value is kept here as raw JSON. An object passes at this stage, although
  // parse_definitions yields no metric from anything but a list.
  EXPECT_EQ(arr.value().metrics->at("m"), 1);
}

TEST_F(ManifestTree, CAccessorsAndDefaults) {
  const std::string path = root + "/system/a.json";
  // Writes both optional fields as explicit nulls, to show what the C getters return for them: a
  // null pointer for the namespace and 0 for the timeout.
  write(path, manifest("/bin/true", R"(, "virtual_channel_namespace": null, "termination_timeout": null)"));
  GError *error = nullptr;
  ZulExtensionManifest *m = zul_extension_manifest_from_path(path.c_str(), &error);
  ASSERT_NE(m, nullptr) << error->message;
  EXPECT_EQ(zul_extension_manifest_get_virtual_channel_namespace(m), nullptr);
  EXPECT_EQ(zul_extension_manifest_get_termination_timeout(m), 0u);
  EXPECT_TRUE(zul_extension_manifest_get_start_on_client(m));
  EXPECT_FALSE(zul_extension_manifest_get_start_on_server(m));
  // The string getters hand over an allocated copy, which the caller releases with g_free.
  char *name = zul_extension_manifest_get_name(m);
  EXPECT_STREQ(name, "Test");
  g_free(name);
  char *mp = zul_extension_manifest_get_manifest_path(m);
  EXPECT_EQ(mp, path);
  g_free(mp);
  // Copying the boxed type gives back the same pointer, so a copy is one more reference and not a
  // second object. Each copy must be matched by its own release: g_boxed_free drops the one taken
  // here and the unref after it drops the one from loading.
  ZulExtensionManifest *copy = static_cast<ZulExtensionManifest *>(g_boxed_copy(ZUL_TYPE_EXTENSION_MANIFEST, m));
  EXPECT_EQ(copy, m);
  g_boxed_free(ZUL_TYPE_EXTENSION_MANIFEST, copy);
  zul_extension_manifest_unref(m);

  // Failures come back as G_IO_ERROR_FAILED with the reader's text.
  write(path, "{\"name\": \"a\", \"name\": \"b\"}");
  // The error variable is still null at this point, because the successful load above did not set
  // it. GLib requires that before it is passed to a call that may fail.
  EXPECT_EQ(zul_extension_manifest_from_path(path.c_str(), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_NE(std::string(error->message).find("Failed to parse json: duplicate field `name`"), std::string::npos)
      << error->message;
  // Frees the error and resets the variable to null, so that the next call can store its own.
  g_clear_error(&error);
  // The bytes ff and fe cannot occur in UTF-8. The load ends at that check and reports a read
  // failure, not a JSON one, even though "{}" follows.
  write(path, "\xff\xfe{}");
  EXPECT_EQ(zul_extension_manifest_from_path(path.c_str(), &error), nullptr);
  EXPECT_STREQ(error->message, "Failed to read file: stream did not contain valid UTF-8");
  g_clear_error(&error);
  // A caller that does not want the reason may pass null for the error and still gets a null
  // manifest.
  EXPECT_EQ(zul_extension_manifest_from_path((root + "/missing.json").c_str(), nullptr), nullptr);
}

TEST_F(ManifestTree, RelativePathsByParty) {
  // This folder is <root>/bundle/share/extensions. Two steps up is the bundle, so
  // "../../libexec/ext" stays inside it; three steps up is <root>, so "../../../outside/ext"
  // leaves it.
  const std::string fp = folders.first_party;
  write(fp + "/inside.json", manifest("../../libexec/ext"));
  write(fp + "/escape.json", manifest("../../../outside/ext"));
  // By its text the path of the link stays within the bundle, and only following the link shows
  // that the program lies outside. This is why comparing path strings alone would not be enough.
  ASSERT_EQ(symlink(outside_exe.c_str(), (root + "/bundle/libexec/link").c_str()), 0);
  write(fp + "/link.json", manifest("../../libexec/link"));
  // Names the same outside program by an absolute path, which the first-party rules accept: the
  // bundle limit checked here concerns relative paths.
  write(fp + "/absolute.json", manifest(outside_exe));

  ext::ManifestRules first{ext::Party::First, folders.bundle_root};
  // A successful read hands the caller a reference, which has to be given back with unref.
  auto inside = ext::read_manifest(fp + "/inside.json", first);
  ASSERT_TRUE(inside.is_ok()) << inside.error();
  // The path keeps its ".." components.
  EXPECT_EQ(inside.value()->path, fp + "/../../libexec/ext");
  zul_extension_manifest_unref(inside.value());

  // One leaves the bundle through its ".." steps and the other through a symbolic link. Both end
  // in the same refusal text.
  for (const char *name : {"escape.json", "link.json"}) {
    auto r = ext::read_manifest(fp + "/" + name, first);
    ASSERT_TRUE(r.is_err()) << name;
    EXPECT_EQ(r.error(), "Extension path escapes bundle directory") << name;
  }
  auto abs = ext::read_manifest(fp + "/absolute.json", first);
  ASSERT_TRUE(abs.is_ok());
  zul_extension_manifest_unref(abs.value());

  // Third-party rules, also through the C function and for a file that
  // lies in the first-party folder.
  auto third = ext::read_manifest(fp + "/inside.json", ext::ManifestRules{ext::Party::Third, {}});
  // The same file was accepted above, so the party given in the rules decides, not the folder the
  // file lies in.
  ASSERT_TRUE(third.is_err());
  EXPECT_EQ(third.error(), "Relative path not supported for third-party extensions");
  GError *error = nullptr;
  EXPECT_EQ(zul_extension_manifest_from_path((fp + "/inside.json").c_str(), &error), nullptr);
  EXPECT_STREQ(error->message, "Relative path not supported for third-party extensions");
  g_clear_error(&error);
}

TEST_F(ManifestTree, LoaderSearchesAndFilters) {
  // The suffix matches without regard to case. The program path is absolute, as the third-party
  // rules demand for the system-wide and user folders.
  write(root + "/system/upper.JSON", manifest(exe));
  // This name has nothing before the suffix, and the next one has ".json" only in the middle;
  // neither is taken as a manifest.
  write(root + "/system/.json", manifest(exe));
  write(root + "/system/x.json.bak", manifest(exe));
  // A valid manifest that starts on the server alone: the client loader must leave it out and the
  // server loader must return it.
  write(root + "/system/server-only.json", manifest(exe, "", false, true));
  // The folder exists and has execute bits, so a check for those two things alone would let it
  // pass as a program.
  write(root + "/system/folder-exe.json", manifest(root + "/outside"));
  write(root + "/system/missing-exe.json", manifest(root + "/outside/none"));
  // A file that does not parse is skipped, and the other manifests of the folder still load.
  write(root + "/system/bad.json", "{");
  // Ends in .json but is a folder, so the suffix alone does not make an entry a manifest.
  ASSERT_EQ(g_mkdir((root + "/system/dir.json").c_str(), 0755), 0);
  // The same file reached from the user's folder counts once.
  ASSERT_EQ(symlink((root + "/system/upper.JSON").c_str(), (root + "/user/again.json").c_str()), 0);
  // Its content equals that of upper.JSON, yet both are kept below: duplicates are recognised by
  // the file they lead to, not by what it says.
  write(root + "/user/user.json", manifest(exe));
  // A link named .json to a file of another extension is not a manifest.
  write(root + "/outside/real.txt", manifest(exe));
  // The name of the link ends in .json but the name of its target does not, and the target
  // decides.
  ASSERT_EQ(symlink((root + "/outside/real.txt").c_str(), (root + "/user/named.json").c_str()), 0);
  write(folders.first_party + "/first.json", manifest("../../libexec/ext"));

  // The first argument picks the side: false keeps manifests that start on the client, true those
  // that start on the server.
  ext::ExtensionManifestLoader client(false, folders);
  // The system-wide and user folders are merged into one list, and first-party manifests are
  // returned apart from it. Of the two names that lead to the same file, upper.JSON is the one
  // that stays.
  EXPECT_EQ(names(client.manifests()), (std::vector<std::string>{"upper.JSON", "user.json"}));
  EXPECT_EQ(names(client.first_party_manifests()), (std::vector<std::string>{"first.json"}));

  ext::ExtensionManifestLoader server(true, folders);
  EXPECT_EQ(names(server.manifests()), (std::vector<std::string>{"server-only.json"}));
  // first.json uses the default flags, which start it on the client alone, so the server has no
  // first-party manifest.
  EXPECT_TRUE(server.first_party_manifests().empty());

  // Works on a copy of the folders. A folder that is missing, or a path that is not a folder, adds
  // no manifests and does not stop the loader from being built.
  ext::ManifestFolders none = folders;
  none.system_wide = root + "/does-not-exist";
  none.user = root + "/system/upper.JSON";  // not a folder
  none.first_party = root + "/does-not-exist-either";
  ext::ExtensionManifestLoader empty(false, none);
  EXPECT_TRUE(empty.manifests().empty());
  EXPECT_TRUE(empty.first_party_manifests().empty());
}
