/*
 * Builds the toolbar's popover buttons and the rows inside them: display options, input options,
 * the session's people and notices, and the multi-monitor choices. PopoverButton runs the open and
 * close cycle: open() has refresh() build the content, marks the tracker binding as presented,
 * then pops the popover up. A refresh() turns the session's state into a plain model
 * (display_popover, input_popover, session_popover, multi_monitor_rows), makes widgets from it,
 * passes them to set_content() and then keeps them in content_. The controls write to the Settings
 * or call the context's callbacks, both of which may be absent. DisplayButton and SessionButton
 * also watch for changes, so that what they show follows the screens and the session between
 * openings.
 */
#include "toolbar/gtk/toolbar_buttons.hpp"

#include <algorithm>
#include <map>
#include <vector>
#include <glibmm/convert.h>
#include <glibmm/main.h>
#include <glibmm/refptr.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollerfocus.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/sizegroup.h>
#include <gtkmm/switch.h>
#include <gtkmm/widget.h>

#include "platform/i18n.hpp"
#include "toolbar/gtk/head_windows.hpp"
#include "ui/gtk/common.hpp"
#include "ui/gtk/controls.hpp"
#include "ui/model/icons.hpp"
#include "zul/core/enum_text.hpp"
#include "zul/log.hpp"

namespace zul::viewer::toolbar {

namespace {

// In points; also the greatest height of the unpinned notification list, so a change here alters
// both.
constexpr int kButtonsPopoverWidth = 320;
constexpr int kButtonsMultiWidth = 280;
constexpr unsigned kHoverFadeMs = 150;

// A row's own controls (its hover buttons) show only while the pointer is
// over the row, fading in and out over 0.15 s. They keep their room, so
// the row does not shift under the pointer, and take no clicks while
// hidden.
void buttons_hover_button(Gtk::Widget &button) {
  button.add_css_class("zul-hover-button");
  button.set_opacity(0);
  // Opacity alone would leave an unseen button clickable: a fully transparent widget still
  // receives the pointer.
  button.set_can_target(false);
}
// The row's children are looked up when the pointer or the focus arrives, so buttons appended
// after this call are found too. Only direct children with the zul-hover-button class are touched;
// one nested in an inner box would stay hidden. The reference to the row stays valid because the
// row owns the controllers that hold it.
void buttons_reveal_on_hover(Gtk::Box &row) {
  auto motion = Gtk::EventControllerMotion::create();
  auto show = [&row](bool on) {
    for (auto *child = row.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
      if (!child->has_css_class("zul-hover-button")) continue;
      ui::fade_opacity(*child, on ? 1 : 0, kHoverFadeMs);
      child->set_can_target(on);
    }
  };
  motion->signal_enter().connect([show](double, double) { show(true); });
  motion->signal_leave().connect([show] { show(false); });
  row.add_controller(motion);
  // Tabbed to, a row shows its buttons too: a focused button is never
  // invisible.
  auto focus = Gtk::EventControllerFocus::create();
  focus->signal_enter().connect([show] { show(true); });
  focus->signal_leave().connect([show] { show(false); });
  row.add_controller(focus);
}

// The label is managed: the container it is appended to owns it, so the caller has nothing to
// delete.
Gtk::Label *buttons_label(const std::string &text, bool dim = false, bool heading = false) {
  auto *l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  if (dim) l->add_css_class("dim-label");
  if (heading) l->add_css_class("heading");
  return l;
}

// Returns the card that rows go into. The heading, if there is one, is appended to the parent
// above the card, not inside it.
Gtk::Box *buttons_section(Gtk::Box &parent, const std::string &header = {}) {
  if (!header.empty()) parent.append(*buttons_label(header, false, true));
  auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  box->add_css_class("card");
  box->set_margin_bottom(6);
  parent.append(*box);
  return box;
}

// The shape of this row is relied on elsewhere: the text box is the row's first child, the title
// is the first label in it, and the caption, if any, is the last. show_density() and
// log_switches() walk from the switch to its parent and down again, so a widget put in front of
// the text box would make them miss the title and the caption.
Gtk::Switch *buttons_switch_row(Gtk::Box &section, const std::string &title, const std::string &subtitle, bool value,
                                std::function<void(bool)> changed) {
  auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  row->set_margin(6);
  auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  texts->set_hexpand(true);
  texts->append(*buttons_label(title));
  // Without a subtitle there is no caption label at all, and the text box holds the title alone.
  if (!subtitle.empty()) {
    auto *caption = buttons_label(subtitle, true);
    caption->add_css_class("caption");
    texts->append(*caption);
  }
  row->append(*texts);
  auto *sw = Gtk::make_managed<Gtk::Switch>();
  sw->set_active(value);
  sw->set_valign(Gtk::Align::CENTER);
  // Connected after the initial set_active(), so building the row does not report the starting
  // value back as a change made by the user.
  sw->property_active().signal_changed().connect([sw, changed] { changed(sw->get_active()); });
  row->append(*sw);
  ui::label_control(*sw, *texts);
  section.append(*row);
  return sw;
}

Gtk::CheckButton *buttons_check_row(Gtk::Box &section, const std::string &title, bool value,
                                    std::function<void(bool)> changed) {
  auto *check = Gtk::make_managed<Gtk::CheckButton>(title);
  check->set_active(value);
  check->set_margin(6);
  // As with the switch row, the starting value is set before this handler exists and is not
  // reported.
  check->signal_toggled().connect([check, changed] { changed(check->get_active()); });
  section.append(*check);
  return check;
}

// A titled drop-down. The callback gets the index into `labels`, so the caller must map indexes to
// values in the same order in which it listed the labels.
template <class Value>
Gtk::DropDown *buttons_picker_row(Gtk::Box &section, const std::string &title, const std::vector<std::string> &labels,
                                  std::size_t selected, std::function<void(std::size_t)> chosen) {
  auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  row->set_margin(6);
  auto *label = buttons_label(title);
  label->set_hexpand(true);
  row->append(*label);
  std::vector<Glib::ustring> items(labels.begin(), labels.end());
  auto *drop = Gtk::make_managed<Gtk::DropDown>(items);
  drop->set_selected(static_cast<guint>(selected));
  drop->property_selected().signal_changed().connect([drop, chosen] {
    // A drop-down with nothing selected reports GTK_INVALID_LIST_POSITION, the largest guint,
    // which would be far out of range as an index for the callback.
    if (drop->get_selected() != GTK_INVALID_LIST_POSITION) chosen(drop->get_selected());
  });
  row->append(*drop);
  ui::label_control(*drop, *label);
  section.append(*row);
  return drop;
}

// The notification dot's style classes; no dot has none.
constexpr auto kDotClasses = zul::enum_texts<DotColour>({
    {DotColour::Red, "zul-dot-red"},
    {DotColour::Orange, "zul-dot-orange"},
    {DotColour::Blue, "zul-dot-blue"},
    {DotColour::Accent, "zul-dot-accent"},
});

// Empty for a colour without a class. Callers test for that before they add or remove the class.
std::string buttons_dot_class(DotColour c) { return std::string(kDotClasses.text(c, "")); }

}  // namespace

namespace {
// Built once, on first use. The transparent comparator std::less<> lets find() take a string_view
// without making a std::string of it. Several symbols may share one icon, so the table cannot be
// read backwards.
const std::map<std::string, std::string, std::less<>> &toolbar_icon_table() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"gear", "emblem-system-symbolic"},
      {"display", "video-display-symbolic"},
      {"display.2", "view-dual-symbolic"},
      {"keyboard.badge.ellipsis", "input-keyboard-symbolic"},
      {"person.crop.circle", "avatar-default-symbolic"},
      {"person.crop.circle.fill", "avatar-default-symbolic"},
      {"person.slash", "system-log-out-symbolic"},
      {"key", "dialog-password-symbolic"},
      {"lock", "system-lock-screen-symbolic"},
      {"rectangle.3.group", "view-grid-symbolic"},
      {"rectangle.grid.1x2", "view-dual-symbolic"},
      {"folder.fill", "folder-symbolic"},
      {"arrow.counterclockwise.circle.fill", "view-refresh-symbolic"},
      {"xmark.circle.fill", "window-close-symbolic"},
      {"externaldrive", "drive-harddisk-symbolic"},
      {"switch.2", "preferences-system-devices-symbolic"},
      {"printer", "printer-symbolic"},
      {"square.and.arrow.down.badge.clock", "document-save-symbolic"},
      {"square.and.arrow.up.badge.clock", "document-send-symbolic"},
  };
  return table;
}
}  // namespace

