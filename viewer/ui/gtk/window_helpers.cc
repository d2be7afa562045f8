#include "ui/gtk/window_helpers.hpp"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <gdkmm/monitor.h>
#include <gdkmm/rectangle.h>
#include <giomm/file.h>
#include <glibmm/main.h>
#include <glibmm/refptr.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/dialog.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/eventcontrollerlegacy.h>
#include <gtkmm/filechooser.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/i18n.hpp"
#include "platform/reread.hpp"
#include "zul/log.hpp"

namespace zul::viewer::ui {

namespace {

bool window_helpers_on_x11(Gtk::Window &window) {
  auto surface = window.get_surface();
  return surface && GDK_IS_X11_SURFACE(surface->gobj());
}

}  // namespace

void show_save_panel(Gtk::Window *parent, const SavePanelSpec &spec,
                     std::function<void(std::optional<std::string>)> done) {
  auto chooser = parent ? Gtk::FileChooserNative::create(spec.title, *parent, Gtk::FileChooser::Action::SAVE,
                                                         tr("Save"), tr("Cancel"))
                        : Gtk::FileChooserNative::create(spec.title, Gtk::FileChooser::Action::SAVE, tr("Save"),
                                                         tr("Cancel"));
  chooser->set_modal(true);
  if (!spec.folder.empty()) chooser->set_current_folder(Gio::File::create_for_path(spec.folder));
  chooser->set_current_name(spec.proposed_name);
  auto filter = Gtk::FileFilter::create();
  filter->set_name(spec.type_name);
  if (!spec.extension.empty()) filter->add_suffix(spec.extension);
  if (!spec.mime_type.empty() && spec.mime_type != "application/octet-stream") filter->add_mime_type(spec.mime_type);
  chooser->add_filter(filter);
  chooser->set_filter(filter);
  // The chooser keeps itself alive until it has answered.
  auto keep = std::make_shared<Glib::RefPtr<Gtk::FileChooserNative>>(chooser);
  auto once = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  const std::string extension = spec.extension;
  chooser->signal_response().connect([keep, once, extension](int response) {
    std::optional<std::string> path;
    if (response == Gtk::ResponseType::ACCEPT)
      if (auto file = (*keep)->get_file()) {
        path = file->get_path();
        if (path && !extension.empty() && !path->ends_with("." + extension)) *path += "." + extension;
      }
    auto callback = std::exchange(*once, nullptr);
    (*keep)->hide();
    // Released once this handler has returned.
    run_when_idle([keep] { keep->reset(); });
    if (callback) callback(path);
  });
  chooser->show();
}

PanelOrigin centered_origin(int width, int height, int frame_x, int frame_y, int frame_width, int frame_height) {
  return PanelOrigin{frame_x + frame_width / 2 - width / 2, frame_y + frame_height / 2 - height / 2};
}

PanelOrigin origin_on_area(PanelOrigin origin, int width, int height, int title_room, int area_x, int area_y,
                           int area_width, int area_height) {
  origin.x = std::max(area_x, std::min(origin.x, area_x + area_width - width));
  origin.y = std::max(area_y, std::min(origin.y, area_y + area_height - title_room - height));
  return origin;
}

std::optional<Gdk::Rectangle> window_frame(Gtk::Window &window) {
  if (!window_helpers_on_x11(window)) return std::nullopt;
  auto *surface = window.get_surface()->gobj();
  Display *display = GDK_SURFACE_XDISPLAY(surface);
  ::Window xid = GDK_SURFACE_XID(surface);
  ::Window child = 0;
  int x = 0, y = 0;
  if (!XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child)) return std::nullopt;
  return Gdk::Rectangle(x, y, window.get_width(), window.get_height());
}

