// The "File Storage" panel drawn with gtkmm over FilestorageViewModel: a
// column view of the rows (name, size, date), the path bar, the search
// entry, back and forward, new folder, delete, and the transfer button
// whose popover lists the running transfers; local files dropped on the
// table upload into the listed folder. Every change of the model
// redraws what it touches; the user's input goes back to the model.
#pragma once

#include <chrono>

#include <giomm/simpleactiongroup.h>
#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/columnview.h>
#include <gtkmm/droptarget.h>
#include <gtkmm/entry.h>
#include <gtkmm/enums.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/multiselection.h>
#include <gtkmm/popover.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/searchentry.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/reread.hpp"
#include "storage/model/filestorage_view_model.hpp"
#include "storage/model/table_interaction.hpp"

namespace zul::viewer::storage {

class FilestorageWindow : public Gtk::Window {
 public:
  // `session` carries the transfer list's stop calls.
  FilestorageWindow(FilestorageViewModel &model, std::shared_ptr<StorageCoordinator> session);
  ~FilestorageWindow() override;

  // What the tests drive and read.
  Gtk::ColumnView &table() { return table_; }
  Gtk::SearchEntry &search_entry() { return search_; }
  Gtk::Box &path_bar() { return path_bar_; }
  Gtk::MenuButton &transfer_button() { return transfer_button_; }
  Gtk::Button &download_button() { return download_; }
  // The new-folder popover's name field and its "Create".
  Gtk::Entry &new_folder_entry() { return new_folder_entry_; }
  Gtk::Button &create_folder_button() { return *create_folder_; }
  Gtk::Button &upload_button() { return upload_; }
  // Local files dropped on the table upload into the listed folder.
  Glib::RefPtr<Gtk::DropTarget> &drop_target() { return drop_target_; }
  std::size_t row_count() const { return rows_->get_n_items(); }
  // The secondary click on a row: the row alone is selected unless it is
  // already, then the menu of the selection opens at (x, y) of the table.
  void open_context_menu(guint position, double x, double y);
  Gtk::PopoverMenu &context_menu() { return context_menu_; }
  // "open", "download", "rename", "delete": the menu's entries.
  const Glib::RefPtr<Gio::SimpleActionGroup> &menu_actions() const { return menu_actions_; }
  // The name field of the row being renamed, while one is.
  Gtk::Entry *rename_entry() const { return rename_entry_; }
  // The row under a point of the table (its own coordinates), if any.
  std::optional<guint> row_at(double x, double y);
  // The clicks on rows beyond selection: double click, click to rename.
  TableInteraction<StorageItem> &interaction() { return interaction_; }
  // A failed action of this window ("Create Folder Failed", "Resource
  // Already Exists"): said in the window itself, above its status line, as
  // the session window's banner is hidden behind it; gone after ten
  // seconds or with the next failure's text.
  void show_failure(const std::string &title, const std::string &label);
  // What makes the window's title of the listed folder's name (the
  // session's name added); the name alone without it.
  void set_session_title(std::function<std::string(const std::string &)> title);
  Gtk::Label &failure_line() { return failure_; }

 private:
  void build_columns();
  void build_header();
  void build_transfer_list();
  void build_drop_target();
  void build_press_bridge();
  // A press anywhere in the window, before the widget under it; true
  // when it was taken (a secondary click on a row).
  bool on_press(GdkEvent *event);
  void sync();
  void sync_rows();
  void sync_editing();
  void sync_selection_to_model();
  void sync_path_bar();
  void sync_transfers();
  void watch_transfers();
  void watch_failures();
  void sync_failures();
  void sync_loading();
  void show_failures();
  std::size_t failures_shown_ = 0;
  const StorageItem *item_at(guint position) const;