// The toolbar's own table is asked first and so overrides the general icon names; a symbol it
// lacks goes on to ui::icon_name().
std::string toolbar_icon(std::string_view symbol) {
  const auto &table = toolbar_icon_table();
  if (const auto it = table.find(symbol); it != table.end()) return it->second;
  return ui::icon_name(symbol);
}

// Pairs of symbol and icon name, the toolbar's table first. Nothing is merged: a symbol known to
// both sources is listed twice, and the first of the two is the one toolbar_icon() uses.
std::vector<std::pair<std::string, std::string>> toolbar_icons() {
  std::vector<std::pair<std::string, std::string>> out(toolbar_icon_table().begin(), toolbar_icon_table().end());
  for (const auto &symbol : ui::icon_symbols()) out.emplace_back(symbol, ui::icon_name(symbol));
  return out;
}

// A flat button with an icon, a title and, if there is one, a dimmed shortcut. The caller appends
// it and connects its click. `icons` may be null; rows that share a size group get icon cells of
// equal width, so their titles line up.
Gtk::Button *make_command_row(const std::string &symbol, const std::string &title,
                              const std::optional<std::string> &shortcut, const Glib::RefPtr<Gtk::SizeGroup> &icons) {
  auto *button = Gtk::make_managed<Gtk::Button>();
  button->add_css_class("flat");
  auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto *icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(toolbar_icon(symbol));
  icon->set_halign(Gtk::Align::CENTER);
  if (icons) icons->add_widget(*icon);  // one icon column for the section
  row->append(*icon);
  auto *label = buttons_label(title);
  // The title takes the spare width, which pushes the shortcut to the row's far end.
  label->set_hexpand(true);
  row->append(*label);
  if (shortcut && !shortcut->empty()) row->append(*buttons_label(*shortcut, true));
  button->set_child(*row);
  return button;
}

