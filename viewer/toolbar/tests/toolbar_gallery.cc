// The toolbars in their states for the drives under Xvfb and the
// screenshots: "toolbar" (the full-screen toolbar of a connected session),
// "display-popover" (its display popover open), "picker" (the monitor
// picker as a sheet over a session window; Apply runs the multi-monitor mode against a stand-in server that
// answers each layout request with the layout asked for), "seamless".
// Prints "ready" and then one line per event the drives wait for.
#include <gdkmm/enums.h>
#include <giomm/application.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/overlay.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "app/notifications.hpp"
#include "flow/flow_state.hpp"
#include "flow/session_status.hpp"
#include "platform/main_loop.hpp"
#include "platform/user_defaults.hpp"
#include "session/model/multi_monitor.hpp"
#include "toolbar/gtk/fullscreen_toolbar.hpp"
#include "toolbar/gtk/head_windows.hpp"
#include "toolbar/gtk/monitor_picker.hpp"
#include "toolbar/gtk/seamless_toolbar.hpp"

namespace {

using namespace zul::viewer;

// std::endl flushes after each line, so a drive reading the output through a pipe gets the event
// at once instead of when a buffer fills.
void say(const std::string &line) { std::cout << line << std::endl; }

// Gives the word used in the "reveal" lines. The switch has no default, so the "?" after it is
// reached only by a value outside the three states.
const char *state_name(toolbar::RevealState s) {
  switch (s) {
    case toolbar::RevealState::Revealed:
      return "revealed";
    case toolbar::RevealState::Peeking:
      return "peeking";
    case toolbar::RevealState::Hidden:
      return "hidden";
  }
  return "?";
}

// Members are built in declaration order and depend on it: settings takes defaults, and badge
// takes loop, center and tile. The context keeps a plain pointer to settings, so this object has
// to outlive every toolbar made from it.
struct Models {
  GlibMainLoop loop{nullptr};
  std::shared_ptr<WindowState> state = WindowState::create(loop, nullptr);
  // The process id in the name gives galleries that run at the same time separate preference
  // files.
  UserDefaults defaults{std::string(g_get_tmp_dir()) + "/zul-toolbar-gallery-" + std::to_string(getpid()) + ".ini"};
  Settings settings{CommandLineOptions{}, defaults};
  std::shared_ptr<SessionStatus> status = std::make_shared<SessionStatus>();
  PostedNotificationCenter center;
  DockTile tile;
  NotificationBadge badge{loop, center, tile, [] { return std::vector<std::shared_ptr<Notifications>>{}; }};
  std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>(badge);
  toolbar::ToolbarContext context;

