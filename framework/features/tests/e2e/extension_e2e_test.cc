// An extension's virtual channel end to end: a client against the test
// server over WebSocket/TLS starts the scripted extension, which opens a
// channel, connects to its relay and exchanges bytes with the server's
// custom channel.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/features/extensions_wiring.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/custom_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>
#include <zul/zul-extensions-connection.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs a real client against a test server on one shared main loop, with the extension as a
// separate program that follows a script. SetUp builds a private folder tree, points the
// environment at it and starts the server; connect() then writes the script, brings the session up
// and sends the messages that allow and offer the chat channel. From there a test learns what
// happened through the extension's report file, the captured log, the server's custom channel or
// the client's C API. Nothing advances unless loop_ runs, so each wait is a run_until on a
// condition.
class ExtensionEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so "etc" has to come before "etc/extensions".
    for (const char *d : {"etc", "etc/extensions", "data", "libexec", "run"})
      ASSERT_EQ(::mkdir((dir_ / d).c_str(), 0700), 0);
    g_setenv("ZUL_SYSCONF_DIR", (dir_ / "etc").c_str(), TRUE);
    g_setenv("ZUL_DATA_DIR", (dir_ / "data").c_str(), TRUE);
    g_setenv("ZUL_LIBEXEC_DIR", (dir_ / "libexec").c_str(), TRUE);
    g_setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), TRUE);
    // Only the two paths are fixed here: connect() writes the script before the client starts, and
    // report() reads the other file.
    g_setenv("ZUL_TEST_EXTENSION_SCRIPT", (dir_ / "chat.script").c_str(), TRUE);
    g_setenv("ZUL_TEST_EXTENSION_REPORT", (dir_ / "chat.report").c_str(), TRUE);
    // The temporary stream closes at the end of the statement, so the manifest is complete on disk
    // before the features are registered. Its two start flags make this an extension that the
    // client launches, not the server.
    std::ofstream(dir_ / "etc/extensions/chat.json")
        << R"({"name": "chat", "description": "test", "path": ")" << ZUL_TEST_EXTENSION
        << R"(", "start_on_server": false, "start_on_client": true, "virtual_channel_namespace": "ns.example"})";
    zul::set_main_context(loop_.context());
    zul::features::register_extensions_features();
    server_ = zul::testing::TestServer::start();
    ASSERT_NE(server_, nullptr);
    zul::testing::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      return zul::testing::SetupReply::confirm_with(zul::testing::Confirm{});
    };
    // Only ns.example::chat gets a peer, and custom_ stays null until the client opens that
    // channel. With echo on, the bytes the extension writes also come back to it, which is how one
    // exchange fills both directions.
    handlers.on_channel_open = [this](WukStream *stream, const zul::testing::ChannelRequest &request) {
      if (request.space == "ns.example" && request.name == "chat") {
        zul::testing::CustomChannelServer::Options options;
        options.echo = true;
        options.record = false;
        custom_ = std::make_unique<zul::testing::CustomChannelServer>(stream, options);
      }
    };
    session_ = std::make_unique<zul::testing::SessionServer>(std::move(handlers));
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, so there may be no client yet.
    // Disconnecting finishes on the loop, hence the wait for the Disconnected status before the
    // reference is dropped.
    if (client_ != nullptr) {
      zul::session::client::disconnect(client_);
      loop_.run_until([&] { return zul::session::client::status(client_) == zul::session::ClientStatus::Disconnected; });
      g_object_unref(client_);
    }
    custom_.reset();
    session_.reset();
    server_.reset();
    // The predicate is never true, so this runs the loop for the whole 50 ms and lets callbacks
    // left over from the client and servers finish while the main context is still set.
    loop_.run_until([] { return false; }, 50ms);
    zul::set_main_context(nullptr);
    // Features and hooks are registered process-wide; without these resets the next test's SetUp
    // would register on top of this one's.
    zul::session::reset_client_features_for_tests();
    zul::session::reset_component_hooks_for_tests();
    zul::features::reset_extensions_features_for_tests();
    for (const char *v : {"ZUL_SYSCONF_DIR", "ZUL_DATA_DIR", "ZUL_LIBEXEC_DIR", "ZUL_TEST_EXTENSION_SCRIPT",
                          "ZUL_TEST_EXTENSION_REPORT"})
      g_unsetenv(v);
  }

  void connect(const std::string &script) {
    std::ofstream(dir_ / "chat.script") << script;
    auto settings = zul::testing::client_settings_trusting(*server_, "extensions");
    client_ = zul::session::client_new(settings);
    zul::session::client::set_extensions_load_policy(client_, ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL);
    bool done = false;
    // The callback owns the error it receives and frees it. It sets done on failure too, so a
    // refused connection ends the wait at once with its message instead of using up the 20 s.
    zul::session::client::connect(client_, std::nullopt, {"session", "token"}, [&](GError *error) {
      EXPECT_EQ(error, nullptr) << (error ? error->message : "");
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    ASSERT_TRUE(loop_.run_until([&] { return done; }, 20s));
    // The client's callback does not prove that the server has finished its side, and the sends
    // below need a main channel that exists and is set up.
    ASSERT_TRUE(loop_.run_until([&] { return session_->main_channel() && session_->main_channel()->setup_done(); }));
    session_->main_channel()->send(zul::testing::extensions_permission(true));
    session_->main_channel()->send(zul::testing::channel_notification({{"chat", "chat-token", "ns.example"}}));
  }

  // Rereads the whole file on each call. A file that does not exist yet gives an empty list, and a
  // line caught half written simply fails to match until a later poll reads it complete.
  std::vector<std::string> report() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "chat.report");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Compares whole lines anywhere in the report, so a line written before the call counts as well.
  bool wait_line(const std::string &line, std::chrono::milliseconds limit = 20s) {
    return loop_.run_until([&] {
      auto r = report();
      return std::find(r.begin(), r.end(), line) != r.end();
    }, limit);
  }
  // Records taken from the capture are kept in seen_, so a later wait can still find one that an
  // earlier wait pulled in. The target must match exactly, the message only has to contain the
  // text.
  bool wait_log(const std::string &target, const std::string &text) {
    return loop_.run_until([&] {
      for (auto &r : logs_.take()) seen_.push_back(r);
      return std::any_of(seen_.begin(), seen_.end(), [&](const auto &r) {
        return r.target == target && r.message.find(text) != std::string::npos;
      });
    }, 20s);
  }

  // Members are destroyed in reverse order, so the folder and the log capture outlast the loop and
  // the servers declared after them.
  zul::test::TempDir dir_;
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> seen_;
  zul::testing::MainLoop loop_;
  std::unique_ptr<zul::testing::TestServer> server_;
  std::unique_ptr<zul::testing::SessionServer> session_;
  std::unique_ptr<zul::testing::CustomChannelServer> custom_;
  ZulClient *client_ = nullptr;
};