// `title` comes untranslated: it is passed through tr() here, for the tooltip and for the
// accessible label. The popover has no content yet; refresh() supplies it at the first opening.
// The icon sits in an overlay so that a subclass can lay a badge or a dot over it.
PopoverButton::PopoverButton(const std::string &title, const std::string &symbol, session::PopoverTracker *tracker)
    : binding_(tracker, false) {
  add_css_class("flat");
  icon_.set_from_icon_name(toolbar_icon(symbol));
  icon_.set_icon_size(Gtk::IconSize::LARGE);
  icon_overlay_.set_child(icon_);
  set_child(icon_overlay_);
  set_tooltip_text(tr(title.c_str()));
  ui::set_accessible_label(*this, tr(title.c_str()));
  popover_.set_parent(*this);
  popover_.set_position(Gtk::PositionType::BOTTOM);
  popover_.set_autohide(true);
  // The button's tooltip sits just below it, where the popover's top is:
  // none while the popover is up (one already shown goes at once).
  popover_.signal_show().connect([this] {
    set_has_tooltip(false);
    trigger_tooltip_query();
    log_switches(0);
  });
  // This signal comes however the popover goes away, also when a click outside hides it through
  // autohide, so the binding is reset here and not only where the button closes it.
  popover_.signal_closed().connect([this] {
    binding_.set_presented(false);
    set_has_tooltip(true);
  });
  signal_clicked().connect([this] {
    if (binding_.presented())
      close();
    else
      open();
  });
}

PopoverButton::~PopoverButton() {
  // A button replaced while its popover is up (the row rebuilt as the
  // session changes) counts it closed: its toolbar would otherwise stay
  // revealed, and its window without the keyboard grab, for good.
  binding_.set_presented(false);
  // A popover attached with set_parent() is not an ordinary child that the button would drop by
  // itself; it has to be detached by hand before the button is finalized.
  popover_.unparent();
}

// The content is rebuilt before the popover is shown, so it comes up with current values and is
// sized for them. opening_ is set just for that refresh(): the popover is not visible yet and the
// binding not yet presented, so neither would tell refresh() that content is wanted.
void PopoverButton::open() {
  opening_ = true;
  refresh();
  opening_ = false;
  binding_.set_presented(true);
  popover_.popup();
}

// The popover lets go of its old child here. Callers replace content_ only afterwards, so the old
// box is no longer in the popover when it is destroyed; the other order would destroy a box still
// on show.
void PopoverButton::set_content(Gtk::Widget &content) {
  popover_.set_child(content);
  // A hidden popover needs no log now: its show signal starts one. Content replaced while it is up
  // would otherwise go unlogged, since that signal does not come again.
  if (popover_.get_visible()) log_switches(0);
}

namespace {

// Depth first, so the switches come in the order in which the rows were appended. A switch's own
// inner widgets are not searched.
void buttons_collect_switches(Gtk::Widget &widget, std::vector<Gtk::Switch *> &found) {
  for (auto *child = widget.get_first_child(); child; child = child->get_next_sibling()) {
    if (auto *sw = dynamic_cast<Gtk::Switch *>(child))
      found.push_back(sw);
    else
      buttons_collect_switches(*child, found);
  }
}

}  // namespace

// In the popover's own surface, in points: its switches' centres, each
// after its row's title (the row's first label). A popover not laid out
// yet is looked at again.
void PopoverButton::log_switches(int attempt) {
  // The timer can fire after the button is gone, so it holds a weak pointer and tests it before it
  // touches any member. Each retry starts a new timer: attempts 0 to 10 give eleven looks, about
  // 1.1 seconds in all, after which the positions are logged as they are.
  Glib::signal_timeout().connect_once(
      [this, attempt, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired() || !popover_.get_visible()) return;
        auto *child = popover_.get_child();
        if (!child) return;
        std::vector<Gtk::Switch *> switches;
        buttons_collect_switches(*child, switches);
        if (switches.empty()) return;
        double sx = 0, sy = 0;
        // The offset between the popover widget and its surface, which can be larger because of
        // the shadow. A switch 40 wide whose left edge is at 250 has its centre at 270; with an
        // offset of 12 it is logged at 282.
        gtk_native_get_surface_transform(GTK_NATIVE(popover_.gobj()), &sx, &sy);
        std::string placed;
        for (auto *sw : switches) {
          // A width of zero means that the layout has not happened yet. The whole look is given up
          // and repeated, so a half-filled list is not logged.
          if (sw->get_width() == 0 && attempt < 10) return log_switches(attempt + 1);
          // From the switch to its row, to the text box, to the title, as buttons_switch_row()
          // lays them out. A switch placed in any other way has no title here and is left out of
          // the log.
          auto *row = sw->get_parent();
          auto *texts = row ? row->get_first_child() : nullptr;
          auto *title = texts ? dynamic_cast<Gtk::Label *>(texts->get_first_child()) : nullptr;
          double x = 0, y = 0;
          if (!title || !sw->translate_coordinates(popover_, sw->get_width() / 2.0, sw->get_height() / 2.0, x, y))
            continue;
          placed += " \"" + std::string(title->get_label()) + "\" " + std::to_string(int(x + sx)) + "," +
                    std::to_string(int(y + sy));
        }
        ZUL_LOG_INFO("ZUL:viewer", "Popover \"{}\" switches:{}", std::string(get_tooltip_text()), placed);
      },
      100);
}

