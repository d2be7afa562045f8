// The web view host on WebKitGTK under a private X server: pages from a
// folder whose name holds a space, script messages and FOCUS_WINDOW,
// evaluations in order and only once the page has loaded, the media grant
// for the page's own file only, refused navigation, and a missing page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.h"
#include "support/xvfb.hpp"
#include "webkit_webview.hpp"
#include "support/peer_skip.hpp"
#include <zul/testing/main_loop.hpp>

namespace wr = zul::webrtc;

namespace {

using namespace std::chrono_literals;

// Posts what the page is given and what it sees; `extra` runs on load.
std::string webview_page(const std::string &extra = "") {
  return "<!DOCTYPE html><html><body><script>"
         "const post = (t) => window.webkit.messageHandlers.ipc.postMessage(t);"
         "globalThis.zul_webview_ipc = {onWebViewMessage(m) { post('got:' + m.data); }};" +
         extra + "</script></body></html>";
}

std::string webview_url(const std::string &path) {
  std::string url = "file://" + path;
  for (std::size_t p = 0; (p = url.find(' ', p)) != std::string::npos;) url.replace(p, 1, "%20");
  return url;
}

class WebView : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new zul::testing::TestDisplay();
    if (display_->ok()) app_ = wr::ZULWKApp::create().release();
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!display_->ok()) ZUL_SKIP_WITHOUT_PEER(display_->reason());
    ASSERT_NE(app_, nullptr);
    ASSERT_EQ(::mkdir((dir_ / "a folder").c_str(), 0700), 0);
  }

  std::string write_page(const std::string &name, const std::string &content) {
    const std::string path = dir_ / ("a folder/" + name);
    std::ofstream(path) << content;
    return path;
  }
  std::shared_ptr<wr::ZULWKWebView> open(const std::string &url, bool mock = false) {
    wr::WebViewOptions options;
    options.page_url = url;
    options.mock_capture_devices = mock;
    auto view = app_->create_webview_with(options);
    view->add_js_callback("ipc", [this](std::string text) { messages_.push_back(std::move(text)); });
    return view;
  }
  bool pump_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s) {
    return zul::testing::iterate_until(done, limit, nullptr, 2ms);
  }
  bool has(const std::string &m) { return std::find(messages_.begin(), messages_.end(), m) != messages_.end(); }

  static zul::testing::TestDisplay *display_;
  static wr::ZULWKApp *app_;
  zul::test::TempDir dir_;
  std::vector<std::string> messages_;
};

zul::testing::TestDisplay *WebView::display_ = nullptr;
wr::ZULWKApp *WebView::app_ = nullptr;

TEST(WebViewPaths, PageLocationAndMediaDecision) {
  g_setenv("ZUL_DATA_DIR", "/opt/my data", TRUE);
  EXPECT_EQ(wr::get_webrtc_static_path(), "file:///opt/my%20data/webrtcredir/zul-webrtc-redir-client.html");
  EXPECT_EQ(wr::page_path_from_url(wr::get_webrtc_static_path()), "/opt/my data/webrtcredir/zul-webrtc-redir-client.html");
  g_unsetenv("ZUL_DATA_DIR");
  const std::string page = "file:///opt/p%20q/page.html";
  struct Case {
    const char *current;
    bool allowed;
  } cases[] = {
      {"file:///opt/p%20q/page.html", true},  {"file:///opt/p%20q/page.html?zul-test-echo", true},
      {"file:///opt/p%20q/other.html", false}, {"http://127.0.0.1/opt/p%20q/page.html", false},
      {"file:///opt/p%20q/page.html.evil", false}, {nullptr, false},
  };
  for (const auto &c : cases) EXPECT_EQ(wr::media_capture_allowed(c.current, page), c.allowed) << (c.current ? c.current : "none");
  EXPECT_FALSE(wr::media_capture_allowed("http://x/page.html", "http://x/page.html"));
}

TEST_F(WebView, ScriptsRunInOrderOnceThePageHasLoaded) {
  const std::string path = write_page("page.html", webview_page("post('loaded');"));
  auto view = open(webview_url(path));
  // Queued before the page exists: they wait for it rather than fail.
  for (int i = 0; i < 20; ++i) view->evaluate_javascript("globalThis.zul_webview_ipc.onWebViewMessage({data:'" + std::to_string(i) + "'});");
  ASSERT_TRUE(pump_until([&] { return messages_.size() >= 21; })) << messages_.size();
  EXPECT_EQ(messages_[0], "loaded");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(messages_[static_cast<std::size_t>(i) + 1], "got:" + std::to_string(i));
  // From another thread, still in order and never inline.
  messages_.clear();
  std::thread other([&] {
    for (int i = 0; i < 10; ++i) view->evaluate_javascript("post('t" + std::to_string(i) + "');");
  });
  other.join();
  ASSERT_TRUE(pump_until([&] { return messages_.size() >= 10; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(messages_[static_cast<std::size_t>(i)], "t" + std::to_string(i));
}

TEST_F(WebView, APageWhoseWebProcessEndsIsGone) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  const std::string path = write_page("page.html", webview_page("post('loaded');"));
  auto view = open(webview_url(path));
  bool gone = false;
  view->set_on_page_gone([&] { gone = true; });
  ASSERT_TRUE(pump_until([&] { return has("loaded"); }));
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view->widget()));
  ASSERT_TRUE(pump_until([&] { return gone; }));
  const auto lines = logs.take_messages("ZUL:webrtc-webview");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
    return l == "The page's web process ended (terminated-by-api): the page is gone, stopping the redirection";
  })) << testing::PrintToString(lines);
}

