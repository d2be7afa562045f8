#include "window/session_extras.hpp"

#include <mutex>

#include <zul/cocoa/client.hpp>
#include <zul/cocoa/feature_objects.hpp>
#include <zul/cocoa/keyboard.hpp>
#include <zul/cocoa/platform/key_grab.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/features/smartcard.hpp>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/runtime.h>

#include "bridge/cocoa_flow_client.hpp"
#include "flow/session_registry.hpp"
#include "model/preferences.hpp"
#include "session/model/multi_monitor.hpp"
#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer {

class CocoaSessionControls final : public session::SessionControls, public session::ShortcutKeyboard {
 public:
  explicit CocoaSessionControls(std::weak_ptr<ZulCocoaClient> client) : client_(std::move(client)) {}
  std::shared_ptr<ZulCocoaClient> client() const { return client_.lock(); }

  std::int32_t server_os_family() override {
    auto c = client();
    return c && c->info() && c->info()->server() ? c->info()->server()->osFamily() : 0;
  }
  void set_command_key_mode(std::uint32_t m) override {
    if (auto k = keyboard()) k->setCommandKeyMode(static_cast<int>(m));
  }
  void set_option_key_mode(std::uint32_t m) override {
    if (auto k = keyboard()) k->setOptionKeyMode(static_cast<int>(m));
  }
  void set_control_click_as_right_click(bool on) override {
    if (auto c = client(); c && c->pointer()) c->pointer()->setControlClickAsRightClick(on);
  }
  void set_timezone_redirection(bool on) override {
    if (auto c = client(); c && c->timezone()) c->timezone()->setRedirection(on);
  }
  void set_streaming_mode(std::uint32_t m) override {
    if (auto c = client(); c && c->display()) c->display()->setStreamingMode(m);
  }
  void set_enhanced_avsync(bool on) override {
    if (auto c = client()) c->setEnhancedAvsync(on);
  }
  void set_playback_volume(double v) override {
    if (auto c = client(); c && c->audio()) c->audio()->setPlaybackVolume(v);
  }
  void set_microphone(bool on) override {
    if (auto c = client(); c && c->audio()) c->audio()->setMicrophone(on);
  }
  void set_echo_cancellation(bool on) override {
    if (auto c = client(); c && c->audio()) c->audio()->setEchoCancellation(on);
  }
  void set_prefers_relative_position(bool on) override {
    if (auto c = client(); c && c->pointer()) c->pointer()->setPrefersRelativePosition(on);
  }
  void set_image_scaling(std::int32_t s) override {
    if (auto c = client(); c && c->display()) c->display()->setImageScaling(s);
  }
  void request_configuration(bool high) override {
    if (auto c = client(); c && c->display()) c->display()->requestConfiguration(high);
  }
  std::vector<std::string> webcam_devices() override {
    std::vector<std::string> out;
    if (auto c = client(); c && c->webcam())
      for (const auto &d : c->webcam()->devices())
        if (d) out.push_back(d->name());
    return out;
  }
  void webcam_attach(const std::string &name) override {
    if (auto c = client(); c && c->webcam())
      for (const auto &d : c->webcam()->devices())
        if (d && d->name() == name) {
          c->webcam()->attach(*d);
          return;
        }
  }
  void webcam_detach() override {
    if (auto c = client(); c && c->webcam()) c->webcam()->detach();
  }
  void smartcard_attach() override {
    if (auto c = client(); c && c->smartcard()) c->smartcard()->attach();
  }
  void smartcard_detach() override {
    if (auto c = client(); c && c->smartcard()) c->smartcard()->detach();
  }

  bool register_shortcut(const ZulCocoaShortcut &s, std::function<void()> handler) override {
    auto k = keyboard();
    return k && k->registerShortcut(s, std::move(handler));
  }
  bool unregister_shortcut(const ZulCocoaShortcut &s) override {
    auto k = keyboard();
    return k && k->unregisterShortcut(s);
  }
  bool set_grab_all_keys(bool grab) override {
    auto k = keyboard();
    return k ? k->setGrabAllKeys(grab) : !grab;
  }
  void send_sas() override {
    if (auto k = keyboard()) k->sendSAS();
  }
  void send_lock_session() override {
    if (auto k = keyboard()) k->sendLockSession();
  }

 private:
  std::shared_ptr<ZulCocoaKeyboard> keyboard() const {
    auto c = client();
    return c ? c->keyboard() : nullptr;
  }
  std::weak_ptr<ZulCocoaClient> client_;
};