DisplayButton::DisplayButton(const ToolbarContext &context, session::PopoverTracker *tracker)
    : PopoverButton("Display", "display", tracker), c_(context) {
  // The screen's scale changed (the desktop's display settings) while the
  // popover is up: High Pixel Density acts or not at the new scale, and the
  // row says so at once (it kept the old scale's state until opened again).
  // The window's scale and the monitors' change one after the other: the
  // row is told at each.
  watches_.push_back(property_scale_factor().signal_changed().connect([this] { tell_density(); }));
  // The display's monitor list reports monitors that come and go. The scale watches are renewed
  // first, so that a new monitor's later changes are heard as well.
  if (auto display = get_display()) {
    watches_.push_back(display->get_monitors()->signal_items_changed().connect([this](guint, guint, guint) {
      watch_monitors();
      tell_density();
    }));
  }
  watch_monitors();
}

// The display, its monitor list and the monitors can outlive this button, and the handlers hold a
// plain `this`, so they are all disconnected here.
DisplayButton::~DisplayButton() {
  for (auto &c : watches_) c.disconnect();
  for (auto &c : monitor_watches_) c.disconnect();
}

// Drops the old watches before it connects new ones, so it can be called again and again without a
// monitor telling its change twice.
void DisplayButton::watch_monitors() {
  for (auto &c : monitor_watches_) c.disconnect();
  monitor_watches_.clear();
  auto display = get_display();
  auto monitors = display ? display->get_monitors() : Glib::RefPtr<Gio::ListModel>();
  // Without a display `monitors` is null and the loop does not run, which leaves no watches.
  for (guint i = 0; monitors && i < monitors->get_n_items(); ++i)
    if (auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(i)))
      monitor_watches_.push_back(monitor->property_scale_factor().signal_changed().connect([this] { tell_density(); }));
}

// Does nothing until a refresh() has built the density row. After that the facts are read afresh
// and the row is changed in place, so an open popover keeps its other widgets and their state.
void DisplayButton::tell_density() {
  if (!density_) return;
  show_density(display_popover(facts()));
  // At another scale the popover's rows are somewhere else on the screen.
  if (popover().get_visible()) log_switches(0);
}

// The facts the popover is drawn from: the session's, and the window's
// scale and the monitors' (where High Pixel Density can act).
DisplayFacts DisplayButton::facts() {
  const auto &s = *c_.status;
  DisplayFacts f{s.status.get(), s.supports_resize.get(), s.supports_reconfigure.get(), s.is_exclusive().get(),
                 s.current_resolution.get(), s.fixed_resolutions.get()};
  // At least 1, so the model is not given a scale of zero.
  f.window_scale = std::max(1, get_scale_factor());
  // The window's own scale is the lower bound: with the window at 2 and a smaller answer from the
  // monitors, the result is still 2.
  f.highest_monitor_scale = std::max<double>(f.window_scale, highest_monitor_scale(get_display()));
  // Without settings the field keeps its default value.
  if (c_.settings) f.resolution_auto = std::holds_alternative<Resolution::Auto>(c_.settings->resolution().get().value);
  return f;
}