  Models() {
    state->set_flow(flow::Connected{"demo.example"});
    // The escapes are the Shift and Control key signs.
    state->relative_mode_shortcut.set("\u21E7\u2303F8");
    state->fullscreen_all_shortcut.set("\u21E7F12");
    status->status.set(3);
    status->supports_resize.set(true);
    status->supports_reconfigure.set(true);
    status->current_resolution.set(Resolution::current("1920\u00D71080"));
    status->fixed_resolutions.set({Resolution::fixed(1280, 720), Resolution::fixed(1024, 768)});
    status->username.set(std::string("alice"));
    status->is_owner.set(true);
    status->set_collaborators({{"alice", 1}, {"bob", 2}});
    // A value of 6 offers Ctrl+Alt+Del as a command that can be chosen, while the 2 for the lock
    // command below shows it greyed; 0 would leave the row out. The scene so has one of each.
    status->sas.set(6);
    status->lock_session.set(2);
    status->relative_mode.set(true);
    notifications->add(NotificationSeverity::warning, "Keyboard Forwarding Unavailable",
                       "System shortcuts won't be forwarded");
    context.window_state = state;
    context.settings = &settings;
    context.status = status;
    context.notifications = notifications;
    context.filestorage = [] { return false; };
    // This callback and those after it only print, so a click in the toolbar can be checked by its
    // "action" line without ending or changing anything.
    context.close = [] { say("action close"); };
    context.hide_app = [] { say("action minimise"); };
    context.zoom = [] { say("action zoom"); };
    context.show_settings = [] { say("action settings"); };
    context.disconnect = [] { say("action disconnect"); };
    context.send_sas = [] { say("action sas"); };
    context.lock_session = [] { say("action lock"); };
    context.enter_multi_monitor = [](bool all) { say(std::string("action multi ") + (all ? "all" : "pick")); };
    // A call without a user name is printed with "*"; with "bob" the line is "action
    // disconnect-collaborator bob".
    context.disconnect_collaborator = [](const std::optional<std::string> &u) {
      say("action disconnect-collaborator " + u.value_or("*"));
    };
  }
};

// A full-screen window with the toolbar, on the first monitor.
class ToolbarScene : public Gtk::Window {
 public:
  ToolbarScene(Models &m, std::string open) : toolbar_(*this, overlay_, m.context) {
    set_title("zul toolbar gallery");
    content_.add_css_class("view");
    content_.set_hexpand(true);
    content_.set_vexpand(true);
    overlay_.set_child(content_);
    set_child(overlay_);
    auto screens = toolbar::gdk_screens(gdk_display_get_default());
    if (!screens.empty()) {
      // On X11 the full-screen request is carried out by a window manager. The default size
      // already equals the screen's, so the window covers it when none is running.
      set_default_size(int(screens.front()->width), int(screens.front()->height));
      if (auto monitor = toolbar::gdk_monitor_of(screens.front())) fullscreen_on_monitor(monitor);
      // The window is placed only once it is mapped. The lambda keeps its own handle on the screen
      // because the local list is gone by then.
      signal_map().connect([this, first = screens.front()] { toolbar::place_on_screen(*this, first); });
    } else {
      fullscreen();
    }
    // Looks at the toolbar every 50 ms and prints what changed. The callback returns true every
    // time, so the timer never ends itself and the window must live as long as the main loop runs.
    Glib::signal_timeout().connect(
        [this, open] {
          report();
          // The popover opens once, on the first tick where the row has its display button and the
          // window has a size. report() ran just before in the same tick, so "ready" is printed
          // ahead of the "popover" line.
          if (!open.empty() && !opened_ && toolbar_.row().display_button() && get_width() > 0) {
            opened_ = true;
            if (open == "display") toolbar_.row().display_button()->open();
            if (open == "session") toolbar_.row().session_button()->open();
            if (open == "input") toolbar_.row().input_button()->open();
            say("popover " + open + " open");
          }
          return true;
        },
        50);
  }

 private:
  // Compares the present state with the last one printed and prints the differences. A reveal line
  // holds the state, then x, y, width and height, such as "reveal revealed 560 0 800 40".
  void report() {
    if (get_width() <= 0) return;
    const auto r = toolbar_.placed();
    const std::string line = std::string("reveal ") + state_name(toolbar_.model().revealState()) + " " +
                             std::to_string(r.get_x()) + " " + std::to_string(r.get_y()) + " " +
                             std::to_string(r.get_width()) + " " + std::to_string(r.get_height());
    // The first pass with a real width prints the window's size and the display button's centre,
    // ahead of the first "reveal" line.
    if (!ready_) {
      ready_ = true;
      say("ready " + std::to_string(get_width()) + " " + std::to_string(get_height()));
      if (auto *d = toolbar_.row().display_button()) {
        double x = 0, y = 0;
        // Takes the button's middle into window coordinates: a 40 by 30 button at 600, 8 is
        // printed as 620 23.
        d->translate_coordinates(*this, d->get_width() / 2.0, d->get_height() / 2.0, x, y);
        say("display-button " + std::to_string(int(x)) + " " + std::to_string(int(y)));
      }
    }
    // last_ starts empty, so the first line is always printed; after that only a changed one is.
    // The assignment inside the call stores it for the next tick.
    if (line != last_) say(last_ = line);
    // popover_ starts false, so "closed" is printed only after an "open". A popover that opens and
    // closes between two ticks leaves no line.
    const bool presented = toolbar_.row().display_button() && toolbar_.row().display_button()->presented();
    if (presented != popover_) say(std::string("popover display ") + ((popover_ = presented) ? "open" : "closed"));
    if (auto *session = toolbar_.row().session_button(); session && session->presented()) report_hover(*session);
  }

