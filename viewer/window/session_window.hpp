// A session window: the connection screens until a session streams, then
// the streaming view with one container per remote head; a banner floats
// over the middle of either and lets clicks through.
#pragma once

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/droptarget.h>
#include <gtkmm/fixed.h>
#include <gtkmm/image.h>
#include <gtkmm/eventcontrollerlegacy.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/notifications.hpp"
#include "model/connection_data.hpp"
#include "session/model/banner_fade.hpp"
#include "session/model/display_views.hpp"
#include "session/model/streaming_geometry.hpp"
#include "session/model/window_frame.hpp"
#include "ui/gtk/connection_screens.hpp"
#include "ui/gtk/controls.hpp"
#include "session/model/multi_monitor.hpp"
#include "session/model/session_keyboard.hpp"
#include "toolbar/gtk/fullscreen_toolbar.hpp"
#include "toolbar/gtk/seamless_toolbar.hpp"
#include "toolbar/gtk/window_toolbar.hpp"
#include "window/flow_screens.hpp"

namespace zul::viewer {

class RegisteredWindow;
class UserDefaults;
class WindowMultiMonitorHost;

// The streaming view's document: one container per remote head, laid out
// by the document's placement (scaled to fit the area with the aspect
// kept, or at their own size, centred where smaller). It asks for its own
// size only at 1:1, so a fitted desktop never holds the window open.
class HeadsCanvas : public Gtk::Widget {
 public:
  HeadsCanvas();
  ~HeadsCanvas() override;
  void set_plan(const session::DisplayViewsPlan &plan, std::vector<Gtk::Widget *> heads);
  void set_scale_to_fit(bool fit);
  bool scale_to_fit() const { return fit_; }
  // The placement of the last allocation (for the pointer's transform and the tests).
  const session::DocumentPlacement &placement() const { return placement_; }

  // How the desktop is shown: the document's size, the mode, the area, the
  // placement in it, and where the area's origin is in the X window (GTK's
  // frame around the content included).
  struct Shown {
    double width = 0, height = 0;
    bool fit = false;
    int area_width = 0, area_height = 0;
    session::DocumentPlacement placement;
    long window_x = 0, window_y = 0;
    bool operator==(const Shown &) const = default;
  };
  // Told (after the "Remote desktop ... shown" line) each time that changes.
  void set_shown_listener(std::function<void(const Shown &)> listener) { shown_listener_ = std::move(listener); }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int &minimum, int &natural, int &minimum_baseline,
                     int &natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void on_realize() override;
  void on_unrealize() override;

 private:
  static void after_paint(GdkFrameClock *clock, gpointer self);
  std::optional<Shown> current_shown();
  void report_shown();

  session::DisplayViewsPlan plan_;
  std::vector<Gtk::Widget *> heads_;
  bool fit_ = true;
  session::DocumentPlacement placement_;
  int area_width_ = 0, area_height_ = 0;
  // What the last "Remote desktop ... shown" line told.
  std::optional<Shown> shown_;
  std::function<void(const Shown &)> shown_listener_;
  GdkFrameClock *clock_ = nullptr;
  gulong after_paint_ = 0;
  sigc::connection report_;
};

// A scroller around the heads' document: scaled to fit (no scrollbars) or
// 1:1, where a larger desktop scrolls and a smaller one is centred; the
// scroll position stays where the user left it when the layout changes.
class StreamingView : public Gtk::ScrolledWindow {
 public:
  StreamingView();
  // Replaces the document with one container per head of the layout. The
  // containers are returned in head order for the display views to fill.
  std::vector<Gtk::Widget *> show_layout(const ZulCocoaDisplayLayout &layout, double scale_factor);
  void clear();
  // Replaces the document with one container of this size at its origin.
  Gtk::Widget *single_container(double width, double height);
  Gtk::Widget *document() { return &document_; }
  HeadsCanvas &canvas() { return document_; }
  // Scale to fit (the default) or 1:1.
  void set_scale_to_fit(bool fit);
  bool scale_to_fit() const { return fit_; }

