// The connection proxy and its C interface (main thread).
#include <zul/cocoa/connection_proxy.hpp>

#include <cstring>
#include <mutex>

#include <zul/core/fatal.hpp>
#include <zul/cocoa/view_hooks.hpp>
#include <zul/display/render/mappable_view.hpp>
#include <zul/core/utf8.hpp>
#include <zul/log.hpp>

#include <zul/cocoa/feature_handlers.hpp>
#include <zul/cocoa/objc.hpp>
#include <zul/cocoa/platform/gtk_notifications.hpp>
#include <zul/input/cocoa_input.hpp>
#include <zul/input/x11_keyboard.hpp>
#include <zul/input/x11_relative_pointer.hpp>
#include <zul/seamless/window_classes.hpp>

#include "keys/xkb_layout_service.hpp"
#include "proxy/proxy_use.hpp"

using namespace zul::cocoa;

namespace {
// The input target carries the keyboard layout warning and the key mode changes; the rest of the
// proxy's messages use the connection target.
constexpr const char *kProxyTarget = "ZUL:cocoa-connection";
constexpr const char *kProxyInputTarget = "ZUL:cocoa-input";

// The X server's keymap when it names one, else the defaults (a US layout);
// kept as it was when it does not compile.
void proxy_read_layout(zul::input::keys::XkbLayoutService &layout, GdkDisplay *display) {
  auto names = zul::input::x11_keymap_names(display).value_or(zul::input::keys::XkbLayoutService::Names{});
  // Skips the compile when nothing changed, which matters because this runs on every focus gain.
  // The second test covers the first call: a new service may already hold the default names with
  // no layout compiled, and equal names alone would then leave it without one.
  if (layout.names() == names && layout.current_layout_identifier()) return;
  auto set = layout.set_layout(names);
  if (set.is_err()) ZUL_LOG_WARN(kProxyInputTarget, "Keeping the keyboard layout: {}", set.error());
}

// The connection's native input translator: the key and pointer events of
// its display views become keyboard and pointer messages on the
// connection's queue, which the SDK thread hands to the input components.
// Keys translate with the X server's layout, read again whenever a view of
// the connection takes the focus, the keyboard group changes under a key or a
// dead key is typed.
class ProxyNativeInput final : public InputTranslator {
 public:
  // Assembles the configuration first and creates the translator from it last, since the
  // configuration is moved away. The sinks capture the connection by value, so they do not refer
  // back to this object.
  ProxyNativeInput(const Connection &connection, std::shared_ptr<std::atomic<bool>> raw_key_injection) {
    namespace keys = zul::input::keys;
    GdkDisplay *display = gdk_display_get_default();
    // The pressed keys are the ones the translator saw go down and not up,
    // in the order of their events: the X server's live key state runs
    // ahead of the events a busy viewer still has to read, and would
    // release keys whose own releases are queued (a second key-up at the
    // server) or drop a modifier held for the next key. X delivers every
    // release to the focused window, and a lost focus releases them all.
    layout_ = std::make_shared<keys::XkbLayoutService>();
    // Loads a layout before the translator exists, so the first key has something to translate
    // with even if no view has taken the focus yet.
    proxy_read_layout(*layout_, display);
    zul::input::CocoaInputConfig config;
    // The send result is returned to the translator, so a failure to queue a key is the
    // translator's to handle; nothing is logged here.
    config.keyboard_sink = [connection](keys::KeyboardMessage m) {
      return connection.send_message(message::Feature{std::move(m)});
    };
    config.pointer_sink = [connection](zul::input::PointerInputMessage m) {
      return connection.send_message(message::Feature{std::move(m)});
    };
    config.layout = layout_;
    // Without a default display no pointer platform is set and the configuration keeps its
    // default.
    if (display != nullptr) config.platform = std::make_shared<zul::input::X11RelativePointer>(display);
    config.raw_key_injection = std::move(raw_key_injection);
    // The translator may outlive this object (its views hold it).
    std::weak_ptr<keys::XkbLayoutService> weak = layout_;
    config.read_layout = [weak, display] {
      if (auto layout = weak.lock()) proxy_read_layout(*layout, display);
    };
    // Ties shortcut handling to the main queue's context, where the rest of the proxy runs.
    config.shortcut_context = main_queue_context();
    input_ = zul::input::cocoa_input_new(std::move(config));
    // Built on top of input_, so it must come after it, and the destructor drops the two in the
    // opposite order.
    seamless_ = zul::input::cocoa_seamless_input_new(input_);
  }
  // Gives up this object's reference to each part, the dependent one first. Views that hold their
  // own reference keep the translator alive after this.
  ~ProxyNativeInput() override {
    seamless_.reset();
    zul_cocoa_input_free(input_);
  }
  ProxyNativeInput(const ProxyNativeInput &) = delete;
  ProxyNativeInput &operator=(const ProxyNativeInput &) = delete;

