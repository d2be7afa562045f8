// What every screen's widget shares: the style sheet (tints, the capsule,
// the copy row, badges), symbol images, key mapping and the clipboard and
// link stand-ins the desktop gives.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/stack.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/model/controls.hpp"
#include "ui/model/flow_states.hpp"
#include "ui/model/services.hpp"

namespace zul::viewer::ui {

// Loads the screens' style sheet into the display once.
void install_style();
const char *tint_class(Tint tint);
// An image of a symbol through the icon table, at 16 logical pixels.
Gtk::Image *make_symbol(const std::string &symbol, Tint tint = Tint::Primary);
void set_symbol(Gtk::Image &image, const std::string &symbol);
Key map_key(guint keyval);

// How long a copy mark takes to change (the symbol's cross-fade, the
// row's highlight and the mark's fade, all ease-in-out in the style sheet).
inline constexpr unsigned kCopyTransitionMs = 300;

// The ease-in-out curve (the cubic Bezier through (0.42, 0) and
// (0.58, 1)): the share of a change made at the share `x` of its time.
double ease_in_out(double x);
// Whether the desktop wants its animations (gtk-enable-animations): off,
// a change is made at once.
bool animations_enabled(Gtk::Widget &widget);
// Takes the widget's opacity to `target` over `ms` milliseconds on the
// ease-in-out curve, on its frame clock; a fade under way is taken over
// from where it stands. At once off the screen or with animations off.
void fade_opacity(Gtk::Widget &widget, double target, unsigned ms);

// A symbol whose changes cross-fade: a stack of one image per symbol shown
// so far, the current one visible.
class SymbolSwap final : public Gtk::Stack {
 public:
  explicit SymbolSwap(const std::string &symbol, Tint tint = Tint::Primary);
  void set(const std::string &symbol);
  const std::string &symbol() const { return symbol_; }

 private:
  Tint tint_;
  std::string symbol_;
};
// A label that wraps and keeps its full height.
Gtk::Label *make_text(const std::string &text, const char *css_class = nullptr);
// A button spanning its column; large, as the dialogs' buttons are.
Gtk::Button *make_wide_button(const std::string &label);
// Logs where the labelled buttons and check buttons of `screen` are, once
// laid out, in its window's own coordinates (for the logs and the drives):
// "<what> buttons: "Trust Certificate" 512,600 ..." ("(off)" after an
// insensitive one).
// A button's or check box's label with an Alt+letter mnemonic: the first
// `letter` of the (translated) text is underlined and the widget takes it;
// a text without that letter gets none. Escapes underscores of the text.
void set_mnemonic_label(Gtk::Button &button, const std::string &text, char letter);
void set_mnemonic_label(Gtk::CheckButton &button, const std::string &text, char letter);
// A label's text as shown: its mnemonic underscores taken out.
std::string without_mnemonic(const std::string &label);
// Where a screen's labelled buttons are once laid out, in the window's
// surface coordinates: "<what> buttons: "<label>" x,y ...".
void log_placed_buttons(Gtk::Widget &screen, const std::string &what);
// Where one widget's centre is once laid out: "<what> at x,y" (a control
// with no label of its own, such as a text field).
void log_placed_widget(Gtk::Widget &widget, const std::string &what);
// Logs again, once laid out, the places that `screen` and the widgets in it
// logged: what stands above them changed (the brand image shown or hidden
// over a connection screen), so the places logged first are stale.
void log_placed_again(Gtk::Widget &screen);

// The display's clipboard; a text replaces whatever it held.
class GdkTextClipboard final : public Clipboard {
 public:
  void set_text(const std::string &text) override;
};

// The desktop's default application for a URI; when none opens it, a
// message over the active window says so, with the address.
class DefaultUrlOpener final : public UrlOpener {
 public:
  void open(const std::string &uri) override;

 private:
  std::unique_ptr<Gtk::MessageDialog> message_;
};

// Work to run once soon, at the default priority (never an idle one: see
// platform/reread.hpp), while `owner` lives: what must follow the current
// handler, such as a switch put back to its model's value.
void run_soon(sigc::trackable &owner, std::function<void()> work);

}  // namespace zul::viewer::ui
