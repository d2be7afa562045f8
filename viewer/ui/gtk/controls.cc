/*
 * Puts GTK 4 widgets in front of plain model objects: constructors lay the widgets out and connect
 * signals, a click or key goes to the model, and the look is then set from the model's state. The
 * handlers hold raw pointers to their widgets, so teardown has its own steps where a timer or a
 * signal could still fire. A sheet works in two halves: the host lays it over the content and
 * moves the keyboard into it, and the dialog frame then answers Return and Escape from there. Icon
 * buttons and rows of text get their names for screen readers through the helpers at the top,
 * since GTK can't derive them from a picture.
 */
#include "ui/gtk/controls.hpp"

#include <vector>

#include <gdkmm/enums.h>
#include <glibmm/refptr.h>
#include <glibmm/ustring.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/listview.h>
#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/object.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/stringobject.h>
#include <gtkmm/widget.h>

#include "platform/i18n.hpp"
#include "ui/gtk/window_helpers.hpp"
#include "zul/log.hpp"

namespace zul::viewer::ui {

void set_accessible_label(Gtk::Widget &widget, const std::string &label) {
  // The call takes pairs of property and value; -1 ends the list and must stay last.
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
}

void set_accessible_description(Gtk::Widget &widget, const std::string &description) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                 description.c_str(), -1);
}

void hide_from_accessibility(Gtk::Widget &widget) {
  // Concerns screen readers alone: the widget is still drawn and still takes the pointer.
  gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
}

namespace {

// Walks the tree depth first, children in sibling order, so the labels come out in the order they
// were added to their boxes. label_control() relies on this: the first one found counts as the
// title. A label ends its branch; nothing inside it is searched.
void controls_collect_labels(GtkWidget *widget, std::vector<GtkWidget *> &found) {
  if (GTK_IS_LABEL(widget)) {
    found.push_back(widget);
    return;
  }
  for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    controls_collect_labels(child, found);
}

}  // namespace