  // A borrowed pointer: a caller that keeps it longer than this object must take its own
  // reference, as the proxy's constructor does.
  ZulCocoaInput *native() override { return input_; }
  std::shared_ptr<zul::seamless::SeamlessInput> seamless_input() override { return seamless_; }
  void release_held_keys() override { seamless_->release_held_keys(); }
  void send_sas() override { zul::input::cocoa_input_keyboard(input_).send_sas(); }
  void send_lock_session() override { zul::input::cocoa_input_keyboard(input_).send_lock_session(); }
  // Mode 1 selects Meta and every other number selects Control, so an unexpected value such as 7
  // falls back to Control and is not refused.
  void set_command_key_mode(std::int32_t mode) override {
    zul::input::cocoa_input_keyboard(input_).set_command_key_mode(mode == 1 ? zul::input::keys::CommandKeyMode::Meta
                                                                             : zul::input::keys::CommandKeyMode::Control);
  }
  // Same pattern as the command key: 1 means Alt, and all else means Local.
  void set_option_key_mode(std::int32_t mode) override {
    zul::input::cocoa_input_keyboard(input_).set_option_key_mode(mode == 1 ? zul::input::keys::OptionKeyMode::Alt
                                                                            : zul::input::keys::OptionKeyMode::Local);
  }
  void set_control_click_as_right_click(bool enable) override {
    zul::input::cocoa_input_pointer(input_).set_control_click_as_right_click(enable);
  }
  // The answer tells whether the request is settled, not whether relative mode is on. It is true
  // when nothing is left pending after the call, and that holds for switching off as well as on.
  bool set_relative_position(bool enable) override {
    auto &pointer = zul::input::cocoa_input_pointer(input_);
    pointer.set_relative_position(enable);
    return !pointer.pending_relative_request().has_value();
  }

 private:
  std::shared_ptr<zul::input::keys::XkbLayoutService> layout_;
  ZulCocoaInput *input_ = nullptr;
  std::shared_ptr<zul::seamless::SeamlessInput> seamless_;
};

// Guards the two replacements below. They are read once, when a proxy is constructed.
std::mutex proxy_factory_lock;
InputTranslatorFactory proxy_input_factory;
std::shared_ptr<zul::display::ViewOperations> proxy_view_ops;

}  // namespace

namespace zul::cocoa {

// Overwrites the characters before letting go of the memory. The order matters, because clear()
// sets the size to zero and the loop would then touch nothing. Writing through a volatile pointer
// keeps the compiler from dropping the stores as dead.
void Pin::wipe() noexcept {
  if (!text_.empty()) {
    volatile char *p = text_.data();
    for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
  }
  text_.clear();
  text_.shrink_to_fit();
}

// Applies to proxies created afterwards; existing ones keep their translator. An empty factory
// restores ProxyNativeInput.
void set_input_translator_factory(InputTranslatorFactory factory) {
  std::lock_guard lock(proxy_factory_lock);
  proxy_input_factory = std::move(factory);
}

// Works like the translator factory: later proxies use these operations, and null brings back the
// default ones.
void set_view_operations(std::shared_ptr<zul::display::ViewOperations> ops) {
  std::lock_guard lock(proxy_factory_lock);
  proxy_view_ops = std::move(ops);
}

}  // namespace zul::cocoa

// Wires up everything that lives as long as the proxy: the input translator, the display mapper
// and the object that hands the translator to the views. Nothing is sent to the SDK yet; start()
// does that. The raw key flag is created in the initialiser list because the translator receives
// it during construction.
ZulCocoaConnectionProxy::ZulCocoaConnectionProxy(Connection connection)
    : connection_(std::move(connection)), raw_key_injection_(std::make_shared<std::atomic<bool>>(false)) {
  std::shared_ptr<zul::display::ViewOperations> ops;
  {
    std::lock_guard lock(proxy_factory_lock);
    // The factory runs with the lock held, and the mutex is not recursive, so a factory must not
    // construct a proxy or call either setter: it would deadlock.
    if (proxy_input_factory) input_ = proxy_input_factory(connection_, raw_key_injection_);
    ops = proxy_view_ops;
  }
  // Also reached when a factory is set but returns null, so input_ is always valid from here on
  // and the later calls need no test.
  if (!input_) input_ = std::make_shared<ProxyNativeInput>(connection_, raw_key_injection_);
  if (!ops) ops = zul::display::render::view_operations();
  zul::cocoa::install_view_hooks();
  // A connection that brings no render system gets a cell of its own, so the mapper receives a
  // usable one either way.
  auto render_system = connection_.render_system() ? connection_.render_system()
                                                   : std::make_shared<zul::display::RenderSystemCell>();
  // The views of the mapping get the translator from the input handler.
  input_handler_ = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  // The attached pointer has its own reference, released by the destroy callback when the carrier
  // dies. That keeps the translator usable by views even if input_ goes first. A translator
  // without a native part attaches nothing.
  if (ZulCocoaInput *native = input_->native())
    g_object_set_data_full(input_handler_, zul::display::render::kInputTranslatorKey, zul::input::cocoa_input_ref(native),
                           [](gpointer p) { zul_cocoa_input_free(static_cast<ZulCocoaInput *>(p)); });
  mapper_ = std::make_unique<zul::display::DisplayMapper>(std::move(ops), std::move(render_system), input_handler_);
  // Lets the connection's seamless side send through the same translator as the display views, so
  // both share one state of held keys.
  connection_.set_seamless_input_handle(input_->seamless_input());
}

// Sends the messages a new proxy owes the SDK: the subscription for raw key injection and the
// focus events. It is called once, right after construction, by the handle's constructor function.
void ZulCocoaConnectionProxy::start() {
  // The callback holds the shared flag and not the proxy, so an update that arrives after the
  // proxy is gone stays harmless. The flag is atomic because updates and the translator may use it
  // on different threads.
  auto flag = raw_key_injection_;
  register_for_property_updates("raw-key-injection-enabled", Component::Keyboard,
                                [flag](const std::string &, const PropertyValue &value) {
                                  // A value of another type leaves the flag as it was.
                                  if (const auto *b = std::get_if<properties::Boolean>(&value)) {
                                    flag->store(b->value);
                                  } else {
                                    ZUL_LOG_WARN(kProxyTarget, "Received a property value different from a boolean");
                                  }
                                });
  // The current state goes along with the event source, because the source reports changes only
  // and a window focused before this point would otherwise go unnoticed.
  bool focused = mapper_->focus_tracker().focused();
  auto sent = connection_.send_message(message::TrackUserActive{mapper_->focus_change_events(), focused});
  if (sent.is_err()) ZUL_LOG_WARN(kProxyTarget, "Unable to send the focus change events: {}", sent.error());
}

