/*
 * Shows a remote folder as a table with a toolbar, a path bar and a list of transfers, and hands
 * what the person does to the view model. Control runs in a circle: a button, key or press calls
 * the model, the model calls its changed handler, and sync redraws from the model's state. The
 * table's own list holds nothing but item ids; cells look up their text by position in the model's
 * display items, so both must keep the same order. A flag marks redraws so that a selection set by
 * code is not sent back to the model. Transfers and failures are redrawn apart from the rows. Two
 * free-standing windows ask about upload conflicts and choose files to upload.
 */
#include "storage/gtk/filestorage_window.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gdkmm/enums.h>
#include <gdkmm/rectangle.h>
#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <glibmm/main.h>
#include <glibmm/refptr.h>
#include <glibmm/ustring.h>
#include <gtkmm/bitset.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/columnviewcolumn.h>
#include <gtkmm/dialog.h>
#include <gtkmm/droptarget.h>
#include <gtkmm/entry.h>
#include <gtkmm/enums.h>
#include <gtkmm/eventcontrollerkey.h>
#include <glibmm/markup.h>
#include <fmt/format.h>
#include <gtkmm/filechooser.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/multiselection.h>
#include <gtkmm/object.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/settings.h>
#include <gtkmm/stack.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "platform/helpers.hpp"
#include "platform/i18n.hpp"
#include "platform/reread.hpp"
#include "zul/log.hpp"
#include "storage/model/transfer_list.hpp"
#include "ui/model/icons.hpp"

namespace zul::viewer::storage {

// Folders have no size of their own and read "--". For files GLib counts in powers of 1000, so
// 1500000 bytes read "1.5 MB" in an English locale. It returns a new string, copied here and then
// freed.
std::string storage_size_text(const StorageItem &item) {
  if (item.is_directory()) return "--";
  gchar *text = g_format_size(item.size());
  std::string out = text;
  g_free(text);
  return out;
}

// Makes a remote name fit for one log line: valid UTF-8, no control characters and at most 80
// characters, with an ellipsis when something was left off. A name of 400 ASCII letters is first
// cut to 320 bytes, then 80 letters of it are kept.
std::string storage_log_name(std::string_view name) {
  constexpr glong kShown = 80;
  // Four bytes a character at most: the rest cannot be shown.
  const bool longer = name.size() > 4 * kShown;
  // The cut at 320 bytes may split a character, but 80 characters need at most 320 bytes, so a
  // split one is the 81st or later and is not reached by the loop.
  gchar *valid = g_utf8_make_valid(name.data(), static_cast<gssize>(longer ? 4 * kShown : name.size()));
  std::string out;
  glong count = 0;
  for (const gchar *p = valid; *p != '\0' && count < kShown; p = g_utf8_next_char(p), ++count) {
    const gunichar c = g_utf8_get_char(p);
    // Control characters and the Unicode line and paragraph separators would break the log line or
    // disappear in it. A name made of a, a newline and b comes out as three characters, the middle
    // one the replacement character.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
      out += "\uFFFD";
    else
      out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
  }
  // The count alone is not enough, because valid holds just the first 320 bytes. For 81 characters
  // of four bytes it holds 80, which is not above 80, and the ellipsis would be missing without
  // the longer flag.
  const bool cut = longer || g_utf8_strlen(valid, -1) > kShown;
  g_free(valid);
  if (cut) out += "\u2026";
  return out;
}

// The entry's time is in microseconds since the system clock's epoch and may be absent. Both an
// absent time and one that format_file_date answers with an empty text read "--", so the column is
// not left blank for an item.
std::string storage_date_text(const StorageItem &item, std::chrono::system_clock::time_point now) {
  if (!item.raw_item()->time_us) return "--";
  // As the person's locale writes a day, as the certificate prompt and the
  // rest of the viewer do (the ISO form read "2026-12-19" in every locale).
  const std::string out = format_file_date(
      std::chrono::system_clock::time_point(std::chrono::microseconds(*item.raw_item()->time_us)), now);
  return out.empty() ? "--" : out;
}

namespace {

// Key under which a cell's widget keeps a pointer to its GtkListItem. row_at reads it to turn a
// point into a row position.
constexpr const char *kFilestorageWindowRowKey = "zul-storage-row";
// Room for "Downloading 999.9 MB / 999.9 MB  12:34:56" and a name of that
// length; longer ones end in an ellipsis.
constexpr int kTransferTextChars = 42;
// Marks the widgets of the name column. Its value is not used, only whether it is set; a secondary
// press elsewhere in the row opens no menu.
constexpr const char *kFilestorageWindowNameKey = "zul-storage-name";

// Whether the point of the table lies in a name cell.
bool filestorage_window_in_name_cell(Gtk::Widget &table, double x, double y) {
  // The pick returns the deepest widget at the point, such as the label, while the mark sits on
  // the cell around it, hence the walk upwards. With the default flags insensitive widgets are
  // passed over, so nothing is found while sync_loading has the table disabled.
  for (Gtk::Widget *w = table.pick(x, y, Gtk::PickFlags::DEFAULT); w != nullptr && w != &table; w = w->get_parent())
    if (g_object_get_data(G_OBJECT(w->gobj()), kFilestorageWindowNameKey) != nullptr) return true;
  return false;
}

// Each cell's widget knows its list item, so a point maps to a row.
void filestorage_window_tag_cell(Gtk::Widget &cell, Gtk::ListItem &item) {
  // The pointer is borrowed and takes no reference: the list item holds the cell as its child.
  // Tagging once at setup is enough although cells are reused, since the list item's position is
  // asked for at the time of the press.
  g_object_set_data(G_OBJECT(cell.gobj()), kFilestorageWindowRowKey, item.gobj());
}

// Answers null both for a null widget and for one without a tag, so callers can walk the tree
// without testing first.
GtkListItem *filestorage_window_tagged(Gtk::Widget *widget) {
  return widget ? static_cast<GtkListItem *>(g_object_get_data(G_OBJECT(widget->gobj()), kFilestorageWindowRowKey))
                : nullptr;
}

// Depth-first search below a widget, which must not be null. The first tag found will do, as the
// cells of one row have list items of their own but share its position.
GtkListItem *filestorage_window_find_tag(Gtk::Widget *widget) {
  if (GtkListItem *found = filestorage_window_tagged(widget)) return found;
  for (Gtk::Widget *child = widget->get_first_child(); child != nullptr; child = child->get_next_sibling())
    if (GtkListItem *found = filestorage_window_find_tag(child)) return found;
  return nullptr;
}

// A column whose cells are labels filled from the row's item.
Glib::RefPtr<Gtk::ColumnViewColumn> filestorage_window_column(
    const std::string &title, std::function<void(Gtk::ListItem &, Gtk::Label &)> bind, bool expand) {
  // Setup builds a label once for a cell and bind fills it whenever a row is put there, so
  // anything that depends on the item belongs in bind. The bind function is copied into the
  // factory's handler and lives as long as that.
  auto factory = Gtk::SignalListItemFactory::create();
  factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem> &item) {
    auto *label = Gtk::make_managed<Gtk::Label>();
    label->set_xalign(0);
    label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    item->set_child(*label);
    filestorage_window_tag_cell(*label, *item);
  });
  factory->signal_bind().connect([bind](const Glib::RefPtr<Gtk::ListItem> &item) {
    if (auto *label = dynamic_cast<Gtk::Label *>(item->get_child())) bind(*item, *label);
  });
  auto column = Gtk::ColumnViewColumn::create(title, factory);
  column->set_expand(expand);
  column->set_resizable(true);
  return column;
}

}  // namespace

