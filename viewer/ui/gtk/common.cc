/*
 * Gives the GTK screens their shared look, motion, button labels, place logs and desktop services.
 * Widgets built here take their colours from style classes, so they depend on install_style()
 * having run once a display exists. State that outlasts a call hangs on its widget: a running fade
 * and the name a place is logged under are object data with their own keys, found again by the
 * next call and freed by destroy callbacks. Place logging waits on a timer for the layout, walks
 * the widget tree and turns centres into surface coordinates. Labels are escaped when a mnemonic
 * is set and unescaped again for those logs.
 */
#include "ui/gtk/common.hpp"
#include "ui/gtk/controls.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/native.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/enums.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/object.h>
#include <gtkmm/root.h>
#include <gtkmm/stylecontext.h>

#include "platform/i18n.hpp"
#include "platform/reread.hpp"
#include "ui/model/icons.hpp"
#include "zul/core/enum_text.hpp"
#include "zul/log.hpp"

namespace zul::viewer::ui {
namespace {

// Some numbers here depend on each other. The capsule keeps its size when focused because border
// and padding add up the same: 1 + 12 = 3 + 10 vertically and 1 + 16 = 3 + 14 horizontally. The
// copy row's side margins of -4px cancel its padding, so its text stays in line with its
// neighbours. The 300ms transitions match kCopyTransitionMs and must change with it.
constexpr const char *kScreensCss = R"css(
.zul-secondary { color: alpha(currentColor, 0.6); }
.zul-red { color: #d62c1a; }
.zul-orange { color: #e66100; }
.zul-yellow { color: #c89b00; }
.zul-green { color: #26a269; }
.zul-accent { color: @theme_selected_bg_color; }
.zul-title { font-size: 1.6em; font-weight: bold; }
.zul-headline { font-weight: bold; }
.zul-mono { font-family: monospace; }
button.zul-inline-link { padding-left: 0; padding-right: 0; }
.zul-copyable { padding: 4px; margin-left: -4px; margin-right: -4px; border-radius: 4px; }
.zul-copyable { transition: background-color 300ms ease-in-out; }
.zul-copyable.zul-highlight { background-color: alpha(currentColor, 0.12); }
.zul-copy-mark { transition: opacity 300ms ease-in-out; }
.zul-copy-mark.zul-clear { opacity: 0; }
.zul-capsule { border-radius: 999px; border: 1px solid alpha(currentColor, 0.25); background: @theme_base_color; padding: 12px 16px; }
.zul-capsule.zul-focused { border: 3px solid @theme_selected_bg_color; padding: 10px 14px; }
.zul-capsule entry, .zul-capsule text { border: none; box-shadow: none; background: none; outline: none; font-size: 1.4em; }
.zul-capsule-text { font-size: 1.4em; }
.zul-grab-hint { padding: 10px 20px; border-radius: 12px; background-color: rgba(0, 0, 0, 0.75); color: white; }
.zul-notice-strip { border-radius: 8px; background-color: rgba(0, 0, 0, 0.75); color: white; }
.zul-suggestions { border-radius: 8px; background-color: mix(@theme_bg_color, @theme_fg_color, 0.06); border: 1px solid alpha(@theme_fg_color, 0.12); padding: 8px; }
.zul-suggestion { padding: 4px 8px; border-radius: 999px; }
.zul-suggestion.zul-highlight { background-color: alpha(@theme_selected_bg_color, 0.4); }
.zul-selection { border-radius: 8px; border: 1px solid alpha(currentColor, 0.25); background: @theme_base_color; }
.zul-sheet-layer { background-color: alpha(black, 0.3); }
.zul-sheet { background: @theme_bg_color; border-radius: 10px; padding: 24px; }
.zul-badge-dot { min-width: 8px; min-height: 8px; border-radius: 4px; }
/* The banner's card over a session: a rounded, translucent card with a
   line of the separator colour, so that its texts read over any desktop. */
.zul-banner { background-color: alpha(@theme_bg_color, 0.88); border: 1px solid @borders; border-radius: 20px; }
.zul-badge-count { min-width: 12px; min-height: 12px; border-radius: 6px; background: @theme_selected_bg_color; color: white; font-size: 0.7em; font-weight: 500; padding: 0 2px; }
)css";

}  // namespace

// Without a display nothing is loaded and `installed` stays false, so a later call tries again;
// after a success further calls return at once.
void install_style() {
  static bool installed = false;
  if (installed) return;
  auto display = Gdk::Display::get_default();
  if (!display) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kScreensCss);
  Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  installed = true;
}

namespace {
// The style classes of the tints, in the stylesheet above.
constexpr auto kTintClasses = zul::enum_texts<Tint>({
    {Tint::Primary, "zul-primary"},
    {Tint::Secondary, "zul-secondary"},
    {Tint::Red, "zul-red"},
    {Tint::Orange, "zul-orange"},
    {Tint::Yellow, "zul-yellow"},
    {Tint::Green, "zul-green"},
    {Tint::Accent, "zul-accent"},
});
static_assert(kTintClasses.covers(Tint::Primary, Tint::Accent));
}  // namespace

// A tint missing from the table falls back to zul-primary, which has no rule in the stylesheet and
// so leaves the inherited text colour.
const char *tint_class(Tint tint) { return kTintClasses.c_str(tint, "zul-primary"); }

// The image is managed: the container it is added to owns it, so the caller must give it a parent.
Gtk::Image *make_symbol(const std::string &symbol, Tint tint) {
  auto *image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon_name(symbol));
  image->set_pixel_size(16);
  image->add_css_class(tint_class(tint));
  // Symbols stand beside a text or inside a named button: not read alone.
  gtk_accessible_update_state(GTK_ACCESSIBLE(image->gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
  return image;
}

// Changes the icon alone; the pixel size and tint class given by make_symbol() stay.
void set_symbol(Gtk::Image &image, const std::string &symbol) { image.set_from_icon_name(icon_name(symbol)); }

// The curve is given by a parameter t, not by x, so t is first searched for the wanted x and then
// put into the y polynomial. For x = 0.25 the search ends near t = 0.225, which gives about 0.129:
// a quarter of the time makes an eighth of the change. Expects x from 0 to 1.
double ease_in_out(double x) {
  constexpr double x1 = 0.42, x2 = 0.58;
  // One coordinate of a cubic Bezier whose ends are fixed at 0 and 1; a and b are that coordinate
  // of the two control points.
  auto bezier = [](double a, double b, double t) {
    const double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
  };
  // The curve's x grows with t: halve the interval until it holds x.
  double lo = 0, hi = 1, t = x;
  // Forty halvings narrow the interval to 2^-40, far finer than an opacity step, at a fixed cost
  // per frame.
  for (int i = 0; i < 40; ++i) {
    t = (lo + hi) / 2;
    if (bezier(x1, x2, t) < x)
      lo = t;
    else
      hi = t;
  }
  // The control points' y values are 0 and 1, which makes the start and the end of the change
  // flat.
  return bezier(0, 1, t);
}

bool animations_enabled(Gtk::Widget &widget) {
  gboolean on = TRUE;
  g_object_get(gtk_widget_get_settings(widget.gobj()), "gtk-enable-animations", &on, nullptr);
  return on != FALSE;
}

namespace {

// A fade under way: where it started, where it goes, and its frame-clock
// tick (kept on the widget, so that a new fade takes over from it).
struct Fade {
  // Borrowed, not owned: the tick callback holding this Fade belongs to the widget and goes with
  // it.
  GtkWidget *widget = nullptr;
  double from = 0, to = 0;
  // In microseconds, as the frame clock counts; a start of 0 means that no frame has been seen
  // yet.
  gint64 start_us = 0, length_us = 0;
  guint tick = 0;
};
constexpr const char *kFadeKey = "zul-fade";

}  // namespace

// A widget has at most one Fade, found through kFadeKey. An earlier fade is removed first, and
// since its last opacity stays on the widget, the new one starts from there without a jump.
void fade_opacity(Gtk::Widget &widget, double target, unsigned ms) {
  GtkWidget *w = widget.gobj();
  if (auto *running = static_cast<Fade *>(g_object_get_data(G_OBJECT(w), kFadeKey))) {
    // The same target asked for again leaves the running fade and its length alone; restarting it
    // would stretch the change with every call.
    if (running->to == target) return;
    // Removing the tick runs the destroy callback below, so `running` must not be used after this
    // line.
    gtk_widget_remove_tick_callback(w, running->tick);  // frees it
  }
  // A widget that is not mapped gets no frames to fade on, so the target is set directly; the same
  // goes for a length of 0, which would otherwise be divided by.
  if (!widget.get_mapped() || !animations_enabled(widget) || ms == 0 || widget.get_opacity() == target) {
    widget.set_opacity(target);
    return;
  }
  auto *fade = new Fade{w, widget.get_opacity(), target, 0, gint64(ms) * 1000, 0};
  g_object_set_data(G_OBJECT(w), kFadeKey, fade);
  fade->tick = gtk_widget_add_tick_callback(
      w,
      [](GtkWidget *w, GdkFrameClock *clock, gpointer data) -> gboolean {
        auto *fade = static_cast<Fade *>(data);
        const gint64 now = gdk_frame_clock_get_frame_time(clock);
        // The time counts from the first frame, not from the call, so a late first frame does not
        // skip the start of the fade.
        if (fade->start_us == 0) fade->start_us = now;
        // Clamped so that a frame past the end lands exactly on the target. Fading from 1 to 0
        // over 300 ms, the frame at 75 ms has t = 0.25 and sets about 0.871.
        const double t = std::clamp(double(now - fade->start_us) / double(fade->length_us), 0.0, 1.0);
        gtk_widget_set_opacity(w, fade->from + (fade->to - fade->from) * ease_in_out(t));
        return t < 1 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      fade,
      [](gpointer data) {
        // Ended, taken over or the widget gone: the widget forgets it.
        auto *fade = static_cast<Fade *>(data);
        // The key is cleared only while it still points to this fade, so that no entry is left
        // dangling and another fade's entry is not wiped.
        if (g_object_get_data(G_OBJECT(fade->widget), kFadeKey) == fade)
          g_object_set_data(G_OBJECT(fade->widget), kFadeKey, nullptr);
        delete fade;
      });
}

// The stack takes the size of its largest image in both directions and does not animate its size,
// so a change of symbol does not move what stands beside it.
SymbolSwap::SymbolSwap(const std::string &symbol, Tint tint) : tint_(tint) {
  set_transition_type(Gtk::StackTransitionType::CROSSFADE);
  set_transition_duration(kCopyTransitionMs);
  set_interpolate_size(false);
  set_hhomogeneous(true);
  set_vhomogeneous(true);
  set(symbol);
}

// Images are named by their symbol and kept once made, so going back to an earlier symbol reuses
// its image. Adding must come before showing, as the stack can only show a child it has.
void SymbolSwap::set(const std::string &symbol) {
  if (!get_child_by_name(symbol)) add(*make_symbol(symbol, tint_), symbol);
  set_visible_child(symbol);
  symbol_ = symbol;
}

// Keypad variants fold into the main key, so callers handle one value for both; a key without a
// case here, such as GDK_KEY_Left, comes out as Key::Other.
Key map_key(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: return Key::Return;
    case GDK_KEY_Escape: return Key::Escape;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return Key::Up;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return Key::Down;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab: return Key::Tab;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return Key::Right;
    default: return Key::Other;
  }
}

Gtk::Label *make_text(const std::string &text, const char *css_class) {
  auto *label = Gtk::make_managed<Gtk::Label>(shown_text(text));
  label->set_wrap(true);
  // Breaks inside a word when it is wider than the line, so that a long address or path cannot
  // force the column wider.
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  // The label fills its column, so the text needs its own alignment to stand at the start instead
  // of the centre.
  label->set_xalign(0);
  label->set_halign(Gtk::Align::FILL);
  if (css_class) label->add_css_class(css_class);
  return label;
}

Gtk::Button *make_wide_button(const std::string &label) {
  auto *button = Gtk::make_managed<Gtk::Button>(label);
  button->set_hexpand(true);
  button->set_halign(Gtk::Align::FILL);
  return button;
}

namespace {

// Matches byte by byte and by case, so `letter` must be ASCII; bytes of multi-byte UTF-8
// characters never equal it. "Log In" with 'L' gives "_Log In", and "save_as" with 'a' gives
// "s_ave__as".
std::string common_mnemonic_text(const std::string &text, char letter) {
  std::string out;
  bool marked = false;
  for (char c : text) {
    if (c == '_') {
      // A doubled underscore is shown as one and marks no mnemonic.
      out += "__";
      continue;
    }
    if (!marked && c == letter) {
      out += '_';
      marked = true;
    }
    out += c;
  }
  return out;
}

}  // namespace

namespace {

// GTK 4.8 names a button whose label has a mnemonic by its label and again
// by the label it is labelled by ("Log In Log In"): one name, the text.
void common_one_name(Gtk::Widget &button, const std::string &text) {
  gtk_accessible_reset_relation(GTK_ACCESSIBLE(button.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
  set_accessible_label(button, text);
}

}  // namespace

// The name for screen readers is set last, after the label setters, and from the plain text
// without underscores. Change such a button's text through this function again, so that label and
// name stay the same.
void set_mnemonic_label(Gtk::Button &button, const std::string &text, char letter) {
  button.set_label(common_mnemonic_text(text, letter));
  button.set_use_underline(true);
  common_one_name(button, text);
}

void set_mnemonic_label(Gtk::CheckButton &button, const std::string &text, char letter) {
  button.set_label(common_mnemonic_text(text, letter));
  button.set_use_underline(true);
  common_one_name(button, text);
}

// Undoes common_mnemonic_text(): "s_ave__as" becomes "save_as". The character after an underscore
// is copied unchecked, which keeps one of a doubled pair; a lone underscore at the end stays.
std::string without_mnemonic(const std::string &label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size()) ++i;
    out += label[i];
  }
  return out;
}

namespace {

// `unsized`: a labelled button shown but not given its size yet (not laid
// out).
void common_collect_buttons(Gtk::Widget &widget, Gtk::Widget &root, double dx, double dy, std::string &placed,
                            bool &unsized) {
  // A hidden widget takes its whole subtree out of the log.
  if (!widget.get_visible()) return;
  std::string label;
  if (auto *button = dynamic_cast<Gtk::Button *>(&widget))
    label = button->get_use_underline() ? without_mnemonic(button->get_label()) : std::string(button->get_label());
  else if (auto *check = dynamic_cast<Gtk::CheckButton *>(&widget))
    label = check->get_use_underline() ? without_mnemonic(check->get_label()) : std::string(check->get_label());
  double x = 0, y = 0;
  // (A button of a page not shown, never mapped, is no reason to wait.)
  if (!label.empty() && widget.get_mapped() && widget.get_width() == 0) unsized = true;
  // The centre goes to the root's coordinates, then dx and dy add the offset of the root within
  // its surface. An 80 by 30 button at 100,40 with offsets of 10 is logged at 150,65.
  if (!label.empty() && widget.translate_coordinates(root, widget.get_width() / 2.0, widget.get_height() / 2.0, x, y)) {
    placed += " \"" + label + "\" " + std::to_string(int(x + dx)) + "," + std::to_string(int(y + dy));
    if (!widget.is_sensitive()) placed += " (off)";
    // A placed button is not searched further; one without a label, such as an icon button, falls
    // through to its children.
    return;
  }
  for (auto *child = widget.get_first_child(); child; child = child->get_next_sibling())
    common_collect_buttons(*child, root, dx, dy, placed, unsized);
}

// Laid out by then, most times; a screen not laid out yet (a loaded
// machine: every button at the screen's corner, no size) is looked at
// again, every 400 ms up to ten times; a screen gone in between is not
// looked at. `whole`: the widget's own centre, not its buttons'.
void common_log_placed(Gtk::Widget *widget, const std::string &what, bool whole,
                       const std::shared_ptr<sigc::connection> &alive, int attempt) {
  Glib::signal_timeout().connect_once(
      [widget, what, whole, alive, attempt] {
        // Must come before any use of `widget`: the timer holds a bare pointer, and this
        // connection is the sign that the widget has not been unrealized since.
        if (!alive->connected()) return;
        auto *native = widget->get_native();
        auto *root = dynamic_cast<Gtk::Widget *>(widget->get_root());
        if (!native || !root) return;
        double dx = 0, dy = 0;
        native->get_surface_transform(dx, dy);
        std::string placed;
        // A widget not mapped yet counts as not laid out, so the log waits for it too.
        bool unsized = !widget->get_mapped();
        if (whole) {
          double x = 0, y = 0;
          unsized = unsized || widget->get_width() == 0 ||
                    !widget->translate_coordinates(*root, widget->get_width() / 2.0, widget->get_height() / 2.0, x, y);
          placed = std::to_string(int(x + dx)) + "," + std::to_string(int(y + dy));
        } else {
          common_collect_buttons(*widget, *root, dx, dy, placed, unsized);
        }
        // Attempts run from 0 to 10, so the first look comes after 400 ms and the last after about
        // 4.4 s; that last one logs whatever it found. Text gathered by an earlier attempt is
        // dropped, not added to.
        if (unsized && attempt < 10) return common_log_placed(widget, what, whole, alive, attempt + 1);
        if (whole)
          ZUL_LOG_INFO("ZUL:viewer", "{} at {}", what, placed);
        else
          ZUL_LOG_INFO("ZUL:viewer", "{} buttons:{}", what, placed);
      },
      400);
}

// The connection serves as a flag shared with the timers: it is connected until the widget
// unrealizes, which ends the pending log even if the widget is realized again later.
void common_log_placed_start(Gtk::Widget &widget, const std::string &what, bool whole) {
  auto alive = std::make_shared<sigc::connection>();
  *alive = widget.signal_unrealize().connect([alive] { alive->disconnect(); });
  common_log_placed(&widget, what, whole, alive, 0);
}

// What a widget logs its place under, kept on it for a log again.
struct PlacedName {
  std::string what;
  bool whole;
};
constexpr const char *kPlacedKey = "zul-placed-name";

void common_log_placed_named(Gtk::Widget &widget, const std::string &what, bool whole) {
  // The widget owns the record and deletes it when it goes or when another is set under the same
  // key.
  widget.set_data(kPlacedKey, new PlacedName{what, whole}, [](void *p) { delete static_cast<PlacedName *>(p); });
  common_log_placed_start(widget, what, whole);
}

// Goes through the whole tree, since widgets inside a screen may have logged places of their own;
// each record found starts a fresh wait for the layout.
void common_log_placed_again(Gtk::Widget &widget) {
  if (auto *name = static_cast<PlacedName *>(widget.get_data(kPlacedKey)))
    common_log_placed_start(widget, name->what, name->whole);
  for (auto *child = widget.get_first_child(); child; child = child->get_next_sibling()) common_log_placed_again(*child);
}

}  // namespace

// A widget keeps one record, so the latest call of this or of log_placed_widget() on it decides
// what log_placed_again() repeats.
void log_placed_buttons(Gtk::Widget &screen, const std::string &what) { common_log_placed_named(screen, what, false); }

void log_placed_widget(Gtk::Widget &widget, const std::string &what) { common_log_placed_named(widget, what, true); }

void log_placed_again(Gtk::Widget &screen) { common_log_placed_again(screen); }

void GdkTextClipboard::set_text(const std::string &text) {
  auto display = Gdk::Display::get_default();
  // Without a display the text is dropped silently.
  if (!display) return;
  display->get_clipboard()->set_text(text);
}

void DefaultUrlOpener::open(const std::string &uri) {
  // The window the link was clicked in: the application's active one.
  GtkWindow *parent = nullptr;
  if (auto *app = GTK_APPLICATION(g_application_get_default())) parent = gtk_application_get_active_window(app);
  GdkDisplay *display = parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
  // The context is owned here and has to live until the launch call returns; it is null without a
  // display.
  GAppLaunchContext *context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  GError *error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), context, &error) != FALSE;
  if (context) g_object_unref(context);
  if (opened) {
    ZUL_LOG_INFO("ZUL:viewer", "Opened {}", uri);
    return;
  }
  // GIO's "Operation not supported" means that nothing here handles the
  // address's scheme: said so in words a person can act on.
  const std::string scheme = uri.substr(0, uri.find(':'));
  // A failure without an error set counts as no handler too, which keeps the message below from
  // being read through a null pointer.
  const bool no_handler = !error || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
  const std::string reason =
      no_handler ? fmt::format(fmt::runtime(tr("no application on this computer opens {} addresses")), scheme)
                 : std::string(error->message);
  ZUL_LOG_WARN("ZUL:viewer", "Cannot open {}: {}{}", uri, reason,
               error && no_handler ? fmt::format(" ({})", error->message) : std::string());
  // Cleared after the last read of its message; `reason` holds its own copy for the dialog.
  g_clear_error(&error);
  // A click that does nothing leaves the person guessing: said in a
  // message, with the address, so that it can be opened by hand.
  message_ = std::make_unique<Gtk::MessageDialog>(tr("The Page Cannot Be Opened"), false, Gtk::MessageType::WARNING,
                                                  Gtk::ButtonsType::OK, true);
  message_->set_secondary_text(fmt::format(fmt::runtime(tr("The page {} could not be opened: {}.\n\nSet a default web "
                                                           "browser in the desktop's settings, or open the address in "
                                                           "a browser yourself.")),
                                           uri, reason));
  if (parent) message_->set_transient_for(*Glib::wrap(parent));
  message_->set_title(tr("The Page Cannot Be Opened"));
  // The dialog is hidden, not deleted, as it is still emitting this signal. It stays in message_
  // because present() does not wait for an answer, and the next failure replaces it.
  message_->signal_response().connect([raw = message_.get()](int) { raw->hide(); });
  message_->present();
}

void run_soon(sigc::trackable &owner, std::function<void()> work) {
  // The slot goes empty as its owner goes.
  sigc::slot<void()> slot = sigc::track_obj(std::move(work), owner);
  // The owner may go between this call and the run; the tracked slot is then empty and the work is
  // skipped, so `work` may use the owner freely.
  viewer::run_soon([slot = std::move(slot)] {
    if (!slot.empty()) slot();
  });
}

}  // namespace zul::viewer::ui