// The observers go first so that no window notification can reach a proxy that is half torn down.
// The mapper follows, and the input handler it was given is released after it.
ZulCocoaConnectionProxy::~ZulCocoaConnectionProxy() {
  for (auto token : observers_) platform::remove_observer(token);
  mapper_.reset();
  g_clear_object(&input_handler_);
}

// The counterpart of post() for callers that only have a const proxy. The warning must contain one
// placeholder for the error text.
void zul::cocoa::proxy_detail::proxy_post_command(const ZulCocoaConnectionProxy &proxy, message::Feature command,
                                                  const char *warning) {
  auto sent = proxy.connection().send_message(std::move(command));
  if (sent.is_err()) ZUL_LOG_WARN(kProxyTarget, fmt::runtime(warning), sent.error());
}

// Queues a message and turns a failure into a warning. The caller gets no result, so this suits
// requests whose loss needs no answer. fmt::runtime is needed because the format text is a
// parameter and cannot be checked when compiling.
void ZulCocoaConnectionProxy::post(Message message, const char *warning) {
  auto sent = connection_.send_message(std::move(message));
  if (sent.is_err()) ZUL_LOG_WARN(kProxyTarget, fmt::runtime(warning), sent.error());
}

void ZulCocoaConnectionProxy::disconnect() {
  // A key held as the session is ended (the Control of Ctrl+Q, the
  // modifiers of a shortcut that closes the window) would never be let go
  // of on the server, which keeps the desktop for a later connection: its
  // key-up goes on the connection's queue ahead of the disconnection.
  if (input_) input_->release_held_keys();
  ZUL_LOG_DEBUG(kProxyTarget, "Sending disconnection message");
  // The call returns once the message is queued; the session may still be ending afterwards.
  post(message::Disconnect{}, "Unable to send disconnection message: {}");
}
void ZulCocoaConnectionProxy::reset_idle_timeout() {
  post(message::ResetIdleTimeout{}, "Unable to send reset idle timeout message: {}");
}
void ZulCocoaConnectionProxy::pause_display() { post(message::PauseDisplay{}, "Unable to send display pause message: {}"); }
void ZulCocoaConnectionProxy::resume_display() {
  post(message::ResumeDisplay{}, "Unable to send display resume message: {}");
}
void ZulCocoaConnectionProxy::enable_seamless() {
  post(message::EnableSeamless{}, "Unable to send seamless enable message: {}");
}
void ZulCocoaConnectionProxy::disable_seamless() {
  post(message::DisableSeamless{}, "Unable to send seamless disable message: {}");
}
// Asks the server for a layout. Each head is also written to the debug log, the name quoted and
// escaped so that odd characters in it cannot break up the line.
void ZulCocoaConnectionProxy::request_layout(std::vector<DisplayHeadRecord> heads) {
  std::string text;
  // Must run before the heads are moved into the message. The separator depends on text already
  // holding something, so one head gives no comma and two give exactly one.
  for (const auto &h : heads)
    text += fmt::format("{}DisplayHead {{ name: {:?}, primary: {}, x: {}, y: {}, width: {}, height: {}, dpi: {} }}",
                        text.empty() ? "" : ", ", h.name, h.primary, h.x, h.y, h.width, h.height, h.dpi);
  ZUL_LOG_DEBUG(kProxyTarget, "Sending display layout: [{}]", text);
  post(message::RequestLayout{std::move(heads)}, "Unable to send display layout: {}");
}
void ZulCocoaConnectionProxy::request_display_configuration(bool high_color_accuracy) {
  post(message::RequestDisplayConfiguration{high_color_accuracy}, "Unable to send display configuration request: {}");
}
// The callback travels inside the message and gets the picture or an error later, so it must not
// depend on the caller's stack.
void ZulCocoaConnectionProxy::get_screenshot(ScreenshotDone done) {
  post(message::GetScreenshot{std::move(done)}, "Unable to send screenshot request: {}");
}
void ZulCocoaConnectionProxy::update_streaming_views() {
  // Each mapped view's streaming view, as the display view handle describes
  // it; a view that has none (no window yet, or no extension host to make
  // the record) is left out, and an empty list is posted too.
  namespace zr = zul::display::render;
  const zr::StreamingViewReader &reader = zr::streaming_view_reader();
  std::vector<StreamingViewData> views;
  // Each handle from display_views() carries a reference that this loop has to drop. For that
  // reason a view without a usable record skips only the middle part and still reaches the release
  // calls at the bottom; a continue would leak.
  for (ZulDisplayView *handle : mapper_->display_views()) {
    // The scaling flag affects the geometry the view reports, which is why request_scaling()
    // stores it before coming here.
    gpointer record = zul_display_view_get_streaming_view(handle, scaling_);
    zr::StreamingViewInfo info;
    // The reader's functions come from the extension host and may be unset, so each is tested
    // before use. A read that returns false leaves the view out.
    if (record != nullptr && reader.read != nullptr && reader.read(record, info)) {
      StreamingViewData v;
      v.x = info.x;
      v.y = info.y;
      v.width = info.width;
      v.height = info.height;
      v.zoom_factor = info.inverse_scale;
      v.remote_offset_x = info.offset_x;
      v.remote_offset_y = info.offset_y;
      v.handle = static_cast<std::uint64_t>(info.window_number);
      v.view_id = static_cast<std::uint32_t>(info.view_id);
      v.has_focus = info.is_key;
      views.push_back(v);
    }
    // The record is released whether or not it could be read, and before the view that produced
    // it.
    if (record != nullptr && reader.release != nullptr) reader.release(record);
    zul_display_view_unref(handle);
  }
  // The log needs the list before it is moved into the message below.
  for (const StreamingViewData &v : views)
    ZUL_LOG_DEBUG(kProxyTarget, "Streaming view {}: {},{} {}x{} offset {},{} zoom {} focus {}", v.view_id, v.x, v.y, v.width,
                  v.height, v.remote_offset_x, v.remote_offset_y, v.zoom_factor, v.has_focus);
  post(message::UpdateStreamingViews{std::move(views)}, "Unable to send update streaming views message: {}");
}
void ZulCocoaConnectionProxy::send_custom_channel_message(std::string channel_namespace, std::string name,
                                                          wuk::Bytes data) {
  post(message::CustomChannelMessage{std::move(channel_namespace), std::move(name), std::move(data)},
       "Unable to send custom channel message: {}");
}
void ZulCocoaConnectionProxy::extensions_info(std::function<void(std::vector<ExtensionInfoRecord>)> done) {
  post(message::ExtensionsInfo{std::move(done)}, "Unable to query extensions info: {}");
}
// Asks for a callback on every update of one property. The callback can run long after this
// returns, so it must own what it uses; the callers here capture shared or copied values and never
// the proxy.
void ZulCocoaConnectionProxy::register_for_property_updates(std::string name, Component component,
                                                            PropertyCallback callback) {
  // A copy for the warning, since the name itself has been moved into the message by the time the
  // result is known.
  std::string shown = name;
  auto sent = connection_.send_message(
      message::PropertiesEvent(message::MonitorProperty{std::move(name), component, std::move(callback)}));
  if (sent.is_err()) ZUL_LOG_WARN(kProxyTarget, "Unable to register for updates for property '{}': {}", shown, sent.error());
}
// Narrows the general property callback to a bool. Both true and false are passed on, and a value
// of another type is logged without calling back.
void ZulCocoaConnectionProxy::register_configuration_received_handler(std::function<void(bool)> callback) {
  register_for_property_updates("configuration-received", Component::Display,
                                [callback](const std::string &, const PropertyValue &value) {
                                  if (const auto *b = std::get_if<properties::Boolean>(&value)) {
                                    callback(b->value);
                                  } else {
                                    ZUL_LOG_WARN(kProxyTarget,
                                                 "Received a property value different from a boolean for "
                                                 "configuration-received");
                                  }
                                });
}
// Differs from post() in that a failed send is reported to the caller as well as logged, since the
// viewer waits for an answer to a sharing request.
void ZulCocoaConnectionProxy::share_usb_device(std::string spec, std::function<void(const GError *)> completion,
                                               bool share) {
  const char *warning = share ? "Unable to send USB share request: {}" : "Unable to send USB unshare request: {}";
  // The completion is copied into the message and not moved, because it is called below when the
  // send fails. Both arms are wrapped in message::Feature to give the conditional one common type.
  auto sent = connection_.send_message(share ? message::Feature{feature::ShareUsbDevice{std::move(spec), completion}}
                                             : message::Feature{feature::UnshareUsbDevice{std::move(spec), completion}});
  if (sent.is_err()) {
    std::string text = fmt::format(fmt::runtime(warning), sent.error());
    ZUL_LOG_WARN(kProxyTarget, "{}", text);
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
    // The callback runs before this function returns and the error is freed right after it, so a
    // completion that needs the error later must copy it.
    completion(error);
    g_error_free(error);
  }
}
void ZulCocoaConnectionProxy::webauthn_set_pin(Pin pin) {
  // The PIN sits behind a shared pointer, so copying the message shares one buffer and does not
  // multiply the secret in memory.
  post(message::Feature{feature::SetWebauthnPin{std::make_shared<Pin>(std::move(pin))}}, "Unable to set pin: {}");
}