namespace {

// The work area (without the desktop's panels) of the monitor `window` is
// on, where the display tells it (X11), else the monitor's geometry; the
// display's first monitor while the window has no surface yet.
std::optional<GdkRectangle> monitor_area(Gtk::Window &window) {
  auto surface = window.get_surface();
  auto display = window.get_display();
  Glib::RefPtr<Gdk::Monitor> monitor;
  if (surface && display) monitor = display->get_monitor_at_surface(surface);
  if (!monitor && display) {
    if (auto monitors = display->get_monitors(); monitors && monitors->get_n_items() > 0)
      monitor = Glib::wrap(static_cast<GdkMonitor *>(g_list_model_get_item(monitors->gobj(), 0)));
  }
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  if (GDK_IS_X11_MONITOR(monitor->gobj()))
    gdk_x11_monitor_get_workarea(monitor->gobj(), &area);
  else
    gdk_monitor_get_geometry(monitor->gobj(), &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

}  // namespace

std::optional<int> usable_height(Gtk::Window &window) {
  const auto area = monitor_area(window);
  if (!area) return std::nullopt;
  return area->height;
}

std::optional<int> panel_content_limit(Gtk::Window &window) {
  const auto usable = usable_height(window);
  if (!usable) return std::nullopt;
  return std::max(1, *usable - kPanelTitleBarRoom);
}

namespace {

// Each tree view below `widget` gets a search entry of its own, never
// shown, once.
void give_tree_views_a_search_entry(GtkWidget *widget) {
  if (GTK_IS_TREE_VIEW(widget) && !g_object_get_data(G_OBJECT(widget), "zul-search-entry")) {
    GtkWidget *entry = gtk_entry_new();
    g_object_ref_sink(entry);
    gtk_tree_view_set_search_entry(GTK_TREE_VIEW(widget), GTK_EDITABLE(entry));
    // Ours goes with the tree view (which holds its own reference).
    g_object_set_data_full(G_OBJECT(widget), "zul-search-entry", entry, g_object_unref);
  }
  for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    give_tree_views_a_search_entry(child);
}

// GTK's chooser starts its search at the first letter typed into its list:
// it hands the letter to its search field, moves the keyboard there and
// slides its search bar in. A key typed a moment later (the second letter
// of a word, typed as the chooser opened) reached the field and was now and
// then dropped by it: "abc" searched for "ac" (GTK 4.8's own; a bare GTK
// program does it too). For a short while after the field took the
// keyboard, a plain letter that left the field as it was is put in here.
constexpr gint64 kSearchFieldSettlingUs = 600 * 1000;

struct SearchFieldWatch {
  // When the search field took the keyboard; 0: not watched (another widget
  // has it, or a dead or compose key began a sequence the field composes).
  gint64 focused_at = 0;
};

SearchFieldWatch &search_field_watch(GtkWidget *chooser) {
  auto *watch = static_cast<SearchFieldWatch *>(g_object_get_data(G_OBJECT(chooser), "zul-search-field-watch"));
  if (!watch) {
    watch = new SearchFieldWatch;
    g_object_set_data_full(G_OBJECT(chooser), "zul-search-field-watch", watch,
                           +[](gpointer data) { delete static_cast<SearchFieldWatch *>(data); });
  }
  return *watch;
}

bool is_search_field(GtkWidget *widget) {
  GtkWidget *parent = widget ? gtk_widget_get_parent(widget) : nullptr;
  return widget && GTK_IS_TEXT(widget) && parent && GTK_IS_SEARCH_ENTRY(parent);
}

void file_chooser_focus_moved(GObject *chooser, GParamSpec *, gpointer) {
  GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(chooser));
  search_field_watch(GTK_WIDGET(chooser)).focused_at = is_search_field(focus) ? g_get_monotonic_time() : 0;
}

struct TypedLetter {
  GtkWidget *field;
  std::string before;
  int position = 0;
  std::string letter;
};

gboolean file_chooser_key(GtkEventControllerKey *controller, guint keyval, guint, GdkModifierType state,
                          gpointer) {
  GtkWidget *chooser = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
  auto &watch = search_field_watch(chooser);
  if (!watch.focused_at) return GDK_EVENT_PROPAGATE;
  GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(chooser));
  if (!is_search_field(focus) || g_get_monotonic_time() - watch.focused_at > kSearchFieldSettlingUs) {
    watch.focused_at = 0;
    return GDK_EVENT_PROPAGATE;
  }
  constexpr auto held = GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK;
  const gunichar letter = gdk_keyval_to_unicode(keyval);
  if ((state & held) || letter == 0 || !g_unichar_isprint(letter)) {
    // A dead or compose key: the letters after it are the field's to compose.
    const bool modifier = keyval >= GDK_KEY_Shift_L && keyval <= GDK_KEY_Hyper_R;
    if (!modifier) watch.focused_at = 0;
    return GDK_EVENT_PROPAGATE;
  }
  // A letter typed over a selection may leave the text as it was (an "a"
  // typed over the "a" selected): not looked at.
  if (gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), nullptr, nullptr)) return GDK_EVENT_PROPAGATE;
  char text[8] = {};
  const int length = g_unichar_to_utf8(letter, text);
  auto *typed = new TypedLetter{GTK_WIDGET(g_object_ref(focus)), gtk_editable_get_text(GTK_EDITABLE(focus)),
                                gtk_editable_get_position(GTK_EDITABLE(focus)), std::string(text, length)};
  // Looked at once this key's handling is over, before the next event.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        auto *typed = static_cast<TypedLetter *>(data);
        auto *field = GTK_EDITABLE(typed->field);
        if (gtk_widget_has_focus(typed->field) && typed->before == gtk_editable_get_text(field) &&
            typed->position == gtk_editable_get_position(field)) {
          int at = typed->position;
          gtk_editable_insert_text(field, typed->letter.c_str(), static_cast<int>(typed->letter.size()), &at);
          gtk_editable_set_position(field, at);
          ZUL_LOG_INFO("ZUL:viewer", "File chooser: a letter its search field dropped as it took the keyboard was "
                                     "put in");
        }
        return G_SOURCE_REMOVE;
      },
      typed,
      +[](gpointer data) {
        auto *typed = static_cast<TypedLetter *>(data);
        g_object_unref(typed->field);
        delete typed;
      });
  return GDK_EVENT_PROPAGATE;
}