void DisplayButton::refresh() {
  // The switch belongs to the content about to be replaced. With the pointer cleared first,
  // show_density() returns early until the new switch is in place; without settings no switch is
  // made and it stays null.
  density_ = nullptr;
  const auto m = display_popover(facts());
  auto content = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content->set_size_request(kButtonsPopoverWidth, -1);
  content->set_margin(8);
  content->set_name("display-popover");
  auto *section = buttons_section(*content);
  Settings *settings = c_.settings;
  // The picker needs both: the model must offer it, and there must be settings to write the choice
  // to.
  if (m.resolution_picker && settings) {
    std::vector<std::string> labels;
    // If no row equals the current setting, the first one is shown as selected.
    std::size_t selected = 0;
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
      labels.push_back(m.rows[i].text);
      if (m.rows[i].value == settings->resolution().get()) selected = i;
    }
    // A copy for the callback, which runs long after the local model is gone. It keeps the order
    // of `labels`, so the index picked is the index of the value.
    auto rows = m.rows;
    auto *picker = buttons_picker_row<Resolution>(*section, tr("Resolution"), labels, selected,
                                                  [this, settings, rows](std::size_t i) {
                                                    if (i < rows.size()) settings->set_resolution(rows[i].value);
                                                    // Auto or not: what the density switch does.
                                                    show_density(display_popover(facts()));
                                                  });
    picker->set_name("resolution");
    picker->set_sensitive(m.picker_enabled);
    picker->set_tooltip_text(m.picker_tooltip);
  }
  if (settings) {
    // The window keeps asking for its own size; a desktop that stays
    // another size is scaled to the window or shown 1:1 with scrollbars.
    if (m.high_color_accuracy)
      buttons_switch_row(*section, tr("High Color Accuracy"), tr("Streaming performance could be affected"),
                         settings->high_color_accuracy().get(),
                         [settings](bool v) { settings->set_high_color_accuracy(v); });
    // Greyed where it can do nothing, the reason under its title (and as
    // its tooltip); where it acts, what it does.
    auto *density = buttons_switch_row(*section, tr("High Pixel Density"), m.high_pixel_density_subtitle,
                                       settings->high_pixel_density().get(),
                                       [settings](bool v) { settings->set_high_pixel_density(v); });
    density->set_name("high-pixel-density");
    // Set before show_density(), which would otherwise return at once and leave the new row
    // neither greyed nor wrapped.
    density_ = density;
    show_density(m);
    buttons_switch_row(*section, tr("Accurate Audio/Video Synchronization"), {}, settings->enhanced_avsync().get(),
                       [settings](bool v) { settings->set_enhanced_avsync(v); });
  }
  // Greys out the whole box, with the picker and the switches in it. The section with Scale to Fit
  // Window is put in a separate box below for that reason, as an insensitive parent makes
  // everything inside it insensitive.
  content->set_sensitive(m.form_enabled);
  content->set_tooltip_text(m.form_tooltip);
  // How this window shows the desktop is the viewer's own choice: open while
  // the server's configuration is locked.
  auto outer = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  // Undoes the bottom part of the margin set above, so that there is no double gap before the next
  // section.
  content->set_margin_bottom(0);
  // Ownership passes to the outer box, and `content` is null from here on: anything to be set on
  // it must be set before this line.
  outer->append(*Gtk::manage(content.release()));
  if (settings) {
    auto *view = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    view->set_margin_start(8);
    view->set_margin_end(8);
    view->set_margin_bottom(8);
    view->set_size_request(kButtonsPopoverWidth, -1);
    auto *fit_section = buttons_section(*view);
    auto *fit = buttons_switch_row(*fit_section, tr("Scale to Fit Window"), tr("Off: actual size, with scrollbars"),
                                   settings->scale_to_fit().get(),
                                   [settings](bool v) { settings->set_scale_to_fit(v); });
    fit->set_name("scale-to-fit");
    outer->append(*view);
  }
  set_content(*outer);
  content_ = std::move(outer);
}

// Brings the density row in line with a model without rebuilding it. It is used on building, on a
// change of scale and on a new choice of resolution, and reaches the row and the caption through
// the switch's parent.
void DisplayButton::show_density(const DisplayPopoverModel &m) {
  if (!density_) return;
  auto *row = density_->get_parent();
  auto *texts = row ? row->get_first_child() : nullptr;
  // The first and the last child are the same widget when the row has only a title. The test keeps
  // the title from being taken for the caption and overwritten with the reason.
  auto *caption = texts && texts->get_first_child() != texts->get_last_child()
                      ? dynamic_cast<Gtk::Label *>(texts->get_last_child())
                      : nullptr;
  if (caption) {
    // Wrapped within the popover's width: a reason is a sentence.
    caption->set_label(m.high_pixel_density_subtitle);
    caption->set_wrap(true);
    caption->set_max_width_chars(36);
  }
  // The whole row: its title and subtitle dim with the switch, and the
  // tooltip shows over a greyed switch as over its words.
  if (row) {
    row->set_sensitive(m.high_pixel_density_enabled);
    row->set_tooltip_text(m.high_pixel_density_subtitle);
  }
  ZUL_LOG_INFO("ZUL:viewer", "High Pixel Density {}: {}", m.high_pixel_density_enabled ? "offered" : "greyed out",
               m.high_pixel_density_subtitle);
}

InputButton::InputButton(const ToolbarContext &context, session::PopoverTracker *tracker)
    : PopoverButton("Input", "keyboard.badge.ellipsis", tracker), c_(context) {}

// Built from the server's information and the settings as they are at this moment. Without
// settings neither section is made and the popover gets an empty box.
void InputButton::refresh() {
  const MenuActions actions(c_.window_state);
  const auto m = input_popover(c_.status->server_info.get(), c_.status->relative_mode.get(), actions);
  auto content = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content->set_size_request(kButtonsPopoverWidth, -1);
  content->set_margin(8);
  Settings *settings = c_.settings;
  if (settings && m.keyboard_section) {
    auto *keyboard = buttons_section(*content, tr("Keyboard"));
    // The index stands for the mode in three places that must agree: the order of the labels, the
    // initial selection and the callback. Here 0 is Local and 1 is Alt.
    buttons_picker_row<OptionKeyMode>(
        *keyboard, tr("Alt Key"), {label(OptionKeyMode::Local), label(OptionKeyMode::Alt)},
        settings->option_key_mode().get() == OptionKeyMode::Alt ? 1 : 0,
        [settings](std::size_t i) { settings->set_option_key_mode(i == 1 ? OptionKeyMode::Alt : OptionKeyMode::Local); });
    // Index 0 is Control and 1 is Meta, so picking the second entry calls the callback with 1 and
    // stores Meta.
    buttons_picker_row<CommandKeyMode>(
        *keyboard, tr("Super Key on the Remote"),
        {label(CommandKeyMode::Control), label(CommandKeyMode::Meta)},
        settings->command_key_mode().get() == CommandKeyMode::Meta ? 1 : 0, [settings](std::size_t i) {
          settings->set_command_key_mode(i == 1 ? CommandKeyMode::Meta : CommandKeyMode::Control);
        });
  }
  if (settings) {
    auto *mouse = buttons_section(*content, tr("Mouse"));
    if (m.relative_mode_toggle)
      buttons_check_row(*mouse, m.relative_mode_title, settings->relative_mode().get(),
                        [settings](bool v) { settings->set_relative_mode(v); });
    buttons_check_row(*mouse, tr("Ctrl + Left Click as Right Click"),
                      settings->control_click_as_right_click().get(),
                      [settings](bool v) { settings->set_control_click_as_right_click(v); });
  }
  set_content(*content);
  content_ = std::move(content);
}