TEST_F(ExtensionEndToEnd, AMebibyteEachWayThenTheServerCloses) {
  // The script waits for the closed event until custom_->close() below, so the channel is still
  // connected when its record is read. The final sleep keeps the process from ending by itself.
  connect(
      "request a setup chat\nexpect-response a\nconnect chat\nexpect-event ready chat\n"
      "exchange chat 1048576\nexpect-event closed chat\nsleep 60000\n");
  ASSERT_TRUE(wait_line("event ready chat"));
  ASSERT_TRUE(wait_line("exchange chat ok 1048576", 60s));
  ASSERT_NE(custom_, nullptr);
  EXPECT_EQ(custom_->bytes_received(), 1048576u);
  // The dashboard shows the channel with its counts (the last write's
  // completion may still be on its way).
  auto written = [&] {
    // Yields 0 unless there is exactly one extension with exactly one channel, so the wait goes on
    // instead of indexing a missing entry. The count is read before the array is released, and
    // each poll fetches a new array.
    GPtrArray *all = zul_extensions_manager_get_extensions_info(zul::features::client_extensions_manager(client_), 1);
    guint64 n = 0;
    if (all->len == 1 && zul_extension_info_get_n_virtual_channel_info(static_cast<ZulExtensionInfo *>(all->pdata[0])) == 1)
      n = zul_virtual_channel_info_get_written_bytes(
          zul_extension_info_get_virtual_channel_info(static_cast<ZulExtensionInfo *>(all->pdata[0]), 0));
    g_ptr_array_unref(all);
    return n;
  };
  EXPECT_TRUE(loop_.run_until([&] { return written() == 1048576u; }, 10s));
  GPtrArray *infos = zul_extensions_manager_get_extensions_info(zul::features::client_extensions_manager(client_), 1);
  ASSERT_EQ(infos->len, 1u);
  auto *info = static_cast<ZulExtensionInfo *>(infos->pdata[0]);
  ASSERT_EQ(zul_extension_info_get_n_virtual_channel_info(info), 1u);
  // Borrowed from info, which belongs to the array, so infos is released only after the last read
  // of vc.
  ZulVirtualChannelInfo *vc = zul_extension_info_get_virtual_channel_info(info, 0);
  EXPECT_EQ(zul_virtual_channel_info_get_status(vc), ZUL_VIRTUAL_CHANNEL_STATUS_CONNECTED);
  EXPECT_EQ(zul_virtual_channel_info_get_read_bytes(vc), 1048576u);
  EXPECT_EQ(zul_virtual_channel_info_get_written_bytes(vc), 1048576u);
  g_ptr_array_unref(infos);
  custom_->close();
  EXPECT_TRUE(wait_line("event closed chat"));
}