TEST_F(WebView, FocusRequestsStayWithTheHost) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  const std::string path = write_page("page.html", webview_page(
      "post('FOCUS_WINDOW'); post('FOCUS_WINDOW\\n'); window.webkit.messageHandlers.ipc.postMessage(42);"
      "post('done');"));
  auto view = open(webview_url(path));
  ASSERT_TRUE(pump_until([&] { return has("done"); }));
  EXPECT_FALSE(has("FOCUS_WINDOW"));
  EXPECT_TRUE(has("FOCUS_WINDOW\n"));
  EXPECT_TRUE(has("42"));  // a body that is no string arrives as its text
  const auto lines = logs.take_messages("ZUL:webrtc-webview");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Received FOCUS_WINDOW request - making window visible and activating"),
            lines.end());
}

TEST_F(WebView, TheMediaGrantIsThePagesOnly) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  const std::string ask =
      "if (!navigator.mediaDevices) post('media refused: no media devices'); else "
      "navigator.mediaDevices.getUserMedia({audio: true, video: true})"
      ".then(() => post('media granted'), (e) => post('media refused: ' + e.name));";
  const std::string path = write_page("page.html", webview_page(ask));
  auto view = open(webview_url(path), true);
  ASSERT_TRUE(pump_until([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_.back(), "media granted");
  // The same page from another origin (served over HTTP on loopback): refused.
  messages_.clear();
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  const std::string folder = dir_ / "a folder";
  const std::string server = "python3 -m http.server --bind 127.0.0.1 " + port + " --directory '" + folder +
                             "' >/dev/null 2>&1 & echo $!";
  FILE *p = ::popen(server.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char pid[32] = {};
  ASSERT_NE(std::fgets(pid, sizeof pid, p), nullptr);
  ::pclose(p);
  const std::string url = "http://127.0.0.1:" + port + "/page.html";
  // Wait until the server answers.
  for (int i = 0; i < 100 && std::system(("python3 -c \"import urllib.request as u; u.urlopen('" + url +
                                           "')\" 2>/dev/null").c_str()) != 0; ++i)
    std::this_thread::sleep_for(50ms);
  auto view2 = open(url, true);
  const bool answered = pump_until([&] { return !messages_.empty(); }, 10s);
  ::kill(std::atoi(pid), SIGTERM);
  ASSERT_TRUE(answered);
  EXPECT_EQ(messages_.back(), "media refused: NotAllowedError");
  const auto lines = logs.take_messages("ZUL:webrtc-webview");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Auto-granting media capture permission"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Denying media capture permission for " + url), lines.end());
}

TEST_F(WebView, NavigationAwayIsRefused) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  const std::string other = write_page("other.html", webview_page("post('other loaded');"));
  const std::string path = write_page("page.html", webview_page("post('loaded'); location.href = '" +
                                                                webview_url(other) + "';"));
  auto view = open(webview_url(path));
  ASSERT_TRUE(pump_until([&] { return has("loaded"); }));
  pump_until([&] { return has("other loaded"); }, 1s);
  EXPECT_FALSE(has("other loaded"));
  bool refused = false;
  for (auto &r : logs.take())
    if (r.message.rfind("Navigation refused: ", 0) == 0) refused = true;
  EXPECT_TRUE(refused);
}

TEST_F(WebView, AMissingPageLeavesTheViewEmpty) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  auto view = open(webview_url(dir_ / "a folder/none.html"));
  view->evaluate_javascript("globalThis.zul_webview_ipc.onWebViewMessage({data:'x'});");
  ASSERT_TRUE(pump_until([&] {
    for (auto &r : logs.records())
      if (r.message.rfind("JavaScript evaluation failed: ", 0) == 0) return true;
    return false;
  }));
  const auto lines = logs.take_messages("ZUL:webrtc-webview");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WebView will remain empty - JavaScript calls will fail"), lines.end());
  view->evaluate_javascript("");
}

}  // namespace
