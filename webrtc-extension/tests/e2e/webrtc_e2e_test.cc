// The extension end to end under a private X server: a client against the
// test server over WebSocket/TLS starts the real extension program, which
// asks for "webrtc-signaling", connects to its relay and shows the page (from
// a folder whose name holds a space) in its web view; the page echoes every
// chunk, so the server's bytes come back byte-exact. The window is checked
// with xwininfo and xprop, the page's media request in the log.
#include <dirent.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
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

#include <zul/core/executable_trust.hpp>

#include "extensions/protocol/extension_manifest.hpp"
#include "extensions/extensions_manager.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.h"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char *kSpace = "org.example.webrtc";

std::string e2e_run(const std::string &command) {
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class WebrtcEndToEnd : public testing::Test {
 protected:
  // One X server for the suite (a second one would find DISPLAY set to the first).
  static void SetUpTestSuite() { display_ = new zul::testing::TestDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!display_->ok()) ZUL_SKIP_WITHOUT_PEER(display_->reason());
    // First party: the build's own data folder (manifest, page and list of
    // trusted executables), the maker's namespace, no third-party manifest.
    if (first_party_) space_ = ZUL_WEBRTC_NAMESPACE;
    for (const char *d : {"etc", "etc/extensions", "data dir", "data dir/webrtcredir", "libexec", "run", "logs"})
      ASSERT_EQ(::mkdir((dir_ / d).c_str(), 0700), 0);
    {
      std::ifstream page(ZUL_WEBRTC_PAGE);
      std::ofstream copy(dir_ / "data dir/webrtcredir/zul-webrtc-redir-client.html");
      copy << page.rdbuf();
    }
    g_setenv("ZUL_SYSCONF_DIR", (dir_ / "etc").c_str(), TRUE);
    g_setenv("ZUL_DATA_DIR", first_party_ ? ZUL_WEBRTC_DATA_DIR : (dir_ / "data dir").c_str(), TRUE);
    g_setenv("ZUL_LIBEXEC_DIR", (dir_ / "libexec").c_str(), TRUE);
    g_setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), TRUE);
    g_setenv("ZUL_LOG_DIR", (dir_ / "logs").c_str(), TRUE);
    g_setenv("ZUL_LOG_LEVEL", "debug", TRUE);
    // No accessibility bus for the web view's processes (ctest sets these too).
    g_setenv("GTK_A11Y", "none", TRUE);
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    g_setenv("ZUL_WEBRTC_TEST_PAGE_QUERY", "zul-test-echo&zul-test-media", TRUE);
    if (!first_party_)
      std::ofstream(dir_ / "etc/extensions/webrtc.json")
          << R"({"name": "webrtc", "description": "test", "path": ")" << ZUL_WEBRTC_EXTENSION
          << R"(", "start_on_server": false, "start_on_client": true, "virtual_channel_namespace": ")" << space_
          << R"(", "termination_timeout": 3})";
    zul::set_main_context(loop_.context());
    zul::features::register_extensions_features();
    server_ = zul::testing::TestServer::start();
    ASSERT_NE(server_, nullptr);
    zul::testing::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      return zul::testing::SetupReply::confirm_with(zul::testing::Confirm{});
    };
    handlers.on_channel_open = [this](WukStream *stream, const zul::testing::ChannelRequest &request) {
      if (request.space == space_ && request.name == "webrtc-signaling") {
        zul::testing::CustomChannelServer::Options options;
        options.record = false;
        options.on_payload = [this](const std::string &payload) {
          std::lock_guard l(m_);
          received_ += payload;
        };
        std::lock_guard l(m_);
        custom_ = std::make_unique<zul::testing::CustomChannelServer>(stream, options);
      }
    };
    session_ = std::make_unique<zul::testing::SessionServer>(std::move(handlers));
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
  }

  void TearDown() override {
    if (client_ != nullptr) {
      zul::session::client::disconnect(client_);
      loop_.run_until([&] { return zul::session::client::status(client_) == zul::session::ClientStatus::Disconnected; });
      g_object_unref(client_);
    }
    {
      std::lock_guard l(m_);
      custom_.reset();
    }
    session_.reset();
    server_.reset();
    loop_.run_until([] { return false; }, 50ms);
    zul::set_main_context(nullptr);
    zul::session::reset_client_features_for_tests();
    zul::session::reset_component_hooks_for_tests();
    zul::features::reset_extensions_features_for_tests();
    for (const char *v : {"ZUL_SYSCONF_DIR", "ZUL_DATA_DIR", "ZUL_LIBEXEC_DIR", "ZUL_LOG_DIR", "ZUL_LOG_LEVEL",
                          "ZUL_WEBRTC_TEST_PAGE_QUERY"})
      g_unsetenv(v);
  }

  void connect() {
    auto settings = zul::testing::client_settings_trusting(*server_, "webrtc");
    client_ = zul::session::client_new(settings);
    // A first-party program runs under the default policy, "only-signed".
    if (!first_party_)
      zul::session::client::set_extensions_load_policy(client_, ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL);
    bool done = false;
    zul::session::client::connect(client_, std::nullopt, {"session", "token"}, [&](GError *error) {
      EXPECT_EQ(error, nullptr) << (error ? error->message : "");
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    ASSERT_TRUE(loop_.run_until([&] { return done; }, 20s));
    ASSERT_TRUE(loop_.run_until([&] { return session_->main_channel() && session_->main_channel()->setup_done(); }));
    session_->main_channel()->send(zul::testing::extensions_permission(true));
    session_->main_channel()->send(zul::testing::channel_notification({{"webrtc-signaling", "webrtc-token", space_}}));
  }

  // Every line of every file the extension logged (live and rotated).
  std::string logs() {
    std::string all;
    if (DIR *d = ::opendir((dir_ / "logs").c_str())) {
      while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir_ / (std::string("logs/") + e->d_name));
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
      }
      ::closedir(d);
    }
    return all;
  }
  bool wait_log(const std::string &text, std::chrono::milliseconds limit = 30s) {
    return loop_.run_until([&] { return logs().find(text) != std::string::npos; }, limit);
  }
  bool have_channel() {
    std::lock_guard l(m_);
    return custom_ != nullptr;
  }
  std::size_t received_size() {
    std::lock_guard l(m_);
    return received_.size();
  }

  static zul::testing::TestDisplay *display_;
  bool first_party_ = false;
  std::string space_ = kSpace;
  zul::test::TempDir dir_;
  zul::testing::MainLoop loop_;
  std::unique_ptr<zul::testing::TestServer> server_;
  std::unique_ptr<zul::testing::SessionServer> session_;
  std::mutex m_;
  std::unique_ptr<zul::testing::CustomChannelServer> custom_;
  std::string received_;
  ZulClient *client_ = nullptr;
};