// Builds the widgets first, then connects them to the model, then draws the present state. The
// model must outlive the window, whose destructor still writes to it. The session may be null, in
// which case there are no failures to watch.
FilestorageWindow::FilestorageWindow(FilestorageViewModel &model, std::shared_ptr<StorageCoordinator> session)
    : model_(model), session_(std::move(session)), interaction_(model.loop()) {
  set_title("File Storage");
  set_default_size(720, 480);
  // The strings are item ids and serve as placeholders for rows; the cells read names, sizes and
  // dates through item_at. The selection wraps this list, so its positions are the same row
  // numbers.
  rows_ = Gtk::StringList::create({});
  selection_ = Gtk::MultiSelection::create(rows_);
  table_.set_model(selection_);
  table_.set_show_column_separators(true);
  table_.add_css_class("data-table");
  build_columns();
  build_header();
  build_drop_target();
  menu_actions_ = Gio::SimpleActionGroup::create();
  // Wraps a menu command so that it runs on menu_item_, the copy open_context_menu took, and does
  // nothing while no menu has been opened yet.
  auto with_item = [this](std::function<void(const StorageItem &)> run) {
    return [this, run] {
      if (menu_item_) run(*menu_item_);
    };
  };
  menu_actions_->add_action("open", with_item([this](const StorageItem &item) { model_.open_item(item); }));
  // With several rows selected the whole selection is downloaded, not just the row under the
  // pointer. A menu opened on one of three selected rows fetches three; with one selected the
  // command does the same as Open.
  menu_actions_->add_action("download", with_item([this](const StorageItem &item) {
    if (model_.selected_ids().size() > 1)
      model_.download_selection();
    else
      model_.open_item(item);
  }));
  menu_actions_->add_action("rename", with_item([this](const StorageItem &item) { model_.begin_rename(item.id()); }));
  // Works on the selection rather than on the item. That covers the clicked row, since
  // open_context_menu selects it first when it was not selected.
  menu_actions_->add_action("delete", with_item([this](const StorageItem &) { model_.remove_selected(); }));
  insert_action_group("storage", menu_actions_);
  // A popover parented by hand is not a regular child of the table, so the destructor has to
  // unparent it again.
  context_menu_.set_parent(table_);
  context_menu_.set_has_arrow(false);

  scroller_.set_child(table_);
  scroller_.set_vexpand(true);
  status_.set_xalign(0);
  status_.set_margin(4);
  root_.append(toolbar_);
  root_.append(path_bar_);
  root_.append(scroller_);
  failure_.set_xalign(0);
  failure_.set_margin(4);
  failure_.set_wrap(true);
  failure_.add_css_class("error");
  failure_.set_name("failure-line");
  failure_.set_visible(false);
  root_.append(failure_);
  root_.append(status_);
  set_child(root_);

  // Reports changes the person made. Those set_selection causes during a sync are skipped, as the
  // model is their source already.
  selection_->signal_selection_changed().connect([this](guint, guint) {
    if (!syncing_) sync_selection_to_model();
  });
  // Double clicks and clicks to rename come through the press bridge; the
  // table's own activation (a double click too) would open the item twice.
  build_press_bridge();
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType state) {
        // Leaves out the lock keys and pointer buttons that may also be in the state, so Caps Lock
        // does not turn a plain Escape into a modified one.
        const auto mods = state & (Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::SHIFT_MASK |
                                   Gdk::ModifierType::ALT_MASK | Gdk::ModifierType::SUPER_MASK);
        // Control and nothing else: with Control and Shift held this is false.
        const bool primary_only = mods == Gdk::ModifierType::CONTROL_MASK;
        std::optional<StorageKey> key;
        if (keyval == GDK_KEY_Escape) key = StorageKey::Escape;
        if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter) key = StorageKey::Return;
        if (keyval == GDK_KEY_Delete || keyval == GDK_KEY_BackSpace) key = StorageKey::Delete;
        // Keys other than these go on to the focused widget. This handler runs in the capture
        // phase, so returning true would keep them from the entries and the table.
        if (!key) return false;
        // Typing in the search entry keeps its own keys.
        if (search_.has_focus() && *key != StorageKey::Escape && !primary_only) return false;
        // The rename field keeps every key but Escape.
        if (rename_entry_ != nullptr && *key != StorageKey::Escape) return false;
        // The model has the first say, for instance to cancel a rename. What follows is for a
        // plain Escape it did not handle; other keys it leaves go on to the focused widget.
        if (model_.key(*key, primary_only) == KeyResult::Handled) return true;
        if (*key != StorageKey::Escape || mods != Gdk::ModifierType(0)) return false;
        // Escape with nothing of the window's own to cancel: an open
        // popover or menu closes first, a search typed is cleared, and
        // then the window closes as a dialog does (the Dashboard and About
        // close on Escape; this one kept it).
        if (new_folder_popover_.get_visible() || transfer_popover_.get_visible() || context_menu_.get_visible())
          return false;
        // The focus is usually on the text widget inside the search entry rather than on the entry
        // itself, hence the ancestor test. With "abc" typed there, the first Escape clears it and
        // the next one gets past this and closes the window.
        auto *focus = get_focus();
        if (focus && (focus == &search_ || focus->is_ancestor(search_)) && !search_.get_text().empty()) {
          search_.set_text("");
          return true;
        }
        ZUL_LOG_INFO("ZUL:viewer", "Panel closed with Escape: {}", get_title().raw());
        close();
        return true;
      },
      false);
  // Capture lets the window see a key before the table, the search entry or the rename field acts
  // on it; the exceptions above then give the key back to them.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  add_controller(keys);

  // The weak pointer expires with alive_, so a copy of this handler that is run after the window
  // has gone does nothing.
  auto weak = std::weak_ptr<bool>(alive_);
  model_.changed = [this, weak] {
    if (weak.lock()) sync();
  };
  watch_transfers();
  watch_failures();
  loading_reread_.follow([this](std::function<void()> next) {
    model_.model().is_loading_property().track(std::move(next));
  });
  // The three calls draw different parts: sync neither changes the table's sensitivity nor fills
  // the transfer list, so both need their own first call.
  sync_loading();
  sync();
  sync_transfers();
}

// Shows one failure at a time for ten seconds. The earlier timer is dropped first: with failures
// at 0 and 8 seconds, the second stays until 18 instead of vanishing at 10 with the first one's
// timer. An empty label leaves the title alone, without a colon.
void FilestorageWindow::show_failure(const std::string &title, const std::string &label) {
  failure_expiry_.disconnect();
  failure_.set_text(label.empty() ? title : title + ": " + label);
  failure_.set_visible(true);
  // Returning false from the handler ends the timer after one run.
  failure_expiry_ = Glib::signal_timeout().connect_seconds(
      [this] {
        failure_.set_visible(false);
        return false;
      },
      10);
}

// The expiry timer and the model's handler both hold this window's pointer, so they are cut off
// before the members go away. The menu must leave the table while the table still exists.
FilestorageWindow::~FilestorageWindow() {
  failure_expiry_.disconnect();
  context_menu_.unparent();
  model_.changed = nullptr;
  *alive_ = false;
}