TEST_F(ExtensionEndToEnd, ExtensionsDisabledStopsTheThirdParty) {
  connect("request a setup chat\nexpect-response a\nsleep 60000\n");
  // Getting the response proves the extension is running and being served before the permission is
  // withdrawn; otherwise there might be nothing to stop.
  ASSERT_TRUE(wait_line("response a 1 20 chat"));
  session_->main_channel()->send(zul::testing::extensions_permission(false));
  EXPECT_TRUE(wait_log("ZUL:extensions-manager", "Stopping third party extensions for connection '1'"));
  // The script is still in its long sleep, so the process ends because it is killed and not
  // because the script ran out.
  EXPECT_TRUE(wait_log("ZUL:extensions-extension", "Extension 'chat' process terminated (killed)"));
}

// The C entry points on a live connection: a relay is opened under its name
// once, found by name, refused for a number that is no process id, closed,
// and then no longer found.
TEST_F(ExtensionEndToEnd, TheConnectionsRelaysFromC) {
  // The script never connects to a relay, so the one opened below has no extension on it.
  connect("sleep 60000\n");
  auto *connection = reinterpret_cast<ZulConnection *>(zul::session::client::connection(client_));
  ASSERT_NE(connection, nullptr);
  ZulChannelName *name = zul_channel_name_new("ns.example", "from-c");
  GError *error = nullptr;
  // Zero and a negative number are no process ids. The last value, 4294967296, needs more than 32
  // bits: cut down to the record's guint32 it would turn into 0, so it has to be refused while
  // still 64 bits wide.
  for (gint64 pid : {gint64{0}, gint64{-1}, gint64{1} << 32}) {
    ZulExtensionRelayInfo *info = nullptr;
    EXPECT_EQ(zul_connection_open_extensions_virtual_channel(connection, name, 5, 1, pid, &info, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << pid;
    EXPECT_EQ(info, nullptr);
    g_clear_error(&error);
  }
  ZulExtensionRelayInfo *info = nullptr;
  ZulExtensionsVirtualChannel *relay =
      zul_connection_open_extensions_virtual_channel(connection, name, 5, 1, ::getpid(), &info, &error);
  ASSERT_NE(relay, nullptr) << error->message;
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(zul_extension_relay_info_get_path(info), zul_extensions_virtual_channel_get_relay_path(relay));
  EXPECT_EQ(zul_extension_relay_info_get_server_process_id(info), static_cast<guint32>(::getpid()));
  EXPECT_TRUE(g_bytes_equal(zul_extension_relay_info_get_auth_token(info),
                            zul_extensions_virtual_channel_get_auth_token(relay)));
  EXPECT_EQ(zul_extensions_virtual_channel_get_extension_id(relay), 5u);
  struct stat st {};
  ASSERT_EQ(::stat(zul_extension_relay_info_get_path(info), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  zul_extension_relay_info_unref(info);

  // The extension id is 6 this time instead of 5, which shows that the name alone decides the
  // refusal. The null info location is accepted.
  EXPECT_EQ(zul_connection_open_extensions_virtual_channel(connection, name, 6, 1, ::getpid(), nullptr, &error),
            nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Virtual channel 'ns.example::from-c' is already open");
  g_clear_error(&error);

  // The lookup returns a reference of its own, released here apart from the one held in relay.
  ZulExtensionsVirtualChannel *found = zul_connection_get_extensions_virtual_channel(connection, name);
  EXPECT_EQ(found, relay);
  if (found != nullptr) g_object_unref(found);

  // No extension connected, so no custom channel was registered: the relay
  // goes all the same and the unregistration's error is the answer.
  EXPECT_FALSE(zul_connection_close_extensions_virtual_channel(connection, name, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Custom channel ns.example::from-c is not registered");
  g_clear_error(&error);
  EXPECT_EQ(zul_connection_get_extensions_virtual_channel(connection, name), nullptr);
  // Both closes return FALSE but mean different things: the first removed the relay and failed
  // afterwards, this one found no relay to remove. Only the message tells them apart.
  EXPECT_FALSE(zul_connection_close_extensions_virtual_channel(connection, name, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Virtual channel 'ns.example::from-c' not found");
  g_clear_error(&error);
  // Without an error location the failure is only the result.
  EXPECT_FALSE(zul_connection_close_extensions_virtual_channel(connection, name, nullptr));
  // The test's own reference from the open, still valid after the connection has let the relay go.
  g_object_unref(relay);
  zul_channel_name_unref(name);
}

}  // namespace
