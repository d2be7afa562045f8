// The extensions manager on real files: manifests in party folders,
// executables that pass or fail the trust check under each policy,
// identifiers, the watchdog's arguments and its end, the dashboard list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "extension_test_support.hpp"
#include "extensions/extensions_manager.hpp"
#include "quzlc/curve25519.h"
#include "quzlc/sha.h"

namespace ext = zul::features::extensions;

namespace {

// Runs the extensions manager against a temporary tree of manifests, copied programs, keys and a
// shell script in place of the watchdog. A test lays out its programs, builds the manager from the
// options, starts a connection's extensions and then checks process ids, identifiers and log text.
// Much of what the manager decides shows only in its log, so most checks search the records
// captured under this target. The options must be complete before the manager is made.
constexpr const char *kMgrTestTarget = "ZUL:extensions-manager";

std::string mgr_test_read(const std::string &path) { return zul::test::read_file(path); }

// Each test gets its own tree, key pair and log capture. The manager and the processor stay null
// until make() is called.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before anything is created. GoogleTest still runs TearDown after it, which is
    // why TearDown tests both pointers for null.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: keys and first-party programs are root-owned";
    // Child processes inherit the environment, so values exported by an earlier test would reach
    // the programs started here.
    g_unsetenv("ZUL_TEST_EXTENSION_SCRIPT");
    g_unsetenv("ZUL_TEST_EXTENSION_REPORT");
    root_ = dir_.path();
    // Parents stand before their children in the list, since mkdir creates only the last part of a
    // path.
    for (const char *d : {"prefix", "prefix/libexec", "keys", "outside", "first", "third", "user"})
      ASSERT_EQ(::mkdir((root_ + "/" + d).c_str(), 0755), 0);
    ::chmod(root_.c_str(), 0755);
    options_.folders.first_party = root_ + "/first";
    options_.folders.system_wide = root_ + "/third";
    options_.folders.user = root_ + "/user";
    options_.folders.bundle_root = root_ + "/prefix";
    options_.trust.install_prefix = root_ + "/prefix";
    // Owner 0 is root, which the check at the top of SetUp ensures for the files written here.
    options_.trust.library_owner = 0;
    options_.trust.trusted_list = root_ + "/prefix/trusted-executables";
    options_.trust.keys_dir = root_ + "/keys";
    options_.watchdog_path = root_ + "/watchdog.sh";
    // Short times keep the tests quick; the 400 ms wait in TearDown is longer than either 200 ms
    // kill delay.
    options_.watchdog_kill_ms = 200;
    options_.ms_per_second = 10;
    options_.kill_after_ms = 200;
    // The pair is new for each test. The public half goes to the keys folder as raw bytes, the
    // private half stays in the fixture for program() to sign with.
    ED25519_keypair(pub_.data(), priv_.data());
    write(root_ + "/keys/release.key", std::string(reinterpret_cast<char *>(pub_.data()), pub_.size()), 0644);
    binary_ = mgr_test_read(ZUL_TEST_EXTENSION);
    ASSERT_FALSE(binary_.empty());
    // The script notes its arguments and then becomes the sleep through exec, so the process id
    // the manager knows is that of the sleeper and a kill leaves no child behind.
    write(options_.watchdog_path,
          "#!/bin/sh\necho \"$@\" > '" + root_ + "/watchdog.args'\nexec sleep 60 2>/dev/null\n", 0755);
  }
  void TearDown() override {
    // The manager goes before the processor it was built on.
    if (manager_ != nullptr) g_object_unref(manager_);
    if (processor_ != nullptr) g_object_unref(processor_);
    // The watchdogs' kill timers and the extensions' ends: nothing the
    // test started outlives it.
    zul::testing::iterate_for(std::chrono::milliseconds(400));
  }

  static void write(const std::string &path, const std::string &text, mode_t mode) {
    // The temporary stream is flushed and closed at the end of this statement, before the mode is
    // set. Setting the mode separately keeps the umask from cutting bits off it.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }

  // A copy of the scripted extension at `path` that sleeps, with a manifest
  // named `name` in `folder`; listed and/or signed when asked.
  void program(const std::string &folder, const std::string &name, const std::string &path, bool listed,
               bool is_signed) {
    // Each copy has the same bytes and so the same hash; programs differ only in their place,
    // their list entry and their signature file.
    write(path, binary_, 0755);
    // The long sleep keeps the program alive until the test stops it.
    write(path + ".script", "sleep 60000\n", 0644);
    if (listed) {
      // Appending lets several listed programs share one file, one line each with hash, two spaces
      // and path.
      std::ofstream(options_.trust.trusted_list, std::ios::app) << sha_hex(binary_) << "  " << path << "\n";
    }
    if (is_signed) {
      // The signature covers the 32-byte SHA-256 digest, not the program's bytes themselves.
      std::array<std::uint8_t, 32> d{};
      SHA256(reinterpret_cast<const std::uint8_t *>(binary_.data()), binary_.size(), d.data());
      std::array<std::uint8_t, 64> sig{};
      ASSERT_EQ(ED25519_sign(sig.data(), d.data(), d.size(), priv_.data()), 1);
      write(path + ".sig", std::string(reinterpret_cast<char *>(sig.data()), sig.size()), 0644);
    }
    manifest(folder, name, path);
  }
  void manifest(const std::string &folder, const std::string &name, const std::string &path) {
    // Name and path go into the JSON unescaped, so they must hold no quotes or backslashes.
    write(root_ + "/" + folder + "/" + name + ".json",
          R"({"name": ")" + name + R"(", "description": "d", "path": ")" + path +
              R"(", "start_on_server": false, "start_on_client": true, "virtual_channel_namespace": "ns.example"})",
          0644);
  }
  static std::string sha_hex(const std::string &text) {
    std::array<std::uint8_t, 32> d{};
    SHA256(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), d.data());
    std::string out;
    // Two lower-case digits for each byte, so 10 gives "0a" and the whole digest 64 characters.
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
  }

  void make() {
    processor_ = zul_test_api_processor_new();
    // Uses options_ as it stands now; a test that alters it must call this afterwards.
    manager_ = ext::extensions_manager_new(ZUL_EXTENSIONS_API_PROCESSOR(processor_), false, options_);
  }
  void start(ZulExtensionsManagerLoadPolicy policy, bool third_party, guint32 cid = 7) {
    zul_extensions_manager_start_extensions(manager_, cid, nullptr, nullptr, policy, 0, third_party, nullptr);
  }
  // Searching drains the capture into seen_, so a record taken by one search is still found by the
  // next. A text therefore counts as logged from then on, until seen_ is cleared.
  bool logged(const std::string &text) { return ext::test::ext_has_log(logs_, seen_, kMgrTestTarget, text); }
  bool wait_log(const std::string &text, int ms = 5000) {
    return zul::testing::iterate_until([&] { return logged(text); }, std::chrono::milliseconds(ms));
  }

  zul::test::TempDir dir_;
  std::string root_;
  std::string binary_;
  ext::ManagerOptions options_;
  std::array<std::uint8_t, 32> pub_{};
  std::array<std::uint8_t, 64> priv_{};
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> seen_;
  ZulTestApiProcessor *processor_ = nullptr;
  ZulExtensionsManager *manager_ = nullptr;
};