// The badge sits at the icon's top end and the dot at its bottom end, both in the overlay and both
// hidden until the model asks for them.
SessionButton::SessionButton(const ToolbarContext &context, session::PopoverTracker *tracker)
    : PopoverButton("Connection", "person.crop.circle", tracker), c_(context), dot_(Gtk::Orientation::HORIZONTAL) {
  badge_.add_css_class("zul-badge");
  badge_.set_halign(Gtk::Align::END);
  badge_.set_valign(Gtk::Align::START);
  badge_.set_visible(false);
  icon_overlay_.add_overlay(badge_);
  dot_.add_css_class("zul-dot");
  dot_.set_halign(Gtk::Align::END);
  dot_.set_valign(Gtk::Align::END);
  dot_.set_size_request(7, 7);
  dot_.set_visible(false);
  icon_overlay_.add_overlay(dot_);
  // The badge and the dot must be right before anything changes, so the first state is read here
  // and not left to the watches.
  refresh();
  // The board is remembered so that the destructor gives the watch back to the very board that
  // issued it.
  board_ = c_.notifications;
  if (board_) watch_ = board_->watch(reread_.trigger());
  // Who is there changes the badge (and an open popover's rows); the
  // server's reports of Ctrl+Alt+Del and Lock OS Session change the
  // command rows of an open popover.
  reread_.follow_value(c_.status->collaborators());
  reread_.follow_value(c_.status->username);
  reread_.follow_value(c_.status->is_owner);
  reread_.follow_value(c_.status->sas);
  reread_.follow_value(c_.status->lock_session);
}

SessionButton::~SessionButton() {
  *alive_ = false;
  // Without this the board would keep the trigger of a member that is being destroyed.
  if (board_) board_->unwatch(watch_);
}

// Runs on each reported change as well as on opening. The badge and the dot are brought up to date
// every time; the popover's content is built only while showing(), since otherwise nobody would
// see it.
void SessionButton::refresh() {
  const auto &s = *c_.status;
  const MenuActions actions(c_.window_state);
  const auto m = session_popover({s.username.get(), s.is_owner.get(), s.collaborators().get(), s.sas.get(),
                                  s.lock_session.get()},
                                 *c_.notifications, actions, c_.overrides);
  // Who the button says is there: the person, the badge's count of the
  // others' clients, the others listed.
  std::string people = "user " + m.username.value_or("(none)") + ", badge " + std::to_string(m.badge) +
                       ", collaborators";
  for (const auto &c : m.collaborators) people += " " + c.username;
  if (m.more_collaborators > 0) people += " " + m.more_collaborators_text;
  // Refreshes also come for changes that have nothing to do with people, so the line is logged
  // only when its text differs from the last one. With one collaborator it could read "user ann,
  // badge 1, collaborators bob".
  if (people != people_) {
    people_ = people;
    ZUL_LOG_INFO("ZUL:viewer", "Session button: {}", people);
  }
  // The badges.
  badge_.set_visible(m.badge >= 1);
  badge_.set_text(std::to_string(m.badge));
  // The class of the previous colour has to go first, or the dot would carry two colours.
  // dot_colour_ remembers which one was added; the first pass may find none.
  if (!buttons_dot_class(dot_colour_).empty()) dot_.remove_css_class(buttons_dot_class(dot_colour_));
  dot_colour_ = m.dot;
  dot_.set_visible(m.dot != DotColour::None);
  if (!buttons_dot_class(m.dot).empty()) dot_.add_css_class(buttons_dot_class(m.dot));
  if (showing()) build_content(m);
}