// The three columns read the item when a cell is bound and keep no copy of it. A change to an item
// therefore shows once its row is replaced in rows_, which sync_rows and sync_editing do.
void FilestorageWindow::build_columns() {
  // The name cell: a label, or while its row is renamed a field holding the
  // name being edited (Return commits, Escape cancels through the model).
  auto names = Gtk::SignalListItemFactory::create();
  // The item's icon stays beside the name and the field alike, so the name
  // keeps its place when the field takes it.
  names->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem> &row) {
    auto *cell = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    // Hidden from assistive technologies: the name says what the row is.
    auto *icon = Gtk::manage(
        Glib::wrap(GTK_IMAGE(g_object_new(GTK_TYPE_IMAGE, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr))));
    // The width is fixed so that names line up even in a cell whose icon is cleared.
    icon->set_size_request(20, -1);
    cell->append(*icon);
    auto *stack = Gtk::make_managed<Gtk::Stack>();
    stack->set_hexpand(true);
    auto *label = Gtk::make_managed<Gtk::Label>();
    label->set_xalign(0);
    label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    stack->add(*label, "label");
    auto *entry = Gtk::make_managed<Gtk::Entry>();
    entry->set_placeholder_text(tr("Name"));
    // A plain field in the row: no frame of its own around the name.
    entry->set_has_frame(false);
    stack->add(*entry, "entry");
    cell->append(*stack);
    row->set_child(*cell);
    filestorage_window_tag_cell(*cell, *row);
    // The name cell carries the item's menu.
    g_object_set_data(G_OBJECT(cell->gobj()), kFilestorageWindowNameKey, cell->gobj());
  });
  names->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem> &row) {
    // Finds the parts by their place in the cell: the icon first, then the stack. It relies on the
    // order in which setup appended them; with another order the casts give null and the cell
    // stays as it was.
    auto *cell = row->get_child();
    auto *icon = cell ? dynamic_cast<Gtk::Image *>(cell->get_first_child()) : nullptr;
    auto *stack = icon ? dynamic_cast<Gtk::Stack *>(icon->get_next_sibling()) : nullptr;
    if (stack == nullptr) return;
    auto *label = dynamic_cast<Gtk::Label *>(stack->get_child_by_name("label"));
    auto *entry = dynamic_cast<Gtk::Entry *>(stack->get_child_by_name("entry"));
    // Null when the position is past the model's items; the cell is then emptied rather than left
    // with the text of the row it showed before.
    const StorageItem *item = item_at(row->get_position());
    if (item)
      icon->set_from_icon_name(ui::icon_name(item->icon()));
    else
      icon->clear();
    // The slash is part of the label alone: a folder "docs" shows as "docs/", while the item's
    // name stays "docs".
    if (label) label->set_text(item ? (item->is_directory() ? item->name() + "/" : item->name()) : "");
    const bool editing = item && model_.editing_id() && *model_.editing_id() == item->id();
    if (entry == nullptr) return;
    // Cells are reused. When the one that held the rename field is bound to another row, or its
    // rename is over, the pointer is dropped so the field no longer feeds the model.
    if (rename_entry_ == entry && !editing) rename_entry_ = nullptr;
    if (!editing) {
      stack->set_visible_child("label");
      return;
    }
    // The text is set before the field becomes rename_entry_. A reused field that was not the
    // current one thus fires its changed handler without that text going back to the model.
    entry->set_text(model_.edit_name());
    stack->set_visible_child("entry");
    rename_entry_ = entry;
    // The same entry is bound many times, but its handlers must be connected once, or a single
    // Return would commit the rename several times. The data set here is the sign that it was
    // done.
    if (!entry->get_data("zul-rename")) {
      entry->set_data("zul-rename", entry);
      // The name being typed is the window's as it is typed: what a rename
      // commits, whichever way it is asked.
      entry->signal_changed().connect([this, entry] {
        if (entry == rename_entry_) model_.set_edit_name(entry->get_text());
      });
      entry->signal_activate().connect([this, entry] {
        if (entry != rename_entry_) return;
        model_.set_edit_name(entry->get_text());
        model_.commit_rename();
      });
    }
    // The focus is taken later, when the cell may already have been unbound or given to another
    // row, so the field is checked again. Selecting the whole name lets typing replace it.
    run_soon(alive_, [this, entry] {
      if (entry == rename_entry_) {
        entry->grab_focus();
        entry->select_region(0, -1);
      }
    });
  });
  // A row that scrolls away or is replaced loses its cell. If rename_entry_ still pointed at the
  // field, the window's key handler would go on holding back Return and Delete as if a rename were
  // open.
  names->signal_unbind().connect([this](const Glib::RefPtr<Gtk::ListItem> &row) {
    if (auto *cell = row->get_child(); cell && cell->get_first_child())
      if (auto *stack = dynamic_cast<Gtk::Stack *>(cell->get_first_child()->get_next_sibling()))
        if (stack->get_child_by_name("entry") == rename_entry_) rename_entry_ = nullptr;
  });
  auto name_column = Gtk::ColumnViewColumn::create("Name", names);
  name_column->set_expand(true);
  name_column->set_resizable(true);
  table_.append_column(name_column);
  table_.append_column(filestorage_window_column(
      "Size",
      [this](Gtk::ListItem &row, Gtk::Label &label) {
        const StorageItem *item = item_at(row.get_position());
        label.set_text(item ? storage_size_text(*item) : "");
      },
      false));
  table_.append_column(filestorage_window_column(
      "Date Modified",
      [this](Gtk::ListItem &row, Gtk::Label &label) {
        const StorageItem *item = item_at(row.get_position());
        label.set_text(item ? storage_date_text(*item) : "");
      },
      false));
}

// The buttons call the model and do not redraw anything themselves; sync sets which of them can be
// pressed.
void FilestorageWindow::build_header() {
  toolbar_.set_spacing(4);
  toolbar_.set_margin(4);
  back_.set_icon_name("go-previous-symbolic");
  back_.set_tooltip_text("Back");
  forward_.set_icon_name("go-next-symbolic");
  forward_.set_tooltip_text("Forward");
  refresh_.set_icon_name("view-refresh-symbolic");
  refresh_.set_tooltip_text("Refresh");
  upload_.set_icon_name("document-send-symbolic");
  upload_.set_tooltip_text("Upload");
  upload_.signal_clicked().connect([this] { model_.upload(); });
  download_.set_icon_name("folder-download-symbolic");
  download_.set_tooltip_text("Download");
  download_.signal_clicked().connect([this] { model_.download_selection(); });
  delete_.set_icon_name("user-trash-symbolic");
  delete_.set_tooltip_text("Delete");
  new_folder_.set_icon_name("folder-new-symbolic");
  new_folder_.set_tooltip_text("New Folder");
  back_.signal_clicked().connect([this] { model_.go_back(); });
  forward_.signal_clicked().connect([this] { model_.go_forward(); });
  refresh_.signal_clicked().connect([this] { model_.refresh(); });
  delete_.signal_clicked().connect([this] { model_.remove_selected(); });

  auto *folder_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  new_folder_entry_.set_placeholder_text("Folder name");
  auto *create = Gtk::make_managed<Gtk::Button>("Create");
  create_folder_ = create;
  // Nothing to create until a name is typed: "Create" waits for one.
  create->set_sensitive(false);
  new_folder_entry_.signal_changed().connect(
      [this] { create_folder_->set_sensitive(!new_folder_entry_.get_text().empty()); });
  // Shared by the button and by Return in the entry, which is not held back by the button's
  // sensitivity. When the model refuses the name, the popover stays open with the text in it so it
  // can be corrected.
  auto commit = [this] {
    if (model_.create_folder(new_folder_entry_.get_text())) {
      new_folder_entry_.set_text("");
      new_folder_popover_.popdown();
    }
  };
  create->signal_clicked().connect(commit);
  new_folder_entry_.signal_activate().connect(commit);
  folder_box->append(new_folder_entry_);
  folder_box->append(*create);
  new_folder_popover_.set_child(*folder_box);
  new_folder_.set_popover(new_folder_popover_);

  g_object_set(search_.gobj(), "placeholder-text", "Search", nullptr);
  search_.set_hexpand(true);
  // GtkSearchEntry waits for a short pause in typing before it sends this signal, so the rows are
  // not filtered anew for each letter.
  search_.signal_search_changed().connect([this] { model_.set_search_text(search_.get_text()); });

  build_transfer_list();
  for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{&back_, &forward_, &refresh_, &new_folder_, &upload_, &download_, &delete_,
                                                             &search_, &transfer_button_})
    toolbar_.append(*w);
  path_bar_.set_spacing(2);
  path_bar_.set_margin_start(4);
  path_bar_.add_css_class("linked");
}