// The four programs cover both parties with and without their proof. The first party needs its
// entry in the trusted list under both policies, while a signature matters to the third party only
// when the policy asks for one.
TEST_F(ManagerTest, PolicyAndPartyDecideWhichProgramsStart) {
  program("first", "own", root_ + "/prefix/libexec/own", true, false);
  program("first", "unlisted", root_ + "/prefix/libexec/unlisted", false, false);
  program("third", "signed", root_ + "/outside/signed", false, true);
  program("third", "unsigned", root_ + "/outside/unsigned", false, false);
  struct Case {
    ZulExtensionsManagerLoadPolicy policy;
    std::vector<std::string> third_started;
  } cases[] = {
      {ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL, {"signed", "unsigned"}},
      {ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ONLY_SIGNED, {"signed"}},
  };
  make();
  guint32 cid = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // The refusals from the first policy would otherwise satisfy the checks for the second.
    seen_.clear();
    start(c.policy, true, cid);
    // The last argument picks the party: true counts first-party processes, false third-party
    // ones.
    EXPECT_EQ(ext::extensions_manager_pids(manager_, cid, true).size(), 1u);  // "own" only
    EXPECT_TRUE(logged("Skipping extension 'unlisted' since did not pass signature check"));
    EXPECT_TRUE(logged("Signature verification failed for extension 'unlisted'"));
    GPtrArray *info = zul_extensions_manager_get_extensions_info(manager_, cid);
    // Only third-party names are expected in the list, although "own" is running too.
    std::vector<std::string> names;
    for (guint i = 0; i < info->len; ++i)
      names.push_back(zul_extension_info_get_name(static_cast<ZulExtensionInfo *>(info->pdata[i])));
    g_ptr_array_unref(info);
    EXPECT_EQ(names, c.third_started);
    // Compared both ways: the message must appear under the signed-only policy and must be absent
    // under the other.
    EXPECT_EQ(logged("Skipping extension 'unsigned' since did not pass signature check"),
              c.policy == ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ONLY_SIGNED);
    zul_extensions_manager_stop_extensions(manager_, cid, FALSE);
    ++cid;
  }
}