// Makes the popover from the model alone, top to bottom: who is connected, the commands, the
// notifications and the collaborators. Handlers take copies of what they need, because the model
// is a local of refresh() and is gone by the time of a click.
void SessionButton::build_content(const SessionPopoverModel &m) {
  auto content = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content->set_size_request(kButtonsPopoverWidth, -1);
  content->set_margin(8);
  auto *header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto *avatar = Gtk::make_managed<Gtk::Image>();
  avatar->set_from_icon_name(toolbar_icon("person.crop.circle.fill"));
  avatar->set_pixel_size(36);
  header->append(*avatar);
  auto *who = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  if (m.username) {
    auto *name = buttons_label(*m.username);
    name->add_css_class("title-3");
    who->append(*name);
  }
  who->append(*buttons_label(m.role));
  header->append(*who);
  header->set_margin_bottom(8);
  content->append(*header);

  auto *commands = buttons_section(*content);
  auto icons = Gtk::SizeGroup::create(Gtk::SizeGroup::Mode::HORIZONTAL);
  for (std::size_t i = 0; i < m.commands.size(); ++i) {
    const auto &row = m.commands[i];
    auto *b = make_command_row(row.symbol, row.label, row.shortcut_label, icons);
    b->set_sensitive(row.enabled);
    if (row.destructive) b->add_css_class("destructive-action");
    // The action is found by position and symbol, not by a field of the row: the first command
    // disconnects, one with the symbol "key" sends the SAS, and any other one locks the session. A
    // command added to the model, or moved in it, must be matched here, or its row would run the
    // wrong action.
    std::function<void()> act = i == 0 ? std::function<void()>([this] {
      close();
      if (c_.disconnect) c_.disconnect();
    })
                                       : row.symbol == "key" ? c_.send_sas : c_.lock_session;
    b->signal_clicked().connect([act] {
      // The callbacks of the context may be empty, and calling an empty std::function throws.
      if (act) act();
    });
    commands->append(*b);
  }

  if (m.notifications_section()) {
    auto *section = buttons_section(*content, tr("Notifications"));
    auto *pinned_rows = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    section->append(*pinned_rows);
    // Unpinned rows scroll past 320 points.
    auto *unpinned_rows = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto *scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller->set_propagate_natural_height(true);
    scroller->set_max_content_height(kButtonsPopoverWidth);
    scroller->set_child(*unpinned_rows);
    section->append(*scroller);
    // Where add_row puts its rows. The lambda sees this variable by reference, so pointing it at
    // the other box redirects the rows that follow.
    Gtk::Box *notes = pinned_rows;
    const auto add_row = [&](const NotificationEntry &entry, bool pinned) {
      const auto r = notification_row(entry);
      auto *line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      line->set_margin(4);
      auto *icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name(toolbar_icon(r.symbol));
      // Red and orange have classes of their own; every other colour, None included, gets the
      // accent.
      icon->add_css_class(r.colour == DotColour::Red      ? "error"
                          : r.colour == DotColour::Orange ? "warning"
                                                          : "accent");
      line->append(*icon);
      auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
      texts->set_hexpand(true);
      if (r.tap_opens) {
        // A trusted download opens with its default application on a tap.
        auto tap = Gtk::GestureClick::create();
        // Relies on the model: tap_opens may be set only for an entry whose action is present and
        // is a DownloadAction, as std::get throws for any other kind.
        const auto path = std::get<DownloadAction>(*entry.action).path;
        tap->signal_released().connect([path](int, double, double) {
          // The launcher takes a URI, so the path is converted first, which requires an absolute
          // path. The error argument is null: a failed launch is not reported.
          g_app_info_launch_default_for_uri(Glib::filename_to_uri(path).c_str(), nullptr, nullptr);
        });
        // On the texts and not on the whole line, so that a click on one of the line's buttons
        // does not open the file as well.
        texts->add_controller(tap);
      }
      auto *title = buttons_label(r.title);
      title->set_ellipsize(Pango::EllipsizeMode::END);
      texts->append(*title);
      auto *message = buttons_label(r.message, true);
      message->set_wrap(true);
      message->add_css_class("caption");
      texts->append(*message);
      line->append(*texts);
      if (r.command == NotificationRowModel::Command::ShowInFolder) {
        auto *reveal = Gtk::make_managed<Gtk::Button>();
        reveal->set_icon_name(toolbar_icon(r.command_symbol));
        reveal->set_tooltip_text(r.command_help);
        ui::name_icon_button(*reveal, r.command_help);
        reveal->add_css_class("flat");
        buttons_hover_button(*reveal);
        // The same precondition as for the tap: ShowInFolder goes with a DownloadAction.
        const auto path = std::get<DownloadAction>(*entry.action).path;
        reveal->signal_clicked().connect([reveal, path] {
          // The action is looked up from the button through its window to the application, so no
          // pointer to the application is needed here.
          reveal->activate_action("app.show-in-folder", Glib::Variant<Glib::ustring>::create(path));
        });
        line->append(*reveal);
      }
      if (r.command == NotificationRowModel::Command::Reset) {
        auto *reset = Gtk::make_managed<Gtk::Button>();
        reset->set_icon_name(toolbar_icon(r.command_symbol));
        reset->set_tooltip_text(r.command_help);
        ui::name_icon_button(*reset, r.command_help);
        reset->add_css_class("flat");
        buttons_hover_button(*reset);
        // Only a pinned row gets the context's callback; for any other the function is empty,
        // which the handler tests for.
        auto on_reset = pinned ? c_.reset_idle : std::function<void()>();
        reset->signal_clicked().connect([on_reset] {
          if (on_reset) on_reset();
        });
        line->append(*reset);
      }
      // These are not made hover buttons, so they stay visible without the pointer over the row.
      for (const auto &button : entry.buttons) {
        // The notice's own actions, by their labels.
        auto *act = Gtk::make_managed<Gtk::Button>(button.label);
        act->add_css_class("flat");
        act->set_valign(Gtk::Align::CENTER);
        act->signal_clicked().connect([this, press = button.press] {
          if (press) press();
          // The action may have changed the board or the session, so the badge and the rows are
          // read again.
          refresh();
        });
        line->append(*act);
      }
      if (r.dismissible) {
        auto *dismiss = Gtk::make_managed<Gtk::Button>();
        dismiss->set_icon_name(toolbar_icon("xmark.circle.fill"));
        dismiss->set_tooltip_text(tr("Dismiss"));
        ui::set_accessible_label(*dismiss, tr("Dismiss"));
        dismiss->add_css_class("flat");
        buttons_hover_button(*dismiss);
        auto notifications = c_.notifications;
        // The entry is captured by value, since it names what to dismiss after the model it came
        // from is gone.
        dismiss->signal_clicked().connect([this, notifications, entry] {
          notifications->dismissEntry(entry);
          refresh();
        });
        line->append(*dismiss);
      }
      buttons_reveal_on_hover(*line);
      notes->append(*line);
    };
    for (const auto &e : m.pinned) add_row(e, true);
    // From here on rows go into the scrolling box; the pinned ones above stay in view whatever the
    // scroll position.
    notes = unpinned_rows;
    for (const auto &e : m.unpinned) add_row(e, false);
    if (m.clear_all) {
      auto *clear = Gtk::make_managed<Gtk::Button>(tr("Clear All"));
      clear->set_halign(Gtk::Align::END);
      clear->add_css_class("destructive-action");
      auto notifications = c_.notifications;
      clear->signal_clicked().connect([this, notifications] {
        notifications->dismissUnpinned();
        refresh();
      });
      // Outside the card and its scroller, so the button does not scroll away with the rows.
      content->append(*clear);
    }
  }

  if (!m.collaborators.empty()) {
    auto *people_section = buttons_section(*content, tr("Collaborators"));
    // The list scrolls past 160 points.
    auto *people = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto *people_scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    people_scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    people_scroller->set_propagate_natural_height(true);
    people_scroller->set_max_content_height(160);
    people_scroller->set_child(*people);
    people_section->append(*people_scroller);
    for (const auto &row : m.collaborators) {
      auto *line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      line->set_margin(4);
      auto *icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name(toolbar_icon("person.crop.circle.fill"));
      line->append(*icon);
      auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
      texts->set_hexpand(true);
      auto *name = buttons_label(row.username);
      name->set_ellipsize(Pango::EllipsizeMode::END);
      texts->append(*name);
      if (row.caption) texts->append(*buttons_label(*row.caption, true));
      line->append(*texts);
      if (row.show_disconnect) {
        auto *off = Gtk::make_managed<Gtk::Button>();
        off->set_icon_name(toolbar_icon("xmark.circle.fill"));
        off->set_tooltip_text(tr("Disconnect"));
        ui::name_icon_button(*off, tr("Disconnect"));
        off->add_css_class("flat");
        buttons_hover_button(*off);
        auto act = c_.disconnect_collaborator;
        // The user's name is copied into the handler. The same callback serves Disconnect All
        // below, which passes std::nullopt in place of a name.
        off->signal_clicked().connect([act, user = row.username] {
          if (act) act(user);
        });
        line->append(*off);
      }
      buttons_reveal_on_hover(*line);
      people->append(*line);
    }
    if (m.more_collaborators > 0) {
      auto *more = buttons_label(m.more_collaborators_text, true);
      more->set_margin(4);
      more->set_name("more-collaborators");
      // The last line of the scrolling list, so it is reached after the collaborators that are
      // listed by name.
      people->append(*more);
    }
    if (m.disconnect_all) {
      auto *all = Gtk::make_managed<Gtk::Button>(tr("Disconnect All"));
      all->set_halign(Gtk::Align::END);
      all->add_css_class("destructive-action");
      auto act = c_.disconnect_collaborator;
      all->signal_clicked().connect([act] {
        if (act) act(std::nullopt);
      });
      content->append(*all);
    }
  }
  set_content(*content);
  content_ = std::move(content);
}