// Hands the views to the mapper and then starts following their windows. When the mapper fails,
// its error is returned and no window is tracked.
wuk::Result<wuk::Ok, std::string> ZulCocoaConnectionProxy::map(std::span<const zul::display::DisplayMapping> mappings) {
  auto mapped = mapper_->map(mappings);
  if (mapped.is_err()) return mapped;
  // The windows that show the views tell of their size and activation,
  // which update the extensions' streaming views.
  for (const auto &m : mappings) {
    // Neither a mapping without a view nor a view without a container is an error here; there is
    // just no window to follow.
    if (m.view == nullptr) continue;
    GtkWidget *container = zul::display::render::display_view_container(m.view);
    if (container == nullptr) continue;
    // The root is borrowed, while the container came with a reference that is dropped below. A
    // container not yet placed in a window has no root of window type and is not tracked.
    GtkRoot *root = gtk_widget_get_root(container);
    if (root != nullptr && GTK_IS_WINDOW(root)) platform::track_window(GTK_WINDOW(root));
    g_object_unref(container);
  }
  return mapped;
}
void ZulCocoaConnectionProxy::set_display_layout(const zul::display::DisplayLayout &layout) {
  mapper_->set_display_layout(layout);
}
// The order counts: the flag is stored first because update_streaming_views() reads it, and the
// mapper is told before the views are measured again.
void ZulCocoaConnectionProxy::request_scaling(bool scaling) {
  scaling_ = scaling;
  mapper_->request_scaling(scaling);
  update_streaming_views();
}
void ZulCocoaConnectionProxy::set_capture_protection(bool protect) {
  // A repeated value stops here, so the mapper sees changes only.
  if (protect == capture_protection_) return;
  capture_protection_ = protect;
  // The mapper applies a changed flag to its windows itself.
  mapper_->set_capture_protection(protect);
}