// A click on a list's column header sorts it only while it has a model:
// GTK's chooser leaves its list without one while it has nothing to show
// (Recent with no recent files), and a click on the Name header then sorted
// no model, printing "gtk_tree_sortable_get_sort_column_id: assertion ...
// failed" and three more. The press is taken before the header's button.
void list_header_pressed(GtkGestureClick *gesture, int, double x, double y, gpointer) {
  GtkWidget *list = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
  if (gtk_tree_view_get_model(GTK_TREE_VIEW(list))) return;
  for (GtkWidget *at = gtk_widget_pick(list, x, y, GTK_PICK_DEFAULT); at && at != list; at = gtk_widget_get_parent(at))
    if (GTK_IS_BUTTON(at)) {
      gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
      return;
    }
}

void sort_only_with_a_model(GtkWidget *widget) {
  if (GTK_IS_TREE_VIEW(widget) && !g_object_get_data(G_OBJECT(widget), "zul-sorts-with-a-model")) {
    g_object_set_data(G_OBJECT(widget), "zul-sorts-with-a-model", widget);
    GtkGesture *press = gtk_gesture_click_new();
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
    g_signal_connect(press, "pressed", G_CALLBACK(list_header_pressed), nullptr);
    gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(press));
  }
  for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    sort_only_with_a_model(child);
}

void file_chooser_shown(GtkWidget *chooser, gpointer) {
  give_tree_views_a_search_entry(chooser);
  sort_only_with_a_model(chooser);
  if (g_object_get_data(G_OBJECT(chooser), "zul-search-field-watch")) return;
  search_field_watch(chooser);
  g_signal_connect(chooser, "notify::focus-widget", G_CALLBACK(file_chooser_focus_moved), nullptr);
  // In the window's capture phase: the key is seen before any widget of
  // the chooser handles it.
  GtkEventController *keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(file_chooser_key), nullptr);
  gtk_widget_add_controller(chooser, keys);
}

void toplevels_changed(GListModel *toplevels, guint position, guint, guint added, gpointer) {
  for (guint i = position; i < position + added; ++i) {
    GObject *window = G_OBJECT(g_list_model_get_item(toplevels, i));
    if (GTK_IS_FILE_CHOOSER(window)) g_signal_connect(window, "show", G_CALLBACK(file_chooser_shown), nullptr);
    g_object_unref(window);
  }
}

}  // namespace