  // The session popover's rows: where each row with hover buttons lies (in
  // root coordinates: the window sits at 0, 0) and which of them show
  // their buttons now.
  void report_hover(toolbar::SessionButton &session) {
    auto &popover = session.popover();
    auto *surface = gtk_native_get_surface(GTK_NATIVE(popover.gobj()));
    // Before the popover is realised there is no surface, and the popup position below is asked
    // only of a mapped popup surface. The next tick tries again.
    if (!surface || !GDK_IS_POPUP(surface) || !popover.get_mapped()) return;
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(popover.gobj()), &sx, &sy);
    // Adds the popup's position on its parent surface to the popover's offset within its own
    // surface. With a popup at 500, 40 and an offset of 12, 12, a point at 40, 20 in the popover
    // is printed as 552 72.
    const double ox = gdk_popup_get_position_x(GDK_POPUP(surface)) + sx;
    const double oy = gdk_popup_get_position_y(GDK_POPUP(surface)) + sy;
    std::vector<Gtk::Widget *> buttons;
    // Goes depth first in child order, which gives the buttons the indices used in all the "hover"
    // lines. It is a std::function because the lambda has to call itself.
    std::function<void(Gtk::Widget &)> walk = [&](Gtk::Widget &w) {
      for (auto *c = w.get_first_child(); c; c = c->get_next_sibling()) {
        if (c->has_css_class("zul-hover-button")) buttons.push_back(c);
        walk(*c);
      }
    };
    walk(popover);
    // Reported once every row is laid out.
    for (auto *b : buttons)
      if (b->get_parent()->get_width() <= 0 || b->get_width() <= 0) return;
    // Each change of a hover button's opacity as it fades, with the time
    // (milliseconds of the monotonic clock).
    for (std::size_t i = 0; i < buttons.size(); ++i)
      if (faded_.insert(buttons[i]).second)
        buttons[i]->property_opacity().signal_changed().connect([i, b = buttons[i]] {
          say("hover opacity " + std::to_string(i) + " " + std::to_string(b->get_opacity()) + " " +
              std::to_string(g_get_monotonic_time() / 1000));
        });
    std::string visible;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      auto *row = buttons[i]->get_parent();
      if (!hover_reported_) {
        double x = 0, y = 0, bx = 0, by = 0;
        // The row's left part (its texts): inside the row, off the buttons.
        row->translate_coordinates(popover, 40, row->get_height() / 2.0, x, y);
        buttons[i]->translate_coordinates(popover, buttons[i]->get_width() / 2.0, buttons[i]->get_height() / 2.0, bx,
                                          by);
        say("hover-row " + std::to_string(i) + " " + std::to_string(int(ox + x)) + " " + std::to_string(int(oy + y)) +
            " button " + std::to_string(int(ox + bx)) + " " + std::to_string(int(oy + by)));
      }
      // Opacity alone is not enough: a button that is still fading out but no longer takes the
      // pointer is not counted as visible.
      if (buttons[i]->get_opacity() > 0 && buttons[i]->get_can_target()) visible += " " + std::to_string(i);
    }
    // Set after the loop, so that all rows print their positions in the same pass. With no hover
    // buttons found it stays false, and later ticks look again.
    if (!buttons.empty() && !hover_reported_) {
      hover_reported_ = true;
      say("hover-rows " + std::to_string(buttons.size()));
    }
    // With buttons 0 and 2 showing, the line is "hover visible 0 2"; with none it is "hover
    // visible -".
    const std::string line = "hover visible" + (visible.empty() ? std::string(" -") : visible);
    if (hover_reported_ && line != hover_last_) say(hover_last_ = line);
  }
  // overlay_ and content_ stand before toolbar_ because the toolbar is built on the overlay. In
  // the reverse order of destruction the toolbar goes first.
  Gtk::Overlay overlay_;
  Gtk::Box content_;
  toolbar::FullScreenToolbar toolbar_;
  std::string last_, hover_last_;
  std::set<Gtk::Widget *> faded_;
  bool ready_ = false, opened_ = false, popover_ = false, hover_reported_ = false;
};

