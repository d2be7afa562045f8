// Window helpers every view shares: the save panel, floating panels kept
// by their caller and shown again instead of twice, centring a panel over a
// window, and finding a widget of a type below another.
#pragma once

#include <gdkmm/rectangle.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zul::viewer::ui {

// A save panel's proposed name and the one file type it allows.
struct SavePanelSpec {
  std::string title;
  std::string proposed_name;
  std::string type_name;
  std::string extension;  // without the dot
  std::string mime_type;
  std::string folder{};  // where it opens; empty: GTK's choice
};

// Shows the desktop's save panel, modal over `parent` (may be null); `done`
// gets the chosen path, or none when the panel was cancelled or closed. It
// runs once, on GTK's context. A chosen name without the extension gains it.
void show_save_panel(Gtk::Window *parent, const SavePanelSpec &spec,
                     std::function<void(std::optional<std::string>)> done);

// The origin that puts a `width` x `height` panel's centre on the centre of
// the frame (x, y, frame_width, frame_height).
struct PanelOrigin {
  int x = 0;
  int y = 0;
  bool operator==(const PanelOrigin &) const = default;
};
PanelOrigin centered_origin(int width, int height, int frame_x, int frame_y, int frame_width, int frame_height);
// The origin of a panel's frame (the window manager places the frame there)
// moved, as little as it takes, to put the panel with its title bar
// (`title_room` above its `height`) inside the area (x, y, width, height):
// the title bar and the left edge first where the panel is larger. Centred over
// a window near the screen's top, the Dashboard once stood with its title
// bar and tabs above the screen, out of reach.
PanelOrigin origin_on_area(PanelOrigin origin, int width, int height, int title_room, int area_x, int area_y,
                           int area_width, int area_height);

// The window's frame on the screen, where the display can tell (X11).
std::optional<Gdk::Rectangle> window_frame(Gtk::Window &window);
// The height in points a window may take on the monitor `window` is on
// (the display's first monitor, where a new window opens, while it has no
// surface yet): the monitor's work area (without the desktop's panels)
// where the display tells it (X11), else the monitor's height; nullopt when
// no monitor is known.
std::optional<int> usable_height(Gtk::Window &window);
// The room a panel's title bar takes above its content, in points.
inline constexpr int kPanelTitleBarRoom = 48;
// The tallest a panel's content may be on the monitor `window` is on:
// usable_height less the title bar; nullopt when no monitor is known.
std::optional<int> panel_content_limit(Gtk::Window &window);

// Works around a fault of GTK 4.8's tree view, the file list of the file
// chooser GTK shows itself where the desktop has no file chooser portal: its
// find-as-you-type pop-up (Ctrl+F in the list) is put among the column
// headers' style nodes once a column has been added after the list was
// built (the Location column a search adds). GTK then prints a critical and
// shows the pop-up unstyled, a black box over the chooser. Every file
// chooser's tree views get a search entry of their own that is never shown
// instead of that pop-up: Ctrl+F in the list then goes on to the chooser,
// whose own Ctrl+F turns its search on and off, as it does from anywhere else
// in it. Two more faults of that chooser are worked around with it: a letter
// typed just after the first one of a search, as the chooser moves the
// keyboard into its search field, which the field now and then dropped; and
// a click on a column header of a list with nothing to sort, which printed
// GTK criticals. Installed once, for every file chooser the process shows
// from then on.
void guard_file_chooser_lists();

// Keeps the focused widget in view as the keyboard moves it inside the
// scrolled window (GTK 4.8's viewport does not): Tab to a button below
// the visible part scrolls it into view.
void scroll_to_focus(Gtk::ScrolledWindow &scroller);

// Moves the mapped panel so that its centre is the window's centre (X11;
// elsewhere the compositor places it and nothing is done).
void center_panel(Gtk::Window &panel, Gtk::Window &window);
// The same over the monitor the panel is on.
void center_panel_on_screen(Gtk::Window &panel);

// Shows the panel `panel` holds, creating it the first time: a titled,
// closable window that is hidden, not destroyed, when closed, holding
// `content()`, sized to it but never taller than its monitor's work area
// (panel_content_limit, looked at each time it is shown): the content then
// scrolls up and down. With a parent it is transient for it and
// centred over it, without one centred on its screen (each time: the
// parent of the last call is the one it is tied to); then it is
// presented. Later calls reuse the panel.
Gtk::Window &show_panel(std::unique_ptr<Gtk::Window> &panel, Gtk::Window *parent, const std::string &title,
                        const std::function<Gtk::Widget *()> &content);

// Keys the window system still gives `panel` once its close was asked
// (the panel hidden) go to `hand` instead of the hidden panel: typed right
// after Escape or the close button, before the window manager has moved
// the keyboard on (on a busy machine the program acts on the close late,
// and what was typed meanwhile reached the closing panel and was lost).
// `hand` (the remote display of the window the keyboard goes back to)
// answers whether it took the key; keys it does not take go nowhere.
void hand_on_keys_after_close(Gtk::Window &panel, std::function<bool(GdkEvent *)> hand);

// Gives the keyboard back to what had it once a menu of the window's menu
// bar has closed (Escape, an item chosen, a click elsewhere): GTK leaves
// the focus on the menu bar's title, where typed text goes nowhere, so an
// address typed after using a menu was lost until the field was clicked.
// While a menu is open, or the menu bar is walked with the keys, nothing
// is changed. With `home` (the widgets whose keys go elsewhere, such as a
// remote desktop, from where the header bar is never reached with the
// keyboard): focus that left one of them for the header bar (a click on
// one of its buttons) or for nothing (a popover closed) goes back to it
// once no popover is up.
void return_focus_after_menus(Gtk::Window &window, std::function<bool(GtkWidget *)> home = {});

// The person took the keyboard to the window's bars on purpose (from a
// remote desktop, with the keys that stay local there): the header bar,
// the toolbar and the menu bar keep it, and the keys typed there are
// theirs, until the focus goes to a widget outside the bars and their
// popovers (the remote desktop again, by Tab or Escape). Call it before
// moving the focus; `visiting` false when the focus did not move after all.
void keyboard_visits_bars(Gtk::Window &window, bool visiting = true);

// A bar of buttons inside the window (the full-screen toolbar over the
// remote desktop) that return_focus_after_menus treats as the header bar:
// the keyboard a click on one of its buttons took goes back to `home`.
void keyboard_returns_from(Gtk::Widget &bar);

// Depth first, a widget before its children, children in order: the
// widget itself when it is a T, else the first T below it; null for none.
template <class T>
T *find_descendant(Gtk::Widget *widget) {
  if (!widget) return nullptr;
  if (auto *match = dynamic_cast<T *>(widget)) return match;
  for (auto *child = widget->get_first_child(); child; child = child->get_next_sibling())
    if (auto *match = find_descendant<T>(child)) return match;
  return nullptr;
}

}  // namespace zul::viewer::ui