  FilestorageViewModel &model_;
  std::shared_ptr<StorageCoordinator> session_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The transfers' list drawn again after their changes; the failures
  // looked at again after the coordinator's (a new one is shown).
  Reread transfers_reread_{[this] { sync_transfers(); }};
  Reread failures_reread_{[this] { sync_failures(); }};
  // While a folder is being listed the rows are the last folder's: the
  // table takes no clicks or keys then, and gets the keyboard back after.
  Reread loading_reread_{[this] { sync_loading(); }};
  bool table_had_focus_ = false;
  Gtk::Box root_{Gtk::Orientation::VERTICAL};
  Gtk::Box toolbar_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button back_, forward_, delete_, refresh_, download_, upload_;
  Glib::RefPtr<Gtk::DropTarget> drop_target_;
  Gtk::MenuButton new_folder_;
  Gtk::Popover new_folder_popover_;
  Gtk::Entry new_folder_entry_;
  Gtk::Button *create_folder_ = nullptr;
  Gtk::Box path_bar_{Gtk::Orientation::HORIZONTAL};
  Gtk::SearchEntry search_;
  Gtk::MenuButton transfer_button_;
  Gtk::Label transfer_badge_;
  Gtk::Popover transfer_popover_;
  // The popover: the rows in a scroll at most kTransferListHeight high,
  // "Cancel All" below it.
  static constexpr int kTransferListHeight = 320;
  Gtk::Box transfer_panel_{Gtk::Orientation::VERTICAL};
  Gtk::ScrolledWindow transfer_scroll_;
  Gtk::Box transfer_list_{Gtk::Orientation::VERTICAL};
  Gtk::Box transfer_actions_{Gtk::Orientation::VERTICAL};
  // The transfer list's rows as drawn: which transfers, failures and
  // buttons it holds, and each running transfer's changing texts. A change
  // of progress alone updates those in place: the list made again on every
  // progress step replaced its Stop buttons between a press and its
  // release, so a click on Stop did nothing while the transfer ran.
  std::string shown_transfer_shape_;
  struct ShownTransfer {
    Gtk::Label *names = nullptr;
    Gtk::ProgressBar *bar = nullptr;
    Gtk::Label *status = nullptr;
  };
  std::vector<std::pair<std::int64_t, ShownTransfer>> shown_transfers_;
  Gtk::ScrolledWindow scroller_;
  Gtk::ColumnView table_;
  Gtk::Label status_;
  Gtk::Label failure_;
  sigc::connection failure_expiry_;
  Glib::RefPtr<Gtk::StringList> rows_;
  Glib::RefPtr<Gtk::MultiSelection> selection_;
  bool syncing_ = false;
  std::function<std::string(const std::string &)> session_title_;
  std::string shown_path_bar_;
  std::optional<std::string> shown_editing_;
  Gtk::Entry *rename_entry_ = nullptr;
  Gtk::PopoverMenu context_menu_;
  Glib::RefPtr<Gio::SimpleActionGroup> menu_actions_;
  std::optional<StorageItem> menu_item_;
  std::vector<StorageItem> shown_items_;
  TableInteraction<StorageItem> interaction_;
  int press_count_ = 0;
  guint32 last_press_time_ = 0;
  double last_press_x_ = 0, last_press_y_ = 0;
};

// The local paths of a dropped file list (files of other machines, which
// cannot be read for an upload, are left out); empty for any other value.
std::vector<std::string> dropped_local_paths(const Glib::ValueBase &value);

// The open panel of an upload: several files, no folders, modal over
// `parent`; `done` gets the chosen paths, and is not called when the user
// cancels.
void show_upload_panel(Gtk::Window *parent, std::function<void(std::vector<std::string>)> done);

// The question before an upload replaces a remote name: "Replace" (only
// for a file over a file), "Keep Both", "Cancel", and "Apply to all" when
// the upload has further conflicts; modal over `parent`. Closing it or
// Escape cancels; Return keeps both. `done` is called once.
void show_upload_conflict(Gtk::Window *parent, const UploadConflict &conflict,
                          std::function<void(ConflictChoice, bool)> done);

// "12 kB", "1.5 MB" (decimal units); folders show "--".
std::string storage_size_text(const StorageItem &item);
// A server's file name as one line of the log: line breaks and other
// control characters as U+FFFD each, cut to 80 characters with "…" (a
// name may forge log lines or be 100,000 bytes long).
std::string storage_log_name(std::string_view name);
// The item's time in the local zone as the person's locale writes a day,
// today and yesterday in words ("Today, 17:05", "19.12.2026, 17:05" in
// German); none sent: "--".
std::string storage_date_text(const StorageItem &item,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zul::viewer::storage