void guard_file_chooser_lists() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_signal_connect(gtk_window_get_toplevels(), "items-changed", G_CALLBACK(toplevels_changed), nullptr);
}

void scroll_to_focus(Gtk::ScrolledWindow &scroller) {
  auto follow = [&scroller] {
    auto *root = scroller.get_root();
    auto *window = root ? dynamic_cast<Gtk::Window *>(root) : nullptr;
    auto *focus = window ? window->get_focus() : nullptr;
    auto *child = scroller.get_child();
    if (!focus || !child || !focus->is_ancestor(scroller)) return;
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(focus->gobj(), child->gobj(), &bounds)) return;
    auto adjustment = scroller.get_vadjustment();
    const double top = bounds.origin.y, bottom = bounds.origin.y + bounds.size.height;
    const double shown = adjustment->get_value(), page = adjustment->get_page_size();
    if (top < shown)
      adjustment->set_value(top);
    else if (bottom > shown + page)
      adjustment->set_value(std::min(top, bottom - page));
  };
  // The window's focus is followed while the scrolled window is on it.
  auto watch = std::make_shared<sigc::connection>();
  scroller.signal_map().connect([&scroller, watch, follow] {
    watch->disconnect();
    if (auto *window = dynamic_cast<Gtk::Window *>(scroller.get_root()))
      *watch = window->property_focus_widget().signal_changed().connect(follow);
  });
  scroller.signal_unmap().connect([watch] { watch->disconnect(); });
}

void center_panel(Gtk::Window &panel, Gtk::Window &window) {
  auto frame = window_frame(window);
  if (!frame || !window_helpers_on_x11(panel)) return;
  // Just mapped, a panel may not have its size yet: its natural size then.
  int width = panel.get_width(), height = panel.get_height();
  if (width <= 0 || height <= 0) {
    int minimum = 0, natural = 0, baseline = 0;
    panel.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, width, baseline, baseline);
    panel.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, baseline, baseline);
    height = natural;
  }
  auto origin = centered_origin(width, height, frame->get_x(), frame->get_y(), frame->get_width(), frame->get_height());
  // On the screen of the window it was asked from, its title bar too.
  if (const auto area = monitor_area(window))
    origin = origin_on_area(origin, width, height, kPanelTitleBarRoom / 2, area->x, area->y, area->width, area->height);
  auto *surface = panel.get_surface()->gobj();
  XMoveWindow(GDK_SURFACE_XDISPLAY(surface), GDK_SURFACE_XID(surface), origin.x, origin.y);
  XFlush(GDK_SURFACE_XDISPLAY(surface));
}

void center_panel_on_screen(Gtk::Window &panel) {
  if (!window_helpers_on_x11(panel)) return;
  auto display = panel.get_display();
  auto monitor = display ? display->get_monitor_at_surface(panel.get_surface()) : Glib::RefPtr<Gdk::Monitor>();
  if (!monitor) return;
  Gdk::Rectangle area;
  monitor->get_geometry(area);
  int width = panel.get_width(), height = panel.get_height();
  if (width <= 0 || height <= 0) {
    int minimum = 0, natural = 0, baseline = 0;
    panel.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, width, baseline, baseline);
    panel.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, baseline, baseline);
    height = natural;
  }
  const auto origin = centered_origin(width, height, area.get_x(), area.get_y(), area.get_width(), area.get_height());
  auto *surface = panel.get_surface()->gobj();
  XMoveWindow(GDK_SURFACE_XDISPLAY(surface), GDK_SURFACE_XID(surface), origin.x, origin.y);
  XFlush(GDK_SURFACE_XDISPLAY(surface));
}

