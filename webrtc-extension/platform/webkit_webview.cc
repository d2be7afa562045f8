/*
 * Shows a web page in a tiny GTK window and carries text both ways between it and the program.
 * Scripts for the page are queued under a lock and evaluated in order by a source on the default
 * main context, held back until the page has loaded; the page's messages arrive through a script
 * message handler and go to deliver_message. Signal handlers keep the view on its own page and tie
 * media capture to that page. ZULWKApp owns the window and the main loop, and ends the loop when
 * the page's process dies.
 */
#include "webkit_webview.hpp"

#include <gdk/x11/gdkx.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>

#include <zul/log.hpp>
#include <zul/zul-dirs.h>

#include "log_sanitize.hpp"

namespace zul::webrtc {

namespace {

constexpr const char *kWebviewTarget = "ZUL:webrtc-webview";

// Continues behind each inserted text, so a replacement that contains the searched text is not
// replaced again. The searched text must not be empty, since an empty one is found at every
// position and the loop would not end.
std::string webkit_replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// The URL without its query and fragment.
std::string webkit_strip_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace

// The returned string is owned here and freed after copying. A null result gives an empty path,
// which g_free accepts as well.
std::string bundle_dir_path() {
  char *dir = zul_dirs_get_data_zul_dir();
  std::string out = dir ? dir : "";
  g_free(dir);
  return out;
}

std::string get_webrtc_static_path() {
  std::string path = bundle_dir_path();
  // From "/opt/zul" this builds "/opt/zul/webrtcredir/zul-webrtc-redir-client.html", without
  // doubling a slash the folder already ends in.
  for (const char *part : {"webrtcredir", "zul-webrtc-redir-client.html"}) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += part;
  }
  // Spaces are the one character escaped here, and page_path_from_url reverses exactly that; a
  // change to one needs the same change in the other.
  const std::string url = webkit_replace_all("file://" + path, " ", "%20");
  ZUL_LOG_INFO(kWebviewTarget, "Loading webrtc static content from: {}", url);
  return url;
}

// Both URLs must be files and equal apart from query and fragment. A view without a URL is
// refused, and so is a page loaded from anywhere other than a file.
bool media_capture_allowed(const char *current_uri, const std::string &page_url) {
  return current_uri != nullptr && g_str_has_prefix(current_uri, "file://") && g_str_has_prefix(page_url.c_str(), "file://") &&
         webkit_strip_query(current_uri) == webkit_strip_query(page_url);
}

std::string page_path_from_url(const std::string &url) {
  return webkit_replace_all(webkit_replace_all(webkit_strip_query(url), "file://", ""), "%20", " ");
}

// The evaluations waiting for the main context, served in order by one
// idle source at a time.
struct ZULWKWebView::Private {
  // Guards scripts, scheduled and page_ready, since scripts may be queued on one thread and served
  // on another.
  std::mutex m;
  std::deque<std::string> scripts;
  // True while an idle source is waiting to run; it keeps a burst of calls from creating one
  // source each.
  bool scheduled = false;
  // Until the page has loaded, its functions do not exist yet: evaluations
  // wait (in order) instead of failing and losing the channel's bytes.
  bool page_ready = true;
  // Weak, because a pending source holds this queue and must not keep the view alive through it.
  std::weak_ptr<ZULWKWebView> owner;
};

namespace {

// Runs when an evaluation has ended. It uses nothing of the wrapper object, so it may arrive after
// that is gone. A failed script is logged and does not hold up the ones behind it.
void webkit_evaluated(GObject *source, GAsyncResult *result, gpointer) {
  GError *error = nullptr;
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) {
    const std::string text = error->message ? error->message : "Unknown error";
    ZUL_LOG_ERROR(kWebviewTarget, "JavaScript evaluation failed: {}", sanitize_log_msg(text));
    g_error_free(error);
    return;
  }
  ZUL_LOG_TRACE(kWebviewTarget, "JavaScript evaluation completed successfully");
  if (value != nullptr && !jsc_value_is_null(value) && !jsc_value_is_undefined(value))
    ZUL_LOG_TRACE(kWebviewTarget, "JavaScript result received (non-null)");
  else
    ZUL_LOG_TRACE(kWebviewTarget, "JavaScript result is null (normal for void functions)");
  // The finish call hands over a reference, which is released here.
  if (value != nullptr) g_object_unref(value);
}

// Runs once on the main context and removes itself. Clearing the flag and taking the scripts
// happen under one lock, so a script queued afterwards finds the flag false and gets a source of
// its own.
gboolean webkit_serve_queue(gpointer data) {
  auto *queue = static_cast<std::shared_ptr<ZULWKWebView::Private> *>(data);
  std::deque<std::string> batch;
  {
    std::lock_guard l((*queue)->m);
    (*queue)->scheduled = false;
    // The scripts stay queued; page_loaded schedules a new source for them.
    if (!(*queue)->page_ready) return G_SOURCE_REMOVE;
    // The batch is taken out so that evaluation runs without the lock and threads queueing new
    // scripts do not wait for it.
    batch.swap((*queue)->scripts);
  }
  // The strong reference keeps the view alive for the whole batch. If the view is already gone,
  // the batch is dropped.
  auto view = (*queue)->owner.lock();
  for (const std::string &script : batch) {
    if (!view) break;
    ZUL_LOG_TRACE(kWebviewTarget, "Executing JavaScript on main thread: {} chars", script.size());
    // Starts the evaluation and returns; the result comes later in webkit_evaluated. The length is
    // passed explicitly, so the text need not end at a null byte.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view->widget()), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        webkit_evaluated, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void webkit_script_message(WebKitUserContentManager *, JSCValue *value, gpointer data) {
  auto *self = static_cast<ZULWKWebView *>(data);
  ZUL_LOG_TRACE(kWebviewTarget, "JavaScript callback received from WebView");
  // The string belongs to the caller, so it is copied and freed before the message goes on.
  char *raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  ZUL_LOG_TRACE(kWebviewTarget, "JS callback message: {} chars", text.size());
  ZUL_LOG_TRACE(kWebviewTarget, "JS callback content: {}", sanitize_log_msg(text));
  self->deliver_message(std::move(text));
}

// FALSE leaves the decision to WebKit's default, TRUE says it has been made here. Requests for a
// new window are refused even for the page's own URL, while a change of query or fragment on the
// page passes.
gboolean webkit_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                              gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto *self = static_cast<ZULWKWebView *>(data);
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest *request = webkit_navigation_action_get_request(action);
  const char *uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Only the page itself is ever shown: no other file may receive its media grant.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      webkit_strip_query(uri) == webkit_strip_query(self->page_url()))
    return FALSE;
  ZUL_LOG_WARN(kWebviewTarget, "Navigation refused: {}", sanitize_log_msg(uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean webkit_permission_request(WebKitWebView *view, WebKitPermissionRequest *request, gpointer data) {
  // Other kinds of permission are left to WebKit's default handling.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto *self = static_cast<ZULWKWebView *>(data);
  // Judged by what the view shows at the moment of the request, not by what it was told to load.
  const char *current = webkit_web_view_get_uri(view);
  if (media_capture_allowed(current, self->page_url())) {
    ZUL_LOG_INFO(kWebviewTarget, "Auto-granting media capture permission");
    webkit_permission_request_allow(request);
  } else {
    ZUL_LOG_WARN(kWebviewTarget, "Denying media capture permission for {}", sanitize_log_msg(current ? current : ""));
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void webkit_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
  // WebKit reports this state for a load that ended in an error as well, so the queued scripts are
  // released in that case too.
  if (event != WEBKIT_LOAD_FINISHED) return;
  static_cast<ZULWKWebView *>(data)->page_loaded();
}

void webkit_web_process_terminated(WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<ZULWKWebView *>(data)->web_process_ended(reason);
}

void webkit_window_realized(GtkWidget *widget, gpointer) {
  // A window has a surface only once it is realized, which is why this hangs on the "realize"
  // signal. On other display systems than X11 the hints are skipped.
  GdkSurface *surface = gtk_native_get_surface(GTK_NATIVE(widget));
  if (surface != nullptr && GDK_IS_X11_SURFACE(surface)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
    gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
    // A user time of 0 asks the window manager not to focus it when it
    // maps: it is no window a person works in, and the keys they type go
    // on reaching the viewer's window.
    gdk_x11_surface_set_user_time(surface, 0);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

gboolean webkit_quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<ZULWKWebView> ZULWKWebView::create(WebViewFrame frame, bool debug, WebViewOptions options) {
  ZUL_LOG_INFO(kWebviewTarget, "Initializing ZULWKWebView with frame: {}x{}", frame.width, frame.height);
  if (debug)
    ZUL_LOG_INFO(kWebviewTarget, "WebKit developer tools disabled for SDK variant due to Rosetta compatibility issues");
  std::shared_ptr<ZULWKWebView> self(new ZULWKWebView());
  self->queue_ = std::make_shared<Private>();
  self->queue_->owner = self;
  ZUL_LOG_INFO(kWebviewTarget, "Creating WKUserContentController");
  self->manager_ = webkit_user_content_manager_new();
  ZUL_LOG_INFO(kWebviewTarget, "Setting up user content controller.");
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (options.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  ZUL_LOG_INFO(kWebviewTarget, "Creating WKWebView instance");
  // The content manager can only be given at construction, so it is created before the view.
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager",
                                             self->manager_, nullptr));
  g_object_unref(settings);
  // Turns the floating reference into one of our own, so the view stays valid whether or not a
  // window holds it; the destructor gives it back.
  g_object_ref_sink(self->view_);
  gtk_widget_set_size_request(GTK_WIDGET(self->view_), static_cast<int>(frame.width), static_cast<int>(frame.height));
  // The handlers get a raw pointer to the wrapper; the destructor disconnects them before that
  // pointer becomes invalid.
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(webkit_decide_policy), self.get());
  g_signal_connect(self->view_, "permission-request", G_CALLBACK(webkit_permission_request), self.get());
  g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(webkit_web_process_terminated), self.get());
  ZUL_LOG_INFO(kWebviewTarget, "UI delegate set.");
  ZUL_LOG_INFO(kWebviewTarget, "ZULWKWebView initialization complete");

  self->page_url_ = options.page_url.empty() ? get_webrtc_static_path() : options.page_url;
  // Appended to the built-in page alone; a page URL passed in the options is used as given.
  if (const char *query = g_getenv("ZUL_WEBRTC_TEST_PAGE_QUERY"); query && *query && options.page_url.empty())
    self->page_url_ += std::string("?") + query;
  ZUL_LOG_INFO(kWebviewTarget, "Loading HTML file: {}", self->page_url_);
  const std::string path = page_path_from_url(self->page_url_);
  struct stat st{};
  // (A page given by a test may come from elsewhere than a file.)
  const bool is_file = self->page_url_.rfind("file://", 0) == 0;
  // With the file missing nothing is loaded and page_ready stays true, so scripts are evaluated
  // and fail at once instead of waiting for a load that will not finish.
  if (is_file && ::stat(path.c_str(), &st) != 0) {
    ZUL_LOG_WARN(kWebviewTarget, "HTML file not found at: {}", path);
    ZUL_LOG_WARN(kWebviewTarget, "WebView will remain empty - JavaScript calls will fail");
  } else {
    ZUL_LOG_INFO(kWebviewTarget, "Loading WebView with URL: {}", self->page_url_);
    // Set, and the handler connected, before the load starts, so the end of the load cannot be
    // missed. No lock is needed yet, as the view has not been handed to anyone.
    self->queue_->page_ready = false;
    g_signal_connect(self->view_, "load-changed", G_CALLBACK(webkit_load_changed), self.get());
    self->load_url(self->page_url_);
    ZUL_LOG_INFO(kWebviewTarget, "HTML load request sent to WebView");
  }
  return self;
}

// The handlers go first: the window may still hold the widget after our reference is dropped, and
// a later signal would then reach a destroyed object.
ZULWKWebView::~ZULWKWebView() {
  if (manager_ != nullptr) {
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_object_unref(manager_);
  }
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
}

void ZULWKWebView::load_url(const std::string &url) {
  ZUL_LOG_INFO(kWebviewTarget, "Loading URL in WebView: {}", url);
  // An invalid URL is logged and the view keeps what it shows; the caller gets no result to check.
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    ZUL_LOG_ERROR(kWebviewTarget, "Failed to create NSURL from string: {}", url);
    return;
  }
  webkit_web_view_load_uri(view_, url.c_str());
  ZUL_LOG_INFO(kWebviewTarget, "URL load request sent to WebView");
}

void ZULWKWebView::evaluate_javascript(const std::string &script) {
  if (script.empty()) {
    ZUL_LOG_WARN(kWebviewTarget, "Empty JavaScript string provided to evaluate_javascript");
    return;
  }
  ZUL_LOG_TRACE(kWebviewTarget, "WebView.evaluate_javascript called with {} chars", script.size());
  ZUL_LOG_TRACE(kWebviewTarget, "JavaScript to evaluate: {}", script);
  ZUL_LOG_TRACE(kWebviewTarget, "Dispatching JavaScript evaluation to main queue");
  // The decision is made under the lock and the source created after it. Three calls in a row
  // queue three scripts but one source, as the second and third find scheduled already set.
  bool schedule = false;
  {
    std::lock_guard l(queue_->m);
    queue_->scripts.push_back(script);
    schedule = !queue_->scheduled;
    queue_->scheduled = true;
  }
  // Never inline, even on the main thread: evaluations run in the order queued.
  if (schedule) schedule_queue();
  ZUL_LOG_TRACE(kWebviewTarget, "JavaScript evaluation queued on main thread");
}

void ZULWKWebView::page_loaded() {
  ZUL_LOG_INFO(kWebviewTarget, "Page loaded");
  bool schedule = false;
  {
    std::lock_guard l(queue_->m);
    // page_ready is not reset after the first load, so later load events end here.
    if (queue_->page_ready) return;
    queue_->page_ready = true;
    // A source that is already pending will see the page ready and serve the scripts, so a second
    // one is needed only when none is waiting.
    schedule = !queue_->scripts.empty() && !queue_->scheduled;
    queue_->scheduled = queue_->scheduled || schedule;
  }
  if (schedule) schedule_queue();
}

void ZULWKWebView::schedule_queue() {
  {
    // Callers must have set scheduled under the lock before this. The source gets its own shared
    // pointer to the queue, deleted along with the source, so the queue outlives a view destroyed
    // in the meantime.
    GSource *source = g_idle_source_new();
    // Idle sources run at a lower priority by default and could be held back by redraws and other
    // events; this one competes as an equal.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, webkit_serve_queue, new std::shared_ptr<Private>(queue_),
                          [](gpointer p) { delete static_cast<std::shared_ptr<Private> *>(p); });
    g_source_attach(source, g_main_context_default());
    // The context holds its own reference once the source is attached.
    g_source_unref(source);
  }
}

void ZULWKWebView::add_js_callback(const std::string &name, std::function<void(std::string)> callback) {
  ZUL_LOG_TRACE(kWebviewTarget, "Setting up JavaScript callback handler for: '{}'", name);
  // There is one callback slot. The first call registers the message name and connects the signal;
  // a later call swaps the function and leaves the registration as it is, so messages are not
  // delivered twice.
  const bool first = !callback_;
  callback_ = std::move(callback);
  if (first) {
    webkit_user_content_manager_register_script_message_handler(manager_, name.c_str(), nullptr);
    const std::string signal = "script-message-received::" + name;
    g_signal_connect(manager_, signal.c_str(), G_CALLBACK(webkit_script_message), this);
  }
  ZUL_LOG_TRACE(kWebviewTarget, "JavaScript callback handler '{}' registered with WebKit", name);
}

void ZULWKWebView::web_process_ended(WebKitWebProcessTerminationReason reason) {
  // WebKit shows nothing in its place: every later evaluation would reach no
  // page, and the remote page would wait for answers that never come.
  // WebKit's own nick of the reason (the framework's enum helper is not
  // among what the extension takes from the shared library).
  auto *reasons = static_cast<GEnumClass *>(g_type_class_ref(WEBKIT_TYPE_WEB_PROCESS_TERMINATION_REASON));
  // Null for a number the enum does not know. The nick belongs to the class, so the class
  // reference is released after the log line has used it.
  const GEnumValue *value = g_enum_get_value(reasons, static_cast<int>(reason));
  ZUL_LOG_ERROR(kWebviewTarget, "The page's web process ended ({}): the page is gone, stopping the redirection",
                value != nullptr ? value->value_nick : "unknown");
  g_type_class_unref(reasons);
  if (on_page_gone_) on_page_gone_();
}

// The exact text FOCUS_WINDOW is handled here and does not reach the callback; everything else is
// passed on unchanged, or dropped with a warning while no callback is set.
void ZULWKWebView::deliver_message(std::string text) {
  if (text == "FOCUS_WINDOW") {
    ZUL_LOG_INFO(kWebviewTarget, "Received FOCUS_WINDOW request - making window visible and activating");
    // Null until set_window is called; the request then has no effect on any window.
    if (window_ != nullptr) {
      gtk_window_present(window_);
      ZUL_LOG_INFO(kWebviewTarget, "Window made visible and key");
    }
    ZUL_LOG_INFO(kWebviewTarget, "Application activated successfully");
    return;
  }
  if (!callback_) {
    ZUL_LOG_WARN(kWebviewTarget, "No callback handler registered - message dropped");
    return;
  }
  ZUL_LOG_TRACE(kWebviewTarget, "Invoking registered callback handler");
  callback_(std::move(text));
  ZUL_LOG_TRACE(kWebviewTarget, "Callback handler completed");
}

std::unique_ptr<ZULWKApp> ZULWKApp::create() {
  // Fails instead of ending the process when no display can be opened; main turns the null result
  // into exit status 1.
  if (!gtk_init_check()) {
    std::fprintf(stderr, "Cannot open a display for the web view\n");
    return nullptr;
  }
  std::unique_ptr<ZULWKApp> app(new ZULWKApp());
  app->window_ = GTK_WINDOW(gtk_window_new());
  // Our own reference keeps the pointer valid even after GTK destroys the window; the destructor
  // releases it.
  g_object_ref_sink(app->window_);
  gtk_window_set_decorated(app->window_, FALSE);
  gtk_window_set_default_size(app->window_, 1, 1);
  gtk_window_set_resizable(app->window_, FALSE);
  // Must be connected before the window is made visible, because showing it realizes it and the
  // hints are set at that moment.
  g_signal_connect(app->window_, "realize", G_CALLBACK(webkit_window_realized), nullptr);
  // Shown, not presented: presenting asks the window manager to activate
  // it, which took the keyboard from the viewer's window (only the page's
  // FOCUS_WINDOW brings it forward).
  gtk_widget_set_visible(GTK_WIDGET(app->window_), TRUE);
  // Uses the default context, the same one that script evaluation and quit() attach their sources
  // to.
  app->loop_ = g_main_loop_new(g_main_context_default(), FALSE);
  return app;
}

ZULWKApp::~ZULWKApp() {
  if (window_ != nullptr) {
    // Destroying makes GTK let go of the window and its child; the unref after it drops the
    // reference taken in create().
    gtk_window_destroy(window_);
    g_object_unref(window_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

std::shared_ptr<WebViewPort> ZULWKApp::create_webview() { return create_webview_with({}); }

std::shared_ptr<ZULWKWebView> ZULWKApp::create_webview_with(WebViewOptions options) {
  ZUL_LOG_INFO(kWebviewTarget, "Creating new ZULWKWebView instance");
  const bool debug = g_getenv("ZUL_WEBRTC_DEBUG_ON") != nullptr && g_utf8_validate(g_getenv("ZUL_WEBRTC_DEBUG_ON"), -1, nullptr);
  auto view = ZULWKWebView::create(WebViewFrame{0, 0, 1, 1}, debug, std::move(options));
  gtk_window_set_child(window_, view->widget());
  // Lets FOCUS_WINDOW bring this window forward.
  view->set_window(window_);
  // Without its page the bridge has nothing to carry: the program ends, and
  // with it the channel, so that the remote page learns the redirection is
  // over instead of waiting on it.
  view->set_on_page_gone([this] { quit(); });
  ZUL_LOG_INFO(kWebviewTarget, "WebView set as window content view");
  gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
  ZUL_LOG_INFO(kWebviewTarget, "ZULWKWebView instance created successfully");
  return view;
}

void ZULWKApp::run() {
  // A quit that came before run() returns at once without starting the loop. The flag is not
  // cleared, so a later run() returns too.
  if (quit_requested_->load()) return;
  g_main_loop_run(loop_);
}

void ZULWKApp::quit() {
  quit_requested_->store(true);
  // A source, so that a stop asked for before the loop runs still ends it.
  GSource *source = g_idle_source_new();
  // The source holds a reference to the loop until it is removed, so the loop still exists when
  // the callback runs even if the app has released its own.
  g_source_set_callback(source, webkit_quit_loop, g_main_loop_ref(loop_),
                        [](gpointer p) { g_main_loop_unref(static_cast<GMainLoop *>(p)); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace zul::webrtc