// Works out whether seamless windows have the focus, which takes an active seamless session and an
// active program. Becoming active settles the second condition, resigning rules it out, and the
// window notifications have to ask. Example: a window moved while the program is inactive updates
// the streaming views but reports focused=false, even with seamless on.
void ZulCocoaConnectionProxy::handle_notification(const std::string &name) {
  bool app_active = false, seamless = false, focused = false;
  // A Cmd+H whose Command release never reached a mirrored window must not
  // swallow a later release: cleared whenever the viewer is, or becomes,
  // the active program, before a window of it can take a key. Resigning
  // clears nothing: no window of the viewer takes keys until it is active
  // again, which clears it.
  if (name == platform::kApplicationDidBecomeActive) {
    app_active = true;
    zul::seamless::clear_cmd_up_suppression();
    seamless = connection_.seamless_is_active();
    // The notification itself says the program is active, so only the seamless state decides. The
    // platform is not asked.
    focused = seamless;
  } else if (name == platform::kApplicationDidResignActive) {
    app_active = false;
    focused = false;
    seamless = connection_.seamless_is_active();
  } else {
    // Window size, position and key changes alter what the extensions draw over, so the views are
    // sent again. The two application notifications skip this.
    update_streaming_views();
    app_active = platform::application_is_active();
    if (app_active) zul::seamless::clear_cmd_up_suppression();
    seamless = connection_.seamless_is_active();
    focused = seamless && app_active;
  }
  ZUL_LOG_DEBUG(kProxyTarget, "SEAMLESS: SDK focus report seamless_active={} app_active={} focused={}", seamless,
                app_active, focused);
  // Reported for every notification, including those where nothing changed.
  mapper_->report_seamless_focus(1, focused);
}

// --- The handle ---


using zul::cocoa::proxy_detail::ProxyUse;
using zul::cocoa::proxy_detail::proxy_required_text;

// Creates the proxy, starts it and subscribes it to the window and application notifications. The
// caller owns the result and lets go of it with zul_cocoa_connection_proxy_free.
ZulCocoaConnectionProxyHandle *zul_cocoa_connection_proxy_new_handle(Connection connection) {
  auto *h = new ZulCocoaConnectionProxyHandle;
  h->proxy = std::make_unique<ZulCocoaConnectionProxy>(std::move(connection));
  h->proxy->start();
  // A small shared token pointing at the handle. The observers keep only a weak reference, so a
  // notification can tell whether the handle still exists without keeping it alive.
  h->weak_self = std::make_shared<ZulCocoaConnectionProxyHandle *>(h);
  std::weak_ptr<ZulCocoaConnectionProxyHandle *> weak = h->weak_self;
  for (const char *name : {platform::kWindowDidResize, platform::kWindowDidBecomeKey, platform::kWindowDidResignKey,
                           platform::kWindowDidMove, platform::kApplicationDidBecomeActive,
                           platform::kApplicationDidResignActive}) {
    auto token = platform::observe(name, [weak](const std::string &n) {
      auto self = weak.lock();
      if (!self) return;
      ZulCocoaConnectionProxyHandle *handle = *self;
      // A notification can come in while another call is working on the proxy, for instance when
      // mapping changes a window. It is dropped and not queued; entering a second time would break
      // the exclusive use that ProxyUse stands for.
      if (handle->in_use) {
        ZUL_LOG_DEBUG(kProxyTarget, "Skipping streaming view update because connection is unavailable");
        return;
      }
      // From here the handle counts as taken until the handler returns.
      ProxyUse use(handle);
      use->handle_notification(n);
    });
    // The destructor needs the tokens to unsubscribe, so each one has to be stored.
    h->proxy->observers_for_registration().push_back(token);
  }
  return h;
}

// Returns the same handle with one more reference, not a second proxy. Each clone needs its own
// call to free.
ZulCocoaConnectionProxyHandle *zul_cocoa_connection_proxy_clone(ZulCocoaConnectionProxyHandle *h) {
  ZUL_REQUIRE_NON_NULL(h);
  ++h->refs;
  return h;
}

void zul_cocoa_connection_proxy_free(ZulCocoaConnectionProxyHandle *h) {
  ZUL_REQUIRE_NON_NULL(h);
  // Earlier releases only lower the count; the last one tears everything down.
  if (--h->refs != 0) return;
  // Cleared first, so that a notification raised while the proxy is being destroyed finds the
  // token expired and returns before touching it.
  h->weak_self.reset();
  h->proxy.reset();
  delete h;
}

// Gives direct access without a ProxyUse, so the handle is not marked as taken. The reference is
// valid until the last free.
ZulCocoaConnectionProxy &zul_cocoa_connection_proxy_get(ZulCocoaConnectionProxyHandle *h) {
  ZUL_REQUIRE_NON_NULL(h);
  return *h->proxy;
}