Gtk::Window &show_panel(std::unique_ptr<Gtk::Window> &panel, Gtk::Window *parent, const std::string &title,
                        const std::function<Gtk::Widget *()> &content) {
  if (!panel) {
    panel = std::make_unique<Gtk::Window>();
    panel->set_title(title);
    panel->set_hide_on_close(true);
    panel->set_resizable(false);
    // Sized to its content up to the screen's height, beyond which the
    // content scrolls (a short screen, one at 200 %).
    auto *scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller->set_propagate_natural_width(true);
    scroller->set_propagate_natural_height(true);
    if (auto *child = content ? content() : nullptr) scroller->set_child(*child);
    scroll_to_focus(*scroller);
    panel->set_child(*scroller);
    // Escape closes it, as it does a dialog; a control inside that takes
    // Escape itself (an open popover, a menu) has it first.
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [window = panel.get()](guint keyval, guint, Gdk::ModifierType state) {
          const auto held = static_cast<GdkModifierType>(state) &
                            (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK);
          if (keyval != GDK_KEY_Escape || held) return false;
          ZUL_LOG_INFO("ZUL:viewer", "Panel closed with Escape: {}", window->get_title().raw());
          window->close();
          return true;
        },
        false);
    panel->add_controller(keys);
  }
  Gtk::Window &shown = *panel;
  // Tied to the window it is shown from this time: kept tied to the first
  // one, it could open behind this one, on the other's monitor, and go
  // when the other closes.
  if (shown.get_transient_for() != parent) {
    if (parent)
      shown.set_transient_for(*parent);
    else
      shown.unset_transient_for();
  }
  // The monitor it goes to (the parent's, else where a new window opens;
  // the window may have moved to another since it was last shown).
  if (auto *scroller = dynamic_cast<Gtk::ScrolledWindow *>(shown.get_child()))
    scroller->set_max_content_height(panel_content_limit(parent ? *parent : shown).value_or(-1));
  // Centred over the parent, or on its screen without one, once it is on
  // screen; a panel already there moves at once.
  auto center = [&shown, parent] {
    if (parent)
      center_panel(shown, *parent);
    else
      center_panel_on_screen(shown);
  };
  if (shown.get_mapped()) {
    center();
  } else {
    auto once = std::make_shared<sigc::connection>();
    *once = shown.signal_map().connect([center, once] {
      once->disconnect();
      center();
    });
  }
  shown.present();
  return shown;
}

namespace {

bool helpers_inside(GtkWidget *widget, GType type) {
  for (; widget; widget = gtk_widget_get_parent(widget))
    if (g_type_is_a(G_OBJECT_TYPE(widget), type)) return true;
  return false;
}

GtkWidget *helpers_menu_bar(GtkWidget *widget) {
  for (; widget; widget = gtk_widget_get_parent(widget))
    if (GTK_IS_POPOVER_MENU_BAR(widget)) return widget;
  return nullptr;
}

bool helpers_popover_shown(GtkWidget *widget) {
  for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    if (GTK_IS_POPOVER(child) && gtk_widget_get_visible(child)) return true;
    if (helpers_popover_shown(child)) return true;
  }
  return false;
}

struct FocusReturn {
  FocusReturn() {
    g_weak_ref_init(&last, nullptr);
    g_weak_ref_init(&visited, nullptr);
    g_weak_ref_init(&window, nullptr);
  }
  ~FocusReturn() {
    g_weak_ref_clear(&last);
    g_weak_ref_clear(&visited);
    g_weak_ref_clear(&window);
  }
  FocusReturn(const FocusReturn &) = delete;
  FocusReturn &operator=(const FocusReturn &) = delete;
  GWeakRef last;  // the last widget focused outside the bars and their popovers
  GWeakRef visited;  // on a visit to the bars (keyboard_visits_bars), the last bar widget focused
  GWeakRef window;  // a check pending when the window goes finds it gone
  std::function<bool(GtkWidget *)> home;
  bool scheduled = false;
  std::set<guint> forwarded;  // keys whose press went on to `last` (their keyvals)
};

constexpr char kReturnsKeyboard[] = "zul-keyboard-returns-from";

