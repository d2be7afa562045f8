/*
 * Builds the viewer's screens, its dialog sheets and the about page out of GTK widgets that sit on
 * top of models. A constructor lays out the widgets and turns clicks and keys into calls on its
 * model; the model decides what follows. Where a model reports changes, its changed callback runs
 * render(), which copies the model's state back into the widgets. Child widgets made with
 * make_managed belong to the container they are put in, so a raw pointer kept to one is good only
 * while that child stays there. Sheets hand their model's sheet() to DialogSheet first and add
 * their content afterwards.
 */
#include "ui/gtk/screens.hpp"

#include <algorithm>

#include <gdkmm/enums.h>
#include <gdkmm/rectangle.h>
#include <giomm/file.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <glibmm/wrap.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollerfocus.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/filechooser.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/object.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "platform/constants.hpp"
#include "platform/i18n.hpp"
#include "zul/log.hpp"
#include "ui/model/access_keys.hpp"
#include "ui/model/icons.hpp"

namespace zul::viewer::ui {
namespace {

using KeyAction = std::function<bool(Key)>;

// Gives the widget a key controller that hands each pressed key, mapped to the model's Key, to the
// action. An action that returns true ends the key's journey; false lets it travel on. With
// CAPTURE the action runs on the way down, before a focused child sees the key, and with BUBBLE on
// the way up, after the children had their chance.
void screens_on_keys(Gtk::Widget &widget, Gtk::PropagationPhase phase, KeyAction action) {
  auto keys = Gtk::EventControllerKey::create();
  keys->set_propagation_phase(phase);
  // The false at the end connects the handler before GTK's default one, so its return value
  // counts. The action is moved into the handler and lives as long as the connection; whatever it
  // captures must last as long as the widget.
  keys->signal_key_pressed().connect(
      [action = std::move(action)](guint keyval, guint, Gdk::ModifierType) { return action(map_key(keyval)); }, false);
  widget.add_controller(keys);
}

// A button's label and access key, from the screens' one table.
template <class Button>
void screens_access_key(Button &button, AccessControl control) {
  // The text and the letter both come from access_key(), so a button set up here takes its label
  // from the table too: a text given when the button was made is replaced.
  const AccessKey &key = access_key(control);
  set_mnemonic_label(button, key.label(), key.letter);
}

// An empty box with a minimum height and no width of its own. The parent's spacing comes on top,
// on both sides: screens_spacer(32) between two children of a ScreenColumn, whose spacing is 8,
// puts 8 + 32 + 8 = 48 pixels between them.
Gtk::Widget *screens_spacer(int height) {
  auto *spacer = Gtk::make_managed<Gtk::Box>();
  spacer->set_size_request(-1, height);
  return spacer;
}

Gtk::Label *screens_title(const std::string &text) {
  // A maximum of one character keeps the natural width of a wrapping label tiny, so a long text
  // takes the width its container gives instead of widening the container. The same call serves
  // this purpose on the other long texts below.
  auto *title = make_text(text, "zul-title");
  title->set_max_width_chars(1);
  return title;
}

// A secondary block of texts and rows, 2 pixels apart.
Gtk::Box *screens_secondary_block() {
  // The class is set on the block and not on each text, so the style can reach whatever is
  // appended later.
  auto *block = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  block->add_css_class("zul-secondary");
  return block;
}

Gtk::Box *screens_symbol_label(const std::string &symbol, const std::string &text, Tint tint) {
  auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  box->append(*make_symbol(symbol, tint));
  auto *label = make_text(text, tint_class(tint));
  label->set_max_width_chars(1);
  // The label asks for almost no width of its own, so it must expand to get what the symbol leaves
  // of the row; without this a long warning would be squeezed into a narrow column.
  label->set_hexpand(true);
  box->append(*label);
  return box;
}

// A box that assistive tools read as one element with the given name.
Gtk::Box *screens_group_box(const std::string &name) {
  // The role is passed while the object is created, because GTK does not let an accessible role
  // change once it is in use, and the C++ constructor used elsewhere here takes no role. The new
  // object is then wrapped and managed like the other children, so the container it is appended to
  // owns it.
  auto *box = Glib::wrap(GTK_BOX(g_object_new(GTK_TYPE_BOX, "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, "orientation",
                                              GTK_ORIENTATION_HORIZONTAL, "spacing", 8, nullptr)));
  auto *managed = Gtk::manage(box);
  set_accessible_label(*managed, name);
  return managed;
}

// Dims everything except the matched part; with no match the whole text is dimmed. The match is a
// start and a length in bytes: (0, 4) in "example.com" leaves "exam" at full strength and dims
// "ple.com". It must lie within the text, as substr throws when its start is past the end, and
// must not cut a UTF-8 character in two.
std::string screens_dimmed_markup(const std::string &text, std::optional<std::pair<std::size_t, std::size_t>> match) {
  auto dim = [](const std::string &part) {
    // An empty part gives no span at all, so a match at the very start or end leaves no empty
    // tags. Each part is escaped by itself, after cutting, since escaping first would shift the
    // match's offsets: "&" becomes "&amp;".
    return part.empty() ? std::string() : "<span alpha=\"60%\">" + Glib::Markup::escape_text(part).raw() + "</span>";
  };
  if (!match) return dim(text);
  return dim(text.substr(0, match->first)) + Glib::Markup::escape_text(text.substr(match->first, match->second)).raw() +
         dim(text.substr(match->first + match->second));
}

// A suggestion row, "host - URL", as markup: dimmed but for the matched
// part, read left to right whatever the host's script, as an address bar
// shows a name. The row starts with a left-to-right mark and the host and
// the URL are each isolated left to right: a Hebrew or Arabic host made the
// whole row a right-to-left paragraph, drawn from the right, its labels and
// its URL's parts reordered and the ellipsis at its start.
std::string screens_row_markup(const std::string &text, const std::string &url,
                               std::optional<std::pair<std::size_t, std::size_t>> match,
                               const std::vector<std::pair<std::size_t, std::size_t>> &isolated) {
  // Unicode's invisible direction characters: the mark gives the paragraph a strong left-to-right
  // start, the two isolates open a stretch that is ordered apart from its surroundings, and the
  // pop closes the last one opened. A first-strong isolate takes its direction from its own text,
  // so a Hebrew part inside the URL still reads right to left.
  constexpr const char *kLeftToRightMark = "\u200E", *kLeftToRightIsolate = "\u2066", *kPopIsolate = "\u2069",
                       *kFirstStrongIsolate = "\u2068";
  const std::string separator = " - ";
  // The layout below is worked out from the end of the text, so the text must end with the URL and
  // have room for the separator before it. Any other text falls back to plain dimming, without
  // direction marks.
  if (url.size() + separator.size() > text.size() || text.compare(text.size() - url.size(), url.size(), url) != 0)
    return screens_dimmed_markup(text, match);
  // For "nas - nas.lan" with the URL "nas.lan" the text is 13 bytes and the URL 7, so host_end is
  // 13 - 7 - 3 = 3 and url_at is 13 - 7 = 6. The cuts start as 0, 3, 6 and 13: host, separator,
  // URL.
  const std::size_t host_end = text.size() - url.size() - separator.size(), url_at = text.size() - url.size();
  std::vector<std::size_t> cuts{0, host_end, url_at, text.size()};
  // The URL's parts that read in their own direction, inside it.
  std::vector<std::pair<std::size_t, std::size_t>> inner;
  for (const auto &[from, length] : isolated) {
    // An empty range would open and close an isolate around nothing, and one that runs past the
    // URL would put a cut beyond the text, where its marks could not be placed; both are left out.
    if (length == 0 || from + length > url.size()) continue;
    // Isolated ranges count from the start of the URL, while the match counts from the start of
    // the whole row, so only these are moved by url_at.
    inner.emplace_back(url_at + from, url_at + from + length);
    cuts.push_back(url_at + from);
    cuts.push_back(url_at + from + length);
  }
  if (match) {
    // Both ends are held to the text's length, so a match that reaches too far adds no cut past
    // the end and substr below stays in range.
    cuts.push_back(std::min(match->first, text.size()));
    cuts.push_back(std::min(match->first + match->second, text.size()));
  }
  // Sorted and without duplicates, neighbouring cuts enclose pieces that are never empty and lie
  // wholly inside or wholly outside the match. In "nas - nas.lan" a match of (6, 3) adds 6 and 9,
  // giving 0, 3, 6, 9, 13: "nas" of the URL is at full strength and ".lan" is dimmed. A duplicate
  // cut would write its marks twice.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // Returns the direction characters that belong at one cut, closing ones before opening ones, so
  // two isolated parts that touch stay siblings and do not nest. For the plain row "nas - nas.lan"
  // the host and the URL each get an isolate of their own and the separator stays between them,
  // outside both.
  auto marks = [&](std::size_t at) {
    std::string out;
    // An inner isolate closes before the URL's, and opens after it.
    for (const auto &[from, to] : inner)
      if (at == to) out += kPopIsolate;
    if (at == host_end) out += kPopIsolate;
    if (at == text.size()) out += kPopIsolate;
    if (at == 0) out += std::string(kLeftToRightMark) + kLeftToRightIsolate;
    if (at == url_at) out += kLeftToRightIsolate;
    for (const auto &[from, to] : inner)
      if (at == from) out += kFirstStrongIsolate;
    return out;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::size_t a = cuts[i], b = cuts[i + 1];
    // Marks are written between the spans, never inside one, so an isolate may stretch over
    // several spans: the dimming can change in the middle of the URL without ending its isolate.
    out += marks(a);
    const std::string part = Glib::Markup::escape_text(text.substr(a, b - a)).raw();
    const bool matched = match && a >= match->first && b <= match->first + match->second;
    out += matched ? part : "<span alpha=\"60%\">" + part + "</span>";
  }
  // The loop writes the marks at the start of each piece, so those at the end of the text are
  // still due here. They close the URL's isolate, after an inner one that ends at the same place.
  return out + marks(text.size());
}

}  // namespace

// The frame that the screens' columns share: children stacked 8 pixels apart, centred, with a
// minimum width of 360 pixels. GTK adds margins outside the size request, so with 24 pixels on
// each side the column takes at least 408 pixels of its parent.
ScreenColumn::ScreenColumn() : Gtk::Box(Gtk::Orientation::VERTICAL, 8) {
  set_size_request(360, -1);
  set_halign(Gtk::Align::CENTER);
  // At the top of the screens' panel, under the brand image: the column
  // around them keeps the edges.
  set_valign(Gtk::Align::START);
  set_margin_start(24);
  set_margin_end(24);
}

// Creates the text widget with the text-box role from the start, through the C constructor because
// the role has to be given at creation. The reference returned is to a managed widget: it belongs
// to the container it is then appended to, and the caller must not delete it.
Gtk::Text &screens_text_box() {
  auto *text = GTK_WIDGET(g_object_new(GTK_TYPE_TEXT, "accessible-role", GTK_ACCESSIBLE_ROLE_TEXT_BOX, nullptr));
  return *Gtk::manage(Glib::wrap(GTK_TEXT(text)));
}

// Lays out the address field, the status line and the connect button in a column, with the
// suggestion list as an overlay above them, so opening the list moves nothing. The first render()
// comes after the handlers are connected and fills in what depends on the model.
StartViewWidget::StartViewWidget(WindowState &window, StartViewModel::Filter filter, MainLoop &loop,
                                 std::function<void(const std::string &)> completion, std::function<void()> on_diagnose)
    : model_(window, std::move(filter), loop, std::move(completion), std::move(on_diagnose)) {
  install_style();
  set_child(column_);
  column_.set_size_request(420, -1);

  field_.set_hexpand(true);
  field_.set_placeholder_text(model_.placeholder());
  // Set before the change handler is connected further down, so filling in the model's own text
  // does not come back to the model as an edit.
  field_.set_text(model_.text());
  set_accessible_label(field_, model_.placeholder());
  capsule_.add_css_class("zul-capsule");
  capsule_.append(field_);
  capsule_overlay_.set_child(capsule_);
  // The completion lies over the field, so it must let the pointer through; otherwise clicks on
  // the text would hit the label and not place the cursor. It is hidden from assistive tools
  // because it repeats the field's text with a guess after it.
  completion_.set_can_target(false);
  completion_.set_halign(Gtk::Align::START);
  completion_.set_valign(Gtk::Align::CENTER);
  completion_.set_margin_start(16);
  completion_.set_use_markup(true);
  completion_.add_css_class("zul-capsule-text");
  hide_from_accessibility(completion_);
  capsule_overlay_.add_overlay(completion_);
  column_.append(capsule_overlay_);

  status_.set_margin_top(12);
  column_.append(status_);
  column_.append(*screens_spacer(32));
  screens_access_key(connect_, AccessControl::StartConnect);
  connect_.add_css_class("suggested-action");
  connect_.set_hexpand(true);
  connect_.signal_clicked().connect([this] { model_.submit_search_bar(); });
  column_.append(connect_);

  suggestions_.add_css_class("zul-suggestions");
  suggestions_.set_child(suggestion_rows_);
  suggestions_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  suggestions_.set_size_request(-1, static_cast<int>(StartViewModel::kSuggestionListHeight));
  suggestions_.set_valign(Gtk::Align::START);
  // The keyboard stays in the address field while the list is open; arrow keys reach the list
  // through the field's key handler and the model, not by moving the focus.
  suggestions_.set_can_focus(false);
  add_overlay(suggestions_);
  // The list hangs 8 pixels under the capsule, as wide as it.
  signal_get_child_position().connect(
      [this](Gtk::Widget *child, Gdk::Rectangle &out) {
        // False leaves any other overlay child to GTK's usual placing. It is also the answer when
        // the capsule's bounds cannot be computed, in which case the list falls back to its
        // alignment.
        if (child != &suggestions_) return false;
        graphene_rect_t bounds;
        // The bounds are asked for in this widget's coordinates, the ones the overlay places its
        // children in. A capsule at (10, 0), 420 wide and 40 high, puts the list at x 9 and y 48,
        // 422 pixels wide.
        if (!gtk_widget_compute_bounds(GTK_WIDGET(capsule_.gobj()), GTK_WIDGET(gobj()), &bounds)) return false;
        // One pixel wider on each side, so the button below cannot show at
        // the list's edges.
        out = Gdk::Rectangle(static_cast<int>(bounds.origin.x) - 1,
                             static_cast<int>(bounds.origin.y + bounds.size.height + StartViewModel::kSpacing),
                             static_cast<int>(bounds.size.width) + 2,
                             static_cast<int>(StartViewModel::kSuggestionListHeight));
        return true;
      },
      false);

  field_.signal_changed().connect([this] {
    // render() writes into the field as well, and that emits the same signal. The flag keeps such
    // a write from reaching the model as if the person had typed it.
    if (!rendering_) model_.edit(field_.get_text());
  });
  // Return ends up here: the text widget emits activate and the model submits. The callback is a C
  // function without captures, so the widget travels as the user data pointer.
  g_signal_connect(field_.gobj(), "activate",
                   G_CALLBACK(+[](GtkText *, gpointer self) { static_cast<StartViewWidget *>(self)->model_.submit(); }),
                   this);
  screens_on_keys(field_, Gtk::PropagationPhase::CAPTURE, [this](Key key) {
    // Return is let through so that the text widget can emit activate, and other keys so that they
    // can be typed. The rest are offered to the model before the text widget uses them; those the
    // model does not take keep their usual effect in the field.
    if (key == Key::Return || key == Key::Other) return false;
    return model_.key(key);
  });
  auto focus = Gtk::EventControllerFocus::create();
  focus->signal_enter().connect([this] { model_.set_focused(true); });
  focus->signal_leave().connect([this] { model_.set_focused(false); });
  field_.add_controller(focus);
  model_.changed = [this] { render(); };
  render();
  // Where the field and the buttons are once laid out (for the logs and
  // the drives).
  log_placed_widget(capsule_, "Start view address field");
  log_placed_buttons(column_, "Start view");
}

// Puts the focus on the connect-again button while the status line has one. Without that button
// the field gets it only if asked for; with false the focus stays where it is.
void StartViewWidget::take_keyboard(bool or_the_field) {
  if (connect_again_)
    connect_again_->grab_focus();
  else if (or_the_field)
    field_.grab_focus();
}

// Renders and tells whether the status line came out different. The old line is copied first
// because render() overwrites shown_status_ when the line changes.
bool StartViewWidget::refresh() {
  const auto before = shown_status_;
  render();
  return shown_status_ != before;
}

// Brings the widgets in line with the model. It runs often, on the model's changes as well as from
// refresh(), so the costly or disturbing parts (the field's text, the rows, the description, the
// status line) are touched only when they differ from what is shown.
void StartViewWidget::render() {
  rendering_ = true;
  // Writing the text moves the cursor, so it is skipped when the field already holds it; otherwise
  // each keystroke in the middle of an address would throw the cursor to the end. When the text
  // does come from the model, position -1 puts the cursor after its last character.
  if (std::string(field_.get_text()) != model_.text()) {
    field_.set_text(model_.text());
    field_.set_position(-1);
  }
  if (model_.focused())
    capsule_.add_css_class("zul-focused");
  else
    capsule_.remove_css_class("zul-focused");
  // The typed text is drawn again, almost invisible, only to push the rest to the right place.
  // With "exa" typed and "mple.com" to complete, "exa" takes up its width at 1% opacity and
  // "mple.com" follows at 50%, right after what the field itself shows.
  if (auto rest = model_.autocompletion())
    completion_.set_markup("<span alpha=\"1%\">" + Glib::Markup::escape_text(model_.text()).raw() +
                           "</span><span alpha=\"50%\">" + Glib::Markup::escape_text(*rest).raw() + "</span>");
  else
    completion_.set_text("");

  // Rows are rebuilt only when the list changes, so the row under the
  // pointer keeps its hover.
  const auto rows = model_.rows();
  std::vector<std::string> ids;
  for (const auto &row : rows) ids.push_back(row.id);
  std::vector<Gtk::Widget *> children;
  // The buttons are gathered in a list first, because taking one out of the box while walking its
  // siblings would break the walk.
  for (auto *child = suggestion_rows_.get_first_child(); child; child = child->get_next_sibling()) children.push_back(child);
  std::vector<std::string> shown;
  for (auto *child : children) shown.push_back(child->get_name());
  // Each button carries its row's id as widget name, so the box itself records what was last
  // built. The lists are compared in order: the same ids in another order count as a change and
  // rebuild the rows.
  if (shown != ids) {
    for (auto *child : children) suggestion_rows_.remove(*child);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto *button = Gtk::make_managed<Gtk::Button>();
      button->set_name(rows[i].id);
      button->add_css_class("flat");
      button->add_css_class("zul-suggestion");
      // A click must not take the focus from the address field: its leave handler would tell the
      // model that the field is no longer focused in the middle of the click.
      button->set_can_focus(false);
      button->set_focusable(false);
      auto *label = Gtk::make_managed<Gtk::Label>();
      label->set_markup(screens_row_markup(rows[i].text, rows[i].shown_url, rows[i].match, rows[i].isolated));
      label->set_xalign(0);
      label->set_ellipsize(Pango::EllipsizeMode::END);
      label->set_single_line_mode(true);
      button->set_child(*label);
      set_accessible_label(*button, rows[i].id);
      // The handlers keep the row's position by value. That stays right because a changed or
      // reordered list of ids replaces the buttons together with their handlers.
      const int index = static_cast<int>(i);
      button->signal_clicked().connect([this, index] { model_.click_row(index); });
      auto motion = Gtk::EventControllerMotion::create();
      motion->signal_enter().connect([this, index](double, double) { model_.pointer_entered_row(index); });
      motion->signal_leave().connect([this] { model_.pointer_left_row(); });
      button->add_controller(motion);
      suggestion_rows_.append(*button);
    }
    // The pointers gathered before belong to the buttons just removed, which may be gone by now,
    // so the list is read again before the highlight is set.
    children.clear();
    for (auto *child = suggestion_rows_.get_first_child(); child; child = child->get_next_sibling())
      children.push_back(child);
  }
  for (std::size_t i = 0; i < children.size() && i < rows.size(); ++i) {
    if (rows[i].highlighted)
      children[i]->add_css_class("zul-highlight");
    else
      children[i]->remove_css_class("zul-highlight");
  }
  const bool shown_list = model_.suggestions_shown();
  suggestions_.set_visible(shown_list);
  // The focus never reaches the rows, so a screen reader would not notice the arrow keys moving
  // the highlight. The highlighted row's id is therefore given as the field's description. A
  // hidden list has no picked row, and then the property is reset.
  std::string picked;
  for (const auto &row : rows)
    if (row.highlighted && shown_list) picked = row.id;
  // Compared with the last one set, so renders that leave the highlight alone do not announce the
  // same row again.
  if (picked != described_row_) {
    described_row_ = picked;
    if (picked.empty())
      gtk_accessible_reset_property(GTK_ACCESSIBLE(field_.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
    else
      set_accessible_description(field_, picked);
  }

  const auto line = model_.status_line();
  // Rebuilding would destroy the connect-again button along with its focus, and any text selected
  // in the detail, so an unchanged line is left as it stands.
  if (shown_status_ != line) render_status(line);
  connect_.set_sensitive(model_.connect_enabled());
  // Cleared before the callback runs, so text that the callback puts in the field counts as an
  // edit. The callback receives the number of rows on display, which is 0 while the list is
  // hidden, even if the model has rows.
  rendering_ = false;
  if (on_render) on_render(shown_list ? rows.size() : 0);
}

// Replaces everything in the status box. A line that is no problem becomes one quiet text; a
// problem gets a symbol beside a column with the message, a selectable detail if there is one, and
// the buttons the line asks for. take_keyboard() relies on connect_again_ being null whenever no
// such button exists.
void StartViewWidget::render_status(const StartViewModel::StatusLine &line) {
  shown_status_ = line;
  connect_again_ = nullptr;  // goes with the status line
  while (auto *child = status_.get_first_child()) status_.remove(*child);
  if (line.kind != StartViewModel::StatusLine::Kind::Problem) {
    auto *label = make_text(line.text, "zul-secondary");
    label->set_hexpand(true);
    status_.append(*label);
  } else {
    auto *symbol = make_symbol(line.icon, line.tint);
    symbol->set_valign(Gtk::Align::START);  // on the label's first line
    status_.append(*symbol);
    auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    auto *label = make_text(line.text, tint_class(line.tint));
    label->set_max_width_chars(1);
    label->set_hexpand(true);
    texts->append(*label);
    if (!line.detail.empty()) {
      auto *detail = make_text(line.detail, "zul-secondary");
      detail->set_max_width_chars(1);
      detail->set_hexpand(true);
      detail->set_selectable(true);
      texts->append(*detail);
    }
    if (line.connect_again) {
      // The lost session's own connection, sign-in included: one click.
      auto *again = Gtk::make_managed<Gtk::Button>();
      screens_access_key(*again, AccessControl::StartConnectAgain);
      // Kept for take_keyboard(). It is cleared at the top of this method before the old children
      // are removed, so it does not outlive its button through a rebuild.
      connect_again_ = again;
      again->set_name("connect-again");
      again->add_css_class("suggested-action");
      again->set_halign(Gtk::Align::START);
      again->set_margin_top(6);
      again->signal_clicked().connect([this] { model_.connect_again(); });
      texts->append(*again);
      // Where it is once laid out (for the logs and the drives).
      Glib::signal_timeout().connect_once(sigc::track_obj(
                                              [again] {
                                                // The timer is tied to the button by track_obj: if
                                                // the button is destroyed within the 400
                                                // milliseconds, the callback is dropped and `again`
                                                // is never used after its end. A button that has
                                                // left its window has no root, and then nothing is
                                                // logged.
                                                double x = 0, y = 0;
                                                auto *root = dynamic_cast<Gtk::Widget *>(again->get_root());
                                                if (!root || !again->translate_coordinates(*root, again->get_width() / 2.0,
                                                                                           again->get_height() / 2.0, x, y))
                                                  return;
                                                ZUL_LOG_INFO("ZUL:viewer", "Start screen button: \"{}\" {},{}",
                                                             without_mnemonic(again->get_label()), int(x), int(y));
                                              },
                                              *again),
                                          400);
    }
    if (line.diagnose) {
      auto *diagnose = Gtk::make_managed<Gtk::Button>();
      screens_access_key(*diagnose, AccessControl::StartDiagnose);
      diagnose->add_css_class("flat");
      diagnose->add_css_class("link");
      diagnose->add_css_class("zul-inline-link");
      diagnose->set_halign(Gtk::Align::START);
      diagnose->signal_clicked().connect([this] { model_.diagnose(); });
      texts->append(*diagnose);
      log_placed_buttons(status_, "Start screen");
    } else {
      set_accessible_label(status_, line.detail.empty() ? line.text : line.text + "\n" + line.detail);
    }
    status_.append(*texts);
  }
}

// The two change handlers use the model and the log-in button. They are cut off first, so that a
// change of text while the widgets are taken down cannot call into an object that is already half
// gone.
AuthenticationPromptWidget::~AuthenticationPromptWidget() {
  for (sigc::connection &c : field_connections_) c.disconnect();
}

// Lays out the sign-in from top to bottom and ends with a render() that sets the log-in button. A
// failure from an earlier attempt appears above the fields and is also given to both of them as
// their description.
AuthenticationPromptWidget::AuthenticationPromptWidget(const AuthenticationPromptState &state, Clipboard &clipboard,
                                                       MainLoop &loop)
    : model_(state) {
  install_style();
  append(*screens_title(AuthenticationPromptModel::title()));
  auto *block = screens_secondary_block();
  block->append(*make_text(AuthenticationPromptModel::subtitle()));
  block->append(*Gtk::make_managed<CopyableTextRow>(model_.host_text(), clipboard, loop));
  append(*block);
  append(*screens_spacer(8));
  if (auto failure = model_.failure_text())
    append(*screens_symbol_label(AuthenticationPromptModel::kFailureSymbol, *failure, Tint::Red));

  username_.set_placeholder_text(tr("Username"));
  set_accessible_label(username_, tr("Username"));
  // The known user name goes in before the handler is connected, as the password does below. Their
  // handlers call render(), which uses log_in_, and that button is made only further down.
  username_.set_text(model_.credentials().username());
  field_connections_.push_back(username_.signal_changed().connect([this] {
    model_.set_username(username_.get_text());
    render();
  }));
  append(username_);

  PasswordFieldModel field;
  field.placeholder = tr("Password");
  // The model decides which field starts: the same answer is used here and again when the screen
  // is mapped.
  field.focused = model_.focus_password();
  field.on_submit = [this] { model_.submit(); };
  password_ = Gtk::make_managed<PasswordField>(field);
  // Return after the user name, the password not typed yet, goes on to the
  // password field: left in the user-name field, the password typed next
  // landed there, in clear on the screen.
  username_.signal_activate().connect([this] {
    if (!username_.get_text().empty() && password_->entry().get_text().empty())
      password_->entry().grab_focus();
    else
      model_.submit();
  });
  set_accessible_label(password_->entry(), tr("Password"));
  // After a rejection the focus lands in the password field: a screen
  // reader reads why with it (the line above is no control and is not read
  // by itself).
  if (auto failure = model_.failure_text()) {
    set_accessible_description(password_->entry(), *failure);
    set_accessible_description(username_, *failure);
  }
  // Must stay ahead of the connection below: the credentials come from the model and need not be
  // sent back to it, and there is no log-in button yet for render() to update.
  password_->entry().set_text(model_.credentials().password());
  field_connections_.push_back(password_->signal_changed().connect([this] {
    model_.set_password(password_->entry().get_text());
    render();
  }));
  append(*password_);

  screens_access_key(show_password_, AccessControl::SignInShowPassword);
  show_password_.signal_toggled().connect([this] {
    model_.set_show_password(show_password_.get_active());
    password_->set_revealed(show_password_.get_active());
  });
  password_->signal_revealed().connect([this](bool revealed) {
    // The checkbox and the field's own peek toggle follow each other. Toggling one sets the other,
    // which signals back; the comparison finds them equal by then and the round ends.
    if (show_password_.get_active() != revealed) show_password_.set_active(revealed);
  });
  append(show_password_);
  append(*screens_spacer(32));

  log_in_ = make_wide_button(tr("Log In"));
  screens_access_key(*log_in_, AccessControl::SignInLogIn);
  log_in_->add_css_class("suggested-action");
  log_in_->signal_clicked().connect([this] { model_.log_in(); });
  append(*log_in_);
  auto *cancel = make_wide_button(tr("Cancel"));
  screens_access_key(*cancel, AccessControl::SignInCancel);
  cancel->signal_clicked().connect([this] { model_.cancel(); });
  append(*cancel);

  // Caught on the way down, so Escape cancels wherever the focus is, before an entry can use the
  // key itself.
  screens_on_keys(*this, Gtk::PropagationPhase::CAPTURE, [this](Key key) {
    if (key != Key::Escape) return false;
    model_.cancel();
    return true;
  });
  // Return anywhere else is the default action.
  screens_on_keys(*this, Gtk::PropagationPhase::BUBBLE, [this](Key key) {
    if (key != Key::Return) return false;
    model_.log_in();
    return true;
  });
  // The field takes the focus as the screen is shown, in the same turn of
  // the main loop: keys typed as soon as the screen appears are queued
  // behind that turn and land in the field. Given later (an idle), they went
  // to no widget until the idle ran, which on a busy machine was after a
  // person or the journey had typed the user name.
  signal_map().connect([this] {
    if (model_.focus_password())
      password_->entry().grab_focus();
    else
      username_.grab_focus();
  });
  render();
}

// Only the log-in button depends on what is typed. The fields are not written here, so calling
// this from their change handlers starts no loop.
void AuthenticationPromptWidget::render() { log_in_->set_sensitive(model_.login_enabled()); }

// Shows the certificate's details with up to three warnings and asks for a decision. The time for
// the model comes from the main loop's clock, not straight from the system, so the two agree on
// what "now" is. The clipboard must be given, as it is dereferenced; the opener may be null, and
// the link then does nothing.
CertificatePromptWidget::CertificatePromptWidget(const CertificatePromptState &state, Services services, MainLoop &loop)
    : model_(state, std::chrono::system_clock::to_time_t(loop.now())) {
  install_style();
  append(*screens_title(model_.shown_title()));
  {
    // What the person is told, for the log (no secret in it).
    std::string said = model_.shown_title();
    // Each warning is optional, and only those present are logged, in the order they appear on the
    // screen.
    for (const auto &line : {model_.change_warning(), model_.expired_since_trusted_warning(), model_.warning()})
      if (line) said += " | " + *line;
    for (const auto &row : model_.rows())
      if (row.label == tr("Valid")) said += " | " + row.label + ": " + row.value;
    ZUL_LOG_INFO("ZUL:viewer", "Certificate prompt: {}", said);
  }
  auto *block = screens_secondary_block();
  block->append(*make_text(tr("You are connecting to:")));
  block->append(*Gtk::make_managed<CopyableTextRow>(model_.host_text(), *services.clipboard, loop));
  block->append(*screens_spacer(12));
  block->append(*make_text(tr("Review the certificate details to confirm it's correct.")));
  append(*block);
  append(*screens_spacer(8));
  // The three warnings are independent and may show together. Only a changed certificate is in
  // red; the other two are yellow.
  if (auto changed = model_.change_warning()) {
    auto *label = screens_symbol_label(CertificatePromptModel::kExpiredSymbol, *changed, Tint::Red);
    append(*label);
  }
  if (auto expired = model_.expired_since_trusted_warning())
    append(*screens_symbol_label(CertificatePromptModel::kExpiredSymbol, *expired, Tint::Yellow));
  if (auto warning = model_.warning())
    append(*screens_symbol_label(CertificatePromptModel::kWarningSymbol, *warning, Tint::Yellow));

  auto *grid = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  for (const auto &row : model_.rows()) {
    // The whole row is announced as one name, label and value together, so the label and a plain
    // value are hidden from assistive tools to avoid being read twice. A copyable value is a
    // button and stays reachable.
    auto *line = screens_group_box(row.label + " " + row.value);
    auto *label = Gtk::make_managed<Gtk::Label>(row.label);
    label->add_css_class("zul-secondary");
    label->set_xalign(0);
    label->set_valign(Gtk::Align::START);
    hide_from_accessibility(*label);
    label->set_width_chars(7);  // one column for every row's label
    line->append(*label);
    if (row.copyable) {
      line->append(*Gtk::make_managed<CopyableTextRow>(row.value, *services.clipboard, loop));
    } else {
      auto *value = make_text(row.value);
      value->set_max_width_chars(1);
      value->set_hexpand(!row.expired_symbol);
      hide_from_accessibility(*value);
      line->append(*value);
      if (row.expired_symbol) line->append(*make_symbol(CertificatePromptModel::kExpiredSymbol, Tint::Yellow));
    }
    grid->append(*line);
  }
  append(*grid);
  append(*screens_spacer(8));
  auto *link = Gtk::make_managed<Gtk::Button>(tr("What is a TLS certificate?"));
  link->add_css_class("flat");
  link->add_css_class("link");
  // In line with the texts above it: a text button's padding left it
  // 16 pixels further in.
  link->add_css_class("zul-inline-link");
  link->set_halign(Gtk::Align::START);
  // The pointer is copied out because `services` is this constructor's own parameter and is gone
  // when the link is clicked.
  UrlOpener *opener = services.opener;
  link->signal_clicked().connect([opener] {
    if (opener) opener->open(CertificatePromptModel::kDocumentationUrl);
  });
  append(*link);
  append(*screens_spacer(32));
  auto *trust = make_wide_button(tr("Trust Certificate"));
  screens_access_key(*trust, AccessControl::CertificateTrust);
  trust->signal_clicked().connect([this] { model_.trust(); });
  if (model_.changed()) {
    // A changed certificate takes a second, deliberate step.
    auto *confirm = Gtk::make_managed<Gtk::CheckButton>();
    // Alt+H, as each control of this prompt has its Alt+letter (T and C
    // are the buttons').
    screens_access_key(*confirm, AccessControl::CertificateConfirm);
    confirm->set_halign(Gtk::Align::START);
    // Trust starts switched off for a changed certificate and is then ruled by the box. For an
    // unchanged one no box is made and the button keeps its usual state.
    trust->set_sensitive(false);
    confirm->signal_toggled().connect([this, confirm, trust] {
      ZUL_LOG_INFO("ZUL:viewer", "Certificate prompt: confirmation {}", confirm->get_active() ? "on" : "off");
      // The model is told first, because trust_enabled() is read right after it to set the button;
      // the other way round the button would lag one click behind.
      model_.set_confirmed(confirm->get_active());
      trust->set_sensitive(model_.trust_enabled());
    });
    append(*confirm);
  }
  append(*trust);
  auto *cancel = make_wide_button(tr("Cancel"));
  screens_access_key(*cancel, AccessControl::CertificateCancel);
  cancel->signal_clicked().connect([this] { model_.cancel(); });
  append(*cancel);
  auto *hint = make_text(model_.keyboard_hint(), "zul-secondary");
  append(*hint);
  // Return presses the focused button, as in a GTK dialog; elsewhere (the
  // host's or the fingerprint's row) it does nothing: trusting is never
  // the default of a key typed on from the desktop.
  screens_on_keys(*this, Gtk::PropagationPhase::CAPTURE, [this](Key key) {
    if (key == Key::Return) {
      auto *root = get_root();
      auto *focus = root ? root->get_focus() : nullptr;
      // Climbs from the focused widget towards the prompt, as the focus may sit on something
      // inside a button. A button found on the way gets the key, and a CopyableTextRow is a button
      // as well. A CheckButton is tested by itself because in GTK 4 it is not a Gtk::Button.
      for (auto *w = focus; w != nullptr && w != this; w = w->get_parent())
        if (dynamic_cast<Gtk::Button *>(w) != nullptr || dynamic_cast<Gtk::CheckButton *>(w) != nullptr) return false;
      // Reached when nothing is focused, when the prompt itself is, or when no button encloses the
      // focus. Return is swallowed here, so it cannot set off anything further down.
      return true;
    }
    if (key != Key::Escape) return false;
    model_.cancel();
    return true;
  });
  // The focus starts on the prompt itself, on no button: a Return or Space
  // typed on from the desktop presses nothing. Tab moves through the rows to
  // the buttons; where it lands is logged (keyboard journeys wait on it).
  set_focusable(true);
  signal_map().connect([this] { grab_focus(); });
  // The handlers keep only the pointer to the name. Both names are string literals, which last for
  // the whole run.
  for (auto [button, name] : {std::pair{trust, "Trust Certificate"}, std::pair{cancel, "Cancel"}}) {
    auto entered = Gtk::EventControllerFocus::create();
    entered->signal_enter().connect([name] { ZUL_LOG_INFO("ZUL:viewer", "Certificate prompt: focus on {}", name); });
    button->add_controller(entered);
  }
  log_placed_buttons(*this, "Certificate prompt");
}

// Offers the sessions in a list with a connect and a cancel button. The keys are handled for the
// prompt as a whole, so no button needs the focus for Return or Escape to work.
SessionPromptWidget::SessionPromptWidget(const SessionPromptState &state, Clipboard &clipboard, MainLoop &loop)
    : model_(state) {
  install_style();
  append(*screens_title(SessionPromptModel::title()));
  auto *block = screens_secondary_block();
  block->append(*make_text(tr("You are connecting to:")));
  block->append(*Gtk::make_managed<CopyableTextRow>(model_.host_text(), clipboard, loop));
  append(*block);
  append(*screens_spacer(8));
  // The list works on the model's own selection by reference, so a row picked there needs no
  // copying back before connect().
  append(*Gtk::make_managed<SelectionList>(model_.list()));
  append(*screens_spacer(32));
  auto *connect = make_wide_button(tr("Connect"));
  screens_access_key(*connect, AccessControl::SessionConnect);
  connect->add_css_class("suggested-action");
  connect->signal_clicked().connect([this] { model_.connect(); });
  append(*connect);
  auto *cancel = make_wide_button(tr("Cancel"));
  screens_access_key(*cancel, AccessControl::SessionCancel);
  cancel->signal_clicked().connect([this] { model_.cancel(); });
  append(*cancel);
  // Handled on the way down because a list view uses Return itself, to activate its row; here the
  // key connects at once, whatever has the focus.
  screens_on_keys(*this, Gtk::PropagationPhase::CAPTURE, [this](Key key) {
    if (key == Key::Return) {
      model_.connect();
      return true;
    }
    if (key == Key::Escape) {
      model_.cancel();
      return true;
    }
    return false;
  });
}

// Shows the step under way with a pulsing bar. The model and the timer run only while the screen
// is mapped: mapping starts both and unmapping stops both, so a hidden screen costs nothing and
// can be shown again.
LoadingViewWidget::LoadingViewWidget(LoadingViewModel::Step step, const std::string &host,
                                     std::function<void()> completion, MainLoop &loop)
    : model_(step, host, std::move(completion), loop) {
  install_style();
  title_ = screens_title(model_.title());
  // The line limit works only together with ellipsizing: up to three lines are shown and the rest
  // is cut with an ellipsis, so a long host name cannot push the Cancel button away.
  title_->set_lines(3);
  title_->set_ellipsize(Pango::EllipsizeMode::END);
  append(*title_);
  append(progress_);
  status_ = make_text(model_.status(), "zul-secondary");
  status_->set_lines(2);
  status_->set_ellipsize(Pango::EllipsizeMode::END);
  status_->set_max_width_chars(1);
  append(*status_);
  append(*screens_spacer(32));
  // No mnemonic here: the loading screen comes up under someone typing
  // into the desktop when it goes (a reconnection), and Alt and a letter
  // meant for the desktop must not stop it (Escape does).
  auto *cancel = make_wide_button(tr("Cancel"));
  cancel->signal_clicked().connect([this] { model_.cancel(); });
  append(*cancel);
  cancel_ = cancel;
  screens_on_keys(*this, Gtk::PropagationPhase::CAPTURE, [this](Key key) {
    if (key != Key::Escape) return false;
    model_.cancel();
    return true;
  });
  model_.changed = [this] { render(); };
  signal_map().connect([this] {
    // The model is started before the texts are read, so the first ones shown already reflect
    // anything that starting changed.
    model_.appear();
    render();
    pulse_ = Glib::signal_timeout().connect([this] {
      progress_.pulse();
      // True keeps the timer going, one pulse each 100 milliseconds, until the connection is cut
      // on unmapping or in the destructor.
      return true;
    }, 100);
  });
  signal_unmap().connect([this] {
    model_.disappear();
    pulse_.disconnect();
  });
}

// Covers a screen destroyed while its timer still runs, whose callback would otherwise use a bar
// that is gone. Disconnecting a second time after an unmap does no harm.
LoadingViewWidget::~LoadingViewWidget() { pulse_.disconnect(); }

void LoadingViewWidget::take_keyboard() {
  // The screen itself, not its Cancel: keys typed on by someone who was
  // typing into the desktop (Space, Return) must not stop the attempt; only
  // Escape does, in the screen's own key handler.
  set_focusable(true);
  // Cancel is the fallback for when the screen itself cannot take the focus, so that the keyboard
  // still has a place on this screen and Escape is heard.
  if (!grab_focus() && cancel_) cancel_->grab_focus();
}

void LoadingViewWidget::render() {
  title_->set_text(shown_text(model_.title()));
  status_->set_text(shown_text(model_.status()));
}

// The model is made here, before the base class, because DialogSheet needs its sheet() and a base
// is built before the members. The second constructor takes the finished model, gives the sheet to
// the base and only then moves the pointer into model_.
ConfirmDisconnectWidget::ConfirmDisconnectWidget(const ConfirmDisconnectSheet &sheet)
    : ConfirmDisconnectWidget(std::make_unique<ConfirmDisconnectModel>(sheet)) {}

ConfirmDisconnectWidget::ConfirmDisconnectWidget(std::unique_ptr<ConfirmDisconnectModel> model)
    : DialogSheet(model->sheet()), model_(std::move(model)) {
  // From here on the parameter is empty, its pointer having moved to model_, so the body has to
  // use the member.
  auto *question = make_text(model_->question(), "zul-secondary");
  question->set_max_width_chars(1);
  add(*question);
  add(*screens_spacer(8));
  add_actions(model_->actions());
}

UnsafeDownloadPathWidget::UnsafeDownloadPathWidget(const UnsafeDownloadPathSheet &sheet, Clipboard &clipboard,
                                                   MainLoop &loop)
    : UnsafeDownloadPathWidget(std::make_unique<UnsafeDownloadPathModel>(sheet), clipboard, loop) {}

// Three choices do not fit the confirm-and-cancel answer row, so the buttons are added one by one
// as ordinary content. Built in the same two steps as the disconnect sheet, for the same reason.
UnsafeDownloadPathWidget::UnsafeDownloadPathWidget(std::unique_ptr<UnsafeDownloadPathModel> model, Clipboard &clipboard,
                                                   MainLoop &loop)
    : DialogSheet(model->sheet()), model_(std::move(model)) {
  auto *block = screens_secondary_block();
  auto *message = make_text(UnsafeDownloadPathModel::message());
  message->set_max_width_chars(1);
  block->append(*message);
  block->append(*Gtk::make_managed<CopyableTextRow>(model_->path(), clipboard, loop));
  add(*block);
  add(*screens_spacer(8));
  auto *downloads = make_wide_button(UnsafeDownloadPathModel::use_downloads_label());
  downloads->add_css_class("suggested-action");
  downloads->signal_clicked().connect([this] { model_->use_downloads(); });
  add(*downloads);
  auto *select = make_wide_button(UnsafeDownloadPathModel::select_folder_label());
  select->signal_clicked().connect([this] { choose_folder(); });
  add(*select);
  auto *anyway = make_wide_button(UnsafeDownloadPathModel::use_anyway_label());
  anyway->signal_clicked().connect([this] { model_->use_anyway(); });
  add(*anyway);
  // Without an answer row Return has no button to run, so it is given the same action as the
  // highlighted button. Keep the two in step when one changes.
  set_default_action([this] { model_->use_downloads(); });
}

// Opens the system's folder dialog over this sheet's window and passes the answer to the model.
// The sheet must be inside a window at this point, as the window pointer is dereferenced; a click
// on its button implies that.
void UnsafeDownloadPathWidget::choose_folder() {
  auto *window = dynamic_cast<Gtk::Window *>(get_root());
  // Held in a member because the dialog belongs to no container: with a local reference alone it
  // would be gone as soon as this method returned, while the person was still choosing.
  chooser_ = Gtk::FileChooserNative::create(UnsafeDownloadPathModel::select_folder_label(), *window,
                                            Gtk::FileChooser::Action::SELECT_FOLDER, tr("Select"), tr("Cancel"));
  if (auto start = UnsafeDownloadPathModel::chooser_start_folder()) chooser_->set_current_folder(Gio::File::create_for_path(*start));
  chooser_->set_modal(true);
  chooser_->signal_response().connect([this](int response) {
    std::optional<std::string> folder;
    if (response == Gtk::ResponseType::ACCEPT) {
      if (auto file = chooser_->get_file()) folder = file->get_path();
    }
    // The model hears about every answer. A cancelled dialog, or an accepted one without a file,
    // arrives as an empty optional and not as silence.
    model_->folder_chosen(folder);
  });
  chooser_->show();
}

// Makes the model first, then hands it on, as the other sheets do. The trust service, the opener
// and the clipboard are all dereferenced on the way, so none of them may be null here.
AccessibilityPromptWidget::AccessibilityPromptWidget(const AccessibilityPromptSheet &sheet, Services services,
                                                     MainLoop &loop, std::string process_name)
    : AccessibilityPromptWidget(
          std::make_unique<AccessibilityPromptModel>(sheet, *services.trust, *services.opener, loop, process_name),
          services, loop) {}

AccessibilityPromptWidget::AccessibilityPromptWidget(std::unique_ptr<AccessibilityPromptModel> model, Services services,
                                                     MainLoop &loop)
    : DialogSheet(model->sheet()), model_(std::move(model)) {
  auto *block = screens_secondary_block();
  auto *message = make_text(AccessibilityPromptModel::message());
  message->set_max_width_chars(1);
  block->append(*message);
  block->append(*Gtk::make_managed<CopyableTextRow>(model_->process_name(), *services.clipboard, loop));
  auto *footnote = make_text(AccessibilityPromptModel::footnote());
  footnote->set_max_width_chars(1);
  block->append(*footnote);
  add(*block);
  add(*screens_spacer(8));
  auto *open = make_wide_button(AccessibilityPromptModel::open_settings_label());
  open->add_css_class("suggested-action");
  open->signal_clicked().connect([this] { model_->open_settings(); });
  add(*open);
  auto *skip = make_wide_button(AccessibilityPromptModel::skip_label());
  skip->signal_clicked().connect([this] { model_->skip(); });
  add(*skip);
  // Return does what the highlighted button does, since this sheet too has no answer row.
  set_default_action([this] { model_->open_settings(); });
  // The model is active only while the sheet is on the screen; each appear() is matched by a
  // disappear() when the sheet is unmapped.
  signal_map().connect([this] { model_->appear(); });
  signal_unmap().connect([this] { model_->disappear(); });
}

// Stacks the logo, the names, the version, a table of facts, a copy button and the links. Nearly
// all of it is fixed once built; only the copy button changes later, and render() deals with that
// alone.
AboutWidget::AboutWidget(SystemInfo info, Services services, MainLoop &loop, std::string resources)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8),
      model_(std::move(info), *services.clipboard, *services.opener, loop, std::move(resources)) {
  install_style();
  set_margin(24);
  set_halign(Gtk::Align::CENTER);
  set_valign(Gtk::Align::CENTER);
  auto *logo = Gtk::make_managed<Gtk::Image>(model_.logo_path());
  logo->set_pixel_size(72);
  hide_from_accessibility(*logo);
  append(*logo);
  append(*screens_spacer(8));
  auto *names = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  auto *name = Gtk::make_managed<Gtk::Label>(app_name());
  name->add_css_class("zul-title");
  names->append(*name);
  auto *build = Gtk::make_managed<Gtk::Label>(model_.info().build_number);
  build->add_css_class("zul-secondary");
  names->append(*build);
  append(*names);
  append(*screens_spacer(8));
  auto *revision = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  revision->append(*Gtk::make_managed<Gtk::Label>(AboutModel::sdk_revision_label()));
  auto *version = Gtk::make_managed<Gtk::Label>(model_.info().version);
  version->add_css_class("zul-secondary");
  revision->append(*version);
  append(*revision);
  auto *facts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  for (const auto &[label_text, value_text] : model_.rows()) {
    auto *row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    // Both halves get the same width, the label is set to the right and the value to the left, so
    // the rows meet along one line in the middle without a grid. A value too long for its half
    // ends in an ellipsis.
    row->set_homogeneous(true);
    auto *label = Gtk::make_managed<Gtk::Label>(label_text);
    label->set_xalign(1);
    label->set_hexpand(true);
    auto *value = Gtk::make_managed<Gtk::Label>(value_text);
    value->set_xalign(0);
    value->set_hexpand(true);
    value->add_css_class("zul-secondary");
    value->set_ellipsize(Pango::EllipsizeMode::END);
    row->append(*label);
    row->append(*value);
    facts->append(*row);
  }
  append(*facts);
  append(*screens_spacer(8));
  copy_symbol_ = Gtk::make_managed<SymbolSwap>(model_.copy_symbol());
  copy_box_.append(*copy_symbol_);
  copy_box_.append(copy_label_);
  copy_.set_child(copy_box_);
  copy_.set_halign(Gtk::Align::CENTER);
  // Nothing on the button is changed here: the model reports through its changed callback, and
  // render() then sets the new text and symbol.
  copy_.signal_clicked().connect([this] { model_.copy(); });
  append(copy_);
  append(*screens_spacer(8));
  auto *links = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  auto *eula = Gtk::make_managed<Gtk::Button>(AboutModel::eula_label());
  eula->add_css_class("flat");
  eula->add_css_class("link");
  eula->signal_clicked().connect([this] { model_.open_eula(); });
  links->append(*eula);
  auto *third = Gtk::make_managed<Gtk::Button>(AboutModel::third_party_label());
  third->add_css_class("flat");
  third->add_css_class("link");
  third->signal_clicked().connect([this] { model_.open_third_party(); });
  links->append(*third);
  auto *copyright = Gtk::make_managed<Gtk::Label>(model_.info().copyright);
  copyright->add_css_class("zul-secondary");
  links->append(*copyright);
  append(*links);
  model_.changed = [this] { render(); };
  render();
}

// Sets the copy button's text, symbol and accessible name together from the model, so what is seen
// and what is read aloud cannot differ.
void AboutWidget::render() {
  copy_label_.set_text(model_.copy_label());
  copy_symbol_->set(model_.copy_symbol());
  // The button holds a box with a symbol and a label instead of a plain text, so its name is given
  // outright and has to be renewed with each change of the label.
  set_accessible_label(copy_, model_.copy_label());
}

}  // namespace zul::viewer::ui