std::shared_ptr<CocoaSessionControls> cocoa_session_controls(const std::shared_ptr<ZulCocoaClient> &client) {
  return std::make_shared<CocoaSessionControls>(client);
}
session::SessionControls *as_controls(CocoaSessionControls *c) { return c; }
session::ShortcutKeyboard *as_keyboard(CocoaSessionControls *c) { return c; }

SessionExtras::SessionExtras(Settings &settings, Preferences &preferences, MainLoop &loop,
                             std::shared_ptr<WindowState> state, std::shared_ptr<SessionStatus> status,
                             FlowNotifications *notifications, Window window)
    : settings_(settings),
      preferences_(preferences),
      loop_(loop),
      state_(std::move(state)),
      status_(std::move(status)),
      notifications_(notifications),
      window_(std::move(window)),
      grab_(shortcuts_,
            {[this] {
               // The alert of a refused grab: a banner and a notice, withdrawn together.
               Banner banner(Banner::Kind::Error, "exclamationmark.circle", tr("Keyboard Forwarding Unavailable"),
                             tr("System shortcuts won't be forwarded"));
               grab_banner_ = banner.id;
               state_->set_banner(banner);
               if (notifications_) {
                 std::optional<std::string> host;
                 if (const auto &info = status_->connection_info().get()) host = info->host;
                 grab_notification_ = notifications_->add(NotificationSeverity::warning,
                                                          tr("Keyboard Forwarding Unavailable"),
                                                          tr("System shortcuts won't be forwarded"), host,
                                                          std::nullopt, false, false);
               }
             },
             [this] {
               if (!grab_banner_) return;
               state_->remove_banner(*grab_banner_);
               grab_banner_.reset();
               if (notifications_) notifications_->remove(grab_notification_);
               grab_notification_.reset();
             },
             [this] { return grab_notification_.has_value(); }}),
      binding_(settings, loop,
               {[this]() -> session::SessionControls * { return controls() ? as_controls(controls()) : nullptr; },
                [this] {
                  auto *mode = window_.multi_monitor ? window_.multi_monitor() : nullptr;
                  return mode && mode->request().has_value();
                },
                [this] {
                  if (auto *mode = window_.multi_monitor ? window_.multi_monitor() : nullptr)
                    mode->verifyMultiMonitorTopology();
                },
                [this] {
                  if (auto *mode = window_.multi_monitor ? window_.multi_monitor() : nullptr) mode->exitMultiMonitor();
                },
                [this] {
                  if (window_.rebuild_display_views) window_.rebuild_display_views();
                },
                [this] {
                  if (window_.schedule_layout_if_auto) window_.schedule_layout_if_auto();
                },
                [this] {
                  if (window_.schedule_layout) window_.schedule_layout();
                },
                [this] { return status_->is_exclusive().get(); },
                [this] { return status_->smartcard.get(); },
                [](std::function<void(std::uint32_t)> done) {
                  // The service may take a moment (pcscd started on demand):
                  // asked on the runtime's blocking pool, answered on the main loop.
                  wuk::rt::spawn_and_deliver(
                      g_main_context_default(),
                      wuk::rt::spawn_blocking_on_runtime([] { return features::smartcard_service_check(); }),
                      [done = std::move(done)](auto outcome) {
                        // A check that panicked counts as the service failing
                        // inside (SCARD_F_INTERNAL_ERROR).
                        done(outcome.ok() ? *outcome.value : 0x80100001u);
                      });
                },
                [this](std::uint32_t rv) { smartcard_unavailable(rv); },
                [](bool capture, std::function<void(std::string)> done) {
                  // A sound server may take a moment to answer (or to fail):
                  // asked on the blocking pool, answered on the main loop.
                  wuk::rt::spawn_and_deliver(
                      g_main_context_default(),
                      wuk::rt::spawn_blocking_on_runtime([capture] { return features::audio_service_check(capture); }),
                      [done = std::move(done)](auto outcome) {
                        done(outcome.ok() ? *outcome.value : std::string("the check of the sound server failed"));
                      });
                },
                [this](bool capture, const std::string &failure, bool asked) {
                  audio_unavailable(capture, failure, asked);
                },
                &status_->webcams, [this](const std::string &name) { webcam_unplugged(name); },
                [this] { return status_->status.get() == 3; }}) {}

