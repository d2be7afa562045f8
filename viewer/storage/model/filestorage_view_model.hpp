// The file-storage window's state and rules without a toolkit: the rows it
// shows (search, folders first, sort order), the selection and what it
// enables, inline rename, the path bar and back/forward, the keys it
// handles, and the coordinator call behind every action. The widgets read
// it and forward the user's input here.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/main_loop.hpp"
#include "platform/user_defaults.hpp"
#include "storage/model/storage_browser.hpp"
#include "storage/model/storage_coordinator.hpp"
#include "ui/model/navigation_history.hpp"

namespace zul::viewer::storage {

// One button of the path bar: its title and the folder it lists.
struct PathBarButton {
  std::string title;
  std::string path;
  bool primary = false;  // the last component
  bool operator==(const PathBarButton &) const = default;
};
// The components of a path (empty parts dropped), each with its joined
// path without a leading "/".
std::vector<PathBarButton> path_bar_buttons(const std::string &current_path);

// The rows of a listing: the items whose name holds `search` (case-folded;
// empty keeps all), folders first, each group sorted by `order`.
std::vector<StorageItem> storage_display_items(const std::vector<StorageItem> &items, const std::string &search,
                                               const std::vector<StorageSort> &order);

enum class StorageKey { Escape, Return, Delete };
enum class KeyResult { Handled, Ignored };

struct ContextMenuEntry {
  std::string title, symbol;
  bool enabled = true;
  bool destructive = false;
  bool separator = false;
};

class FilestorageViewModel {
 public:
  static constexpr std::chrono::milliseconds kSearchDelay{200};

  FilestorageViewModel(StorageBrowser &model, StorageTransferQueue &transfer,
                       std::shared_ptr<StorageCoordinator> session, UserDefaults &defaults, MainLoop &loop);
  ~FilestorageViewModel();

  // Called after every change of what the window shows.
  std::function<void()> changed;

  StorageBrowser &model() { return model_; }
  StorageTransferQueue &transfer() { return transfer_; }
  MainLoop &loop() { return loop_; }
  const std::vector<StorageItem> &display_items() const { return display_items_; }
  const std::set<std::string> &selected_ids() const { return selected_ids_; }
  std::vector<StorageItem> selected_items() const;
  const std::optional<std::string> &editing_id() const { return editing_id_; }
  const std::string &edit_name() const { return edit_name_; }
  void set_edit_name(std::string name) { edit_name_ = std::move(name); }
  const std::vector<StorageSort> &sort_order() const { return sort_order_; }
  const std::string &search_text() const { return search_text_; }
  ui::NavigationHistory<std::string> &history() { return history_; }
  std::size_t recompute_count() const { return recomputes_; }

  std::string title() const;
  std::vector<PathBarButton> path_bar() const { return path_bar_buttons(model_.current_path()); }
  bool download_available() const { return model_.download_status() != kStatusNotAvailable; }
  bool upload_available() const { return model_.upload_status() != kStatusNotAvailable; }
  bool download_enabled() const;
  std::vector<ContextMenuEntry> context_menu(const StorageItem &item) const;

  // Input from the widgets.
  void set_selected_ids(std::set<std::string> ids);
  void set_sort_order(std::vector<StorageSort> order);
  void set_search_text(std::string text);
  void refresh();
  void list(const std::string &path);
  void open_item(const StorageItem &item);
  void download_selection();
  void remove_selected();
  void begin_rename(const std::string &id);
  void commit_rename();
  void cancel_rename();
  // Returns whether the popover may close (an empty name leaves it open).
  bool create_folder(const std::string &name);
  void upload();
  void drop_files(const std::vector<std::string> &local_paths);
  KeyResult key(StorageKey key, bool primary_only);
  void go_back() { history_.go_back(); }
  void go_forward() { history_.go_forward(); }

 private:
  void recompute();
  void watch_path();
  void watch_items();
  void notify();
  StorageBrowser &model_;
  StorageTransferQueue &transfer_;
  std::shared_ptr<StorageCoordinator> session_;
  UserDefaults &defaults_;
  MainLoop &loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::set<std::string> selected_ids_;
  std::optional<std::string> editing_id_;
  std::string edit_name_;
  ui::NavigationHistory<std::string> history_{std::string()};
  std::vector<StorageSort> sort_order_;
  std::string search_text_;
  std::shared_ptr<Timer> search_task_;
  std::vector<StorageItem> display_items_;
  std::size_t recomputes_ = 0;
};

}  // namespace zul::viewer::storage
