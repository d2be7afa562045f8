#include "program/application.hpp"

#include <dirent.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include <zul/display/component/display.hpp>
#include <zul/display/render/view_paint.hpp>
#include <zul/cocoa/default_feature_ops.hpp>
#include <zul/cocoa/setup.hpp>
#include <zul/features/client_wiring.hpp>
#include <zul/features/extensions_wiring.hpp>
#include <zul/features/smartcard.hpp>
#include <zul/features/webauthn.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/zul-mappable-view.h>
#include <zul/seamless/gtk_platform.hpp>
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <giomm/application.h>
#include <giomm/menu.h>
#include <giomm/menuitem.h>
#include <giomm/menumodel.h>
#include <glibmm/error.h>
#include <glibmm/main.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <glibmm/varianttype.h>
#include <gtkmm/application.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/dialog.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/object.h>
#include <gtkmm/widget.h>

#include "flow/zulauth/zulauth_binding.hpp"
#include "platform/constants.hpp"
#include "session/model/display_views.hpp"
#include "platform/helpers.hpp"
#include "app/leftovers.hpp"
#include "app/log_manager.hpp"
#include "app/notifications.hpp"
#include "app/run_outcome.hpp"
#include "platform/temp_dir.hpp"
#include "diagnostics/model/diagnostics_controller.hpp"
#include "program/display_lost.hpp"
#include "program/window_destroyed.hpp"
#include "model/certificate.hpp"
#include "model/preferences.hpp"
#include "platform/i18n.hpp"
#include "platform/reread.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "session/model/session_keyboard.hpp"
#include "toolbar/gtk/head_windows.hpp"
#include "app/dock_tile.hpp"
#include "flow/session_registry.hpp"
#include "window/network_settings_panel.hpp"
#include "window/session_features.hpp"
#include "ui/gtk/screens.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "ui/model/about.hpp"
#include "window/screen_watch.hpp"
#include "zul/log.hpp"

#ifndef ZULVIEWER_VERSION
#define ZULVIEWER_VERSION "?"
#endif