void name_icon_button(Gtk::Widget &button, const std::string &name) {
  // A labelled-by relation outranks a plain label when the name is worked out, so one left on the
  // button would hide the name set next.
  gtk_accessible_reset_relation(GTK_ACCESSIBLE(button.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
  set_accessible_label(button, name);
}

// Names a control after the texts beside it. The first label becomes the name, the second and
// third the description: for "Sound", "Plays here", "Needs a restart", the control is called
// "Sound" and described by the other two. A fourth label is ignored, and without labels the
// control is left as it was.
void label_control(Gtk::Widget &control, Gtk::Widget &texts) {
  std::vector<GtkWidget *> labels;
  controls_collect_labels(texts.gobj(), labels);
  if (labels.empty()) return;
  GtkAccessible *accessible = GTK_ACCESSIBLE(control.gobj());
  // Two ends are marked here: nullptr closes the list of labelling widgets, -1 the list of
  // relations.
  gtk_accessible_update_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY, labels.front(), nullptr, -1);
  // A drop-down takes the keyboard on the button inside it, which a screen
  // reader reads as the control: it is labelled by the title too.
  if (GTK_IS_DROP_DOWN(control.gobj()))
    for (GtkWidget *child = gtk_widget_get_first_child(control.gobj()); child;
         child = gtk_widget_get_next_sibling(child))
      if (GTK_IS_TOGGLE_BUTTON(child))
        gtk_accessible_update_relation(GTK_ACCESSIBLE(child), GTK_ACCESSIBLE_RELATION_LABELLED_BY, labels.front(),
                                       nullptr, -1);
  // The row's other texts (a subtitle, a note): two at most.
  if (labels.size() == 2)
    gtk_accessible_update_relation(accessible, GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, labels[1], nullptr, -1);
  else if (labels.size() > 2)
    gtk_accessible_update_relation(accessible, GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, labels[1], labels[2], nullptr,
                                   -1);
}

SheetHost::SheetHost(Gtk::Widget &content) : content_(content) { set_child(content); }

// Lays the sheet over the content in a layer of its own. A sheet already up is dismissed first, so
// there is one layer at a time and layer_ points to it.
void SheetHost::present(Gtk::Widget &sheet) {
  dismiss();
  layer_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  layer_->add_css_class("zul-sheet-layer");
  layer_->set_hexpand(true);
  layer_->set_vexpand(true);
  sheet.set_halign(Gtk::Align::CENTER);
  sheet.set_valign(Gtk::Align::START);
  sheet.set_margin_top(24);
  sheet.set_margin_bottom(24);
  // The sheet scrolls where the window is shorter than it is (a 600-line
  // screen, a screen at 200 %): an overlay's child is cut at the window's
  // edge, and its buttons would be out of reach below it.
  auto *scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Without sideways scrolling the scroller asks for the sheet's full width; only the height may
  // fall short and scroll.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_hexpand(true);
  scroller->set_vexpand(true);
  scroller->set_child(sheet);
  scroll_to_focus(*scroller);
  // Where the sheet stands and, once a scroll or a change of the room it
  // has (the window resized, the sheet grown) has settled, where its buttons
  // are now.
  auto settle = std::make_shared<sigc::connection>();
  // The timer's callback holds a bare reference to the sheet, so a pending one is cancelled when
  // the scroller leaves the screen. The connection is shared because this handler and relog must
  // act on the same timer.
  scroller->signal_unrealize().connect([settle] { settle->disconnect(); });
  // Restarts the 300 ms wait at each call, so a burst gives one log entry: changes at 0, 100 and
  // 200 ms are logged once, at 500 ms.
  auto relog = [settle, &sheet] {
    settle->disconnect();
    *settle = Glib::signal_timeout().connect(
        [&sheet] {
          log_placed_buttons(sheet, "Sheet");
          // False makes the timeout run once.
          return false;
        },
        300);
  };
  scroller->get_vadjustment()->signal_value_changed().connect([scroller, relog] {
    auto adjustment = scroller->get_vadjustment();
    // The adjustment's value stops at upper less the page size: 800 pixels of sheet in a room of
    // 600 can scroll by 200, and 200 is the figure logged after "of".
    ZUL_LOG_INFO("ZUL:viewer", "Sheet scrolled: {} of {}", static_cast<int>(adjustment->get_value()),
                 static_cast<int>(adjustment->get_upper() - adjustment->get_page_size()));
    relog();
  });
  // This signal tells of new bounds or page size, not of scrolling, which value_changed above
  // reports.
  scroller->get_vadjustment()->signal_changed().connect(relog);
  layer_->append(*scroller);
  add_overlay(*layer_);
  // Where its buttons stand as it comes up.
  log_placed_buttons(sheet, "Sheet");
  // Modal: the content below is out of reach while the sheet is up.
  content_.set_can_target(false);
  // Covers the content's descendants too, so Tab can't lead back to a control under the sheet.
  content_.set_can_focus(false);
  content_.set_focusable(false);
  // Drops the content's record of which child had the focus.
  gtk_widget_set_focus_child(content_.gobj(), nullptr);
  // The keyboard has to be inside the sheet: DialogSheet listens with a key controller of its own,
  // which sees only keys bound for the sheet or a widget within it.
  sheet.grab_focus();
  sheet.child_focus(Gtk::DirectionType::TAB_FORWARD);
}

// Does nothing when no sheet is up, which lets present() call it unasked. Taking the layer off the
// overlay also unrealizes the scroller and so stops its log timer. The layer is managed and may be
// gone after the removal, hence the pointer is cleared at once.
void SheetHost::dismiss() {
  if (!layer_) return;
  ZUL_LOG_INFO("ZUL:viewer", "Sheet dismissed");
  remove_overlay(*layer_);
  layer_ = nullptr;
  content_.set_can_target(true);
  content_.set_can_focus(true);
}

// The argument is moved into model_ before the body runs, so the body reads model_ throughout.
DialogSheet::DialogSheet(DialogSheetModel model)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), model_(std::move(model)) {
  add_css_class("zul-sheet");
  column_.set_size_request(static_cast<int>(model_.width), -1);
  column_.set_hexpand(false);
  auto *title = make_text(model_.title, "zul-headline");
  title->set_max_width_chars(1);  // wraps inside the column, never widens it
  column_.append(*title);
  append(column_);
  set_size_request(static_cast<int>(model_.total_width()), -1);
  auto keys = Gtk::EventControllerKey::create();
  // In the capture phase the sheet sees a key before the focused child does, so a button or text
  // field can't use up Return or Escape first.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(sigc::mem_fun(*this, &DialogSheet::on_key), false);
  add_controller(keys);
}