// The temporary ProxyUse lives to the end of the full expression, so it covers the whole call. The
// other one-line wrappers rely on this too.
void zul_cocoa_connection_proxy_disconnect(ZulCocoaConnectionProxyHandle *h) { ProxyUse(h)->disconnect(); }
void zul_cocoa_connection_proxy_reset_idle_timeout(ZulCocoaConnectionProxyHandle *h) {
  ProxyUse(h)->reset_idle_timeout();
}
void zul_cocoa_connection_proxy_pause_display(ZulCocoaConnectionProxyHandle *h) { ProxyUse(h)->pause_display(); }
void zul_cocoa_connection_proxy_resume_display(ZulCocoaConnectionProxyHandle *h) { ProxyUse(h)->resume_display(); }
void zul_cocoa_connection_proxy_enable_seamless(ZulCocoaConnectionProxyHandle *h) { ProxyUse(h)->enable_seamless(); }
void zul_cocoa_connection_proxy_disable_seamless(ZulCocoaConnectionProxyHandle *h) {
  ProxyUse(h)->disable_seamless();
}
// The caller keeps its list: it is copied into the by-value parameter, and the copy is moved into
// the message.
void zul_cocoa_connection_proxy_request_layout(ZulCocoaConnectionProxyHandle *h,
                                               const std::vector<DisplayHeadRecord> &heads) {
  ProxyUse(h)->request_layout(heads);
}
void zul_cocoa_connection_proxy_request_display_configuration(ZulCocoaConnectionProxyHandle *h, bool enable) {
  ProxyUse(h)->request_display_configuration(enable);
}

// Brings the answer back to the main queue, where the viewer expects its block to run.
void zul_cocoa_connection_proxy_get_screenshot(
    ZulCocoaConnectionProxyHandle *h,
    std::function<void(std::optional<wuk::Bytes>, std::optional<ObjcError>)> block) {
  ProxyUse use(h);
  // An empty block is caught at the call, where the mistake can be traced, and not later inside
  // the callback.
  require_block(static_cast<bool>(block));
  use->get_screenshot([block](std::optional<wuk::Bytes> data, const GError *error) {
    std::optional<ObjcError> e;
    // Converted at once, because the GError is only borrowed for the length of the callback and
    // the block runs later.
    if (error != nullptr) e = ObjcError::from_glib_error(error);
    dispatch_to_main([block, data = std::move(data), e = std::move(e)] { block(data, e); });
  });
}

void zul_cocoa_connection_proxy_register_configuration_received_handler(ZulCocoaConnectionProxyHandle *h,
                                                                        std::function<void(bool)> block) {
  ProxyUse use(h);
  require_block(static_cast<bool>(block));
  use->register_configuration_received_handler([block](bool v) { dispatch_to_main([block, v] { block(v); }); });
}

// The result says only that the arguments were usable. It is false for a missing namespace or
// name; a message that could not be queued is logged by post() and still gives true.
bool zul_cocoa_connection_proxy_send_custom_channel_message(ZulCocoaConnectionProxyHandle *h,
                                                            const char *channel_namespace, const char *name,
                                                            const wuk::Bytes *message) {
  ProxyUse use(h);
  if (channel_namespace == nullptr || name == nullptr) return false;
  // The dereferences depend on the null test above. The payload is copied, so the caller may free
  // its buffer at once; a null payload is sent as empty bytes.
  use->send_custom_channel_message(*string_from_cstring(channel_namespace), *string_from_cstring(name),
                                   message != nullptr ? wuk::Bytes::copy_from(message->data(), message->size())
                                                      : wuk::Bytes());
  return true;
}

void zul_cocoa_connection_proxy_get_extensions_info(ZulCocoaConnectionProxyHandle *h,
                                                    std::function<void(std::vector<ExtensionInfoRecord>)> block) {
  ProxyUse use(h);
  require_block(static_cast<bool>(block));
  use->extensions_info([block](std::vector<ExtensionInfoRecord> list) {
    // The list moves into the dispatched closure, since the callback's own argument is gone by the
    // time the block runs.
    dispatch_to_main([block, list = std::move(list)] { block(list); });
  });
}

// Returns nothing on success and an error object otherwise. A null list is treated as an empty one
// and still reaches the mapper.
std::optional<ObjcError> zul_cocoa_connection_proxy_map(ZulCocoaConnectionProxyHandle *h,
                                                        const std::vector<zul::display::DisplayMapping> *mappings) {
  ProxyUse use(h);
  std::vector<zul::display::DisplayMapping> list;
  if (mappings != nullptr) list = *mappings;
  auto mapped = use->map(list);
  if (mapped.is_ok()) return std::nullopt;
  // A temporary GError carries the mapper's text into the viewer's error type and is freed once
  // converted.
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, mapped.error().c_str());
  ObjcError e = ObjcError::from_glib_error(error);
  g_clear_error(&error);
  return e;
}

void zul_cocoa_connection_proxy_request_scaling(ZulCocoaConnectionProxyHandle *h, bool scaling) {
  ProxyUse(h)->request_scaling(scaling);
}

// Collects the server's details into one object. When the software information is missing, only
// the extension data is filled and the other fields keep their defaults.
std::shared_ptr<ZulCocoaServerInfo> zul_cocoa_connection_proxy_get_server_info(ZulCocoaConnectionProxyHandle *h) {
  ProxyUse use(h);
  const auto &info = use->connection().server_info();
  ZulCocoaServerInfo::Fields f;
  f.extension_data = info.extension_data;
  if (info.software) {
    // Takes ownership of the string each getter allocates. A null stays an absent text and does
    // not become an empty one.
    auto text = [](gchar *s) {
      ZulCocoaText out;
      if (s != nullptr) out = std::string(s);
      g_free(s);
      return out;
    };
    ZulSoftwareInfo *sw = info.software.get();
    f.version = text(zul_software_info_get_version(sw));
    f.os = text(zul_software_info_get_os(sw));
    f.os_family = static_cast<std::int32_t>(zul_software_info_get_os_family(sw));
    f.hostname = text(zul_software_info_get_hostname(sw));
    f.arch = text(zul_software_info_get_arch(sw));
  }
  return ZulCocoaServerInfo::with(std::move(f));
}

