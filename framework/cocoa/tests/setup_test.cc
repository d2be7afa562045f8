// The process's one-time set-up: the three forms share one token, the
// environment bootstrap runs with whichever comes first, the callback gets
// the viewer's levels, a log file that cannot be opened falls back to
// standard error, an invalid configuration ends the process. Each test runs
// in its own process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <support/temp_dir.h>
#include <zul/cocoa/setup.hpp>
#include <zul/log.hpp>
#include <zul/zul-dirs.h>

namespace {

struct SetupSeen {
  std::mutex m;
  std::vector<std::pair<std::string, int>> records;  // (message, level)
};

TEST(CocoaSetup, CallbackFormOnceWithTheViewerLevels) {
  static SetupSeen seen;
  std::atomic<int> second_calls{0};
  ZulCocoa::loggingWithCallback(
      [](const std::string &target, std::int64_t time_us, _ZulCocoaLogLevel level,
         const std::optional<std::string> &message) {
        if (target != "ZUL:cocoa-test") return;
        EXPECT_GT(time_us, 0);
        std::lock_guard lock(seen.m);
        seen.records.emplace_back(message.value_or(""), level);
      },
      ZUL_COCOA_LOG_LEVEL_DEBUG);
  ZulCocoa::loggingWithCallback([&](const std::string &, std::int64_t, _ZulCocoaLogLevel,
                                    const std::optional<std::string> &) { ++second_calls; },
                                ZUL_COCOA_LOG_LEVEL_DEBUG);
  ZUL_LOG_DEBUG("ZUL:cocoa-test", "debug {}", 1);
  ZUL_LOG_WARN("ZUL:cocoa-test", "warn");
  ZUL_LOG_ERROR("ZUL:cocoa-test", "error");
  zul::log::flush();
  {
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.records, (std::vector<std::pair<std::string, int>>{{"debug 1", 0}, {"warn", 2}, {"error", 3}}));
  }
  EXPECT_EQ(second_calls.load(), 0) << "the second call's block is never used";
  EXPECT_STREQ(g_getenv("ZUL_LOG_LEVEL"), "debug");
  EXPECT_NE(g_getenv("GIO_EXTRA_MODULES"), nullptr);
  ZulCocoaProxy *proxy = ZulCocoa::getDefaultProxy();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(ZulCocoa::getDefaultProxy(), proxy);
}

// The start-up record names the commit the framework was built from (a
// build outside git says "unknown"), never a placeholder of zeros.
TEST(CocoaSetup, StartUpRecordNamesTheBuildsRevision) {
  static SetupSeen seen;
  ZulCocoa::loggingWithCallback(
      [](const std::string &target, std::int64_t, _ZulCocoaLogLevel level, const std::optional<std::string> &message) {
        if (target != "ZUL:bootstrap") return;
        std::lock_guard lock(seen.m);
        seen.records.emplace_back(message.value_or(""), level);
      },
      ZUL_COCOA_LOG_LEVEL_INFO);
  zul::log::flush();
  std::lock_guard lock(seen.m);
  std::string revision;
  for (const auto &[message, level] : seen.records) {
    const std::string head = "Starting ZUL SDK for Linux - revision: ";
    if (message.starts_with(head)) revision = message.substr(head.size(), message.find(',') - head.size());
  }
  ASSERT_FALSE(revision.empty()) << "no start-up record";
  EXPECT_NE(revision, std::string(40, '0'));
  const bool commit = revision.size() == 40 && revision.find_first_not_of("0123456789abcdef") == std::string::npos;
  EXPECT_TRUE(commit || revision == "unknown") << revision;
}

// The framework's folders go before the desktop's, which stay: without
// /usr/share the MIME database is lost and the icon theme's SVG icons draw
// as the missing-image icon. Unset, the XDG defaults follow.
TEST(CocoaSetup, SearchPathsKeepTheDesktopFolders) {
  g_setenv("XDG_DATA_DIRS", "/opt/share:/usr/share", TRUE);
  g_unsetenv("XDG_CONFIG_DIRS");
  ASSERT_NE(ZulCocoa::getDefaultProxy(), nullptr);
  gchar *data = zul_dirs_get_data_dir();
  EXPECT_EQ(std::string(g_getenv("XDG_DATA_DIRS")), std::string(data) + ":/opt/share:/usr/share");
  g_free(data);
  const std::string config = g_getenv("XDG_CONFIG_DIRS");
  EXPECT_TRUE(config.ends_with("/Resources/etc:/etc/xdg")) << config;
}