// The multi-monitor mode against a stand-in server.
class GalleryHost final : public session::MultiMonitorHost {
 public:
  explicit GalleryHost(Gtk::Window &window) : window_(window) {}
  // Null until the owner sets it, as the mode is created from a finished host. It must be set
  // before a layout is requested, since the answer is delivered through it.
  std::shared_ptr<session::MultiMonitor> mode;
  std::vector<session::Screen> screens() override { return toolbar::gdk_screens(gdk_display_get_default()); }
  bool has_window() override { return true; }
  session::Screen window_screen() override {
    auto s = screens();
    return s.empty() ? nullptr : s.front();
  }
  bool has_client() override { return true; }
  std::shared_ptr<ZulCocoaDisplayLayout> display_layout() override { return server_; }
  std::shared_ptr<ZulCocoaDisplayCaps> display_caps() override { return nullptr; }
  bool supports_resize() override { return true; }
  bool high_pixel_density() override { return false; }
  // Prints the request and answers from an idle callback, so the caller has returned before the
  // change arrives. Two full HD heads side by side print "layout request 2 heads: 0,0,1920x1080
  // 1920,0,1920x1080".
  void request_layout(const ZulCocoaDisplayLayout &layout) override {
    std::string heads;
    for (const auto &h : layout.heads())
      heads += " " + std::to_string(h->x) + "," + std::to_string(h->y) + "," + std::to_string(h->width) + "x" +
               std::to_string(h->height);
    say("layout request " + std::to_string(layout.heads().size()) + " heads:" + heads);
    // The callback runs after this call has returned, when the layout reference may no longer be
    // valid, so the answer is an object of its own.
    auto answer = std::make_shared<ZulCocoaDisplayLayout>(layout.heads());
    Glib::signal_idle().connect_once([this, answer] {
      // Stored before the mode is told, so that display_layout() already returns the new layout
      // while the mode handles the change.
      server_ = answer;
      mode->handleMultiMonitorLayoutChange(*answer);
    });
  }
  void clear_display_views() override {}
  void rebuild_display_views() override {}
  void schedule_layout_if_auto() override {}
  void update_resolutions(ZulCocoaSize, std::size_t) override {}
  void move_window_to(const session::Screen &s) override { say("session window moves to " + s->connector); }
  bool window_is_full_screen() override { return window_.is_fullscreen(); }
  void enter_full_screen() override {
    say("session window full screen");
    if (auto monitor = toolbar::gdk_monitor_of(window_screen())) window_.fullscreen_on_monitor(monitor);
    toolbar::place_on_screen(window_, window_screen());
  }
  void exit_full_screen() override { window_.unfullscreen(); }
  // Runs the action at once; no check stands in between here.
  void with_accessibility_check(std::function<void()> action) override { action(); }
  // The primary head stays in the session window and each other head gets a window from windows_.
  // The attempt count or other int passed by reference is left untouched, and the answer is always
  // success.
  bool map_heads(const std::vector<session::HeadPlacement> &placements, int &) override {
    for (const auto &p : placements) {
      if (p.primary) {
        say("head " + std::to_string(p.head_index) + " in the session window on " + p.screen->connector);
        continue;
      }
      auto *content = windows_.open(p.screen, [] {});
      content->append(*Gtk::make_managed<Gtk::Label>("head " + std::to_string(p.head_index)));
      say("head " + std::to_string(p.head_index) + " in its own window on " + p.screen->connector);
    }
    // The session window is not in windows_, hence the added one: with two head windows open the
    // line says 3.
    say("multi-monitor active, windows " + std::to_string(windows_.size() + 1));
    return true;
  }
  void close_head_windows() override { windows_.close_all(); }
  void show_full_screen_failure(const std::string &reason) override { say("failure " + reason); }
  void set_is_multi_monitor(bool) override {}
  // The picker is not opened through the host here: PickerScene makes the sheet itself and hands
  // the answer to the mode.
  void show_monitor_picker(std::function<void(std::optional<std::vector<session::Monitor>>)>) override {}
  void clear_sheet() override {}
  // The work runs from the main loop's idle phase, after the current handler has returned.
  void post(std::function<void()> work) override { Glib::signal_idle().connect_once(std::move(work)); }
  void watch_screens(bool) override {}

 private:
  Gtk::Window &window_;
  toolbar::HeadWindows windows_;
  // What display_layout() returns until the first answer replaces it: a single head of 1024 by
  // 768.
  std::shared_ptr<ZulCocoaDisplayLayout> server_ = std::make_shared<ZulCocoaDisplayLayout>(
      std::vector<std::shared_ptr<ZulCocoaDisplayHead>>{std::make_shared<ZulCocoaDisplayHead>(
          ZulCocoaDisplayHead{std::string("main"), true, 0, 0, 1024, 768, 96})});
};

