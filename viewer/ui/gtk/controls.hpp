// The shared controls as widgets: the sheet host (a modal layer over a
// window's content), the dialog frame and its answer row, the click-to-copy
// row, the password field, the pick-one list, the history's two buttons and
// the badges.
#pragma once

#include <gdkmm/enums.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/enums.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/listview.h>
#include <gtkmm/overlay.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/widget.h>
#include <sigc++/signal.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/main_loop.hpp"
#include "ui/gtk/common.hpp"
#include "ui/model/controls.hpp"
#include "ui/model/navigation_history.hpp"

namespace zul::viewer::ui {

// A window's content with room for one sheet above it. While a sheet is
// shown the content takes no pointer or keyboard input.
class SheetHost : public Gtk::Overlay {
 public:
  explicit SheetHost(Gtk::Widget &content);
  void present(Gtk::Widget &sheet);
  void dismiss();
  bool presenting() const { return layer_ != nullptr; }

 private:
  Gtk::Widget &content_;
  Gtk::Box *layer_ = nullptr;
};

// A dialog frame: the title in the headline style over the content, in a
// column of the model's width with 24 pixels of padding. Escape runs the
// frame's completion; Return and Escape reach the answer row first.
class DialogSheet : public Gtk::Box {
 public:
  explicit DialogSheet(DialogSheetModel model);
  void add(Gtk::Widget &child) { column_.append(child); }
  // The answer row as the column's last children: confirm above cancel.
  void add_actions(DialogActionsModel actions);
  // The confirm button follows a state that changes while the sheet shows.
  void set_confirm_disabled(bool disabled);
  // Return runs this when no answer row is given (the notices' default).
  void set_default_action(std::function<void()> action) { default_action_ = std::move(action); }
  const DialogSheetModel &model() const { return model_; }

 private:
  bool on_key(guint keyval, guint keycode, Gdk::ModifierType state);
  DialogSheetModel model_;
  std::optional<DialogActionsModel> actions_;
  std::function<void()> default_action_;
  Gtk::Box column_{Gtk::Orientation::VERTICAL, 8};
  Gtk::Button *confirm_ = nullptr;
};

class CopyableTextRow : public Gtk::Button {
 public:
  CopyableTextRow(const std::string &text, Clipboard &clipboard, MainLoop &loop);

 private:
  void render();
  CopyableTextModel model_;
  Gtk::Box box_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Label label_;
  SymbolSwap *symbol_ = nullptr;
};

// One entry with its own peek toggle; `reveal` mirrors it both ways. The
// entry's text is cleared when the field goes away.
class PasswordField : public Gtk::Box {
 public:
  explicit PasswordField(PasswordFieldModel model);
  ~PasswordField() override;
  Gtk::PasswordEntry &entry() { return entry_; }
  void set_revealed(bool revealed);
  bool revealed() const;
  sigc::signal<void(bool)> &signal_revealed() { return revealed_changed_; }
  // The text was edited (connect here, not to the entry: the wipe when the
  // field goes is not told).
  sigc::signal<void()> &signal_changed() { return text_changed_; }

 private:
  PasswordFieldModel model_;
  Gtk::PasswordEntry entry_;
  sigc::signal<void(bool)> revealed_changed_;
  sigc::signal<void()> text_changed_;
  gulong visibility_handler_ = 0;
};

// A framed list of text rows, one selected, drawn by a Gtk::ListView.
class SelectionList : public Gtk::Frame {
 public:
  explicit SelectionList(SelectionListModel<std::string> &model);
  Gtk::ListView &view() { return *view_; }

 private:
  SelectionListModel<std::string> &model_;
  Glib::RefPtr<Gtk::SingleSelection> selection_;
  Gtk::ListView *view_ = nullptr;
  Gtk::ScrolledWindow scroll_;
};

class NavigationToolbar : public Gtk::Box {
 public:
  explicit NavigationToolbar(NavigationHistory<std::string> &history);
  void render();

 private:
  NavigationHistory<std::string> &history_;
  Gtk::Button back_, forward_;
};

// The status dot and the count pill; neither decides whether it shows.
Gtk::Widget *make_badge_dot(Tint tint);
Gtk::Widget *make_badge_count(std::int64_t count);

// Accessibility: a label, a description, hidden.
void set_accessible_label(Gtk::Widget &widget, const std::string &label);
void set_accessible_description(Gtk::Widget &widget, const std::string &description);
void hide_from_accessibility(Gtk::Widget &widget);
// A control of a form row read with the row's texts: labelled by the first
// label in `texts` (itself, when it is one) and described by the others (a
// switch or a drop-down beside its title had no name of its own, and read
// as its type name).
void label_control(Gtk::Widget &control, Gtk::Widget &texts);
// A button that shows only an icon, named: GTK 4.8 reads it as its icon
// ("GtkImage", the image it is labelled by) or as nothing, its tooltip
// being its description alone.
void name_icon_button(Gtk::Widget &button, const std::string &name);

}  // namespace zul::viewer::ui