TEST_F(ManagerTest, IdentifiersWatchdogAndStops) {
  // A program that cannot be spawned (not executable).
  write(root_ + "/outside/not-executable", "data", 0644);
  // The failed spawn still uses up an identifier, which is why the program after it gets 3 and not
  // 2.
  manifest("third", "a-missing", root_ + "/outside/not-executable");
  program("third", "b-runs", root_ + "/outside/runs", false, false);
  program("first", "own", root_ + "/prefix/libexec/own", true, false);
  make();
  start(ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL, true);
  // own (first party) 1, the missing one 2, the running one 3.
  EXPECT_EQ(ext::extensions_manager_last_extension_id(manager_), 3u);
  EXPECT_TRUE(logged("Failed to start extension 'a-missing'"));
  const auto third = ext::extensions_manager_pids(manager_, 7, false);
  // An assertion, since third[0] is read below.
  ASSERT_EQ(third.size(), 1u);
  // Its only argument: the running extension's process id.
  EXPECT_TRUE(zul::testing::iterate_until([&] { return mgr_test_read(root_ + "/watchdog.args") == third[0] + "\n"; }));
  EXPECT_TRUE(logged(fmt::format("Extension 'b-runs' started with id '3' (PID: {}) [cid: 7, connection: '']", third[0])));
  // Taken while the watchdog still runs, because the log check after the stop needs its id.
  const std::string watchdog = ext::extensions_manager_watchdog_pid(manager_, 7, false);
  ASSERT_FALSE(watchdog.empty());
  // A second start only logs.
  start(ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL, true);
  EXPECT_TRUE(logged("Did not start extensions for connection '7' as they were already started"));
  // The refused second start used up no identifiers.
  EXPECT_EQ(ext::extensions_manager_last_extension_id(manager_), 3u);
  // Third party only: the first party stays.
  zul_extensions_manager_stop_extensions(manager_, 7, TRUE);
  EXPECT_EQ(ext::extensions_manager_pids(manager_, 7, true).size(), 1u);
  GPtrArray *none = zul_extensions_manager_get_extensions_info(manager_, 7);
  EXPECT_EQ(none->len, 0u);
  g_ptr_array_unref(none);
  // The end of the watchdog is noticed through the main loop, so it is waited for and not expected
  // at once.
  EXPECT_TRUE(wait_log(fmt::format("Watchdog process (PID: {}) terminated", watchdog)));
  // Started again: new identifiers.
  start(ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL, true);
  // Only the two third-party manifests are tried again, taking 4 and 5; "own" never stopped and
  // keeps its 1.
  EXPECT_EQ(ext::extensions_manager_last_extension_id(manager_), 5u);
  zul_extensions_manager_stop_extensions(manager_, 7, FALSE);
  EXPECT_TRUE(ext::extensions_manager_pids(manager_, 7, true).empty());
}

// The first half has nothing to watch, the second has an extension but a watchdog path that does
// not exist.
TEST_F(ManagerTest, NoManifestsNoWatchdogAndAMissingWatchdogOnlyWarns) {
  make();
  start(ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL, true);
  EXPECT_TRUE(logged("No extensions to watch, watchdog not started"));
  zul_extensions_manager_stop_extensions(manager_, 7, FALSE);
  // Clearing also nulls the pointers, so make() can fill them again and TearDown does not release
  // the old objects twice. A new manager is needed for the changed watchdog path.
  g_clear_object(&manager_);
  g_clear_object(&processor_);
  options_.watchdog_path = root_ + "/no-watchdog";
  program("third", "runs", root_ + "/outside/runs", false, false);
  make();
  start(ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL, true);
  EXPECT_TRUE(logged("Failed to spawn watchdog"));
  // The extension keeps running even though its watchdog could not be started.
  EXPECT_EQ(ext::extensions_manager_pids(manager_, 7, false).size(), 1u);
  zul_extensions_manager_stop_extensions(manager_, 7, FALSE);
  // An unknown connection gives an empty array, not null, and the caller still has to release it.
  GPtrArray *unknown = zul_extensions_manager_get_extensions_info(manager_, 99);
  EXPECT_EQ(unknown->len, 0u);
  g_ptr_array_unref(unknown);
  EXPECT_TRUE(logged("ConnectionData for connection '99' does not exist"));
}

}  // namespace
