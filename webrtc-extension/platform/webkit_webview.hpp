// The web view host on GTK 4 and WebKitGTK 6.0: the application wrapper
// (`ZULWKApp`: one 1x1 undecorated window kept off the taskbar and pager)
// and the web view wrapper (`ZULWKWebView`: the page, its "ipc" script
// messages, evaluations queued to the main context in order, the media
// permission for the page's own file only). Every GTK and WebKit object is
// made and used on the main thread; `evaluate_javascript` and
// `ZULWKApp::quit` may be called from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "webrtc_main_flow.hpp"

namespace zul::webrtc {

// The data folder the page is installed under: ZUL_DATA_DIR, else the
// framework's share folder beside the program's.
std::string bundle_dir_path();
// "file://" + <data folder>/webrtcredir/zul-webrtc-redir-client.html with
// every space written "%20".
std::string get_webrtc_static_path();
// The file path of such a URL ("file://" removed, "%20" back to spaces).
std::string page_path_from_url(const std::string &url);

// Whether a camera or microphone request of the page shown at
// `current_uri` is granted: only for the page's own file (any query).
bool media_capture_allowed(const char *current_uri, const std::string &page_url);

struct WebViewFrame {
  double x = 0, y = 0, width = 1, height = 1;
};

// What tests may change of a web view (the program uses the defaults).
struct WebViewOptions {
  std::string page_url;             // empty: get_webrtc_static_path()
  bool mock_capture_devices = false;
};

class ZULWKWebView final : public WebViewPort, public std::enable_shared_from_this<ZULWKWebView> {
 public:
  static std::shared_ptr<ZULWKWebView> create(WebViewFrame frame, bool debug, WebViewOptions options = {});
  ~ZULWKWebView() override;

  void load_url(const std::string &url);
  void evaluate_javascript(const std::string &script) override;
  void add_js_callback(const std::string &name, std::function<void(std::string)> callback) override;

  GtkWidget *widget() const noexcept { return GTK_WIDGET(view_); }
  const std::string &page_url() const noexcept { return page_url_; }
  // One script message of the page: FOCUS_WINDOW brings the window
  // forward, anything else goes to the callback.
  void deliver_message(std::string text);
  // The page has finished loading: queued evaluations may run.
  void page_loaded();
  // Where FOCUS_WINDOW brings the window forward.
  void set_window(GtkWindow *window) noexcept { window_ = window; }
  // Called (main thread) when the page's web process has ended (crashed,
  // killed, out of memory): the page is gone with it.
  void set_on_page_gone(std::function<void()> gone) { on_page_gone_ = std::move(gone); }
  // The page's web process ended for `reason`.
  void web_process_ended(WebKitWebProcessTerminationReason reason);

  struct Private;

 private:
  ZULWKWebView() = default;
  void schedule_queue();

  WebKitWebView *view_ = nullptr;
  WebKitUserContentManager *manager_ = nullptr;
  GtkWindow *window_ = nullptr;
  std::string page_url_;
  std::function<void(std::string)> callback_;
  std::function<void()> on_page_gone_;
  std::shared_ptr<Private> queue_;
  friend struct Private;
};

class ZULWKApp final : public ExtensionApp {
 public:
  // Opens the display and makes the window; null (with the reason on
  // standard error) when there is no display. Main thread only.
  static std::unique_ptr<ZULWKApp> create();
  ~ZULWKApp() override;

  std::shared_ptr<WebViewPort> create_webview() override;
  std::shared_ptr<ZULWKWebView> create_webview_with(WebViewOptions options);
  void run() override;
  void quit() override;

  GtkWindow *window() const noexcept { return window_; }

 private:
  ZULWKApp() = default;
  GtkWindow *window_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::shared_ptr<std::atomic<bool>> quit_requested_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zul::webrtc