void zul_cocoa_connection_proxy_set_display_layout(ZulCocoaConnectionProxyHandle *h,
                                                   const properties::cache::PropertyValue &value) {
  ProxyUse use(h);
  const auto *layout = std::get_if<properties::cache::DisplayLayout>(&value);
  // A value of another type leaves the current layout in place.
  if (layout == nullptr) {
    ZUL_LOG_WARN(kProxyTarget, "Expected display layout, receiver wrong property type");
    return;
  }
  std::vector<zul::display::DisplayHead> heads;
  // heads_from_layout drops null and unnamed heads, so the mapper may get fewer than the viewer
  // listed, and an absent layout sets an empty one.
  for (const auto &head : properties::heads_from_layout(layout->value))
    heads.push_back(zul::display::make_head(head.name, zul::display::Rect{head.x, head.y, head.width, head.height},
                                            head.is_primary, head.dpi));
  use->set_display_layout(zul::display::DisplayLayout(std::move(heads)));
}

void zul_cocoa_connection_proxy_register_layout_received_handler(
    ZulCocoaConnectionProxyHandle *h, std::function<void(std::shared_ptr<ZulCocoaDisplayLayout>)> block) {
  ProxyUse use(h);
  require_block(static_cast<bool>(block));
  use->register_for_property_updates(
      "layout-received", Component::Display, [block](const std::string &, const PropertyValue &value) {
        if (!std::holds_alternative<properties::DisplayLayout>(value)) {
          ZUL_LOG_WARN(kProxyTarget, "Received a property value different from display layout");
          return;
        }
        // The value is copied into the closure because the reference ends with the callback.
        // Conversion to the viewer's objects is left to the main queue, so they are created where
        // they are used.
        dispatch_to_main([block, value]() mutable {
          auto cocoa = properties::to_cocoa(std::move(value));
          if (auto *layout = std::get_if<properties::cache::DisplayLayout>(&cocoa)) block(layout->value);
        });
      });
}

void zul_cocoa_connection_proxy_set_capture_protection(ZulCocoaConnectionProxyHandle *h,
                                                       const properties::cache::PropertyValue &value) {
  ProxyUse use(h);
  if (const auto *b = std::get_if<properties::cache::Boolean>(&value)) {
    use->set_capture_protection(b->value);
  } else {
    ZUL_LOG_WARN(kProxyTarget, "Expected boolean, receiver wrong property type");
  }
}

void zul_cocoa_connection_proxy_attach_smartcard(ZulCocoaConnectionProxyHandle *h) {
  // The dereferenced temporary ends after the whole statement, so the proxy reference passed along
  // stays valid during the call.
  proxy_detail::proxy_post_command(*ProxyUse(h), message::Feature{feature::AttachSmartcard{}},
                                   "Unable to attach smartcard device: {}");
}
void zul_cocoa_connection_proxy_detach_smartcard(ZulCocoaConnectionProxyHandle *h) {
  proxy_detail::proxy_post_command(*ProxyUse(h), message::Feature{feature::DetachSmartcard{}},
                                   "Unable to detach smartcard device: {}");
}
void zul_cocoa_connection_proxy_attach_webcam_device(ZulCocoaConnectionProxyHandle *h, const char *name,
                                                     std::uint32_t id) {
  ProxyUse use(h);
  std::string device = *proxy_required_text(name, "invalid webcam name");
  // Sent directly and not through the helper, whose warning has room for the error alone. The id
  // is shown because the name has already been moved away.
  auto sent = use->connection().send_message(message::Feature{feature::AttachWebcam{std::move(device), id}});
  if (sent.is_err()) ZUL_LOG_WARN(kProxyTarget, "Unable to attach webcam device '{}': {}", id, sent.error());
}
void zul_cocoa_connection_proxy_detach_webcam_device(ZulCocoaConnectionProxyHandle *h) {
  proxy_detail::proxy_post_command(*ProxyUse(h), message::Feature{feature::DetachWebcam{}},
                                   "Unable to detach webcam device: {}");
}

namespace {
// The common body for sharing and unsharing. The spec is required and copied, so the caller's
// string need not outlive the call.
void proxy_usb(ZulCocoaConnectionProxyHandle *h, const char *spec,
               std::function<void(std::optional<ObjcError>)> block, bool share) {
  ProxyUse use(h);
  std::string text = *proxy_required_text(spec, "usb device spec is null");
  require_block(static_cast<bool>(block));
  use->share_usb_device(
      std::move(text),
      [block](const GError *error) {
        std::optional<ObjcError> e;
        if (error != nullptr) e = ObjcError::from_glib_error(error);
        dispatch_to_main([block, e = std::move(e)] { block(e); });
      },
      share);
}
}  // namespace

void zul_cocoa_connection_proxy_share_usb_device(ZulCocoaConnectionProxyHandle *h, const char *spec,
                                                 std::function<void(std::optional<ObjcError>)> block) {
  proxy_usb(h, spec, std::move(block), true);
}
void zul_cocoa_connection_proxy_unshare_usb_device(ZulCocoaConnectionProxyHandle *h, const char *spec,
                                                   std::function<void(std::optional<ObjcError>)> block) {
  proxy_usb(h, spec, std::move(block), false);
}
void zul_cocoa_connection_proxy_disconnect_collaborator(ZulCocoaConnectionProxyHandle *h, const char *user_name) {
  proxy_detail::proxy_post_command(*ProxyUse(h),
                                   message::Feature{feature::DisconnectCollaborator{string_from_cstring(user_name)}},
                                   "Unable to disconnect collaborator: {}");
}
void zul_cocoa_connection_proxy_send_timezone_redirection_command(ZulCocoaConnectionProxyHandle *h, bool enable) {
  proxy_detail::proxy_post_command(*ProxyUse(h), message::Feature{feature::SetTimezoneRedirection{enable}},
                                   "Unable to send timezone command: {}");
}