MultiMonitorButton::MultiMonitorButton(const ToolbarContext &context, session::PopoverTracker *tracker)
    : PopoverButton("Multi Monitor", "display.2", tracker), c_(context) {}

// The rows come from the model with the current shortcuts, so changed overrides show once the
// content is built again.
void MultiMonitorButton::refresh() {
  const MenuActions actions(c_.window_state);
  auto content = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content->set_size_request(kButtonsMultiWidth, -1);
  content->set_margin(8);
  auto *section = buttons_section(*content);
  auto icons = Gtk::SizeGroup::create(Gtk::SizeGroup::Mode::HORIZONTAL);
  for (const auto &row : multi_monitor_rows(actions, c_.overrides)) {
    auto *b = make_command_row(row.symbol, row.label, row.shortcut_label, icons);
    // The names tell the two kinds of row apart independently of their translated labels.
    b->set_name(row.select_all ? "all-monitors" : "monitor-selection");
    // The flag is copied out of the row, which lives only as long as the loop, and tells the
    // callback whether all monitors are wanted or a selection.
    b->signal_clicked().connect([this, all = row.select_all] {
      close();  // before the request
      if (c_.enter_multi_monitor) c_.enter_multi_monitor(all);
    });
    section->append(*b);
  }
  set_content(*content);
  content_ = std::move(content);
}

}  // namespace zul::viewer::toolbar