// The handlers reach the actions through actions_, where they are moved first, and not through the
// argument, which ends with this call. Each call appends another pair of buttons.
void DialogSheet::add_actions(DialogActionsModel actions) {
  actions_ = std::move(actions);
  confirm_ = make_wide_button(actions_->confirm_text());
  confirm_->add_css_class("suggested-action");
  confirm_->set_sensitive(!actions_->confirm_disabled);
  confirm_->signal_clicked().connect([this] { actions_->press_confirm(); });
  auto *cancel = make_wide_button(actions_->cancel_text());
  cancel->signal_clicked().connect([this] { actions_->press_cancel(); });
  column_.append(*confirm_);
  column_.append(*cancel);
}

// Without actions there is nothing to disable. The flag goes to the model as well as to the
// button, because Return calls press_confirm() on the model and doesn't pass through the button.
void DialogSheet::set_confirm_disabled(bool disabled) {
  if (!actions_) return;
  actions_->confirm_disabled = disabled;
  if (confirm_) confirm_->set_sensitive(!disabled);
}

// True stops the key here; false lets it travel on to the focused widget.
bool DialogSheet::on_key(guint keyval, guint, Gdk::ModifierType) {
  switch (map_key(keyval)) {
    case Key::Return:
      // The actions come before default_action_, which is used only in a sheet without them.
      // Return counts as handled in both cases, whatever the call did; with neither set it goes on
      // to the focused widget.
      if (actions_) {
        actions_->press_confirm();
        return true;
      }
      if (default_action_) {
        default_action_();
        return true;
      }
      return false;
    case Key::Escape:
      // A frame with both passes one action to both: answer through one.
      if (actions_) return actions_->press_cancel();
      return model_.exit_command();
    default: return false;
  }
}

CopyableTextRow::CopyableTextRow(const std::string &text, Clipboard &clipboard, MainLoop &loop)
    : model_(text, clipboard, loop) {
  add_css_class("flat");
  add_css_class("zul-copyable");
  label_.set_text(text);
  label_.add_css_class("zul-mono");
  label_.set_xalign(0);
  label_.set_hexpand(true);
  // A selectable label would take presses and drags for itself, where the whole row is meant to
  // act as one button.
  label_.set_selectable(false);
  box_.append(label_);
  symbol_ = Gtk::make_managed<SymbolSwap>(model_.symbol());
  symbol_->add_css_class("zul-copy-mark");
  box_.append(*symbol_);
  set_child(box_);
  set_hexpand(true);
  set_tooltip_text(CopyableTextModel::tooltip());
  set_accessible_label(*this, text);
  set_accessible_description(*this, CopyableTextModel::tooltip());
  // The row already carries the text as its name; with the label exposed as well it could be read
  // twice.
  hide_from_accessibility(label_);
  auto motion = Gtk::EventControllerMotion::create();
  motion->signal_enter().connect([this](double, double) { model_.set_hover(true); });
  motion->signal_leave().connect([this] { model_.set_hover(false); });
  add_controller(motion);
  signal_clicked().connect([this] { model_.activate(); });
  // Set only now, since render() needs symbol_. The call after it draws the first state, for which
  // the model has sent no change.
  model_.changed = [this] { render(); };
  render();
}

// Runs once from the constructor and then whenever the model reports a change. One flag drives
// both classes: highlighted, the row has zul-highlight and the symbol loses zul-clear; otherwise
// it is the other way round.
void CopyableTextRow::render() {
  symbol_->set(model_.symbol());
  // Clear, it keeps its room; the style sheet fades it.
  if (model_.highlighted())
    symbol_->remove_css_class("zul-clear");
  else
    symbol_->add_css_class("zul-clear");
  if (model_.highlighted())
    add_css_class("zul-highlight");
  else
    remove_css_class("zul-highlight");
}

