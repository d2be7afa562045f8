// A ZulCocoaClient's question for the extensions (the dashboard's list)
// against our own server over WebSocket/TLS, through the default handler on
// the real extensions manager: an installed third-party extension (the
// scripted test extension, in the system-wide folder) is listed with its
// manifest's fields and the process it runs as once the server allows
// extensions, and no more once it takes that back.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/features/extensions_wiring.hpp>
#include <zul/testing/main_channel_server.hpp>

#include "commands_fixture.hpp"

using namespace zul::cocoa;
namespace srv = zul::testing;

namespace {

class CocoaExtensionsInfo : public commands::CocoaCommandsTest {
 protected:
  void SetUp() override {
    for (const char *d : {"etc", "etc/extensions", "data", "libexec", "run"})
      ASSERT_EQ(::mkdir((dir_.path() + "/" + d).c_str(), 0700), 0);
    g_setenv("ZUL_SYSCONF_DIR", (dir_.path() + "/etc").c_str(), TRUE);
    g_setenv("ZUL_DATA_DIR", (dir_.path() + "/data").c_str(), TRUE);
    g_setenv("ZUL_LIBEXEC_DIR", (dir_.path() + "/libexec").c_str(), TRUE);
    g_setenv("XDG_RUNTIME_DIR", (dir_.path() + "/run").c_str(), TRUE);
    g_setenv("ZUL_TEST_EXTENSION_SCRIPT", (dir_.path() + "/views.script").c_str(), TRUE);
    g_setenv("ZUL_TEST_EXTENSION_REPORT", (dir_.path() + "/views.report").c_str(), TRUE);
    std::ofstream(dir_.path() + "/views.script") << "sleep 60000\n";
    std::ofstream(dir_.path() + "/etc/extensions/views.json")
        << R"({"name": "views", "description": "streaming views", "path": ")" << ZUL_TEST_EXTENSION
        << R"(", "start_on_server": false, "start_on_client": true, "virtual_channel_namespace": "ns.example"})";
    // Third-party extensions unsigned: all of them load.
    before_connect = [](ZulCocoaClient &client) { client.extensionsLoadPolicy = 1; };
  }

  void TearDown() override {
    commands::CocoaCommandsTest::TearDown();
    for (const char *v : {"ZUL_SYSCONF_DIR", "ZUL_DATA_DIR", "ZUL_LIBEXEC_DIR", "ZUL_TEST_EXTENSION_SCRIPT",
                          "ZUL_TEST_EXTENSION_REPORT"})
      g_unsetenv(v);
  }

  // The client's answer, waited for.
  std::vector<std::shared_ptr<ZulCocoaExtensionInfo>> ask() {
    bool answered = false;
    std::vector<std::shared_ptr<ZulCocoaExtensionInfo>> out;
    client_->getExtensionsInfo([&](std::vector<std::shared_ptr<ZulCocoaExtensionInfo>> list) {
      out = std::move(list);
      answered = true;
    });
    EXPECT_TRUE(wait([&] { return answered; })) << "the extensions' question was never answered";
    return out;
  }

  // Asks until the answer has `count` extensions, the running ones with
  // their process; the last answer.
  std::vector<std::shared_ptr<ZulCocoaExtensionInfo>> ask_until(std::size_t count) {
    std::vector<std::shared_ptr<ZulCocoaExtensionInfo>> out;
    wait([&] {
      out = ask();
      return out.size() == count && (count == 0 || out[0]->pid().has_value());
    });
    return out;
  }

  zul::test::TempDir dir_;
};

TEST_F(CocoaExtensionsInfo, ListsTheRunningThirdPartyExtensionUntilTheServerDisallowsIt) {
  zul::features::register_extensions_features();
  install_default_feature_commands();
  ASSERT_NO_FATAL_FAILURE(connect("extensions"));
  // Third-party extensions start only once the server allows them.
  EXPECT_TRUE(ask().empty());

  road_.session->main_channel()->send(srv::extensions_permission(true));
  auto listed = ask_until(1);
  ASSERT_EQ(listed.size(), 1u);
  const auto &info = *listed[0];
  EXPECT_EQ(info.name(), "views");
  EXPECT_EQ(info.desc(), "streaming views");
  EXPECT_EQ(info.path(), ZUL_TEST_EXTENSION);
  EXPECT_EQ(info.virtualChannelNamespace(), std::optional<std::string>("ns.example"));
  EXPECT_TRUE(info.startOnClient());
  EXPECT_FALSE(info.startOnServer());
  EXPECT_TRUE(info.virtualChannels().empty());  // it opened none
  // The process id is the running extension's.
  ASSERT_TRUE(info.pid().has_value());
  char exe[PATH_MAX] = {};
  const std::string link = "/proc/" + *info.pid() + "/exe";
  const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
  ASSERT_GT(n, 0) << "no process " << *info.pid();
  char *real = ::realpath(ZUL_TEST_EXTENSION, nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(std::string(exe, static_cast<std::size_t>(n)), real);
  std::free(real);

  // Taken back: the extension stops and is no longer listed.
  road_.session->main_channel()->send(srv::extensions_permission(false));
  EXPECT_TRUE(ask_until(0).empty());
}

}  // namespace