 private:
  std::vector<Gtk::Widget *> show_plan(const session::DisplayViewsPlan &plan);
  // Owned here, not by GTK: its heads are unparented before it finalises.
  HeadsCanvas document_;
  bool fit_ = true;
};

// What the window shows for the eye (a banner, the reconnect strip) said
// to a screen reader too: an alert that has no look of its own (a pixel,
// see-through), in the window from the start, whose name and description
// are the words, hidden and shown again for each. GTK's accessibility has
// no announcements here; it tells a screen reader of an alert added, and
// only inside what the reader has read already, which a banner's own card,
// hidden until its banner comes, never was.
class Announcer {
 public:
  Announcer();
  // The widget, for the window's overlay (which then owns it).
  Gtk::Widget &widget() { return *box_; }
  void say(const std::string &text, const std::string &detail = {});

 private:
  Gtk::Box *box_;
};

// The card shown over the window: the symbol, one line of message and up
// to two lines of submessage, fading with the banner's rules.
class BannerOverlay : public Gtk::Box {
 public:
  BannerOverlay();
  // The fade's tick and the banner's expiry point at this card: a window
  // closed while a banner fades or waits to expire must not leave them to
  // fire on the freed card.
  ~BannerOverlay() override;
  void set_banner(const std::optional<session::Banner> &banner);
  const std::optional<std::string> &visible_id() const { return fade_.visible_id(); }
  // Called with each banner that comes up (not again for the same one).
  void set_told(std::function<void(const session::Banner &)> told) { told_ = std::move(told); }

 private:
  void animate_to(double target, std::chrono::milliseconds duration, std::function<void()> done);
  session::BannerFade fade_;
  Gtk::Image icon_;
  Gtk::Label message_, submessage_;
  sigc::connection tick_;
  sigc::connection expiry_;
  std::function<void(const session::Banner &)> told_;
  std::string told_id_;
};

// The strip along the top of the window while a lost session is connected
// again: what happens, the attempt and the time left, and Cancel (which
// stops the reconnection and leaves the window on its start view).
class ReconnectStrip : public Gtk::Box {
 public:
  ReconnectStrip(std::function<void()> cancel, Announcer &announcer);
  void set_notice(const std::optional<ReconnectNotice> &notice);
  // A key typed while the strip shows goes nowhere (there is no session to
  // take it): the strip says so from then on, until it goes. True the
  // first time, while it shows.
  bool keys_typed();
  // Keys were typed after the server was last heard, before the loss:
  // the strip says `text` (what may have become of them) until it goes.
  void keys_unheard(const std::string &text);

 private:
  Gtk::Box texts_{Gtk::Orientation::VERTICAL, 2};
  Gtk::Label message_;
  Gtk::Label detail_;
  Gtk::Label unheard_;
  Gtk::Label typed_;
  Gtk::Button cancel_;
  Announcer &announcer_;
};

// A quiet line along the foot of the window for what the session could
// not share from this computer (no sound server): its title and what to
// do, over the desktop's bottom edge for as long as the text takes to
// read, then gone. Never focused nor clicked: the desktop keeps the
// keyboard and the pointer while it shows.
class NoticeStrip : public Gtk::Box {
 public:
  explicit NoticeStrip(Announcer &announcer);
  ~NoticeStrip() override;
  void show_notice(const std::string &title, const std::string &text);

 private:
  Gtk::Label title_, text_;
  sigc::connection expiry_;
  Announcer &announcer_;
};

// The banner while the session window is put away for seamless mode: an
// undecorated window of its own holding the same card, shown below the
// seamless toolbar (one of its child panels, so it moves with it) while a
// banner is up. Clicks pass through it, as they pass through the card in
// the window.
class BannerPanel : public Gtk::Window {
 public:
  BannerPanel();
  // Shows (and places below `toolbar`) or fades out and hides.
  void set_banner(const std::optional<session::Banner> &banner, toolbar::SeamlessToolbar &toolbar);
  BannerOverlay &card() { return card_; }

