// The viewer program: one instance per user on the session bus (a second
// start hands its connections over and exits), the start-up sequence, the
// session windows, notifications and an orderly shut-down on SIGINT and
// SIGTERM.
#pragma once

#include <giomm/application.h>
#include <giomm/menu.h>
#include <glibmm/refptr.h>
#include <gtkmm/application.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/window.h>

#include <array>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/command_line.hpp"
#include "app/notifications.hpp"
#include "app/startup.hpp"
#include "model/certificate.hpp"
#include "model/connection_history.hpp"
#include "model/help_pages.hpp"
#include "model/preferences.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "platform/main_loop.hpp"
#include "platform/reread.hpp"
#include "window/desktop.hpp"
#include "window/session_window.hpp"
#include "ui/gtk/common.hpp"
#include "menubar/gtk/menu_bar_gtk.hpp"

namespace zul::viewer {

class ViewerApplication {
 public:
  // Loads the recent connections and the known certificates, then parses
  // the command line (which may end the process: usage, version, an
  // error), so that a broken store reports itself on every start, on
  // standard error before the log is set up. Reading the stores creates
  // nothing on disk. The caller holds the log's records first
  // (LogManager::hold_early_records), so that what the loading logs
  // reaches the log once it is set up.
  ViewerApplication(int argc, char **argv);
  ~ViewerApplication();
  int run(char *program);
  // From SIGINT, SIGTERM and the Quit command: shuts down in order.
  void request_terminate(bool by_signal = false, bool by_person = false);

 private:
  int reset();
  void start_up();
  static const void *failure_owner(SessionWindow *window);
  void on_activate();
  void on_open(const Gio::Application::type_vec_files &files);
  struct InvalidEntry {
    std::string entry;
    std::string reason;
    bool file = false;
  };
  SessionWindow *create_window(const std::optional<ConnectionData> &data,
                               const std::optional<InvalidEntry> &invalid = std::nullopt);
  void open_entries(const std::vector<std::string> &entries);
  void terminate();
  // The program's end after its main loop: the windows still open and those
  // whose deletion was queued go (each releases its session's client), the
  // framework ends in order (sessions closed, its thread joined), then the
  // log and the temporary folder; before exit's handlers run.
  void end_in_order();
  // The display went away (called from the X I/O error, on the main
  // thread, GTK no longer usable): says so, ends the framework in order
  // and the log, touching no window.
  void end_for_lost_display();
  void install_actions();
  // A click on a desktop notice or one of its buttons.
  void respond_to_notice(const NoticeResponse &response);
  void rebuild_recent_menu();
  // The menu bar over the focused window, again after each change it reads.
  void rebuild_menubar();
  void schedule_menubar();
  void watch_focused_window();
  // The program's own shortcuts (Quit, Hide, Open, Connection Settings):
  // set, or cleared while a session window holds the whole keyboard for its
  // remote desktop, whose programs then get those keys (Ctrl+Q quits a
  // remote program, Ctrl+H is a remote terminal's backspace).
  void apply_local_shortcuts();
  // The user guide's page address (none: the page's item is disabled),
  // looked up once and logged; opening it asks the desktop's URI handler
  // and says so in a message when it cannot.
  const std::optional<std::string> &help_address(HelpPage page);
  void open_help_page(HelpPage page, Gtk::Window *parent);

  std::unique_ptr<ConnectionHistory> history_;
  std::unique_ptr<CertificateStore> certificates_;
  CommandLineOptions cli_;
  std::string no_bus_reason_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<Preferences> preferences_;
  Glib::RefPtr<Gtk::Application> app_;
  std::unique_ptr<GlibMainLoop> loop_;
  std::unique_ptr<WindowFlowServices> flow_services_;
  std::unique_ptr<DesktopNotificationCenter> center_;
  std::unique_ptr<DesktopSearchProvider> search_;
  std::unique_ptr<NotificationBadge> badge_;
  ui::GdkTextClipboard clipboard_;
  ui::DefaultUrlOpener opener_;
  ui::SwitchableTrust trust_{true};
  std::list<SessionWindow *> windows_;  // focus order, most recent first
  std::set<SessionWindow *> closed_windows_;  // hidden, their deletion queued
  bool ended_ = false;
  Glib::RefPtr<Gio::Menu> recent_menu_;
  std::unique_ptr<MenuBarRenderer> menubar_;
  std::unique_ptr<Gtk::Window> about_panel_;
  SessionWindow *about_over_ = nullptr;  // the window About was asked from (may be gone: looked up in windows_)
  std::array<std::optional<std::optional<std::string>>, 3> help_addresses_;
  std::unique_ptr<Gtk::Window> help_error_;
  Glib::RefPtr<Gtk::FileChooserNative> open_chooser_;
  void open_connection_file(SessionWindow *focused);
  Reread menubar_reread_{[this] { rebuild_menubar(); }};
  // The models of each window the bar follows, each followed once for the
  // window's life (a rebuild once followed them all again, and the models
  // that did not change kept one more follower per rebuild).
  struct MenubarFollow {
    std::weak_ptr<const void> state;
    const void *features = nullptr;
    std::unique_ptr<Reread> reread;
  };
  std::vector<MenubarFollow> menubar_follows_;
  std::vector<guint> signal_sources_;
  std::set<const SessionWindow *> keyboard_holders_;
  bool hide_released_for_seamless_ = false;
  bool started_ = false;
  bool terminating_ = false;
  bool ended_by_signal_ = false;
};

}  // namespace zul::viewer