// The picker as a sheet over a session window's content.
class PickerScene {
 public:
  explicit PickerScene(Gtk::Application &app) : host_(session_) {
    // Done in the body and not by the host, because the mode takes the host and the host then
    // needs the mode to deliver its answers.
    host_.mode = session::MultiMonitor::create(host_);
    session_.set_title("zul session");
    session_.set_default_size(1280, 720);
    content_.set_hexpand(true);
    content_.set_vexpand(true);
    content_.append(remote_);
    remote_.append(*Gtk::make_managed<Gtk::Label>("remote display"));
    remote_.set_hexpand(true);
    remote_.set_vexpand(true);
    remote_.set_focusable(true);
    remote_.set_name("remote-display");
    auto keys = Gtk::EventControllerKey::create();
    // Returning true marks the key as handled, and the trailing false connects ahead of the
    // default handler so that this result counts.
    keys->signal_key_pressed().connect(
        [](guint key, guint, Gdk::ModifierType) {
          // gdk_keyval_name gives null for a key without a name, which must not reach std::string;
          // such a key is printed as "?".
          say("remote key " + std::string(gdk_keyval_name(key) ? gdk_keyval_name(key) : "?"));
          return true;
        },
        false);
    remote_.add_controller(keys);
    session_.set_child(sheets_);
    app.add_window(session_);
    session_.present();
    // The remote display has the focus before the sheet appears, so a key that still gets through
    // to it under the sheet shows as a "remote key" line.
    remote_.grab_focus();
    picker_ = std::make_unique<toolbar::MonitorPickerSheet>(
        [] { return toolbar::gdk_screens(gdk_display_get_default()); }, toolbar::gdk_monitor_of,
        [this](std::optional<std::vector<session::Monitor>> answer) {
          // The sheet goes after its own handler has returned.
          Glib::signal_idle().connect_once([this] {
            // The sheet leaves its host before picker_ is reset, which destroys it. The focus
            // returns after the dismissal, when the content takes input again.
            sheets_.dismiss();
            remote_.grab_focus();
            picker_.reset();
            say("sheet dismissed");
          });
          // No value means the picker was cancelled. The idle callback queued above closes the
          // sheet on this path too.
          if (!answer) {
            say("picker cancelled");
            return;
          }
          say("picker answer " + std::to_string(answer->size()));
          host_.mode->applyMultiMonitor(*answer);
        });
    sheets_.present(*picker_);
    Glib::signal_timeout().connect(
        [this] {
          // Polls until the sheet has been laid out, since the positions below mean nothing before
          // that. picker_ is null once the sheet has been answered and dismissed.
          if (ready_ || !picker_ || picker_->get_width() <= 0) return true;
          ready_ = true;
          // Comes before the tile and apply lines, so a drive that needs positions has to read on
          // to the "apply" line.
          say("ready");
          for (std::size_t i = 0; i < picker_->tiles().size(); ++i) {
            auto *t = picker_->tiles()[i];
            double x = 0, y = 0;
            t->translate_coordinates(session_, t->get_width() / 2.0, t->get_height() / 2.0, x, y);
            // Tiles are numbered from 1 in the output, while the list counts from 0.
            say("tile " + std::to_string(i + 1) + " " + std::to_string(int(x)) + " " + std::to_string(int(y)));
          }
          double x = 0, y = 0;
          // A point just inside the button's corner: with the button at 800, 600 the line is
          // "apply 810 610".
          picker_->apply_button().translate_coordinates(session_, 10, 10, x, y);
          say("apply " + std::to_string(int(x)) + " " + std::to_string(int(y)));
          // Starts once the positions are out and reports the number of highlight windows whenever
          // it changes. It runs until the main loop ends, so the scene must live that long.
          Glib::signal_timeout().connect(
              [this] {
                const std::string line = "highlights " + std::to_string(toolbar::ScreenHighlight::count());
                if (line != last_) say(last_ = line);
                return true;
              },
              50);
          return false;
        },
        50);
  }