 private:
  void place_below(toolbar::SeamlessToolbar &toolbar);
  BannerOverlay card_;
};

class SessionWindow : public Gtk::ApplicationWindow {
 public:
  // With `flow`, the window connects through the sign-in and connect flow;
  // without, its coordinator only logs what it is asked.
  SessionWindow(ui::StartViewModel::Filter history, ui::Services services, MainLoop &loop,
                NotificationBadge &badge, const WindowFlowServices *flow = nullptr);
  ~SessionWindow() override;

  // Starts connecting with the data (through the window's coordinator).
  void connect(const ConnectionData &data);
  // F11 and the release chord (Ctrl+Alt) in another window of the session
  // (a monitor's window in multi-monitor mode), as in this one.
  void watch_window_keys(Gtk::Window &other);
  // Shows the outcome of an entry that could not be read.
  // An entry that gave no connection data, with the reason: the start screen
  // and an alert say why, the field keeps the entry.
  void show_invalid_data(const std::string &entry = {}, const std::string &reason = {}, bool file = false);
  // Whether the seamless toolbar stands in for the window (which is hidden
  // then, not closed: the session goes on in the server's own windows).
  bool stood_in_for_by_seamless() const;
  // Over the window, or below the seamless toolbar while it stands in.
  void show_banner(std::optional<session::Banner> banner);
  void cleanup();
  // Keeps the window's frame (place, size, maximised) in the user defaults
  // for the next start: as it closes, and as the program shuts down.
  void keep_frame();

  ui::ScreenCoordinator &coordinator() { return *coordinator_; }
  // The connect flow's adapter (null without a flow).
  FlowScreens *flow() const { return flow_; }
  StreamingView &streaming_view() { return streaming_; }
  const std::shared_ptr<Notifications> &notifications() const { return notifications_; }
  // The floating toolbar while the window is full screen (else null).
  toolbar::FullScreenToolbar *full_screen_toolbar() const { return toolbar_.get(); }
  // Full screen over several monitors (null without a flow).
  WindowMultiMonitorHost *multi_monitor() const { return multi_.get(); }
  // Full screen through the window's own toggle; leaving it resets the
  // window level first.
  void enter_full_screen();
  void exit_full_screen();
  // Leaves full screen (or the monitors), minimises, and comes back the
  // same way when the window is restored.
  void hide_session();
  const session::HideSequence &hide_sequence() const { return hide_; }
  // A sheet over the whole window, connection screens or remote display:
  // the content below takes no input until it is dismissed, then the focus
  // goes back where it was.
  void present_sheet(Gtk::Widget &sheet);
  void dismiss_sheet();
  bool presenting_sheet() const { return overlay_.presenting(); }
  // The dashboard panel, above the session window or, while the session
  // window is put away for seamless mode, above the seamless toolbar.
  void show_dashboard();
  // The "File Storage" panel, above the session window or, while the
  // session window is put away for seamless mode, above the seamless
  // toolbar (one of its child panels); its folder is listed again.
  void show_filestorage();
  // The dashboard beside the remote display (shown or hidden by its toolbar
  // button); "Open in separate window" moves it to the panel.
  void toggle_dashboard_sidebar();
  bool dashboard_sidebar_shown() const { return sidebar_.get_visible(); }
  // The header bar of a windowed session (null without a flow).
  toolbar::WindowToolbar *window_toolbar() const { return header_.get(); }
  // The toolbar window of a seamless session (else null).
  toolbar::SeamlessToolbar *seamless_toolbar() const { return seamless_.get(); }
  // Files dropped on the window upload into File Storage's folder.
  const Glib::RefPtr<Gtk::DropTarget> &file_drop_target() const { return file_drop_; }
  // Told each time the remote desktop gets the keys typed into this window
  // (true: the keyboard grab is taken, or the window is active with the
  // keyboard on the streaming desktop) or no longer does (false): while it
  // gets them, the program's own shortcuts are keys of the remote.
  std::function<void(bool)> keyboard_taken_changed;