// The header bar a widget is in (outside its popovers), or a bar treated as
// one (keyboard_returns_from), if any.
GtkWidget *helpers_header_bar(GtkWidget *widget) {
  for (; widget; widget = gtk_widget_get_parent(widget)) {
    if (GTK_IS_POPOVER(widget)) return nullptr;
    if (GTK_IS_HEADER_BAR(widget) || g_object_get_data(G_OBJECT(widget), kReturnsKeyboard)) return widget;
  }
  return nullptr;
}

constexpr char kKeyboardVisit[] = "zul-keyboard-visits-bars";

bool helpers_visiting(GtkWindow *window) { return g_object_get_data(G_OBJECT(window), kKeyboardVisit) != nullptr; }

const char *helpers_bar_name(GtkWidget *header) { return GTK_IS_HEADER_BAR(header) ? "header bar" : "toolbar"; }

bool helpers_home(const FocusReturn &state, GtkWidget *widget) { return widget && state.home && state.home(widget); }

void helpers_check_focus(const std::shared_ptr<FocusReturn> &state) {
  if (state->scheduled) return;
  state->scheduled = true;
  // Once GTK is done moving between the bar's menus, and again while a
  // popover is up (its closing need not move the focus).
  Glib::signal_timeout().connect_once(
      [state] {
        state->scheduled = false;
        auto *held = static_cast<GtkWindow *>(g_weak_ref_get(&state->window));
        if (!held) return;
        GtkWindow *gwindow = held;
        g_object_unref(held);  // the window is alive for this turn
        auto *last = static_cast<GtkWidget *>(g_weak_ref_get(&state->last));
        if (!last) return;
        GtkWidget *focus = gtk_window_get_focus(gwindow);
        GtkWidget *bar = focus ? helpers_menu_bar(focus) : nullptr;
        GtkWidget *header = focus ? helpers_header_bar(focus) : nullptr;
        if (helpers_visiting(gwindow)) {
          // On a visit the keyboard stays in the bars: a popover closed
          // leaves it on nothing, and it goes back to the button that
          // opened it rather than to the remote desktop.
          auto *visited = static_cast<GtkWidget *>(g_weak_ref_get(&state->visited));
          if (!focus && !helpers_popover_shown(GTK_WIDGET(gwindow)) && visited &&
              gtk_widget_get_root(visited) == GTK_ROOT(gwindow) && gtk_widget_get_mapped(visited))
            gtk_widget_grab_focus(visited);
          if (visited) g_object_unref(visited);
          g_object_unref(last);
          return;
        }
        bool back = false;
        if (bar) {
          // A menu open (this bar's or any other popover of the window).
          back = !helpers_popover_shown(GTK_WIDGET(gwindow));
        } else if ((header || !focus) && helpers_home(*state, last)) {
          // A click on the header bar's buttons, or a popover closed, left
          // the keyboard there or nowhere: it goes back to the remote
          // desktop it came from once no popover is up. (The desktop's own
          // keys, Tab too, are the remote's: the bar is never reached with
          // the keyboard from there.)
          if (helpers_popover_shown(GTK_WIDGET(gwindow))) {
            g_object_unref(last);
            if (gtk_widget_get_mapped(GTK_WIDGET(gwindow))) helpers_check_focus(state);
            return;
          }
          back = true;
        }
        if (back && gtk_widget_get_root(last) == GTK_ROOT(gwindow) && gtk_widget_get_mapped(last) &&
            gtk_widget_get_focusable(last)) {
          ZUL_LOG_INFO("ZUL:viewer", "Focus back from the {} to {}",
                       bar ? "menu bar" : header ? helpers_bar_name(header) : "popover", G_OBJECT_TYPE_NAME(last));
          gtk_widget_grab_focus(last);
        }
        g_object_unref(last);
      },
      100);
}

}  // namespace