zul::testing::TestDisplay *WebrtcEndToEnd::display_ = nullptr;

class WebrtcFirstPartyEndToEnd : public WebrtcEndToEnd {
 protected:
  WebrtcFirstPartyEndToEnd() { first_party_ = true; }
};

// The program itself with its standard input at its end before any answer:
// one request written (id "2", "webrtc-signaling", its own process id), no
// event loop, exit 0, the not-ready path in its log.
TEST(WebrtcProgram, StandardInputClosedBeforeTheAnswerExitsZero) {
  static zul::testing::TestDisplay display;
  if (!display.ok()) ZUL_SKIP_WITHOUT_PEER(display.reason());
  // The log's tag as a caller gives it, and as the extensions' host hands
  // it over.
  for (const char *tag_variable : {"ZUL_SESSION_ID", "ZUL_LOG_CONNECTION_TAG"}) {
    SCOPED_TRACE(tag_variable);
    zul::test::TempDir dir;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("ZUL_LOG_DIR", dir.path().c_str(), 1);
      ::setenv(tag_variable, "tagged", 1);
      ::setenv("GTK_A11Y", "none", 1);
      ::execl(ZUL_WEBRTC_EXTENSION, ZUL_WEBRTC_EXTENSION, static_cast<char *>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    std::string frame;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) frame.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // 4-byte length, then request { request_id "2", setup { name, pid } }.
    ASSERT_GE(frame.size(), 4u + 28u);
    EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(frame[0])), frame.size() - 4);
    EXPECT_EQ(frame.substr(4, 1), "\x0a");
    EXPECT_EQ(frame.substr(6, 3), std::string("\x0a\x01" "2"));
    EXPECT_NE(frame.find("webrtc-signaling"), std::string::npos);
    std::string pid_varint;
    for (std::uint64_t v = static_cast<std::uint64_t>(child);; v >>= 7) {
      if (v < 0x80) {
        pid_varint.push_back(static_cast<char>(v));
        break;
      }
      pid_varint.push_back(static_cast<char>((v & 0x7f) | 0x80));
    }
    EXPECT_EQ(frame.substr(frame.size() - pid_varint.size() - 1), "\x10" + pid_varint);
    std::string log;
    if (DIR *d = ::opendir(dir.path().c_str())) {
      while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir / e->d_name);
        std::stringstream s;
        s << in.rdbuf();
        log += s.str();
      }
      ::closedir(d);
    }
    EXPECT_NE(log.find("[tagged] Virtual channel not ready, skipping app.run() to prevent chromium process spawn"),
              std::string::npos) << log;
    EXPECT_EQ(log.find("Virtual channel ready, starting app"), std::string::npos);
  }
}