 private:
  ui::WindowState state_;
  std::unique_ptr<ui::ScreenCoordinator> coordinator_;
  FlowScreens *flow_ = nullptr;  // coordinator_ when the window has a flow
  Gtk::Stack stack_;
  // The window's content with room for one sheet over it (the monitor
  // picker), the banner and, in full screen, the toolbar.
  ui::SheetHost overlay_{stack_};
  GWeakRef focus_before_sheet_;
  std::unique_ptr<ui::ConnectionScreens> screens_;
  StreamingView streaming_;
  Announcer announcer_;
  BannerOverlay banner_;
  std::optional<session::Banner> banner_up_;
  ReconnectStrip reconnect_strip_{[this] {
                                     if (flow_) flow_->disconnect();
                                   },
                                   announcer_};
  NoticeStrip notice_strip_{announcer_};
  // The last key typed into the session (not into the reconnect strip):
  // typed after the server was last heard, it may be lost with the
  // connection, and the strip says so.
  std::optional<std::chrono::steady_clock::time_point> last_typed_;
  void say_keys_unheard();
  std::unique_ptr<BannerPanel> banner_panel_;
  Gtk::DrawingArea content_probe_;
  std::shared_ptr<Notifications> notifications_;
  void full_screen_changed();
  void log_full_screen_toolbar();
  void sheet_shown(bool shown);
  void show_content();
  bool streaming_shown_ = false;
  bool sheet_up_ = false;
  // The remote desktop had the keyboard when its heads were taken away
  // (the session lost or ended): the connection screens take it next.
  bool keyboard_to_screens_ = false;
  toolbar::ToolbarContext toolbar_context_;
  // The user's preferences (null without them): View > Metrics in Toolbar.
  Preferences *preferences_ = nullptr;
  bool show_toolbar_metrics() const;
  std::unique_ptr<toolbar::WindowToolbar> header_;
  Gtk::Box body_{Gtk::Orientation::HORIZONTAL};
  Gtk::Box sidebar_{Gtk::Orientation::VERTICAL};
  Gtk::ScrolledWindow sidebar_scroller_;
  void install_drop_target();
  Glib::RefPtr<Gtk::DropTarget> file_drop_;
  std::unique_ptr<toolbar::FullScreenToolbar> toolbar_;
  std::unique_ptr<WindowMultiMonitorHost> multi_;
  void watch_minimised();
  void watch_seamless();
  void watch_scaling();
  // The first size, place and maximised state: the frame the last window
  // closed left in the user defaults, put on the monitors there are now
  // (session::restored_frame), else the first monitor's first size.
  void fit_work_area();
  // Moves the window to its kept place once the window manager has mapped
  // it (and maximises it there when it was).
  void place_when_mapped();
  // For a few seconds after the monitors changed or full screen ended,
  // until the window manager has put the window back: a window left mostly
  // off the monitors there are now is moved whole onto one
  // (session::frame_back_on_monitors).
  void keep_on_monitors();
  sigc::connection monitors_watch_;
  sigc::connection on_monitors_watch_;
  UserDefaults *frame_defaults_ = nullptr;
  bool frame_kept_ = false;  // once, as it closes or the program ends
  std::optional<session::FramePoint> pending_place_;
  bool pending_maximise_ = false;
  sigc::connection place_watch_;
  // Where the window was last moved to while neither maximised nor full
  // screen (a move: the X window's size unchanged), kept for a window
  // closed maximised or full screen, which goes back there.
  std::optional<session::FramePoint> windowed_place_;
  static gboolean x_event(GdkDisplay *display, gpointer xevent, gpointer self);
  gulong x_event_handler_ = 0;
  GdkDisplay *x_event_display_ = nullptr;
  // The X input focus went to another window while the keyboard grab held
  // it (another program's window came up, or a person clicked into one):
  // X tells that only as a focus change "while grabbed", which GDK does not
  // follow, so the window stayed active and the grab sent every key the
  // person typed there to the remote. Until the focus comes back the window
  // is not key, which lets the grab go.
  bool focus_left_while_grabbed_ = false;
  // What keyboard_taken_changed was told last, and the grab's own state.
  bool remote_gets_keys_ = false;
  bool grab_taken_ = false;
  void update_remote_gets_keys();
  void focus_changed_while_grabbed(unsigned long xid, bool in, int mode, int detail);
  void seamless_changed(bool active);
  toolbar::ToolbarContext seamless_context_;
  std::unique_ptr<toolbar::SeamlessToolbar> seamless_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The window's entry in the program's list of session windows (which
  // tells the windows whether another session streams the camera), from
  // its making with a flow to its close.
  std::shared_ptr<RegisteredWindow> registered_;
  void leave_registry();
  session::HideSequence hide_;
  std::optional<session::LayoutRequest> hidden_request_;
  bool minimised_ = false;
  sigc::connection surface_state_;
  session::ReleaseChord release_chord_;
  void release_keyboard();
  // Ctrl+Alt, then F10: the keyboard goes to the window's controls (the
  // header bar's first, or the full-screen toolbar's), where Tab walks them
  // and F10 again opens the menus; the remote display takes every other
  // key, F10 and Alt with a letter too, so without this a person with no
  // mouse never reached a control of the viewer in a session. Escape there
  // gives the keyboard back to the remote desktop. True when it moved.
  bool keyboard_to_controls(GdkEvent *event);
  bool keyboard_to_desktop(GdkEvent *event);
  std::array<Gtk::Widget *, 2> controls_bars();
  bool controls_key_held_ = false;
  Glib::RefPtr<Gtk::EventControllerLegacy> window_keys();
  // F11 is taken where the window system hands the key to a window of the
  // session, before GTK picks the widget it goes to: a key pressed while
  // the display view that had the keyboard is replaced (the desktop took
  // a new size) went to that view alone, and F11 did nothing.
  static gboolean full_screen_key_hook(GSignalInvocationHint *, guint count, const GValue *params, gpointer self);
  bool full_screen_key(GdkEvent *event);
  static void forget_key_window(gpointer self, GObject *gone);
  gulong full_screen_key_hook_ = 0;
  std::vector<GtkWidget *> key_windows_;
  bool full_screen_key_held_ = false;
  // While the keyboard is grabbed the desktop's own shortcuts reach the
  // remote: a hint over the desktop says how to get the keyboard back,
  // for a few seconds after the grab is taken.
  Gtk::Label grab_hint_;
  sigc::connection grab_hint_timer_;
  // Whether the next grab taken begins one (full screen entered, the
  // keyboard given back with Ctrl+Alt, a new session): only then does the
  // hint show. The grab let go while a popover or another window of the
  // session has the keys and taken again after it is no new beginning.
  bool grab_hint_due_ = true;
  void show_grab_hint(bool taken);
  // The session's own other windows (File Storage, dialogs: windows
  // transient for this one). While one of them is active, or has just
  // been shown and not yet had the focus, the keyboard grab is let go:
  // the grab sends every key to this window (and the window manager gives
  // a new window no focus while it holds), so the other window could not
  // be typed into. The grab comes back once this window is active again.
  bool secondary_window_active() const;
  bool popover_presented() const;
  std::function<void()> popovers_changed();
  void watch_secondary_windows();
  static void toplevels_changed(GListModel *, guint, guint, guint, gpointer self);
  static void secondary_window_changed(GObject *, GParamSpec *, gpointer self);
  static void forget_secondary_window(gpointer self, GObject *gone);
  bool transient_for_this(GtkWindow *other) const;
  struct SecondaryWatch {
    GObject *window;
    gulong active, visible;
    bool awaiting_focus = false;
  };
  gulong toplevels_changed_ = 0;
  std::vector<SecondaryWatch> secondary_watch_;
};

}  // namespace zul::viewer