namespace {

struct KeysAfterClose {
  KeysAfterClose() { g_weak_ref_init(&panel, nullptr); }
  ~KeysAfterClose() { g_weak_ref_clear(&panel); }
  KeysAfterClose(const KeysAfterClose &) = delete;
  KeysAfterClose &operator=(const KeysAfterClose &) = delete;
  GWeakRef panel;
  std::function<bool(GdkEvent *)> hand;
};

std::vector<std::unique_ptr<KeysAfterClose>> &keys_after_close() {
  static std::vector<std::unique_ptr<KeysAfterClose>> panels;
  return panels;
}

// Every event of every surface passes here, before GTK hands it to a
// widget: only keys of a hidden panel that hands its keys on count.
gboolean keys_after_close_hook(GSignalInvocationHint *, guint count, const GValue *params, gpointer) {
  if (count < 2) return TRUE;
  auto *event = static_cast<GdkEvent *>(g_value_peek_pointer(&params[1]));
  if (!event) return TRUE;
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE) return TRUE;
  GtkNative *native = gtk_native_get_for_surface(gdk_event_get_surface(event));
  if (!native) return TRUE;
  auto &panels = keys_after_close();
  for (auto it = panels.begin(); it != panels.end();) {
    auto *panel = static_cast<GtkWidget *>(g_weak_ref_get(&(*it)->panel));
    if (!panel) {
      it = panels.erase(it);
      continue;
    }
    const bool match = panel == GTK_WIDGET(native) && !gtk_widget_get_visible(panel);
    std::function<bool(GdkEvent *)> hand = match ? (*it)->hand : nullptr;
    const char *title = match ? gtk_window_get_title(GTK_WINDOW(panel)) : nullptr;
    const std::string name = title ? title : "";
    g_object_unref(panel);
    if (match) {
      const bool taken = hand && hand(event);
      if (type == GDK_KEY_PRESS)
        ZUL_LOG_INFO("ZUL:viewer", "Key typed as '{}' closed: {}", name,
                     taken ? "handed to the remote desktop" : "dropped");
      return TRUE;
    }
    ++it;
  }
  return TRUE;  // stays for the next event
}

}  // namespace

void hand_on_keys_after_close(Gtk::Window &panel, std::function<bool(GdkEvent *)> hand) {
  static const gulong hook =
      g_signal_add_emission_hook(g_signal_lookup("event", GDK_TYPE_SURFACE), 0, &keys_after_close_hook, nullptr, nullptr);
  (void)hook;
  auto entry = std::make_unique<KeysAfterClose>();
  g_weak_ref_set(&entry->panel, panel.gobj());
  entry->hand = std::move(hand);
  keys_after_close().push_back(std::move(entry));
  // The hidden panel itself takes none of them (its focused search field
  // would have them typed into it).
  auto swallow = Gtk::EventControllerLegacy::create();
  swallow->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  swallow->signal_event().connect(
      [&panel](const Glib::RefPtr<const Gdk::Event> &event) {
        const auto type = event->get_event_type();
        return (type == Gdk::Event::Type::KEY_PRESS || type == Gdk::Event::Type::KEY_RELEASE) && !panel.get_visible();
      },
      false);
  panel.add_controller(swallow);
}

void keyboard_returns_from(Gtk::Widget &bar) {
  g_object_set_data(G_OBJECT(bar.gobj()), kReturnsKeyboard, GINT_TO_POINTER(1));
}