// No sound server on this computer is no fault of the session: a quiet
// line at the window's foot and a notice say it once a window (every
// reconnect met it again, and its card covered the desktop each time),
// and the desktop keeps the keyboard. A switch-on of the person's is
// answered each time: a click that showed nothing would seem lost.
void SessionExtras::audio_unavailable(bool capture, const std::string &reason, bool asked) {
  const auto failure = session::audio_service_failure(capture, reason);
  bool &told = audio_told_[capture ? 1 : 0];
  if (told && !asked) {
    ZUL_LOG_INFO("ZUL:viewer", "{} (said before)", failure.title);
    return;
  }
  told = true;
  // Logged once, as the notice ("Notice: ..."): it is no warning of a fault.
  if (window_.quiet_notice)
    window_.quiet_notice(failure.title, failure.text);
  else
    ZUL_LOG_INFO("ZUL:viewer", "{}: {}", failure.title, failure.text);
  add_device_notice(failure.title, failure.text);
}

void SessionExtras::webcam_unplugged(const std::string &name) {
  const auto failure = session::webcam_unplugged_failure(name);
  device_not_shared(failure.title, failure.text);
}

void SessionExtras::smartcard_unavailable(std::uint32_t rv) {
  const auto failure = session::smartcard_service_failure(rv);
  device_not_shared(failure.title, failure.text);
}

// A device the session could not share: shown in the window's banner and
// kept as a notice (each logs its text).
void SessionExtras::device_not_shared(const std::string &title, const std::string &text) {
  // Logged once, by the banner's and the notice's own lines.
  state_->set_banner(Banner(Banner::Kind::Error, "xmark.circle", title, text));
  add_device_notice(title, text);
}

void SessionExtras::add_device_notice(const std::string &title, const std::string &text) {
  if (notifications_) {
    std::optional<std::string> host;
    if (const auto &info = status_->connection_info().get()) host = info->host;
    notifications_->add(NotificationSeverity::error, title, text, host, std::nullopt, false, false);
  }
}

CocoaSessionControls *SessionExtras::controls() {
  auto coordinator = coordinator_.lock();
  const auto &client = coordinator ? coordinator->client() : nullptr;
  const auto cocoa = client ? cocoa_client_of(*client) : nullptr;
  if (!cocoa) return nullptr;
  if (cocoa != bound_client_ || !controls_) {
    bound_client_ = cocoa;
    controls_ = cocoa_session_controls(cocoa);
  }
  return controls_.get();
}

void SessionExtras::publish_texts() {
  const auto &t = shortcuts_.texts();
  state_->relative_mode_shortcut.set(t.relative_mode);
  state_->sas_shortcut.set(t.sas);
  state_->os_lock_shortcut.set(t.os_lock);
  state_->fullscreen_shortcut.set(t.fullscreen);
  state_->fullscreen_all_shortcut.set(t.fullscreen_all);
  std::map<std::string, std::string> menu;
  const auto &m = shortcuts_.menu_keys();
  for (const auto &[action, key] : {std::pair{"relativeMode", &m.relative_mode}, std::pair{"sendSAS", &m.sas},
                                    std::pair{"lockSession", &m.os_lock},
                                    std::pair{"fullScreenCurrentMonitor", &m.fullscreen},
                                    std::pair{"allMonitors", &m.fullscreen_all}})
    if (*key) menu.emplace(action, **key);
  state_->menu_shortcuts.set(std::move(menu));
}