// Builds the fixed frame around the transfers; sync_transfers fills the list and the actions. The
// actions lie below the scrolled part, so "Cancel All" stays in view however many rows there are.
void FilestorageWindow::build_transfer_list() {
  auto *content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  auto *icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("emblem-synchronizing-symbolic");
  content->append(*icon);
  transfer_badge_.add_css_class("badge");
  content->append(transfer_badge_);
  transfer_button_.set_child(*content);
  transfer_button_.set_tooltip_text("Transfers");
  transfer_list_.set_spacing(6);
  transfer_list_.set_margin(6);
  // As tall as the rows up to its height, then the rows scroll.
  transfer_scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  transfer_scroll_.set_propagate_natural_height(true);
  transfer_scroll_.set_max_content_height(kTransferListHeight);
  transfer_scroll_.set_child(transfer_list_);
  transfer_panel_.append(transfer_scroll_);
  transfer_actions_.set_margin_start(6);
  transfer_actions_.set_margin_end(6);
  transfer_actions_.set_margin_bottom(6);
  transfer_panel_.append(transfer_actions_);
  transfer_popover_.set_child(transfer_panel_);
  transfer_button_.set_popover(transfer_popover_);
}

// Returns the dropped paths in their order. A value of another type or an empty list gives an
// empty result, which the drop handler takes as a refusal. Files without a local path are left
// out, and the others are still returned.
std::vector<std::string> dropped_local_paths(const Glib::ValueBase &value) {
  std::vector<std::string> paths;
  if (!G_VALUE_HOLDS(value.gobj(), GDK_TYPE_FILE_LIST)) return paths;
  auto *list = static_cast<GdkFileList *>(g_value_get_boxed(value.gobj()));
  if (list == nullptr) return paths;
  // The list's nodes belong to the caller but the files in it do not, so it is freed further down
  // with g_slist_free and the files are not unreferenced.
  GSList *files = gdk_file_list_get_files(list);
  for (GSList *f = files; f != nullptr; f = f->next) {
    // Only files of this machine can be read for an upload.
    if (gchar *path = g_file_get_path(G_FILE(f->data))) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_slist_free(files);
  return paths;
}

void FilestorageWindow::build_drop_target() {
  drop_target_ = Gtk::DropTarget::create(GDK_TYPE_FILE_LIST, Gdk::DragAction::COPY);
  // Returning false tells the source that the drop was not taken. Whether uploads are possible is
  // asked at the drop itself, since it can change while the window is open.
  drop_target_->signal_drop().connect(
      [this](const Glib::ValueBase &value, double, double) {
        if (!model_.upload_available()) return false;
        const auto paths = dropped_local_paths(value);
        if (paths.empty()) return false;
        model_.drop_files(paths);
        return true;
      },
      false);
  // The target is the scroller rather than the table, so it covers the whole area the table is
  // shown in.
  scroller_.add_controller(drop_target_);
}

// Connects the table to interaction_, which decides whether presses mean opening or renaming.
// on_press reports the presses to it, and it answers through the functions set here.
void FilestorageWindow::build_press_bridge() {
  interaction_.on_double_click = [this](const StorageItem &item) { model_.open_item(item); };
  interaction_.on_click_selected = [this](const StorageItem &item) {
    // A click into the row's own name field keeps what is typed there.
    if (model_.editing_id() == item.id()) return;
    model_.begin_rename(item.id());
  };
  // The selection must be exactly this one item. With a and b selected the answer for a is no, and
  // so it is when nothing is selected.
  interaction_.still_only_selected = [this](const StorageItem &item) {
    return model_.selected_ids() == std::set<std::string>{item.id()};
  };
  // Every press of the primary button in the window, seen before the table
  // takes it (so the selection is the one from before the press) and left
  // to the table afterwards. The presses are counted here: a gesture of
  // the window is cancelled when a row's own gesture claims the press.
  // gtkmm has no wrapper of the legacy controller: the C one.
  GtkEventController *presses = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(presses, GTK_PHASE_CAPTURE);
  g_signal_connect(presses, "event",
                   G_CALLBACK(+[](GtkEventControllerLegacy *, GdkEvent *event, gpointer self) -> gboolean {
                     return static_cast<FilestorageWindow *>(self)->on_press(event);
                   }),
                   this);
  // The widget takes over the controller, so it is not released here, and the handler that holds
  // this window's pointer goes away with the window's widget.
  gtk_widget_add_controller(GTK_WIDGET(gobj()), presses);
}

// Returns true, which stops the press, when it opened the menu, and false for everything else so
// that the table and the other widgets still get it. Primary presses are counted and passed to
// interaction_; releases, motion and other buttons are ignored.
bool FilestorageWindow::on_press(GdkEvent *event) {
  if (gdk_event_get_event_type(event) != GDK_BUTTON_PRESS) return false;
  const guint button = gdk_button_event_get_button(event);
  if (button != GDK_BUTTON_PRIMARY && button != GDK_BUTTON_SECONDARY) return false;
  double wx = 0, wy = 0;
  if (!gdk_event_get_position(event, &wx, &wy)) return false;
  // Event positions are in the surface's coordinates.
  double sx = 0, sy = 0;
  // The surface can be larger than the window's content, for example by a shadow. With a transform
  // of 12, an event at x 100 is at x 88 in the window.
  get_surface_transform(sx, sy);
  wx -= sx;
  wy -= sy;
  double tx = 0, ty = 0;
  // This also succeeds for a point outside the table, such as one on the toolbar. The pick in
  // row_at then finds nothing, so no row is reported.
  const bool in_table = translate_coordinates(table_, wx, wy, tx, ty);
  if (button == GDK_BUTTON_SECONDARY) {
    // The menu of the row whose name cell was clicked; the table does not
    // see the press, so a selection of several rows that holds this one
    // stays.
    const auto row = in_table && filestorage_window_in_name_cell(table_, tx, ty) ? row_at(tx, ty) : std::nullopt;
    // No menu outside the name cells: the press goes on to the table as usual.
    if (!row) return false;
    open_context_menu(*row, tx, ty);
    return true;
  }
  auto settings = get_settings();
  // Falls back to 400 milliseconds and 5 pixels when there are no GTK settings.
  const int double_time = settings ? settings->property_gtk_double_click_time().get_value() : 400;
  const int double_distance = settings ? settings->property_gtk_double_click_distance().get_value() : 5;
  const guint32 time = gdk_event_get_time(event);
  // Compares with the press just before, not with the first of the series. At 400 milliseconds,
  // presses at 1000, 1300 and 1650 in one place count 1, 2 and 3, and one at 2100 starts again at
  // 1. The times are unsigned 32-bit numbers, so the difference stays right when the clock wraps
  // round.
  if (press_count_ > 0 && time - last_press_time_ <= static_cast<guint32>(double_time) &&
      std::abs(wx - last_press_x_) <= double_distance && std::abs(wy - last_press_y_) <= double_distance)
    ++press_count_;
  else
    press_count_ = 1;
  last_press_time_ = time;
  last_press_x_ = wx;
  last_press_y_ = wy;
  TablePress press;
  press.click_count = press_count_;
  const GdkModifierType mods = gdk_event_get_modifier_state(event);
  press.command_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (in_table) press.row = row_at(tx, ty);
  if (press.row) {
    auto bits = selection_->get_selection();
    // True if the pressed row was selected alone before this press. With rows 2 and 3 selected, a
    // press on 2 gives false, although the table may then leave 2 as the only one.
    press.row_only_selected = bits->get_size() == 1 && bits->contains(static_cast<guint>(*press.row));
  }
  interaction_.mouse_down(press);
  return false;
}

// Turns a point in the table's coordinates into a row position, or nothing for empty space and
// column titles. A point on a cell finds the tag on the way up; one beside the cells reaches the
// row widget, and its cells are searched instead.
std::optional<guint> FilestorageWindow::row_at(double x, double y) {
  Gtk::Widget *picked = table_.pick(x, y, Gtk::PickFlags::DEFAULT);
  // Up to a tagged cell, or to the row, whose cells carry the tag.
  for (Gtk::Widget *w = picked; w != nullptr && w != &table_; w = w->get_parent()) {
    // A list item that is bound to no row answers with GTK's invalid position, the largest
    // unsigned number, for which item_at finds no item.
    if (GtkListItem *item = filestorage_window_tagged(w)) return gtk_list_item_get_position(item);
    if (w->get_css_name() == "row") {
      if (GtkListItem *item = filestorage_window_find_tag(w)) return gtk_list_item_get_position(item);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The pointer leads into the model's own list and holds until that list changes, so use it at once
// and copy the item to keep it, as open_context_menu does.
const StorageItem *FilestorageWindow::item_at(guint position) const {
  const auto &items = model_.display_items();
  return position < items.size() ? &items[position] : nullptr;
}

// The function given here turns the model's title into the one shown; an empty function means the
// model's title as it is. It is kept because sync sets the title anew at each change.
void FilestorageWindow::set_session_title(std::function<std::string(const std::string &)> title) {
  session_title_ = std::move(title);
  set_title(session_title_ ? session_title_(model_.title()) : model_.title());
}

// Redraws from the model everything but the transfers and the table's sensitivity. The flag stays
// set throughout, since the rows and the rename field both change the selection and that must not
// reach the model as a choice of the person's.
void FilestorageWindow::sync() {
  syncing_ = true;
  set_title(session_title_ ? session_title_(model_.title()) : model_.title());
  back_.set_sensitive(model_.history().can_go_back());
  forward_.set_sensitive(model_.history().can_go_forward());
  delete_.set_sensitive(!model_.selected_ids().empty());
  download_.set_visible(model_.download_available());
  download_.set_sensitive(model_.download_enabled());
  new_folder_.set_sensitive(model_.upload_available());
  upload_.set_sensitive(model_.upload_available());
  // The rows come before the rename field: sync_editing replaces single rows by their number in
  // the display items, so rows_ must match that list by then.
  sync_rows();
  sync_editing();
  sync_path_bar();
  status_.set_text(model_.model().is_loading() ? "Loading…"
                                               : std::to_string(model_.display_items().size()) + " items");
  syncing_ = false;
}

// Disables the table while a listing is under way and gives the keyboard focus back afterwards if
// the table had it.
void FilestorageWindow::sync_loading() {
  const bool loading = model_.model().is_loading();
  // Nothing to do when the table already matches: loading and insensitive, or neither. A repeated
  // notice thus does not overwrite the remembered focus.
  if (loading == !table_.get_sensitive()) return;
  if (loading) {
    // Read before the table is disabled, because GTK takes the focus away from an insensitive
    // widget.
    Gtk::Widget *focus = get_focus();
    table_had_focus_ = focus && (focus == &table_ || focus->is_ancestor(table_));
  }
  table_.set_sensitive(!loading);
  status_.set_text(loading ? "Loading…" : std::to_string(model_.display_items().size()) + " items");
  if (!loading && table_had_focus_) {
    table_had_focus_ = false;
    table_.grab_focus();
  }
}

// Brings the table's rows and then its selection in line with the model. The selection is set even
// when the rows stay, as it may be the one thing that changed.
void FilestorageWindow::sync_rows() {
  const auto &items = model_.display_items();
  // A change of the selection alone keeps the rows (and the scroll
  // position and focus with them); new rows rebind every cell.
  if (items != shown_items_) {
    std::vector<Glib::ustring> ids;
    ids.reserve(items.size());
    for (const auto &item : items) ids.emplace_back(item.id());
    // Replaces the whole list in a single change, so the table does not pass through a half-filled
    // state.
    rows_->splice(0, rows_->get_n_items(), ids);
    shown_items_ = items;
    // What the first rows read, as the table shows them (for a person
    // reading the log, and the journeys).
    std::string said;
    // At most five rows go into the log, with the total after them. Names pass through
    // storage_log_name, so a newline in one cannot split the entry.
    for (std::size_t i = 0; i < std::min<std::size_t>(items.size(), 5); ++i)
      said += fmt::format("{}{} | {} | {}", i == 0 ? "" : "; ", storage_log_name(items[i].name()), storage_size_text(items[i]),
                          storage_date_text(items[i]));
    if (!items.empty()) ZUL_LOG_INFO("ZUL:viewer", "File Storage rows: {} ({} in all)", said, items.size());
  }
  const auto &selected = model_.selected_ids();
  auto bits = Gtk::Bitset::create();
  for (guint i = 0; i < items.size(); ++i)
    if (selected.count(items[i].id()) != 0) bits->add(i);
  // The mask names the rows that are to be changed, here the whole list, so a row without a bit
  // becomes unselected. With four rows and the second selected, bits holds 1 and the mask 0 to 3.
  // A selected id that is not on show sets no bit.
  auto mask = Gtk::Bitset::create();
  mask->add_range(0, static_cast<guint>(items.size()));
  selection_->set_selection(bits, mask);
}

// A press on an unselected row selects that row alone; on a selected one the whole selection
// stays, so Delete and Download can work on several. The point is in the table's coordinates,
// which the popover needs as a child of the table.
void FilestorageWindow::open_context_menu(guint position, double x, double y) {
  const StorageItem *item = item_at(position);
  if (item == nullptr) return;
  if (model_.selected_ids().count(item->id()) == 0) model_.set_selected_ids({item->id()});
  // A copy, because the model's list may be replaced while the menu is open.
  menu_item_ = *item;
  auto menu = Gio::Menu::create();
  auto section = Gio::Menu::create();
  for (const ContextMenuEntry &entry : model_.context_menu(*item)) {
    // A separator closes the current section and starts the next; the last section has none after
    // it and is added behind the loop.
    if (entry.separator) {
      menu->append_section(section);
      section = Gio::Menu::create();
      continue;
    }
    // Entries are told apart by their translated titles, so the model must title them with the
    // same texts. An entry that matches none of the three below gets the delete action; a new kind
    // of entry needs a line of its own here.
    std::string action = "storage.delete";
    if (entry.title == tr("Open")) action = "storage.open";
    if (entry.title == tr("Download")) action = "storage.download";
    if (entry.title == tr("Rename")) action = "storage.rename";
    // The group knows its actions without the prefix: leaving out the eight characters of
    // "storage." turns "storage.open" into "open".
    if (auto simple = std::dynamic_pointer_cast<Gio::SimpleAction>(menu_actions_->lookup_action(action.substr(8))))
      simple->set_enabled(entry.enabled);
    section->append(entry.title, action);
  }
  menu->append_section(section);
  context_menu_.set_menu_model(menu);
  Gdk::Rectangle where(static_cast<int>(x), static_cast<int>(y), 1, 1);
  context_menu_.set_pointing_to(where);
  context_menu_.popup();
}

// Switches name cells between label and field by replacing their rows, which makes the table bind
// them again. It returns early when neither the edited id nor any row has changed.
void FilestorageWindow::sync_editing() {
  // The bridge names the rows whose name cells change mode.
  const auto rows = interaction_.update(model_.display_items(), model_.editing_id());
  if (model_.editing_id() == shown_editing_ && rows.empty()) return;
  // True when a rename ended and no other took its place. The field that had the focus is gone
  // then, so the table gets it back below.
  const bool ended = shown_editing_ && !model_.editing_id();
  shown_editing_ = model_.editing_id();
  const auto &items = model_.display_items();
  // The same rows again: their cells bind afresh.
  for (std::size_t row : rows)
    rows_->splice(static_cast<guint>(row), 1, {Glib::ustring(items[row].id())});
  // A replaced row comes back unselected, so the selection is set again. The items themselves are
  // the ones already shown, and sync_rows leaves the rows alone this time.
  if (!rows.empty()) sync_rows();
  if (ended) table_.grab_focus();
}

// Hands the model the complete set of ids selected in the table, built from the rows on show. With
// rows a, b, c and positions 0 and 2 selected, the set is a and c.
void FilestorageWindow::sync_selection_to_model() {
  std::set<std::string> ids;
  auto bits = selection_->get_selection();
  const auto &items = model_.display_items();
  for (guint i = 0; i < items.size(); ++i)
    if (bits->contains(i)) ids.insert(items[i].id());
  model_.set_selected_ids(std::move(ids));
}

// Rebuilds the buttons when the path has changed and otherwise keeps them, so a sync for another
// reason does not replace a button that is being pressed or has the focus.
void FilestorageWindow::sync_path_bar() {
  const auto buttons = model_.path_bar();
  std::string key;
  for (const auto &b : buttons) key += b.path + '\n';
  // At the root there are no path buttons and the key is empty, the same as before anything was
  // drawn. The test for a child makes sure the "/" button is added the first time.
  if (key == shown_path_bar_ && path_bar_.get_first_child() != nullptr) return;
  shown_path_bar_ = key;
  while (Gtk::Widget *child = path_bar_.get_first_child()) path_bar_.remove(*child);
  // The handler keeps its own copy of the path, since the list of buttons it comes from ends with
  // this method.
  auto add = [this](const std::string &title, const std::string &path, bool primary) {
    auto *button = Gtk::make_managed<Gtk::Button>(title);
    button->add_css_class("flat");
    if (primary) button->add_css_class("suggested-action");
    button->signal_clicked().connect([this, path] { model_.list(path); });
    path_bar_.append(*button);
  };
  // An empty path re-lists the current folder: the root is asked for by name.
  add("/", "/", buttons.empty());
  for (const auto &b : buttons) add(b.title, b.path, b.primary);
}

// The announcement comes before the change lands: redrawn after it.
void FilestorageWindow::watch_transfers() {
  transfers_reread_.follow([this](std::function<void()> next) { model_.transfer().track_items(std::move(next)); });
}

void FilestorageWindow::watch_failures() {
  if (!session_) return;
  // Called from inside the coordinator's change: the list is redrawn after it.
  session_->watch_failed(alive_, failures_reread_.trigger());
  // Failures that came while the window was hidden are shown once it appears. That happens after
  // the map signal is over, so the window is checked again in case it was hidden meanwhile.
  signal_map().connect([this, weak = std::weak_ptr<bool>(alive_)] {
    run_soon(weak, [this] {
      if (session_ && !session_->failed().empty() && get_mapped()) show_failures();
    });
  });
}

// Redraws the list and opens it when there are more failures than last time: going from 2 to 3
// opens it, removing one does not. The count is also updated while the window is hidden. It uses
// session_ without a test, so call it only when there is a session.
void FilestorageWindow::sync_failures() {
  const std::size_t count = session_->failed().size();
  const bool more = count > failures_shown_;
  failures_shown_ = count;
  sync_transfers();
  // A new failure is shown where it happened, with its reason.
  if (more && get_mapped()) show_failures();
}

void FilestorageWindow::show_failures() {
  transfer_popover_.popup();
  ZUL_LOG_INFO("ZUL:viewer", "Transfer list shown with {} failed", session_->failed().size());
}

// Draws the running transfers and then the failed ones. While the list has the same make-up, texts
// and bars are updated in their existing widgets; otherwise the rows are built anew. Rebuilding at
// each progress step would replace a Stop button in the middle of a press.
void FilestorageWindow::sync_transfers() {
  const auto &queue = model_.transfer();
  const TransferButtonState state = transfer_button_state(queue);
  transfer_button_.set_sensitive(state.enabled);
  transfer_badge_.set_text(state.badge.value_or(""));
  transfer_badge_.set_visible(state.badge.has_value());
  std::vector<const StorageTransfer *> ordered;
  for (const auto &[id, t] : queue.items()) ordered.push_back(&t);
  // Ordering by id gives the rows a fixed place and makes the shape text below comparable from one
  // call to the next.
  std::sort(ordered.begin(), ordered.end(), [](auto *a, auto *b) { return a->id < b->id; });
  const std::vector<FailedTransfer> none;
  const auto &failed = session_ ? session_->failed() : none;
  const bool can_retry = session_ && session_->can_retry();
  // What the list holds apart from the progress: the same list gets its
  // texts and bars set where they are.
  std::string shape;
  // With upload 3 and download 5 running, no failures, no retry possible and "Cancel All" shown,
  // the shape is "t3u", "t5d" and "-a" on three lines. Whatever changes which widgets exist, or
  // what a failed row says, must be part of it, or the old rows stay.
  for (const StorageTransfer *t : ordered)
    shape += "t" + std::to_string(t->id) + (t->kind == StorageTransfer::Kind::Upload ? "u" : "d") + '\n';
  for (const FailedTransfer &f : failed)
    shape += "f" + std::to_string(f.id) + '\n' + f.names + '\n' + f.title + '\n' + f.label + '\n' + f.reason + '\n';
  shape += can_retry ? "r" : "-";
  shape += state.show_cancel_all ? "a" : "-";
  // One line per name (at most three, the overflow below them), and two
  // status lines: the sizes, then the time left or a blank that keeps the
  // row's height.
  auto texts_of = [](const TransferRow &row) {
    std::string names;
    for (const auto &n : row.names) names += (names.empty() ? "" : "\n") + n;
    return std::pair<std::string, std::string>(names, row.status_line + "\n" + row.eta_line);
  };
  auto set_bar = [](Gtk::ProgressBar &bar, const TransferRow &row) {
    // Without a known fraction the bar moves a step at each redraw to show that something is going
    // on.
    if (row.fraction)
      bar.set_fraction(*row.fraction);
    else
      bar.pulse();
  };
  // An equal shape means the same ids in the same order, so the i-th transfer belongs to the i-th
  // stored row.
  if (shape == shown_transfer_shape_ && shown_transfers_.size() == ordered.size()) {
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      const TransferRow row = transfer_row(*ordered[i]);
      const ShownTransfer &shown = shown_transfers_[i].second;
      const auto [names, status] = texts_of(row);
      // Texts are set only when they differ, which spares the label a new layout.
      if (shown.names->get_text().raw() != names) shown.names->set_text(names);
      if (shown.status->get_text().raw() != status) shown.status->set_text(status);
      set_bar(*shown.bar, row);
    }
    // The button's state was set above from the queue alone. Failures must stay reachable when
    // nothing is running, so they enable it again.
    if (!failed.empty()) transfer_button_.set_sensitive(true);
    return;
  }
  shown_transfer_shape_ = shape;
  // The entries point to widgets owned by the rows about to be removed, so they go at the same
  // time.
  shown_transfers_.clear();
  while (Gtk::Widget *child = transfer_list_.get_first_child()) transfer_list_.remove(*child);
  while (Gtk::Widget *child = transfer_actions_.get_first_child()) transfer_actions_.remove(*child);
  for (const StorageTransfer *t : ordered) {
    const TransferRow row = transfer_row(*t);
    auto *line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto *icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(t->kind == StorageTransfer::Kind::Upload ? "go-up-symbolic" : "go-down-symbolic");
    line->append(*icon);
    auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_hexpand(true);
    const auto [names, status_text] = texts_of(row);
    // The texts keep one width whatever they say, so the list does not
    // grow and shrink with each progress step and Stop stays under the
    // pointer that is about to press it.
    auto fixed_width = [](Gtk::Label &label) {
      label.set_xalign(0);
      label.set_ellipsize(Pango::EllipsizeMode::END);
      label.set_width_chars(kTransferTextChars);
      label.set_max_width_chars(kTransferTextChars);
    };
    auto *name = Gtk::make_managed<Gtk::Label>(names);
    fixed_width(*name);
    // Each name on its line keeps its start and its end.
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    name->set_name("transfer-names");
    texts->append(*name);
    if (row.overflow) {
      auto *more = Gtk::make_managed<Gtk::Label>(*row.overflow);
      more->set_xalign(0);
      more->add_css_class("caption");
      more->add_css_class("dim-label");
      more->set_name("transfer-more");
      texts->append(*more);
    }
    auto *bar = Gtk::make_managed<Gtk::ProgressBar>();
    set_bar(*bar, row);
    texts->append(*bar);
    auto *status = Gtk::make_managed<Gtk::Label>(status_text);
    fixed_width(*status);
    status->set_name("transfer-status");
    status->add_css_class("caption");
    status->add_css_class("dim-label");
    texts->append(*status);
    line->append(*texts);
    auto *stop = Gtk::make_managed<Gtk::Button>();
    stop->set_icon_name("process-stop-symbolic");
    stop->set_tooltip_text("Stop");
    {
      // The button has an icon and no text, so assistive technologies need a name for it.
      const std::string cancel = tr("Cancel");
      gtk_accessible_update_property(GTK_ACCESSIBLE(stop->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, cancel.c_str(), -1);
    }
    // The handler keeps the id and not the pointer: the transfer may have finished and left the
    // queue by the time of the click. It is looked up then, and nothing happens if it is gone.
    const std::int64_t id = t->id;
    stop->signal_clicked().connect([this, id] {
      const auto &items = model_.transfer().items();
      auto it = items.find(id);
      if (it == items.end()) return;
      stop_transfer(it->second, [this](const StorageTransfer &tr) { session_->stop_download(tr); },
                    [this](const StorageTransfer &tr) { session_->stop_upload(tr); });
    });
    line->append(*stop);
    transfer_list_.append(*line);
    shown_transfers_.emplace_back(t->id, ShownTransfer{name, bar, status});
  }
  // The failures, each with its reason, a retry and a removal.
  for (const FailedTransfer &f : failed) {
    auto *line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    line->set_name("failed-transfer");
    auto *icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("dialog-error-symbolic");
    line->append(*icon);
    auto *texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_hexpand(true);
    std::string names = f.names;
    // Puts the names on one line: "a.txt" and "b.txt", parted by a newline, become "a.txt,b.txt".
    std::replace(names.begin(), names.end(), '\n', ',');
    auto *name = Gtk::make_managed<Gtk::Label>(names);
    name->set_xalign(0);
    name->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    texts->append(*name);
    auto *title = Gtk::make_managed<Gtk::Label>(f.title + ": " + f.label);
    title->set_xalign(0);
    title->add_css_class("error");
    texts->append(*title);
    auto *reason = Gtk::make_managed<Gtk::Label>(f.reason);
    reason->set_xalign(0);
    reason->set_wrap(true);
    reason->set_max_width_chars(48);
    reason->add_css_class("dim-label");
    texts->append(*reason);
    line->append(*texts);
    auto *again = Gtk::make_managed<Gtk::Button>(tr("Retry"));
    again->set_valign(Gtk::Align::CENTER);
    again->set_tooltip_text(tr("Retry"));
    // Whether a retry is possible is part of the shape, so a change of it rebuilds these rows and
    // updates the button.
    again->set_sensitive(can_retry);
    const std::int64_t id = f.id;
    again->signal_clicked().connect([this, id] { session_->retry(id); });
    line->append(*again);
    auto *forget = Gtk::make_managed<Gtk::Button>();
    forget->set_icon_name("window-close-symbolic");
    forget->set_valign(Gtk::Align::CENTER);
    forget->set_tooltip_text(tr("Remove"));
    forget->signal_clicked().connect([this, id] { session_->remove_failed(id); });
    line->append(*forget);
    transfer_list_.append(*line);
  }
  if (!failed.empty()) transfer_button_.set_sensitive(true);
  if (state.show_cancel_all) {
    auto *all = Gtk::make_managed<Gtk::Button>("Cancel All");
    // Works on the queue as it is at the click, which may hold other transfers than when the
    // button was made.
    all->signal_clicked().connect([this] {
      cancel_all_transfers(model_.transfer(), [this](const StorageTransfer &tr) { session_->stop_download(tr); },
                           [this](const StorageTransfer &tr) { session_->stop_upload(tr); });
    });
    all->set_halign(Gtk::Align::END);
    all->add_css_class("destructive-action");
    transfer_actions_.append(*all);
  }
}

// Asks what to do with an upload whose name is taken, and passes on the answer together with
// whether it holds for the remaining conflicts. The window is made with new, returns at once and
// deletes itself after the answer. The parent may be null; the window then stands alone.
void show_upload_conflict(Gtk::Window *parent, const UploadConflict &conflict,
                          std::function<void(ConflictChoice, bool)> done) {
  auto *dialog = new Gtk::Window();
  dialog->set_title(conflict.folder ? tr("Folder Already Exists") : tr("File Already Exists"));
  dialog->set_modal(true);
  dialog->set_resizable(false);
  if (parent) dialog->set_transient_for(*parent);
  auto *box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  box->set_margin(18);
  // An empty remote folder is the root and reads "/" in the heading.
  const std::string where = conflict.remote_folder.empty() ? std::string("/") : conflict.remote_folder;
  auto *heading = Gtk::make_managed<Gtk::Label>();
  // The sentence is escaped after the name has been put in, so an ampersand or an angle bracket in
  // a name is shown as text instead of upsetting the markup. The translated text is a format
  // string read at run time and must not ask for more values than are given.
  heading->set_markup("<b>" +
                      Glib::Markup::escape_text(fmt::format(fmt::runtime(tr("“{}” already exists in “{}”")),
                                                            conflict.name, where)) +
                      "</b>");
  heading->set_wrap(true);
  heading->set_max_width_chars(50);
  heading->set_xalign(0);
  auto *body = Gtk::make_managed<Gtk::Label>(
      conflict.can_replace
          ? fmt::format(fmt::runtime(tr("Replace overwrites the file in the remote folder with the one you are "
                                        "uploading. Keep Both uploads yours as “{}”.")),
                        conflict.free_name)
          : fmt::format(fmt::runtime(tr("A folder cannot take the place of what the remote folder holds. Keep Both "
                                        "uploads yours as “{}”.")),
                        conflict.free_name));
  body->set_wrap(true);
  body->set_max_width_chars(50);
  body->set_xalign(0);
  box->append(*heading);
  box->append(*body);
  auto *all = Gtk::make_managed<Gtk::CheckButton>(
      fmt::format(fmt::runtime(tr("_Apply to all ({} more)")), conflict.left), true);
  // Hidden when no conflicts are left; the answer then says "not for all", as it counts the tick
  // only while the box is visible.
  all->set_visible(conflict.left > 0);
  box->append(*all);
  auto *buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  buttons->set_halign(Gtk::Align::END);
  auto *cancel = Gtk::make_managed<Gtk::Button>(tr("_Cancel"), true);
  auto *keep = Gtk::make_managed<Gtk::Button>(tr("_Keep Both"), true);
  auto *replace = Gtk::make_managed<Gtk::Button>(tr("_Replace"), true);
  replace->add_css_class("destructive-action");
  replace->set_visible(conflict.can_replace);
  keep->add_css_class("suggested-action");
  buttons->append(*cancel);
  buttons->append(*keep);
  buttons->append(*replace);
  box->append(*buttons);
  dialog->set_child(*box);
  // One answer, whichever way the window goes; closing it cancels.
  auto once = std::make_shared<std::function<void(ConflictChoice, bool)>>(std::move(done));
  auto answer = [dialog, once, all](ConflictChoice choice) {
    // The callback is taken out before it is called, so it cannot run a second time.
    auto callback = std::exchange(*once, nullptr);
    const bool for_all = all->get_visible() && all->get_active();
    dialog->hide();
    // The answer comes from a signal of the dialog or one of its children, and deleting the dialog
    // inside it would destroy the sender. It is hidden now and deleted when idle; the callback
    // runs in between and may open the next window.
    run_when_idle([dialog] { delete dialog; });
    if (callback) callback(choice, for_all);
  };
  cancel->signal_clicked().connect([answer] { answer(ConflictChoice::Cancel); });
  keep->signal_clicked().connect([answer] { answer(ConflictChoice::KeepBoth); });
  replace->signal_clicked().connect([answer] { answer(ConflictChoice::Replace); });
  dialog->signal_close_request().connect(
      [answer] {
        // Returning true keeps GTK from closing the window itself, as answer has already hidden it
        // and arranged its deletion.
        answer(ConflictChoice::Cancel);
        return true;
      },
      false);
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [answer](guint keyval, guint, Gdk::ModifierType) {
        if (keyval != GDK_KEY_Escape) return false;
        answer(ConflictChoice::Cancel);
        return true;
      },
      false);
  dialog->add_controller(keys);
  // The safe answer is the default: Return keeps both.
  dialog->set_default_widget(*keep);
  keep->grab_focus();
  ZUL_LOG_INFO("ZUL:viewer", "Upload conflict window shown: {} ({})", conflict.name,
               conflict.can_replace ? "Replace, Keep Both, Cancel" : "Keep Both, Cancel");
  dialog->present();
}

// Lets the person choose local files to upload and returns at once. The callback gets at least one
// path: after Cancel, or when nothing usable was chosen, it is not called.
void show_upload_panel(Gtk::Window *parent, std::function<void(std::vector<std::string>)> done) {
  auto chooser = parent ? Gtk::FileChooserNative::create(tr("Upload"), *parent, Gtk::FileChooser::Action::OPEN,
                                                         tr("Upload"), tr("Cancel"))
                        : Gtk::FileChooserNative::create(tr("Upload"), Gtk::FileChooser::Action::OPEN, tr("Upload"),
                                                         tr("Cancel"));
  chooser->set_modal(true);
  chooser->set_select_multiple(true);
  // The chooser keeps itself alive until it has answered.
  auto keep = std::make_shared<Glib::RefPtr<Gtk::FileChooserNative>>(chooser);
  auto once = std::make_shared<std::function<void(std::vector<std::string>)>>(std::move(done));
  chooser->signal_response().connect([keep, once](int response) {
    std::vector<std::string> paths;
    if (response == Gtk::ResponseType::ACCEPT) {
      // The list's items are plain GFiles (gtkmm wraps them as no C++ file).
      GListModel *files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER((*keep)->gobj()));
      const guint count = files ? g_list_model_get_n_items(files) : 0;
      for (guint i = 0; i < count; ++i) {
        // The list hands out a new reference to each file, released at the end of the step, and
        // the list itself is the caller's to release as well.
        auto *file = static_cast<GFile *>(g_list_model_get_item(files, i));
        if (file == nullptr) continue;
        // Only files of this machine, and no folders, can be uploaded.
        if (gchar *path = g_file_get_path(file)) {
          // Symbolic links are followed, so a link to a folder is left out like the folder itself.
          // A file whose type cannot be read is kept.
          if (g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY)
            paths.emplace_back(path);
          g_free(path);
        }
        g_object_unref(file);
      }
      if (files) g_object_unref(files);
    }
    auto callback = std::exchange(*once, nullptr);
    (*keep)->hide();
    // Released once this handler has returned.
    run_when_idle([keep] { keep->reset(); });
    // Called last, after the chooser was hidden and its release arranged, so the callback may open
    // a window of its own.
    if (callback && !paths.empty()) callback(std::move(paths));
  });
  chooser->show();
}

}  // namespace zul::viewer::storage