void return_focus_after_menus(Gtk::Window &window, std::function<bool(GtkWidget *)> home) {
  auto state = std::make_shared<FocusReturn>();
  state->home = std::move(home);
  GtkWindow *gwindow = window.gobj();
  g_weak_ref_set(&state->window, gwindow);
  // A key typed while the keyboard still rests where the check above would
  // take it back from goes there at once: on the menu bar, its menu closed
  // (Escape), and, from a remote desktop, on a header bar or toolbar button
  // just clicked or on nothing after a popover closed. Typed straight after
  // Escape, the first letters reached the bar before the check ran and
  // were lost; typed straight after a click on a header bar button (the
  // Dashboard's second click hides its sidebar), the letter reached the
  // button and never the server. More of them on a busy machine, where
  // the check runs late.
  auto keys = Gtk::EventControllerKey::create();
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  Gtk::EventControllerKey *controller = keys.get();
  keys->signal_key_pressed().connect(
      [state, gwindow, controller](guint keyval, guint, Gdk::ModifierType) -> bool {
        GtkWidget *focus = gtk_window_get_focus(gwindow);
        const bool on_bar = focus && helpers_menu_bar(focus);
        GtkWidget *header = focus ? helpers_header_bar(focus) : nullptr;
        const bool on_header = !focus || header;
        if ((!on_bar && !on_header) || helpers_popover_shown(GTK_WIDGET(gwindow))) return false;
        if (focus && helpers_visiting(gwindow)) return false;
        auto *last = static_cast<GtkWidget *>(g_weak_ref_get(&state->last));
        if (!last) return false;
        bool handled = false;
        if ((on_bar || helpers_home(*state, last)) && gtk_widget_get_root(last) == GTK_ROOT(gwindow) &&
            gtk_widget_get_mapped(last) && gtk_widget_get_focusable(last)) {
          ZUL_LOG_INFO("ZUL:viewer", "Focus back from the {} to {} with a key typed there",
                       on_bar ? "menu bar" : header ? helpers_bar_name(header) : "popover", G_OBJECT_TYPE_NAME(last));
          gtk_widget_grab_focus(last);
          handled = controller->forward(*Glib::wrap(last));
          if (handled) state->forwarded.insert(keyval);
        }
        g_object_unref(last);
        return handled;
      },
      false);
  // GTK holds back the release of a press this controller handled: the
  // release of a key sent on above follows it to where the keyboard is now
  // (the remote desktop saw the key go down and never come up).
  keys->signal_key_released().connect([state, gwindow, controller](guint keyval, guint, Gdk::ModifierType) {
    if (state->forwarded.erase(keyval) == 0) return;
    if (GtkWidget *focus = gtk_window_get_focus(gwindow)) controller->forward(*Glib::wrap(focus));
  });
  window.add_controller(keys);
  window.property_focus_widget().signal_changed().connect([state, gwindow] {
    GtkWidget *focus = gtk_window_get_focus(gwindow);
    if (!focus && helpers_visiting(gwindow)) {
      // A popover closed on a visit to the bars: the keyboard goes back to
      // the button that opened it at once, before the window's activation
      // hands it to the remote desktop.
      auto *visited = static_cast<GtkWidget *>(g_weak_ref_get(&state->visited));
      const bool back = visited && gtk_widget_get_root(visited) == GTK_ROOT(gwindow) && gtk_widget_get_mapped(visited);
      if (back) gtk_widget_grab_focus(visited);
      if (visited) g_object_unref(visited);
      if (back) return;
    }
    if (!focus) {
      auto *last = static_cast<GtkWidget *>(g_weak_ref_get(&state->last));
      if (last) {
        if (helpers_home(*state, last)) helpers_check_focus(state);
        g_object_unref(last);
      }
      return;
    }
    if (helpers_menu_bar(focus)) {
      helpers_check_focus(state);
      return;
    }
    if (helpers_inside(focus, GTK_TYPE_POPOVER)) {
      auto *last = static_cast<GtkWidget *>(g_weak_ref_get(&state->last));
      if (last) {
        if (helpers_home(*state, last)) helpers_check_focus(state);
        g_object_unref(last);
      }
      return;
    }
    if (helpers_header_bar(focus)) {
      if (helpers_visiting(gwindow)) g_weak_ref_set(&state->visited, focus);
      auto *last = static_cast<GtkWidget *>(g_weak_ref_get(&state->last));
      if (last) {
        if (helpers_home(*state, last)) {
          helpers_check_focus(state);
          g_object_unref(last);
          return;  // the desktop stays the one to go back to
        }
        g_object_unref(last);
      }
    }
    if (helpers_visiting(gwindow) && !helpers_header_bar(focus)) {
      g_object_set_data(G_OBJECT(gwindow), kKeyboardVisit, nullptr);
      ZUL_LOG_INFO("ZUL:viewer", "Keyboard left the window's bars for {}", G_OBJECT_TYPE_NAME(focus));
    }
    g_weak_ref_set(&state->last, focus);
  });
}

void keyboard_visits_bars(Gtk::Window &window, bool visiting) {
  g_object_set_data(G_OBJECT(window.gobj()), kKeyboardVisit, visiting ? GINT_TO_POINTER(1) : nullptr);
}

}  // namespace zul::viewer::ui