void zul_cocoa_connection_proxy_webauthn_set_pin(ZulCocoaConnectionProxyHandle *h, const char *pin) {
  ProxyUse use(h);
  std::string text = pin != nullptr ? std::string(pin) : std::string();
  // Checked before anything is sent, on the copied text.
  if (!zul::utf8_valid(text)) {
    // Sending it as an empty PIN would burn one of the key's retries.
    ZUL_LOG_ERROR(kProxyTarget, "Refusing a security-key PIN that is not valid UTF-8");
    // Moves the refused text into a Pin, the type that knows how to wipe its characters, instead
    // of leaving it in an ordinary string.
    Pin wiped(std::move(text));
    return;
  }
  use->webauthn_set_pin(Pin(std::move(text)));
}
void zul_cocoa_connection_proxy_webauthn_cancel_operation(ZulCocoaConnectionProxyHandle *h) {
  proxy_detail::proxy_post_command(*ProxyUse(h), message::Feature{feature::CancelWebauthnOperation{}},
                                   "Unable to cancel operation: {}");
}
void zul_cocoa_connection_proxy_webauthn_confirm_operation(ZulCocoaConnectionProxyHandle *h) {
  proxy_detail::proxy_post_command(*ProxyUse(h), message::Feature{feature::ConfirmWebauthnOperation{}},
                                   "Unable to confirm operation: {}");
}
// Goes to the translator's keyboard and not straight to the connection's queue, so it joins the
// key messages the translator produces.
void zul_cocoa_connection_proxy_send_sas(ZulCocoaConnectionProxyHandle *h) { ProxyUse(h)->input().send_sas(); }
void zul_cocoa_connection_proxy_send_lock_session(ZulCocoaConnectionProxyHandle *h) {
  ProxyUse(h)->input().send_lock_session();
}
void zul_cocoa_connection_proxy_send_keyboard_event(ZulCocoaConnectionProxyHandle *h, const ZulNativeKeyEvent *event,
                                                    uint8_t kind) {
  // Tested before the proxy is taken into use.
  zul::require_non_null(event, "event");
  ProxyUse use(h);
  // A translator that only records (tests) has no native face.
  if (ZulCocoaInput *native = use->input().native()) zul_cocoa_input_send_keyboard_event(native, event, kind);
}
void zul_cocoa_connection_proxy_set_command_key_mode(ZulCocoaConnectionProxyHandle *h, int mode) {
  ProxyUse use(h);
  use->input().set_command_key_mode(mode);
  // Logs the number as given, even where the translator treats it as its fallback mode.
  ZUL_LOG_INFO(kProxyInputTarget, "Command key mode set to '{}'", mode);
}
void zul_cocoa_connection_proxy_set_option_key_mode(ZulCocoaConnectionProxyHandle *h, int mode) {
  ProxyUse use(h);
  use->input().set_option_key_mode(mode);
  ZUL_LOG_INFO(kProxyInputTarget, "Option key mode set to '{}'", mode);
}
bool zul_cocoa_connection_proxy_set_relative_position(ZulCocoaConnectionProxyHandle *h, bool enable) {
  // Passes on the translator's answer: false means the request is still waiting to take effect.
  return ProxyUse(h)->input().set_relative_position(enable);
}
void zul_cocoa_connection_proxy_set_control_click_as_right_click(ZulCocoaConnectionProxyHandle *h, bool enable) {
  ProxyUse(h)->input().set_control_click_as_right_click(enable);
}

// Returns false when the translator has no native part or the native call refuses the shortcut.
// The handler must not be empty.
bool zul_cocoa_connection_proxy_register_keyboard_shortcut(ZulCocoaConnectionProxyHandle *h,
                                                           const ZulShortcutRecord *shortcut,
                                                           std::function<void()> handler) {
  ProxyUse use(h);
  require_block(static_cast<bool>(handler));
  ZulCocoaInput *native = use->input().native();
  // Leaves before the handler is put on the heap, as no one would be there to delete it.
  if (native == nullptr) return false;
  using Handler = std::function<void()>;
  return zul_cocoa_input_register_keyboard_shortcut(
             native, shortcut, +[](gpointer data) { (*static_cast<Handler *>(data))(); },
             new Handler(std::move(handler)), +[](gpointer data) { delete static_cast<Handler *>(data); }) != FALSE;
}
bool zul_cocoa_connection_proxy_unregister_keyboard_shortcut(ZulCocoaConnectionProxyHandle *h,
                                                             const ZulShortcutRecord *shortcut) {
  ProxyUse use(h);
  ZulCocoaInput *native = use->input().native();
  // Without a native part nothing can have been registered, so the answer is false.
  return native != nullptr && zul_cocoa_input_unregister_keyboard_shortcut(native, shortcut) != FALSE;
}
void zul_cocoa_connection_proxy_trigger_keyboard_shortcut(ZulCocoaConnectionProxyHandle *h,
                                                          const ZulShortcutRecord *shortcut) {
  ProxyUse use(h);
  // Does nothing for a translator without a native part, and the caller is not told.
  if (ZulCocoaInput *native = use->input().native()) zul_cocoa_input_trigger_keyboard_shortcut(native, shortcut);
}