PasswordField::PasswordField(PasswordFieldModel model)
    : Gtk::Box(Gtk::Orientation::VERTICAL), model_(std::move(model)) {
  entry_.set_show_peek_icon(true);
  gtk_password_entry_set_extra_menu(entry_.gobj(), nullptr);
  entry_.set_hexpand(true);
  g_object_set(entry_.gobj(), "placeholder-text", model_.placeholder.c_str(), nullptr);
  if (model_.style == PasswordFieldModel::Style::Plain) {
    entry_.add_css_class("flat");
    gtk_editable_set_alignment(GTK_EDITABLE(entry_.gobj()), 1.0f);
  }
  entry_.signal_changed().connect([this] { text_changed_.emit(); });
  // A C signal takes a plain function pointer, so the lambda captures nothing and gets the field
  // through the user data.
  g_signal_connect(entry_.gobj(), "activate", G_CALLBACK(+[](GtkPasswordEntry *, gpointer self) {
                     static_cast<PasswordField *>(self)->model_.submit();
                   }),
                   this);
  // The entry's text widget holds the visibility the peek icon toggles.
  GtkEditable *delegate = gtk_editable_get_delegate(GTK_EDITABLE(entry_.gobj()));
  // The handler's id is kept because the destructor has to disconnect it.
  visibility_handler_ = g_signal_connect(delegate, "notify::visibility",
                                         G_CALLBACK(+[](GObject *, GParamSpec *, gpointer self) {
                                           auto *field = static_cast<PasswordField *>(self);
                                           field->revealed_changed_.emit(field->revealed());
                                         }),
                                         this);
  append(entry_);
  // Comes after the handler is connected, but nobody can be listening to revealed_changed_ yet, so
  // a field that starts revealed announces it to no one.
  set_revealed(model_.revealed);
}

PasswordField::~PasswordField() {
  // The visibility handler carries a raw pointer to this field, so it is cut before the members
  // go.
  GtkEditable *delegate = gtk_editable_get_delegate(GTK_EDITABLE(entry_.gobj()));
  if (delegate && visibility_handler_) g_signal_handler_disconnect(delegate, visibility_handler_);
  // The typed password is wiped with the field, silently: the wipe is no
  // edit, and whoever listens (a prompt) may be torn down already, as the
  // field goes with its parent.
  text_changed_.clear();
  entry_.set_text("");
}

// The signal isn't emitted here: changing the visibility fires notify::visibility, whose handler
// emits revealed_changed_, the same path the peek icon takes. An unchanged value returns early and
// tells nobody.
void PasswordField::set_revealed(bool revealed) {
  if (revealed == this->revealed()) return;
  GtkEditable *delegate = gtk_editable_get_delegate(GTK_EDITABLE(entry_.gobj()));
  // Keeps the caret where typing stood.
  gtk_text_set_visibility(GTK_TEXT(delegate), revealed);
}

// Read from the widget, not from model_.revealed, which the peek icon doesn't update. The
// const_cast is there because the C call takes a non-const pointer.
bool PasswordField::revealed() const {
  GtkEditable *delegate = gtk_editable_get_delegate(GTK_EDITABLE(const_cast<GtkPasswordEntry *>(entry_.gobj())));
  return gtk_text_get_visibility(GTK_TEXT(delegate));
}