// GStreamer's plugin scanner: the framework's own when its libexec/ holds
// an executable one, otherwise whatever the user's environment says (unset:
// the system's), never a path to nothing, which makes GStreamer warn
// "External plugin loader failed" and scan in process. One set-up per
// process: each case is a test of its own.
class PluginScanner : public ::testing::Test {
 protected:
  void SetUp() override { g_setenv("ZUL_LIBEXEC_DIR", libexec_.path().c_str(), TRUE); }
  std::string ship_scanner(int mode) {
    const std::string path = libexec_ / "gst-plugin-scanner";
    EXPECT_TRUE(g_file_set_contents(path.c_str(), "#!/bin/sh\n", -1, nullptr));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  zul::test::TempDir libexec_;
};

TEST_F(PluginScanner, TheFrameworksOwnWhenItShipsOne) {
  const std::string path = ship_scanner(0755);
  g_setenv("GST_PLUGIN_SCANNER", "/opt/gstreamer/scanner", TRUE);
  ASSERT_NE(ZulCocoa::getDefaultProxy(), nullptr);
  EXPECT_STREQ(g_getenv("GST_PLUGIN_SCANNER"), path.c_str());
}

TEST_F(PluginScanner, NoneShippedLeavesTheUsersSetting) {
  g_setenv("GST_PLUGIN_SCANNER", "/opt/gstreamer/scanner", TRUE);
  ASSERT_NE(ZulCocoa::getDefaultProxy(), nullptr);
  EXPECT_STREQ(g_getenv("GST_PLUGIN_SCANNER"), "/opt/gstreamer/scanner");
}

TEST_F(PluginScanner, NoneShippedLeavesItUnsetForTheSystemsScanner) {
  g_unsetenv("GST_PLUGIN_SCANNER");
  ASSERT_NE(ZulCocoa::getDefaultProxy(), nullptr);
  EXPECT_EQ(g_getenv("GST_PLUGIN_SCANNER"), nullptr);
}

TEST_F(PluginScanner, AFileThatCannotRunIsNoScanner) {
  ship_scanner(0644);
  g_unsetenv("GST_PLUGIN_SCANNER");
  ASSERT_NE(ZulCocoa::getDefaultProxy(), nullptr);
  EXPECT_EQ(g_getenv("GST_PLUGIN_SCANNER"), nullptr);
}

TEST(CocoaSetup, BareFormFirstStillBootstrapsAndLaterFormsDoNothing) {
  g_unsetenv("ZUL_LOG_LEVEL");
  ASSERT_NE(ZulCocoa::getDefaultProxy(), nullptr);
  EXPECT_STREQ(g_getenv("ZUL_LOG_LEVEL"), "info");
  ZulCocoaLoggingConfiguration config;  // no folder: would end the process if it ran
  ZulCocoa::loggingWithConfig(config);
  SUCCEED();
}

// The embedding program (the viewer) sets the level its children log at
// before the bare form runs: it stays.
TEST(CocoaSetup, BareFormKeepsTheLevelTheProgramSet) {
  g_setenv("ZUL_LOG_LEVEL", "debug", TRUE);
  ASSERT_NE(ZulCocoa::getDefaultProxy(), nullptr);
  EXPECT_STREQ(g_getenv("ZUL_LOG_LEVEL"), "debug");
  g_unsetenv("ZUL_LOG_LEVEL");
}

TEST(CocoaSetup, UnopenableLogFileFallsBackToStandardError) {
  ZulCocoaLoggingConfiguration config;
  config.directory = "/proc/zul-no-such-folder";
  config.basename = "viewer";
  config.level = ZUL_COCOA_LOG_LEVEL_WARN;
  ::testing::internal::CaptureStderr();
  ZulCocoa::loggingWithConfig(config);
  // The configured level holds on standard error too.
  ZUL_LOG_INFO("ZUL:cocoa-test", "an info line");
  ZUL_LOG_WARN("ZUL:cocoa-test", "a warning line");
  zul::log::flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to initialize SDK logging with log config: "), std::string::npos) << err;
  EXPECT_NE(err.find("WARN  cocoa-test - a warning line"), std::string::npos) << err;
  EXPECT_EQ(err.find("an info line"), std::string::npos) << err;
  EXPECT_EQ(err.find("Starting ZUL SDK"), std::string::npos) << "an info line: " << err;
  EXPECT_NE(ZulCocoa::getDefaultProxy(), nullptr) << "the set-up went on";
  EXPECT_STREQ(g_getenv("ZUL_LOG_LEVEL"), "warn");
}

TEST(CocoaSetup, MetricsOncePerProcessAndTheResourceMonitor) {
  zul::test::TempDir dir;
  ZulCocoaMetricsConfiguration config;
  config.reporters = " JsonLogFile , emf ,csv";
  config.directory = dir.path();
  ZulCocoa::metricsWithConfig(config);
  ZulCocoa::metricsWithConfig(config);  // a second set-up is ignored
  ZulCocoaMetricsConfiguration no_folder;
  no_folder.reporters = "emf";
  ZulCocoa::metricsWithConfig(no_folder);
  EXPECT_NE(ZulCocoa::getDefaultProxy(), nullptr) << "the bare form ran for the resource monitor";
}

// Logging is set up once: a second set-up is refused with a warning in the
// log that was set up, and ends the process.
TEST(CocoaSetupDeathTest, SecondLoggingSetUpEndsTheProcess) {
  zul::test::TempDir dir;
  const std::string folder = dir.path();
  ZulCocoaRawLoggingConfig raw{};
  raw.directory = folder.c_str();
  raw.basename = "viewer";
  raw.level = ZUL_COCOA_LOG_LEVEL_INFO;
  EXPECT_EXIT(
      {
        zul_sdk_initialize_with_log_config(&raw);
        zul_sdk_initialize_with_log_config(&raw);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string log = zul::test::read_file(folder + "/viewer.log");
  EXPECT_NE(log.find("WARN  bootstrap - Failed to initialize SDK logging with log config: "), std::string::npos)
      << log;
}

TEST(CocoaSetupDeathTest, InvalidLoggingConfigurationEndsTheProcess) {
  ZulCocoaRawLoggingConfig raw{};
  raw.basename = "viewer";
  EXPECT_EXIT(zul_sdk_initialize_with_log_config(&raw), ::testing::ExitedWithCode(1),
              "invalid logging config: invalid log directory");
  raw.directory = "/tmp";
  raw.level = 4;
  EXPECT_EXIT(zul_sdk_initialize_with_log_config(&raw), ::testing::ExitedWithCode(1),
              "invalid logging config: invalid log level");
}

}  // namespace