namespace zul::viewer {

namespace {

constexpr const char *kAppLog = "ZUL:viewer";

// Which display could not be opened, as the environment named it.
std::string no_display_text() {
  const char *x11 = g_getenv("DISPLAY");
  const char *wayland = g_getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0'))
    return "no display to open (DISPLAY and WAYLAND_DISPLAY are not set)";
  std::string names;
  for (const char *name : {x11, wayland}) {
    if (name == nullptr || *name == '\0') continue;
    if (!names.empty()) names += " or ";
    names += fmt::format("\"{}\"", name);
  }
  return "cannot open the display " + names;
}
// How long the end waits for the sessions to close and the framework's
// thread to end: a server that does not answer a close does not hold the
// program up longer.
constexpr std::chrono::milliseconds kEndBudget{2000};

// The process's threads but this one, by name with their number, for the
// log's last lines: what still runs as exit's handlers begin (a thread
// started by another takes its name, unless it names itself).
std::string application_other_threads() {
  std::map<std::string, int> names;
  int count = 0;
  const std::string self = std::to_string(::gettid());
  if (DIR *tasks = ::opendir("/proc/self/task")) {
    while (const dirent *entry = ::readdir(tasks)) {
      const std::string id = entry->d_name;
      if (id == "." || id == ".." || id == self) continue;
      std::string name;
      std::getline(std::ifstream("/proc/self/task/" + id + "/comm"), name);
      ++names[name];
      ++count;
    }
    ::closedir(tasks);
  }
  std::string out = std::to_string(count);
  const char *separator = ": ";
  for (const auto &[name, n] : names) {
    out += separator + name + " x" + std::to_string(n);
    separator = ", ";
  }
  return out;
}

// The framework's end, then the log's last line about it.
void application_end_framework() {
  const auto start = std::chrono::steady_clock::now();
  const bool in_time = ZulCocoa::shutdown(kEndBudget);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ZUL_LOG_INFO(kAppLog, "Framework ended {} in {} ms; other threads left: {}",
               in_time ? "in order" : "late (sessions or its thread still running)", took,
               application_other_threads());
}

// Runs in signal context: only the two crash teardowns (written for it),
// then the default action again so the process still ends by the signal.
void application_crash_handler(int sig) {
  AppTempDir::crash_teardown();
  LogManager::crash_teardown();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_seamless_platform() {
  // By the display's type, not the X11 header: its macros (Status, None)
  // clash with this program's names.
  GdkDisplay *display = gdk_display_get_default();
  const GType x11 = g_type_from_name("GdkX11Display");
  if (display != nullptr && x11 != 0 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11)) {
    zul::seamless::install_gtk_platform();
    return;
  }
  ZUL_LOG_INFO(kAppLog, "Not an X11 display: seamless windows unavailable");
}

void application_install_crash_handler() {
  struct sigaction action {};
  action.sa_handler = application_crash_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int sig : {SIGBUS, SIGSEGV, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

gboolean application_on_signal(gpointer self) {
  static_cast<ViewerApplication *>(self)->request_terminate(true);
  return G_SOURCE_CONTINUE;
}

bool application_session_bus(std::string &why) {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    g_object_unref(bus);
    return true;
  }
  why = error ? error->message : "unknown error";
  g_clear_error(&error);
  return false;
}

}  // namespace

ViewerApplication::ViewerApplication(int argc, char **argv)
    : history_(std::make_unique<ConnectionHistory>()),
      certificates_(std::make_unique<CertificateStore>()),
      cli_(command_line::parse(argc, argv)) {}

ViewerApplication::~ViewerApplication() {
  for (auto *w : windows_) delete w;
}

int ViewerApplication::reset() {
  std::remove(UserDefaults::standard_path().c_str());
  // The proxy password lives in the secret store, not in the defaults.
  if (auto secrets = make_libsecret_store(bundle_id())) (void)secrets->remove("proxyPassword");
  if (auto diagnostics = make_libsecret_store(DiagnosticsCredentialStore::service())) {
    DiagnosticsController::reset(*diagnostics);
  }
  ConnectionHistory::reset();
  CertificateStore::reset();
  std::cout << "Reset complete." << std::endl;
  return 0;
}

int ViewerApplication::run(char *program) {
  using Kind = LaunchDecision::Kind;
  const auto early = decide_launch(cli_, false, path_is_file);
  if (early.kind == Kind::print_version) {
    std::cout << version_line(std::string(ZULVIEWER_VERSION), std::string(ZULVIEWER_VERSION)) << std::endl;
    return 0;
  }
  if (early.kind == Kind::reset) return reset();

  bool standalone = cli_.standalone;
  if (!standalone && !application_session_bus(no_bus_reason_)) standalone = true;

  // Without a display GTK's own start-up (in the application's
  // constructor) ends the process with a bare "cannot open display"
  // warning: say what failed and what to do instead.
  if (!gtk_init_check()) {
    std::cerr << RunOutcome::line(no_display_text(), "start zulviewer in a desktop session, or set DISPLAY to a "
                                                      "running X server", "");
    return static_cast<int>(ExitStatus::StartFailed);
  }
  auto flags = Gio::Application::Flags::HANDLES_OPEN;
  if (standalone) flags |= Gio::Application::Flags::NON_UNIQUE;
  app_ = Gtk::Application::create(bundle_id(), flags);
  app_->signal_activate().connect([this] { on_activate(); });
  app_->signal_open().connect([this](const Gio::Application::type_vec_files &files, const Glib::ustring &) {
    on_open(files);
  });

  try {
    app_->register_application();
  } catch (const Glib::Error &error) {
    std::cerr << "Failed to register the application: " << error.what() << std::endl;
    return 1;
  }
  if (app_->is_remote()) {
    // Another instance of this user runs: hand the connections over (or
    // only bring it forward). Running the remote application sends them as
    // an "open" (or "activate") and returns once they are on the bus.
    // The running viewer takes entries only: the options given here
    // (a token, full screen, a transport, --exit-on-failure) would be
    // dropped on the way, the session opening without them and this start
    // ending as if it had all gone well. Nothing is opened then, and the
    // person is told what to do instead.
    if (!cli_.given.empty()) {
      std::string names;
      for (const auto &flag : cli_.given) names += (names.empty() ? "" : ", ") + flag;
      std::cerr << RunOutcome::line(
          "a viewer is running already, and " + names + " can only be given to a viewer as it starts",
          "nothing was opened. Quit the running viewer first, or add --standalone to start another viewer with "
          "these options, or give the connection alone to open it in the running viewer",
          "");
      // Never run, the remote registration would be finalized with a
      // warning of GLib's about an application left on the bus: the
      // process ends here, the application with it.
      g_object_ref(app_->gobj());
      return static_cast<int>(ExitStatus::StartFailed);
    }
    const auto decision = decide_launch(cli_, true, path_is_file);
    std::vector<std::string> forwarded{program};
    if (decision.kind == Kind::hand_over) forwarded.insert(forwarded.end(), decision.uris.begin(), decision.uris.end());
    std::vector<char *> argv;
    for (auto &arg : forwarded) argv.push_back(arg.data());
    argv.push_back(nullptr);
    app_->run(static_cast<int>(forwarded.size()), argv.data());
    return 0;
  }
  char *args[] = {program, nullptr};
  const int status = app_->run(1, args);
  end_in_order();
  if (status != 0) return status;
  // A signal's end is the caller's decision; any other end after a failure
  // that is still shown reports it.
  return ended_by_signal_ ? 0 : static_cast<int>(RunOutcome::status());
}

void ViewerApplication::start_up() {
  if (started_) return;
  started_ = true;
  ui::guard_file_chooser_lists();
  defaults_ = std::make_unique<UserDefaults>(UserDefaults::standard_path());
  // Settings that cannot be kept (a read-only or full home) or a settings
  // file that could not be read are said over every window, not only in
  // the log: the change otherwise looked applied and was gone next time.
  // The banner fades within seconds and has room for two lines of the
  // detail, which names the file, the reason and where an unreadable one
  // was kept: the detail is filed as a notice too (once, with the window
  // in front), whole, in the Connection popover and the desktop's
  // notifications, where it stays to be read.
  defaults_->set_trouble_listener([this](const std::string &title, const std::string &detail) {
    run_soon([this, title, detail] {
      bool filed = false;
      for (auto *w : windows_) {
        if (!w->flow()) continue;
        w->flow()->window_state()->set_banner(
            Banner(Banner::Kind::Error, "exclamationmark.triangle", tr(title.c_str()), detail));
        if (!filed && w->notifications()) {
          w->notifications()->add(NotificationSeverity::warning, tr(title.c_str()), detail);
          filed = true;
        }
      }
    });
  });
  // What earlier processes left of the diagnostics' sign-ins goes first.
  if (auto diagnostics = make_libsecret_store(DiagnosticsCredentialStore::service())) {
    DiagnosticsController::reset(*diagnostics);
  }
  secrets_ = make_libsecret_store(bundle_id());
  if (!secrets_) secrets_ = std::make_unique<MemorySecretStore>();
  preferences_ = std::make_unique<Preferences>(cli_, *defaults_, *secrets_);
  // The metrics reporters the preferences name (--metrics) go to the
  // framework's recorders, in the log folder.
  LogManager::set_metrics_sink([](const LogManager::MetricsConfiguration &m) {
    ZulCocoaMetricsConfiguration config;
    config.reporters = m.reporters;
    config.directory = m.directory;
    config.max_files = m.max_files;
    config.max_reports_emf = m.max_reports_emf;
    config.report_interval_emf = m.report_interval_emf;
    config.max_reports_json = m.max_reports_json;
    config.report_interval_json = m.report_interval_json;
    ZulCocoa::metricsWithConfig(config);
  });
  LogManager::setup(*preferences_);
  report_secret_store_wait();
  // For scripts: a failed connection ends the program with its status.
  if (cli_.exit_on_failure) RunOutcome::set_on_failure([this] { request_terminate(); });
  AppTempDir::setup();
  {
    // What a killed run left: a save's temporary file, a download's part.
    std::vector<std::string> downloads{default_download_folder()};
    if (auto chosen = preferences_->download_folder()) downloads.push_back(*chosen);
    gchar *config = g_build_filename(g_get_user_config_dir(), bundle_id().c_str(), nullptr);
    remove_run_leftovers({app_support_dir(), config}, downloads);
    g_free(config);
  }
  // The registry counts the display's screens and follows their changes;
  // the connected window's alias goes to the application tile (whose
  // dock draws no label: said once in the log) and the program's name with
  // it is recorded in the log, which is all a Linux desktop takes of it.
  auto platform = gdk_registry_platform();
  platform.set_dock_tile_label = [](const std::optional<std::string> &alias) { DockTile::shared().set_label(alias); };
  platform.set_app_display_name = [](const std::string &name) {
    ZUL_LOG_INFO(kAppLog, "The program's display name is \"{}\" now (recorded only: the desktop takes it from its entry)",
                 name);
  };
  SessionRegistry::shared().set_platform(std::move(platform));
  application_install_crash_handler();
  ZUL_LOG_INFO(kAppLog, "Starting {} version {}", app_name(), ZULVIEWER_VERSION);
  if (!no_bus_reason_.empty())
    ZUL_LOG_WARN(kAppLog, "No session bus ({}): running standalone", no_bus_reason_);
  // The authentication library learns the framework's SASL folders once,
  // before any window signs in; a failure leaves the later sign-ins to say so.
  if (auto inited = zulauth::init(ZulCocoa::saslPluginDir(), ZulCocoa::saslConfigDir()); inited.is_err())
    ZUL_LOG_ERROR(kAppLog, "Failed to initialize authentication library: {}", zulauth::display(inited.error()));

  loop_ = std::make_unique<GlibMainLoop>(nullptr);
  // The framework's display and input components for the sessions'
  // clients; the framework's main queue stays GLib's default context, the
  // one GTK runs (it waits there when a GL view goes away).
  zul::display::component::register_client_wiring();
  // On a software rasteriser the windows paint with GTK's Cairo renderer
  // and the display views show their heads from memory (before any window
  // is realized: a window keeps the renderer it was realized with).
  zul::display::render::apply_view_paint(gdk_display_get_default());
  zul::input::register_input_features();
  // The seamless windows (a server that switches to them, or Native
  // Application Mode from the Display menu) are X11 windows of GTK's
  // display: the platform is made here, once, on the main thread that
  // GTK runs on. Without it the windows would only be recorded, never shown.
  install_seamless_platform();
  // GDK's handler of a display that went away ends the process at once,
  // saying nothing and cutting the sessions: the program's own end runs
  // instead. Only on X11, and after GDK has opened the display (it sets
  // its handler then).
  if (GdkDisplay *display = gdk_display_get_default();
      display != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(display, g_type_from_name("GdkX11Display")))
    on_display_lost([this] { end_for_lost_display(); }, static_cast<int>(ExitStatus::DisplayLost));
  close_windows_destroyed_from_outside(gdk_display_get_default());
  // The features the viewer's feature objects command, and the operations
  // that carry their commands to them on the SDK thread.
  zul::features::register_filestorage_features();
  zul::features::register_redirection_features();
  zul::features::register_agentic_features();
  zul::features::register_smartcard_features();
  zul::features::register_usb_features();
  // The remote's sign-in pages asking for the local security key: without
  // it the input channel dropped every such request unanswered.
  zul::features::register_webauthn_features();
  // The session's speakers and microphone (and the camera, which rides on
  // the audio channel): without them the server's sound is never played
  // and the Devices menu and popover keep them greyed out.
  zul::features::register_audio_features();
  // Copy and paste with the session: the clipboard component's monitor
  // watches GTK's clipboard on this (the main) thread.
  zul::features::register_clipboard_features();
  // The installed extensions start with each session; they see its
  // streaming views and their virtual channels reach the server.
  zul::features::register_extensions_features();
  zul::cocoa::install_default_feature_commands();
  flow_services_ = std::make_unique<WindowFlowServices>();
  flow_services_->cli = cli_;
  flow_services_->defaults = defaults_.get();
  flow_services_->history = history_.get();
  flow_services_->preferences = preferences_.get();
  flow_services_->certificate_store = certificates_.get();
  history_->observe([this] { rebuild_recent_menu(); });
  center_ = std::make_unique<DesktopNotificationCenter>(
      G_APPLICATION(app_->gobj()), [this](const NoticeResponse &response) { respond_to_notice(response); });
  desktop_follow_dock_tile(G_APPLICATION(app_->gobj()), DockTile::shared());
  // A recent connection chosen in the desktop's search opens in a window of
  // its own, as from the Recent Connections menu.
  search_ = std::make_unique<DesktopSearchProvider>(
      G_APPLICATION(app_->gobj()), [this] { return history_->search_items(); },
      [this](const std::string &id) {
        if (const auto config = history_->config(id)) {
          create_window(ConnectionData::from_config(*config));
        } else {
          ZUL_LOG_INFO(kAppLog, "Search result {} is no recent connection now", id);
        }
      },
      [this] {
        if (windows_.empty()) {
          create_window(std::nullopt);
        } else {
          windows_.front()->present();
        }
      });
  badge_ = std::make_unique<NotificationBadge>(*loop_, *center_, DockTile::shared(), [this] {
    std::vector<std::shared_ptr<Notifications>> out;
    for (auto *w : windows_) out.push_back(w->notifications());
    return out;
  });
  install_actions();

  // The program runs until its last window closes, SIGINT, SIGTERM or
  // Quit: each ends it in order.
  app_->hold();
  signal_sources_.push_back(g_unix_signal_add(SIGINT, application_on_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, application_on_signal, this));

  open_entries(cli_.urls);
}

// One window per entry, the same whether the entries came on this process's
// command line or were handed over by a later start or the desktop (a file
// double-clicked while the viewer runs): an entry that cannot be used gets
// its window saying why, never nothing at all.
void ViewerApplication::open_entries(const std::vector<std::string> &entries) {
  for (const auto &request : command_line_windows(entries, path_is_file)) {
    if (request.data) {
      create_window(request.data);
    } else {
      ZUL_LOG_WARN(kAppLog, "Failed to parse connection from: {}", loggable_url(request.entry));
      auto *window = create_window(std::nullopt, InvalidEntry{request.entry, request.reason, request.is_file});
      SessionCoordinator::report_failure(SessionResult::invalid_entry(request.reason, request.entry, request.is_file),
                                         loggable_url(request.entry), failure_owner(window));
    }
  }
}

// The key a window's failures are told to RunOutcome by: its session's
// state, the one its coordinator reports them with.
const void *ViewerApplication::failure_owner(SessionWindow *window) {
  return window && window->flow() ? window->flow()->window_state().get() : nullptr;
}

void ViewerApplication::on_activate() {
  const bool first = !started_;
  start_up();
  if (windows_.empty()) {
    create_window(std::nullopt);
    return;
  }
  if (first) return;
  // A session window hidden while its session's windows show as windows
  // of this desktop stays hidden: the newest other window comes forward,
  // or nothing when every window stands behind its seamless windows.
  for (auto *window : windows_)
    if (!window->stood_in_for_by_seamless()) {
      window->present();
      return;
    }
  ZUL_LOG_INFO(kAppLog, "Activated: every session window stands behind its seamless windows, none is shown");
}

void ViewerApplication::on_open(const Gio::Application::type_vec_files &files) {
  start_up();
  std::vector<std::string> uris;
  for (const auto &file : files) uris.push_back(file->get_uri());
  open_entries(uris);
}

SessionWindow *ViewerApplication::create_window(const std::optional<ConnectionData> &data,
                                                const std::optional<InvalidEntry> &invalid) {
  ui::Services services{&clipboard_, &opener_, &trust_};
  auto *window = new SessionWindow([this](std::string_view query) { return history_->filter(query); }, services,
                                   *loop_, *badge_, flow_services_.get());
  app_->add_window(*window);
  window->set_show_menubar(true);
  windows_.push_front(window);
  window->property_is_active().signal_changed().connect([this, window] {
    if (!window->is_active()) return;
    windows_.remove(window);
    windows_.push_front(window);
    schedule_menubar();
  });
  window->keyboard_taken_changed = [this, window](bool taken) {
    const bool had = !keyboard_holders_.empty();
    if (taken)
      keyboard_holders_.insert(window);
    else
      keyboard_holders_.erase(window);
    if (had == keyboard_holders_.empty()) {
      ZUL_LOG_INFO(kAppLog, "Program shortcuts (Quit, Hide, Open, Connection Settings) {}",
                   had ? "back" : "passed to the remote desktop while it has the keyboard");
      apply_local_shortcuts();
    }
  };
  window->signal_hide().connect([this, window] {
    if (ended_) return;
    if (keyboard_holders_.erase(window) && keyboard_holders_.empty()) apply_local_shortcuts();
    // Native Application Mode hides the window while the server's windows
    // and the seamless toolbar stand in for it: the session goes on, and
    // the window shows again when the mode ends.
    if (window->stood_in_for_by_seamless()) {
      ZUL_LOG_INFO(kAppLog, "Session window hidden for the seamless windows");
      return;
    }
    windows_.remove(window);
    // What the closed window's session failed with was seen and put away
    // while another session goes on: the run's end does not report it. The
    // last window's failure stays, as its close ends the program, and so do
    // those of the windows Quit closes.
    if (!windows_.empty() && !terminating_) RunOutcome::forget(failure_owner(window));
    badge_->refresh();
    schedule_menubar();
    // Deleted from an idle, or at the end when the loop ended first.
    closed_windows_.insert(window);
    run_when_idle([this, window] {
      if (closed_windows_.erase(window)) delete window;
    });
    // The last window closed ends the program, as GTK applications do: the
    // window's session ends with it (its deletion, queued first, ends the
    // session cleanly), then the program shuts down in order.
    if (windows_.empty() && !terminating_) {
      ZUL_LOG_INFO(kAppLog, "Last window closed");
      request_terminate();
    }
  });
  window->present();
  if (invalid) window->show_invalid_data(invalid->entry, invalid->reason, invalid->file);
  if (data) window->connect(*data);
  schedule_menubar();
  return window;
}

// The idle notice's "Reset": the window whose session raised it resets its
// idle timer; a notice no window owns any more changes nothing. A download's
// notice reveals or opens its file.
void ViewerApplication::respond_to_notice(const NoticeResponse &response) {
  switch (response.kind) {
    case NoticeResponse::Kind::reveal:
      desktop_show_in_folder(response.target);
      return;
    case NoticeResponse::Kind::open:
      desktop_open_file(response.target);
      return;
    case NoticeResponse::Kind::reset_idle:
      for (auto *w : windows_) {
        if (!w->flow()) continue;
        const auto &coordinator = w->flow()->coordinator();
        if (coordinator->idle_notification_id() != std::optional<std::string>(response.target)) continue;
        ZUL_LOG_INFO(kAppLog, "Reset of idle notice {}", response.target);
        coordinator->reset_idle_timeout();
        return;
      }
      ZUL_LOG_INFO(kAppLog, "Reset of idle notice {}: no session owns it", response.target);
      return;
    case NoticeResponse::Kind::nothing:
      return;
  }
}

void ViewerApplication::install_actions() {
  app_->add_action("new-window", [this] { create_window(std::nullopt); });
  app_->add_action("quit", [this] { request_terminate(false, true); });
  // GTK has no application hide: "hide" minimises every viewer window. A
  // seamless session frees its accelerator while it needs the keys.
  app_->add_action("hide", [this] {
    for (auto *window : app_->get_windows()) window->minimize();
  });
  session::AppHideShortcut::shared().set_apply([this](bool released) {
    hide_released_for_seamless_ = released;
    apply_local_shortcuts();
  });

  app_->add_action("connection-settings", [this] {
    if (windows_.empty()) return;
    auto *window = windows_.front();
    window->present();
    auto *panel = new NetworkSettingsPanel(*window, *preferences_);
    panel->signal_hide().connect([panel] { run_when_idle([panel] { delete panel; }); });
    panel->present();
  });
  app_->add_action_with_parameter("open-recent", Glib::Variant<gint32>::variant_type(),
                                  [this](const Glib::VariantBase &value) {
                                    const auto index = Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(value).get();
                                    const auto &all = history_->all();
                                    if (index >= 0 && static_cast<std::size_t>(index) < all.size())
                                      create_window(ConnectionData::from_config(all[static_cast<std::size_t>(index)]));
                                  });
  app_->add_action_with_parameter("show-in-folder", Glib::Variant<Glib::ustring>::variant_type(),
                                  [this](const Glib::VariantBase &value) {
                                    const auto path = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
                                    respond_to_notice(notice_response(kShowInFolderAction, "", std::nullopt,
                                                                      {{kDownloadedFilePathKey, path}}));
                                  });

  recent_menu_ = Gio::Menu::create();
  menubar_ = std::make_unique<MenuBarRenderer>(app_, "app");
  // The application menu keeps the recent connections and Quit.
  auto tail = Gio::Menu::create();
  tail->append_submenu(tr("Recent Connections"), recent_menu_);
  tail->append(tr("Quit"), "app.quit");
  menubar_->set_first_menu_tail(tail);
  rebuild_menubar();
  rebuild_recent_menu();
}

// At the default priority, not the idle one: a main loop that draws the
// remote desktop without a pause (a busy machine, a software renderer)
// never runs idle callbacks, and the menus stayed as they were at start
// ("Connect", everything greyed out) for the whole session.
void ViewerApplication::schedule_menubar() { menubar_reread_.schedule(); }

// The bar is rebuilt after any change of what the focused window's menus
// show. Each window's models are followed once: every model keeps one
// follower of the bar whatever the number of rebuilds, and the followers
// of a window that is gone drop out at its models' next change.
void ViewerApplication::watch_focused_window() {
  std::erase_if(menubar_follows_, [](const MenubarFollow &f) { return f.state.expired(); });
  if (windows_.empty() || !windows_.front()->flow()) return;
  FlowScreens &flow = *windows_.front()->flow();
  const std::shared_ptr<const void> state = flow.window_state();
  auto it = std::find_if(menubar_follows_.begin(), menubar_follows_.end(),
                         [&](const MenubarFollow &f) { return f.state.lock() == state; });
  if (it == menubar_follows_.end()) {
    // Its changes queue the bar's one rebuild (a change in two windows at
    // once rebuilds it once).
    MenubarFollow follow{state, nullptr, std::make_unique<Reread>([this] { schedule_menubar(); })};
    Reread &r = *follow.reread;
    const auto &window_state = *flow.window_state();
    r.follow_value(window_state.flow());
    r.follow_value(window_state.url_text);
    r.follow_value(window_state.sheet());
    // The connection's shortcuts beside the items they do.
    r.follow_value(window_state.menu_shortcuts);
    // Full screen takes and gives back the keyboard, and with it the
    // shortcuts (the grab's default mode).
    r.follow_value(window_state.is_full_screen);
    const auto &status = *flow.status();
    r.follow_value(status.status);
    r.follow_value(status.sas);
    r.follow_value(status.lock_session);
    r.follow_value(status.screenshot);
    r.follow_value(status.server_info);
    r.follow_value(status.file_list);
    r.follow_value(status.supports_resize);
    r.follow_value(status.supports_reconfigure);
    r.follow_value(status.current_resolution);
    r.follow_value(status.fixed_resolutions);
    // The Devices submenu's items follow what the session offers: the
    // speakers and microphone (the audio channel's statuses may come after
    // the session is connected), the camera and the smart card.
    r.follow_value(status.audio);
    r.follow_value(status.mic);
    r.follow_value(status.cam);
    // A camera streamed by any window's session greys "Camera" in all.
    r.follow_value(SessionRegistry::shared().webcam_in_use());
    r.follow_value(status.smartcard);
    // Time Zone Redirection shows what the server decided of it.
    r.follow_value(status.timezone_setting);
    // The Connection menu's toggles and choices show the window's settings,
    // which the toolbar's popovers and the shortcuts change too.
    const Settings &settings = flow.settings();
    r.follow_value(settings.playback());
    r.follow_value(settings.microphone());
    r.follow_value(settings.webcam());
    r.follow_value(settings.smartcard());
    r.follow_value(settings.timezone_redirection());
    r.follow_value(settings.high_pixel_density());
    r.follow_value(settings.high_color_accuracy());
    r.follow_value(settings.enhanced_avsync());
    r.follow_value(settings.relative_mode());
    r.follow_value(settings.control_click_as_right_click());
    r.follow_value(settings.resolution());
    r.follow_value(settings.streaming_mode());
    r.follow_value(settings.option_key_mode());
    r.follow_value(settings.command_key_mode());
    menubar_follows_.push_back(std::move(follow));
    it = std::prev(menubar_follows_.end());
  }
  // The session's features come with the session: followed once they are.
  if (auto *features = flow.features(); features && it->features != features) {
    it->features = features;
    it->reread->follow_value(features->usb().devices_property());
    it->reread->follow_value(features->usb().service_status_property());
    it->reread->follow_value(features->usb().session_allows_sharing_property());
  }
}

void ViewerApplication::rebuild_menubar() {
  if (!menubar_) return;
  SessionWindow *focused = windows_.empty() ? nullptr : windows_.front();
  FlowScreens *flow = focused ? focused->flow() : nullptr;
  MenuInputs in;
  in.has_window = flow != nullptr;
  if (flow) {
    const auto &state = *flow->window_state();
    const auto &current = state.flow().get();
    in.flow = current.is_start() ? MenuInputs::Flow::Start
              : current.is_connected() ? MenuInputs::Flow::Connected
                                       : MenuInputs::Flow::Other;
    in.url_text = state.url_text.get();
    in.has_sheet = state.sheet().get().has_value();
    const auto &status = *flow->status();
    in.client_status = status.status.get();
    in.sas = status.sas.get();
    in.lock_session = status.lock_session.get();
    in.screenshot = status.screenshot.get();
    in.audio = status.audio.get();
    in.mic = status.mic.get();
    in.cam = status.cam.get();
    // Greyed while another window streams the camera; the window that
    // streams it can still choose None.
    in.webcam_in_use = SessionRegistry::shared().webcam_in_use().get() && status.cam.get() != 6;
    in.smartcard = status.smartcard.get();
    in.usb_sharing_allowed = status.usb_sharing_allowed.get();
    in.supports_resize = status.supports_resize.get();
    in.supports_reconfigure = status.supports_reconfigure.get();
    in.is_exclusive = status.is_exclusive().get();
    in.relative_mode_available = status.relative_mode.get();
    in.timezone_setting = status.timezone_setting.get();
    in.seamless_active = status.seamless_active.get();
    in.webcams = status.webcams.get();
    in.storage_list_status = status.file_list.get();
    if (const auto &server = status.server_info.get()) in.server_os_family = server->os_family;
    read_menu_settings(flow->settings(), in);
    // The resolutions the session offers: the size it has and the built-in
    // sizes the display takes besides it.
    if (const auto &current = status.current_resolution.get())
      if (const auto *c = std::get_if<Resolution::Current>(&current->value)) in.current_resolution = c->label;
    for (const auto &r : status.fixed_resolutions.get())
      if (const auto *p = std::get_if<Pair>(&r.value))
        in.fixed_resolutions.emplace_back(static_cast<int>(p->first), static_cast<int>(p->second));
    if (auto *features = flow->features()) {
      const auto &usb = features->usb();
      in.usb_service_status = usb.service_status();
      if (usb.session_allows_sharing())
        if (auto problem = usb.service_problem())
          in.usb_problem = MenuInputs::UsbProblem{std::move(problem->what), std::move(problem->todo)};
      for (const auto &d : usb.devices()) {
        MenuInputs::Device item;
        item.id = d.id();
        item.name = d.name();
        item.on = d.is_on();
        item.busy = d.is_busy();
        item.shareable = d.is_shareable();
        in.devices.push_back(std::move(item));
      }
    }
  }
  if (focused && flow) {
    // High Pixel Density as the Display popover offers it.
    session::HighPixelDensityFacts density;
    density.window_scale = std::max(1, focused->get_scale_factor());
    density.highest_monitor_scale =
        std::max(density.window_scale, double(toolbar::highest_monitor_scale(focused->get_display())));
    density.supports_resize = in.supports_resize;
    density.is_exclusive = in.is_exclusive;
    density.resolution_auto = std::holds_alternative<Resolution::Auto>(flow->settings().resolution().get().value);
    auto use = session::high_pixel_density_use(density);
    in.high_pixel_density_usable = use.enabled;
    in.high_pixel_density_why_not = std::move(use.why_not);
  }
  if (focused) {
    in.full_screen = focused->is_fullscreen();
    // The connection's shortcuts act while its session has the keyboard
    // (the grab registers them): a menu shows them then only, as a key
    // that did nothing would teach a person a wrong key.
    session::KeyboardGrab::Inputs grab;
    grab.mode = preferences_->grab_keyboard_mode();
    grab.key = grab.connected = true;
    grab.full_screen = in.full_screen;
    grab.several_windows = flow && flow->window_state()->is_multi_monitor.get();
    if (flow && session::KeyboardGrab::wanted(grab))
      in.shortcut = [keys = flow->window_state()->menu_shortcuts.get()](const std::string &action) {
        const auto found = keys.find(action);
        return found == keys.end() ? std::nullopt : std::optional<std::string>(found->second);
      };
    // The monitors the session's models see (a test server's described
    // monitors too).
    if (auto display = focused->get_display())
      in.monitor_count = static_cast<int>(toolbar::gdk_screens(display->gobj()).size());
  }
  in.help_welcome = help_address(HelpPage::Welcome).has_value();
  in.help_troubleshooting = help_address(HelpPage::Troubleshooting).has_value();
  in.help_release_notes = help_address(HelpPage::ReleaseNotes).has_value();
  in.metrics_in_toolbar = preferences_->metrics_in_toolbar();
  in.filestorage = preferences_->filestorage();
  in.screenshot_enabled = preferences_->screenshot();
  in.seamless_ui = preferences_->enable_seamless_windows_ui();
  // A window that went away since this menu was built is left alone.
  auto live = [this, focused] {
    return std::find(windows_.begin(), windows_.end(), focused) != windows_.end() ? focused : nullptr;
  };
  MenuCommands c;
  c.new_window = [this] { create_window(std::nullopt); };
  c.open_file = [this, live] { open_connection_file(live()); };
  c.show_about = [this, live] {
    // The window it was asked from gets the keyboard back once it closes.
    about_over_ = live();
    const bool first = !about_panel_;
    ui::show_panel(about_panel_, nullptr, fmt::format("About {}", app_name()), [this]() -> Gtk::Widget * {
      return Gtk::make_managed<ui::AboutWidget>(ui::SystemInfo::collect(),
                                                ui::Services{&clipboard_, &opener_, &trust_}, *loop_);
    });
    // What is typed as it closes goes to that window's desktop.
    if (first && about_panel_)
      ui::hand_on_keys_after_close(*about_panel_, [this](GdkEvent *event) {
        auto *over = std::find(windows_.begin(), windows_.end(), about_over_) != windows_.end() ? about_over_ : nullptr;
        return over && zul_display_window_hand_key(GTK_WINDOW(over->gobj()), event);
      });
  };
  // The user guide's pages need no window; a message about one that does
  // not open sits over the focused window when there is one.
  c.open_welcome = [this, live] { open_help_page(HelpPage::Welcome, live()); };
  c.open_troubleshooting = [this, live] { open_help_page(HelpPage::Troubleshooting, live()); };
  c.open_release_notes = [this, live] { open_help_page(HelpPage::ReleaseNotes, live()); };
  c.bring_to_front = [live] {
    if (auto *w = live()) w->present();
  };
  c.close_window = [live] {
    if (auto *w = live()) w->close();
  };
  c.show_settings = [this] { app_->activate_action("connection-settings"); };
  c.connect = [live](const std::string &text) {
    if (auto *w = live(); w && w->flow()) w->flow()->connect(text);
  };
  c.disconnect = [live] {
    if (auto *w = live(); w && w->flow()) w->flow()->disconnect();
  };
  c.enter_full_screen = [live] {
    if (auto *w = live(); w && !w->is_fullscreen()) w->activate_action("win.fullscreen");
  };
  c.enter_multi_monitor = [live](bool all) {
    if (auto *w = live()) w->activate_action(all ? "win.fullscreen-all" : "win.monitor-selection");
  };
  c.send_sas = [live] {
    if (auto *w = live(); w && w->flow() && w->flow()->coordinator()) w->flow()->coordinator()->send_sas();
  };
  c.lock_session = [live] {
    if (auto *w = live(); w && w->flow() && w->flow()->coordinator()) w->flow()->coordinator()->lock_session();
  };
  c.save_as = [live] {
    if (auto *w = live(); w && w->flow() && w->flow()->coordinator()) w->flow()->coordinator()->save_connection_file();
  };
  c.take_screenshot = [live] {
    if (auto *w = live(); w && w->flow() && w->flow()->coordinator()) w->flow()->coordinator()->take_screenshot();
  };
  c.show_dashboard = [live] {
    if (auto *w = live()) w->show_dashboard();
  };
  c.usb_share = [live](const std::string &id, bool on) {
    if (auto *w = live(); w && w->flow() && w->flow()->features()) w->flow()->features()->share_usb(id, on);
  };
  c.usb_copy_filter = [live](const std::string &id) {
    if (auto *w = live(); w && w->flow() && w->flow()->features()) w->flow()->features()->copy_usb_filter(id);
  };
  c.show_filestorage = [live] {
    if (auto *w = live()) w->show_filestorage();
  };
  c.toggle_seamless = [live] {
    if (auto *w = live(); w && w->flow() && w->flow()->coordinator()) w->flow()->coordinator()->toggle_seamless_windows();
  };
  // The other toggles and choices are the focused window's settings, which
  // its session follows.
  c.set_flag = [this, live](const std::string &key, bool on) {
    ZUL_LOG_INFO(kAppLog, "Menu: {} set {}", key, on ? "on" : "off");
    if (key == "metricsInToolbar") {
      preferences_->set_metrics_in_toolbar(on);
    } else if (auto *w = live(); w && w->flow() && !apply_menu_flag(w->flow()->settings(), key, on)) {
      ZUL_LOG_WARN(kAppLog, "Menu: no setting {}", key);
    }
    schedule_menubar();
  };
  c.set_choice = [this, live](const std::string &key, const std::string &value) {
    ZUL_LOG_INFO(kAppLog, "Menu: {} set to {}", key, value);
    if (auto *w = live(); w && w->flow() && !apply_menu_choice(w->flow()->settings(), key, value))
      ZUL_LOG_WARN(kAppLog, "Menu: no choice {} for {}", value, key);
    schedule_menubar();
  };
  auto bar = build_menu_bar(in, c);
  bar.front().title = app_name();
  // The bar is one model, updated in place: a window reads its menu bar
  // once, and keeps following it that way.
  auto root = menubar_->render(bar);
  if (!app_->get_menubar()) app_->set_menubar(root);
  for (const auto &[action, accel] : menubar_->accels()) app_->set_accel_for_action(action, accel);
  apply_local_shortcuts();
  watch_focused_window();
}

void ViewerApplication::apply_local_shortcuts() {
  const bool remote_has_keys = !keyboard_holders_.empty();
  const auto set = [this](const std::string &action, const char *accel, bool on) {
    app_->set_accels_for_action(action, on ? std::vector<Glib::ustring>{accel} : std::vector<Glib::ustring>{});
  };
  set("app.quit", "<Control>q", !remote_has_keys);
  set("app.hide", "<Primary>h", !remote_has_keys && !hide_released_for_seamless_);
  // The menu bar's items of the program itself; a session's commands keep
  // theirs (the grab registers them as the connection's shortcuts).
  for (const auto &[action, accel] : menubar_->accels()) {
    if (action == "app." + MenuBarRenderer::action_name("app.settings") ||
        action == "app." + MenuBarRenderer::action_name("file.open"))
      set(action, accel.c_str(), !remote_has_keys);
  }
}

const std::optional<std::string> &ViewerApplication::help_address(HelpPage page) {
  auto &slot = help_addresses_[static_cast<std::size_t>(page)];
  if (!slot) {
    const HelpPageInfo &info = help_page_info(page);
    std::string why;
    // Without an address of the online guide, the copy installed with the
    // viewer: the item always opens a page where the viewer is whole.
    slot = help_page_target(*defaults_, page, ui::resources_dir() + "/help", &why);
    if (*slot && why.empty())
      ZUL_LOG_INFO(kAppLog, "Help: \"{}\" opens {}", info.title, **slot);
    else if (*slot)
      ZUL_LOG_INFO(kAppLog, "Help: \"{}\" opens {}: {}", info.title, **slot, why);
    else
      ZUL_LOG_WARN(kAppLog, "Help: \"{}\" is disabled: {}", info.title, why);
  }
  return *slot;
}

void ViewerApplication::open_help_page(HelpPage page, Gtk::Window *parent) {
  const auto &address = help_address(page);
  if (!address) return;  // the item is disabled
  const HelpPageInfo &info = help_page_info(page);
  GdkDisplay *display = parent ? parent->get_display()->gobj() : gdk_display_get_default();
  GAppLaunchContext *context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  GError *error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(address->c_str(), context, &error) != FALSE;
  if (context) g_object_unref(context);
  if (opened) {
    ZUL_LOG_INFO(kAppLog, "Help: opened \"{}\" ({})", info.title, *address);
    return;
  }
  const std::string reason = error && error->message ? error->message : "no application opens web pages";
  g_clear_error(&error);
  ZUL_LOG_WARN(kAppLog, "Help: cannot open \"{}\" ({}): {}", info.title, *address, reason);
  // Said in a message, with the address, so that it can be opened by hand.
  auto dialog = std::make_unique<Gtk::MessageDialog>(tr("The User Guide Cannot Be Opened"), false,
                                                     Gtk::MessageType::WARNING, Gtk::ButtonsType::OK, true);
  dialog->set_secondary_text(fmt::format(
      "The page \"{}\" of the user guide ({}) could not be opened: {}.\n\nSet a default web browser in the "
      "desktop's settings, or open the address in a browser yourself.",
      info.title, *address, reason));
  if (parent) dialog->set_transient_for(*parent);
  dialog->set_title(info.title);
  dialog->signal_response().connect([raw = dialog.get()](int) { raw->hide(); });
  dialog->present();
  help_error_ = std::move(dialog);
}

// File > Open: the chosen connection file opens in the focused window when
// it shows the start view, else in a new window; a file that cannot be
// read says why there, as one named on the command line does.
void ViewerApplication::open_connection_file(SessionWindow *focused) {
  if (open_chooser_) {
    open_chooser_->show();
    return;
  }
  auto chooser = focused ? Gtk::FileChooserNative::create(tr("Open Connection File"), *focused,
                                                          Gtk::FileChooser::Action::OPEN, tr("Open"), tr("Cancel"))
                         : Gtk::FileChooserNative::create(tr("Open Connection File"), Gtk::FileChooser::Action::OPEN,
                                                          tr("Open"), tr("Cancel"));
  chooser->set_modal(true);
  auto zul = Gtk::FileFilter::create();
  zul->set_name(tr("Connection Files"));
  zul->add_pattern("*.zul");
  chooser->add_filter(zul);
  auto all = Gtk::FileFilter::create();
  all->set_name(tr("All Files"));
  all->add_pattern("*");
  chooser->add_filter(all);
  chooser->set_filter(zul);
  open_chooser_ = chooser;
  ZUL_LOG_INFO(kAppLog, "Open Connection File shown");
  chooser->signal_response().connect([this, focused](int response) {
    auto chooser = std::exchange(open_chooser_, nullptr);
    auto file = response == Gtk::ResponseType::ACCEPT && chooser ? chooser->get_file() : nullptr;
    if (!file || file->get_path().empty()) {
      ZUL_LOG_INFO(kAppLog, "Open Connection File cancelled");
      return;
    }
    const std::string path = file->get_path();
    ZUL_LOG_INFO(kAppLog, "Opening connection file {}", path);
    auto data = ConnectionData::load_file(path);
    // The window it was asked from, if it is still there and not busy with
    // a session.
    SessionWindow *target = nullptr;
    if (std::find(windows_.begin(), windows_.end(), focused) != windows_.end() && focused->flow() &&
        focused->flow()->window_state()->flow().get().is_start())
      target = focused;
    if (!data) {
      ZUL_LOG_WARN(kAppLog, "Failed to parse connection from: {}", path);
      if (target) {
        target->present();
        target->show_invalid_data(path, data.error(), true);
      } else {
        create_window(std::nullopt, InvalidEntry{path, data.error(), true});
      }
      return;
    }
    if (target) {
      target->present();
      target->connect(data.value());
    } else {
      create_window(data.value());
    }
  });
  chooser->show();
}

void ViewerApplication::rebuild_recent_menu() {
  if (!recent_menu_) return;
  recent_menu_->remove_all();
  auto entries = Gio::Menu::create();
  for (const auto &entry : recent_menu_entries(history_->all())) {
    auto item = Gio::MenuItem::create(entry.title, "");
    item->set_action_and_target("app.open-recent", Glib::Variant<gint32>::create(static_cast<gint32>(entry.index)));
    entries->append_item(item);
  }
  recent_menu_->append_section(entries);
  auto tail = Gio::Menu::create();
  tail->append(tr("New Connection"), "app.new-window");
  recent_menu_->append_section(tail);
}

void ViewerApplication::request_terminate(bool by_signal, bool by_person) {
  if (by_signal) ended_by_signal_ = true;
  if (terminating_) return;
  terminating_ = true;
  // Leave the signal handler first; the shut-down runs from the main loop.
  // Asked by a signal it runs ahead of everything else there: at the idle
  // priority it waited behind the session's frames and input, and under
  // load a stream of them kept it from ever running (the viewer went on
  // presenting frames after SIGTERM). Quit, asked by a person, runs at the
  // default priority: at the idle one a session window drawing its desktop
  // without a pause (a busy machine) kept it from running, and the viewer
  // went on. Asked by the program itself (a failure with --exit-on-failure,
  // the last window closed: nothing streams any more) it stays an idle, so
  // that what the failure shows on the start screen is shown first.
  run_at_priority(by_signal    ? G_PRIORITY_HIGH
                  : by_person ? G_PRIORITY_DEFAULT
                              : G_PRIORITY_DEFAULT_IDLE,
                  [this] { terminate(); });
}

void ViewerApplication::terminate() {
  ZUL_LOG_INFO(kAppLog, "Shutting down application");
  for (const guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  const auto windows = windows_;
  // The frames are kept as the person left them, before a session's end
  // takes a window out of full screen. The window closed last wins: the
  // front one (the one used last) is kept last.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) (*it)->keep_frame();
  for (auto *w : windows) w->cleanup();
  for (auto *w : windows) w->close();
  // The rest (the windows deleted, the framework, the log) once the loop
  // has ended: end_in_order.
  app_->release();
  app_->quit();
}

void ViewerApplication::end_in_order() {
  if (ended_) return;
  ended_ = true;
  const bool started = started_;
  // Each window releases its session's client as it goes: the session's
  // loop in the framework ends with it.
  const auto open = std::exchange(windows_, {});
  const auto closed = std::exchange(closed_windows_, {});
  for (auto *w : open) delete w;
  for (auto *w : closed) delete w;
  if (!started) return;
  application_end_framework();
  LogManager::teardown();
  AppTempDir::teardown();
}

void ViewerApplication::end_for_lost_display() {
  ended_ = true;
  ZUL_LOG_WARN(kAppLog, "Shutting down application: the display went away (the desktop session ended or the "
                        "display server stopped); closing the sessions");
  const std::string line =
      RunOutcome::line("the display went away", "the sessions were closed", LogManager::file_path());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  application_end_framework();
  LogManager::teardown();
  AppTempDir::teardown();
}

}  // namespace zul::viewer