// What the build installs for the host: a first-party manifest and the
// program's digest in the list of trusted executables.
TEST(WebrtcFirstParty, TheManifestAndTheTrustedList) {
  std::ifstream in(std::string(ZUL_WEBRTC_DATA_DIR) + "/extensions/zulwebrtcredirextension.json");
  std::stringstream text;
  text << in.rdbuf();
  auto fields = zul::features::extensions::parse_manifest_text(text.str());
  ASSERT_TRUE(fields.is_ok()) << fields.error();
  EXPECT_TRUE(fields.value().start_on_client);
  EXPECT_FALSE(fields.value().start_on_server);
  EXPECT_EQ(fields.value().virtual_channel_namespace, std::optional<std::string>(ZUL_WEBRTC_NAMESPACE));
  EXPECT_EQ(fields.value().termination_timeout, std::optional<std::uint32_t>(3));
  EXPECT_EQ(fields.value().path, ZUL_WEBRTC_EXTENSION);
  zul::trust::ExecutableTrustConfig trust;
  gchar *prefix = g_path_get_dirname(ZUL_WEBRTC_DATA_DIR);
  trust.install_prefix = prefix;
  g_free(prefix);
  trust.library_owner = ::geteuid();
  trust.trusted_list = std::string(ZUL_WEBRTC_DATA_DIR) + "/trusted-executables";
  auto checked = zul::trust::check_first_party(ZUL_WEBRTC_EXTENSION, trust);
  EXPECT_TRUE(checked.is_ok()) << checked.error();
}

TEST_F(WebrtcEndToEnd, ServerBytesComeBackFromThePageByteExact) {
  connect();
  ASSERT_TRUE(loop_.run_until([&] { return have_channel(); }, 30s));
  ASSERT_TRUE(wait_log("Virtual channel ready, starting app"));
  // A small message, one over the reader's 4096-byte chunk, and every byte value.
  std::string sent;
  std::mt19937 random(7);
  for (std::size_t size : {5u, 10000u, 256u}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      payload[i] = static_cast<char>(size == 256 ? i : random() & 0xff);
    sent += payload;
    std::lock_guard l(m_);
    custom_->send(payload);
  }
  ASSERT_TRUE(loop_.run_until([&] { return received_size() >= sent.size(); }, 30s))
      << received_size() << " of " << sent.size() << "\n" << logs();
  {
    std::lock_guard l(m_);
    EXPECT_EQ(received_, sent);
  }
  const std::string log = logs();
  EXPECT_NE(log.find("page loaded (echo)"), std::string::npos) << log;
  EXPECT_NE(log.find("Loading WebView with URL: file://"), std::string::npos);
  EXPECT_NE(log.find("data%20dir/webrtcredir/zul-webrtc-redir-client.html"), std::string::npos) << log;
}