// The labels are copied into a string list in the model's order, so a position in the list is also
// the model's row. Items added to the model later don't appear.
SelectionList::SelectionList(SelectionListModel<std::string> &model) : model_(model) {
  add_css_class("zul-selection");
  std::vector<Glib::ustring> strings;
  for (std::size_t i = 0; i < model_.items().size(); ++i) strings.emplace_back(model_.label(i));
  auto list = Gtk::StringList::create(strings);
  selection_ = Gtk::SingleSelection::create(list);
  // With autoselect on, GTK would pick a row itself where the model has none selected. This and
  // can_unselect must be set before the selection below, which may be the invalid position.
  selection_->set_autoselect(false);
  selection_->set_can_unselect(true);
  const auto row = model_.selected_row();
  selection_->set_selected(row ? static_cast<guint>(*row) : GTK_INVALID_LIST_POSITION);
  // Connected after the first selection is made, so that one isn't written back to the model.
  // Losing the selection isn't passed on either: the model keeps its row.
  selection_->property_selected().signal_changed().connect([this] {
    const guint selected = selection_->get_selected();
    if (selected != GTK_INVALID_LIST_POSITION) model_.select_row(selected);
  });
  auto factory = Gtk::SignalListItemFactory::create();
  // Setup makes the label for a row widget, and bind below fills it in. The list view reuses row
  // widgets as it scrolls, so the text belongs in bind.
  factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem> &item) {
    auto *label = Gtk::make_managed<Gtk::Label>();
    label->set_xalign(0);
    label->set_margin(6);
    item->set_child(*label);
  });
  factory->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem> &item) {
    auto *label = dynamic_cast<Gtk::Label *>(item->get_child());
    auto string = std::dynamic_pointer_cast<Gtk::StringObject>(item->get_item());
    if (label && string) label->set_text(string->get_string());
  });
  view_ = Gtk::make_managed<Gtk::ListView>(selection_, factory);
  view_->set_show_separators(false);
  scroll_.set_child(*view_);
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_min_content_height(96);
  // The list is as high as its rows between the two limits: rows of 50 pixels in all get 96, 130
  // get 130, and 400 get 192 and scroll.
  scroll_.set_propagate_natural_height(true);
  scroll_.set_max_content_height(192);
  set_child(scroll_);
}

NavigationToolbar::NavigationToolbar(NavigationHistory<std::string> &history)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0), history_(history) {
  add_css_class("linked");
  for (auto [button, spec] : {std::pair{&back_, kBackButton}, std::pair{&forward_, kForwardButton}}) {
    button->set_child(*make_symbol(spec.symbol));
    // The buttons show only a symbol, so the label serves as tooltip here and as accessible name
    // below.
    button->set_tooltip_text(tr(spec.label));
    set_accessible_label(*button, tr(spec.label));
    append(*button);
  }
  back_.signal_clicked().connect([this] { history_.go_back(); });
  forward_.signal_clicked().connect([this] { history_.go_forward(); });
  render();
}

// Greys out a direction with nowhere to go. The click handlers only move the history and don't
// call this themselves, so it has to run after the history changes.
void NavigationToolbar::render() {
  back_.set_sensitive(history_.can_go_back());
  forward_.set_sensitive(history_.can_go_forward());
}

// The widget is managed: the container it is added to takes it over.
Gtk::Widget *make_badge_dot(Tint tint) {
  auto *dot = Gtk::make_managed<Gtk::Box>();
  dot->add_css_class("zul-badge-dot");
  dot->add_css_class(tint_class(tint));
  // The dot's colour is its text colour; the fill takes it.
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(".zul-badge-dot { background-color: currentColor; }");
  // Added to this dot's own style context, so the rule doesn't reach other widgets.
  dot->get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // An empty box has no size of its own; without this request the dot wouldn't show.
  dot->set_size_request(static_cast<int>(BadgeGeometry::kDotSize), static_cast<int>(BadgeGeometry::kDotSize));
  dot->set_margin_start(static_cast<int>(BadgeGeometry::kDotOffsetX));
  dot->set_margin_top(static_cast<int>(BadgeGeometry::kDotOffsetY));
  hide_from_accessibility(*dot);
  return dot;
}

Gtk::Widget *make_badge_count(std::int64_t count) {
  auto *pill = Gtk::make_managed<Gtk::Label>(badge_count_text(count));
  pill->add_css_class("zul-badge-count");
  // A size request is a minimum: short counts share one width, and a longer text widens the pill.
  pill->set_size_request(static_cast<int>(BadgeGeometry::kCountMinWidth), static_cast<int>(BadgeGeometry::kCountHeight));
  pill->set_single_line_mode(true);
  pill->set_margin_start(static_cast<int>(BadgeGeometry::kCountOffsetX));
  return pill;
}

}  // namespace zul::viewer::ui