void SessionExtras::install(SessionHooks &hooks) {
  const std::weak_ptr<bool> alive = alive_;
  hooks.bind_settings = [this, alive](const std::shared_ptr<FlowClient> &) {
    if (alive.expired() || !controls()) return;
    binding_.bindSettings(std::shared_ptr<session::SessionControls>(controls_, as_controls(controls_.get())));
  };
  hooks.restore_microphone = [this, alive] {
    if (!alive.expired()) binding_.restoreMicrophone();
  };
  hooks.restore_webcam = [this, alive] {
    if (!alive.expired()) binding_.restoreWebcam(SessionRegistry::shared().webcam_in_use().get());
  };
  hooks.bind_smartcard_settings = [this, alive] {
    if (!alive.expired()) binding_.bindSmartcardSettings();
  };
  // The resolution setting is followed while this client has the session
  // to itself: a choice in the Display popover or menu asks for that layout.
  hooks.bind_layout_settings = [this, alive] {
    if (!alive.expired()) binding_.bindLayoutSettings();
  };
  hooks.resolve_keyboard_shortcuts = [this, alive](const ConnectionConfig &config) {
    if (alive.expired()) return;
    session::ShortcutSources sources;
    sources.sas = preferences_.sas_shortcut();
    sources.os_lock = preferences_.resolved_os_lock_shortcut(config.os_lock_shortcut);
    sources.fullscreen = preferences_.resolved_fullscreen_shortcut(config.fullscreen_shortcut);
    sources.fullscreen_all = preferences_.resolved_fullscreen_all_shortcut(config.fullscreen_all_shortcut);
    session::ShortcutActions actions;
    const auto guarded = [alive](std::function<void()> f) {
      return [alive, f] {
        if (!alive.expired() && f) f();
      };
    };
    actions.toggle_relative_mode = guarded([this] { settings_.set_relative_mode(!settings_.relative_mode().get()); });
    actions.send_sas = guarded(window_.send_sas);
    actions.lock_session = guarded(window_.lock_session);
    actions.enter_full_screen = guarded(window_.enter_full_screen);
    actions.enter_full_screen_all = guarded(window_.enter_full_screen_all);
    shortcuts_.resolve(sources, std::move(actions));
    publish_texts();
  };
  hooks.clear_keyboard_shortcuts = [this, alive] {
    if (alive.expired()) return;
    shortcuts_.clear();
    publish_texts();
    binding_.unbind();
  };
  hooks.with_accessibility_check = [this, alive] {
    // X11 asks no permission for keyboard forwarding: the grab follows, and
    // the accessibility prompt never shows (said once a run).
    static std::once_flag said;
    std::call_once(said, [] {
      ZUL_LOG_INFO("ZUL:viewer", "Keyboard forwarding needs no accessibility permission on X11: no prompt to show");
    });
    if (!alive.expired()) update_keyboard_grab();
  };
  hooks.set_app_hide_shortcut_enabled = [](bool enabled) { session::AppHideShortcut::shared().set_enabled(enabled); };
}

void SessionExtras::update_keyboard_grab() {
  session::KeyboardGrab::Inputs in;
  in.mode = preferences_.grab_keyboard_mode();
  in.key = !released_by_user_ && window_.is_key && window_.is_key();
  in.full_screen = window_.is_full_screen && window_.is_full_screen();
  in.connected = state_->flow().get().is_connected();
  in.trusted = true;
  in.several_windows = state_->is_multi_monitor.get();
  auto *c = controls();
  ZUL_LOG_DEBUG("ZUL:viewer", "Keyboard grab wanted: {} (key {}, full screen {}, connected {}, several windows {}, client {})",
                session::KeyboardGrab::wanted(in), in.key, in.full_screen, in.connected, in.several_windows, c != nullptr);
  // The grab is made for this window's toplevel (the factory is asked at
  // the moment the keyboard starts a grab, on this thread).
  if (window_.toplevel)
    if (GdkToplevel *toplevel = window_.toplevel())
      cocoa::platform::set_key_grab_factory([toplevel] { return cocoa::platform::toplevel_key_grab(toplevel); });
  // A connection lost (or replaced by the reconnection's) leaves its
  // client bound here, the keyboard's grab with it: the grab is let go
  // there, else the desktop's own shortcuts stayed taken on the start view
  // (Alt+Tab, the window manager's Alt+F4) until the window lost the focus.
  if (grab_holder_ && grab_holder_.get() != c) {
    (void)as_keyboard(grab_holder_.get())->set_grab_all_keys(false);
    grab_holder_.reset();
  }
  const bool taken = grab_.update(in, c ? as_keyboard(c) : nullptr);
  grab_holder_ = taken ? controls_ : nullptr;
  if (grab_taken_ != taken) {
    grab_taken_ = taken;
    ZUL_LOG_INFO("ZUL:viewer", "Keyboard grab: {} ({} shortcuts registered)", taken ? "taken" : "released",
                 shortcuts_.registered_names().size());
    if (window_.keyboard_grab_changed) window_.keyboard_grab_changed(taken);
  }
}

void SessionExtras::release_keyboard_by_user() {
  if (released_by_user_) return;
  released_by_user_ = true;
  ZUL_LOG_INFO("ZUL:viewer", "Keyboard released by Ctrl+Alt");
  update_keyboard_grab();
}

void SessionExtras::want_keyboard_again() {
  if (!released_by_user_) return;
  released_by_user_ = false;
  update_keyboard_grab();
}

}  // namespace zul::viewer