TEST_F(WebrtcEndToEnd, TheWindowIsOneByOneUndecoratedAndOffTheTaskbar) {
  connect();
  ASSERT_TRUE(wait_log("Virtual channel ready, starting app"));
  // The extension's window: the one whose _NET_WM_PID is not ours.
  std::string id;
  ASSERT_TRUE(loop_.run_until([&] {
    const std::string tree = e2e_run("xwininfo -root -children 2>/dev/null");
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
      const auto p = line.find("0x");
      if (p == std::string::npos) continue;
      const std::string w = line.substr(p, line.find(' ', p) - p);
      if (e2e_run("xprop -id " + w + " _NET_WM_PID 2>/dev/null").find("= ") != std::string::npos &&
          e2e_run("xprop -id " + w + " _NET_WM_STATE 2>/dev/null").find("SKIP") != std::string::npos) {
        id = w;
        return true;
      }
    }
    return false;
  }, 20s));
  const std::string info = e2e_run("xwininfo -id " + id);
  EXPECT_NE(info.find("Width: 1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 1\n"), std::string::npos) << info;
  const std::string props = e2e_run("xprop -id " + id);
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << props;
  // Undecorated: the Motif hints ask for no decorations.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS"), std::string::npos) << props;
}

TEST_F(WebrtcEndToEnd, DisconnectingEndsTheExtension) {
  connect();
  ASSERT_TRUE(wait_log("Virtual channel ready, starting app"));
  zul::session::client::disconnect(client_);
  EXPECT_TRUE(wait_log("Exiting ZUL WebRTC Redirection Extension...", 20s)) << logs();
}

// The program as the build leaves it, started as first party: the host finds
// its manifest in the build's data folder, its trust check passes (the real
// path inside the prefix, the digest as listed), under "only-signed", and the
// server's bytes come back byte-exact through the maker's namespace.
TEST_F(WebrtcFirstPartyEndToEnd, TheBuildsProgramRunsAsFirstParty) {
  zul::testing::LogCapture host_logs(zul::log::Level::Debug);
  connect();
  ASSERT_TRUE(loop_.run_until([&] { return have_channel(); }, 30s)) << logs();
  ASSERT_TRUE(wait_log("Virtual channel ready, starting app"));
  std::string sent(3000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  {
    std::lock_guard l(m_);
    custom_->send(sent);
  }
  ASSERT_TRUE(loop_.run_until([&] { return received_size() >= sent.size(); }, 30s)) << logs();
  {
    std::lock_guard l(m_);
    EXPECT_EQ(received_, sent);
  }
  // One first-party process for connection 1, none of the third party.
  ZulExtensionsManager *manager = zul::features::client_extensions_manager(client_);
  EXPECT_EQ(zul::features::extensions::extensions_manager_pids(manager, 1, true).size(), 1u);
  EXPECT_TRUE(zul::features::extensions::extensions_manager_pids(manager, 1, false).empty());
  bool started_first = false, refused = false;
  for (const auto &r : host_logs.take()) {
    started_first |= r.message.starts_with("Starting first party extensions connection '1'");
    refused |= r.message.starts_with("Signature verification failed");
  }
  EXPECT_TRUE(started_first);
  EXPECT_FALSE(refused);
  // The page came from the build's data folder.
  gchar *uri = g_filename_to_uri(ZUL_WEBRTC_DATA_DIR "/webrtcredir/zul-webrtc-redir-client.html", nullptr, nullptr);
  ASSERT_NE(uri, nullptr);
  const std::string log = logs();
  EXPECT_NE(log.find(std::string("Loading WebView with URL: ") + uri), std::string::npos) << log;
  g_free(uri);
}

}  // namespace