 private:
  // The order matters: sheets_ is built around content_ and host_ refers to session_, so both must
  // exist first. picker_ comes after them and is destroyed before them.
  Gtk::Window session_;
  Gtk::Box content_;
  Gtk::Box remote_;  // stands for the remote display: it takes the keys
  ui::SheetHost sheets_{content_};
  GalleryHost host_;
  std::unique_ptr<toolbar::MonitorPickerSheet> picker_;
  bool ready_ = false;
  std::string last_;
};

}  // namespace

int main(int argc, char **argv) {
  const std::string scene = argc > 1 ? argv[1] : "toolbar";
  // FALSE keeps a GDK_BACKEND already set in the environment. This must come before GTK opens the
  // display.
  g_setenv("GDK_BACKEND", "x11", FALSE);
  // NON_UNIQUE lets several galleries run at once; otherwise a second start would only activate
  // the first process.
  auto app = Gtk::Application::create("com.belvar.zul.toolbar-gallery", Gio::Application::Flags::NON_UNIQUE);
  // Declared ahead of the windows, so it is destroyed after them and the toolbars never outlive
  // the models they point to.
  std::unique_ptr<Models> models;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<PickerScene> picker;
  std::unique_ptr<toolbar::SeamlessToolbar> seamless;
  std::unique_ptr<Gtk::Window> child;
  // The scenes are built on activation because widgets need GTK initialised, which the application
  // does as it starts. Capturing the locals by reference works since run() returns before they go.
  app->signal_activate().connect([&] {
    models = std::make_unique<Models>();
    if (scene == "toolbar" || scene == "display-popover" || scene == "session-popover" || scene == "input-popover") {
      // Takes the part before the dash: "display-popover" has it at index 7 and gives "display".
      // The plain toolbar scene gives an empty string, which opens nothing.
      const std::string open = scene == "toolbar" ? std::string() : scene.substr(0, scene.find('-'));
      if (open == "session") {
        // With the warning from Models the session popover then lists three notifications, one of
        // each severity used here.
        models->notifications->add(NotificationSeverity::info, "Download complete", "report.pdf");
        models->notifications->add(NotificationSeverity::error, "Printing failed", "The printer is offline");
      }
      window = std::make_unique<ToolbarScene>(*models, open);
      app->add_window(*window);
      window->present();
    } else if (scene == "picker") {
      picker = std::make_unique<PickerScene>(*app);
    } else if (scene == "seamless") {
      seamless = std::make_unique<toolbar::SeamlessToolbar>(models->context);
      app->add_window(*seamless);
      auto screens = toolbar::gdk_screens(gdk_display_get_default());
      seamless->show_on(screens.empty() ? nullptr : screens.front());
      // A child panel (as the dashboard is while the session window is put
      // away), placed at 900, 300.
      child = std::make_unique<Gtk::Window>();
      child->set_title("zul child panel");
      child->set_decorated(false);
      child->set_default_size(300, 200);
      child->set_child(*Gtk::make_managed<Gtk::Label>("dashboard"));
      app->add_window(*child);
      child->signal_map().connect([&] {
        // The move waits 30 ms after the map, and the readiness check below allows for that delay.
        Glib::signal_timeout().connect_once([&] { toolbar::move_window(*child, 900, 300); }, 30);
      });
      child->present();
      seamless->adopt_child_panel(*child);
      // Ready once both are where they were placed (each is moved a moment
      // after it maps, which a loaded machine delays), not after a fixed time.
      Glib::signal_timeout().connect(
          [&] {
            // Both origins must be readable and match the places asked for; until then the check
            // returns true and runs again 20 ms later. A child still at 0, 0 therefore holds
            // "ready" back.
            int tx = 0, ty = 0, cx = 0, cy = 0;
            if (!toolbar::window_origin(*seamless, tx, ty) || tx != seamless->placed_x() ||
                ty != seamless->placed_y() || !toolbar::window_origin(*child, cx, cy) || cx != 900 || cy != 300)
              return true;
            say("ready " + std::to_string(seamless->placed_x()) + " " + std::to_string(seamless->placed_y()));
            say("children " + std::to_string(seamless->child_panels().size()));
            return false;
          },
          20);
    } else {
      // Goes to the error stream, so the standard output carries nothing but event lines.
      std::cerr << "unknown scene " << scene << "\n";
      app->quit();
    }
  });
  // Only the program name is passed on. GApplication would take the scene name for a file to open,
  // which this application does not handle.
  char *args[] = {argv[0], nullptr};
  return app->run(1, args);
}
