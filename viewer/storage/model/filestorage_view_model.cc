/*
 * Turns the browser's listing into the rows, path buttons and menu entries a view draws, and turns
 * the user's actions into calls on the session. Actions do not edit the listing here: they go to
 * the session, and changes of the browser's path and items come back through tracked properties,
 * which update the history or rebuild the rows. Search text, sort order and listing meet in
 * recompute(), and changes reach the view through the single changed callback. Selection and
 * rename are kept as item ids and looked up in the current listing when needed, so an id may match
 * nothing after a new listing.
 */
#include "storage/model/filestorage_view_model.hpp"

#include <string_view>
#include <unordered_set>

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "platform/i18n.hpp"
#include "zul/log.hpp"

namespace zul::viewer::storage {

namespace {

// Case folding goes beyond lower-casing: "Straße" and "STRASSE" both fold to "strasse". Needle and
// names must both pass through here to be comparable. The string from GLib is copied, then
// released with g_free.
std::string view_model_fold(const std::string &text) {
  gchar *folded = g_utf8_casefold(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = folded ? folded : text;
  g_free(folded);
  return out;
}

}  // namespace

// Empty parts add no button, so "/a//b/" gives "a" with path "a" and "b" with path "a/b", the last
// one primary. An empty path gives no buttons.
std::vector<PathBarButton> path_bar_buttons(const std::string &current_path) {
  std::vector<PathBarButton> out;
  std::string joined;
  std::size_t start = 0;
  // The comparison includes the end: after a trailing slash start equals the size, where substr
  // still yields an empty part and the loop then breaks.
  while (start <= current_path.size()) {
    auto slash = current_path.find('/', start);
    std::string part = current_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) {
      joined = joined.empty() ? part : joined + "/" + part;
      out.push_back({part, joined, false});
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!out.empty()) out.back().primary = true;
  return out;
}

// Folders come before files whatever the order says, as the two groups are sorted apart and then
// joined. An empty search keeps every item.
std::vector<StorageItem> storage_display_items(const std::vector<StorageItem> &items, const std::string &search,
                                               const std::vector<StorageSort> &order) {
  std::vector<StorageItem> folders, files;
  std::string needle = search.empty() ? std::string() : view_model_fold(search);
  for (const auto &item : items) {
    if (!needle.empty() && view_model_fold(item.name()).find(needle) == std::string::npos) continue;
    (item.is_directory() ? folders : files).push_back(item);
  }
  // The first criterion that tells two items apart decides, and later ones only break its ties.
  // Items equal under all of them compare false both ways, as the sort requires, and the stable
  // sort leaves them in listing order.
  auto less = [&order](const StorageItem &a, const StorageItem &b) {
    for (const auto &c : order) {
      if (c.before(a, b)) return true;
      if (c.before(b, a)) return false;
    }
    return false;
  };
  std::stable_sort(folders.begin(), folders.end(), less);
  std::stable_sort(files.begin(), files.end(), less);
  folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  return folders;
}

FilestorageViewModel::FilestorageViewModel(StorageBrowser &model, StorageTransferQueue &transfer,
                                           std::shared_ptr<StorageCoordinator> session, UserDefaults &defaults,
                                           MainLoop &loop)
    : model_(model),
      transfer_(transfer),
      session_(std::move(session)),
      defaults_(defaults),
      loop_(loop),
      sort_order_(StorageBrowser::load_sort_order(defaults)) {
  watch_path();
  watch_items();
  // A back or forward step lists the folder it reached.
  history_.changed = [this] {
    // When history and browser already agree there is nothing to list, only the view to update.
    if (history_.current() != model_.current_path()) list(history_.current());
    notify();
  };
}

FilestorageViewModel::~FilestorageViewModel() {
  *alive_ = false;
  if (search_task_) search_task_->invalidate();
}

// The model announces a change before it happens: the reaction runs once
// the new value is in place.
void FilestorageViewModel::watch_path() {
  // The posted reaction may run after this object is gone, so it tests the weak pointer before it
  // touches a member. It registers the next watch before it reads the path, so changes set off by
  // its own notification are tracked too.
  std::weak_ptr<bool> alive = alive_;
  model_.current_path_property().track([this, alive] {
    loop_.post([this, alive] {
      if (alive.expired()) return;
      watch_path();
      history_.push(model_.current_path());
      notify();
    });
  });
}

void FilestorageViewModel::watch_items() {
  std::weak_ptr<bool> alive = alive_;
  model_.items_property().track([this, alive] {
    loop_.post([this, alive] {
      if (alive.expired()) return;
      watch_items();
      recompute();
    });
  });
}

void FilestorageViewModel::notify() {
  if (changed) changed();
}

// Needed after a change of the listing, the search text or the order. It leaves the selection
// alone, so selected items may be missing from the rows.
void FilestorageViewModel::recompute() {
  ++recomputes_;
  display_items_ = storage_display_items(model_.items(), search_text_, sort_order_);
  notify();
}

// Goes through the whole listing, not the filtered rows: items the search hides are included, ids
// no longer listed are dropped, and the result has listing order.
std::vector<StorageItem> FilestorageViewModel::selected_items() const {
  std::vector<StorageItem> out;
  for (const auto &item : model_.items())
    if (selected_ids_.contains(item.id())) out.push_back(item);
  return out;
}

std::string FilestorageViewModel::title() const {
  const std::string &path = model_.current_path();
  if (path.empty()) return tr("File Storage");
  return storage_item_name(path);
}

// One file is enough: a file and a folder selected together enable it, and download_selection()
// then skips the folder. Folders alone do not.
bool FilestorageViewModel::download_enabled() const {
  if (!download_available()) return false;
  for (const auto &item : selected_items())
    if (!item.is_directory()) return true;
  return false;
}

// With several ids selected the entries describe the selection and `item` is not looked at: three
// selected rows give Download, a disabled Rename and Delete.
std::vector<ContextMenuEntry> FilestorageViewModel::context_menu(const StorageItem &item) const {
  std::vector<ContextMenuEntry> out;
  ContextMenuEntry separator;
  separator.separator = true;
  bool several = selected_ids_.size() > 1;
  if (several)
    out.push_back({tr("Download"), "arrow.down", download_enabled()});
  else if (item.is_directory())
    out.push_back({tr("Open"), "folder", true});
  else
    out.push_back({tr("Download"), "arrow.down", download_available()});
  out.push_back(separator);
  out.push_back({tr("Rename"), "pencil", !several});
  out.push_back(separator);
  out.push_back({tr("Delete"), "trash", true, true});
  return out;
}

// An unchanged set returns early, so a view that writes its selection back while redrawing causes
// no further round. A real change drops a running rename without committing it.
void FilestorageViewModel::set_selected_ids(std::set<std::string> ids) {
  if (ids == selected_ids_) return;
  selected_ids_ = std::move(ids);
  editing_id_.reset();
  notify();
}

void FilestorageViewModel::set_sort_order(std::vector<StorageSort> order) {
  if (order == sort_order_) return;
  sort_order_ = std::move(order);
  StorageBrowser::store_sort_order(defaults_, sort_order_);
  recompute();
}

// Each new text restarts the delay, so fast typing filters once, after the last change. The text
// itself is set at once: a new listing or sort order during the delay already filters by it.
void FilestorageViewModel::set_search_text(std::string text) {
  if (text == search_text_) return;
  search_text_ = std::move(text);
  if (search_task_) search_task_->invalidate();
  std::weak_ptr<bool> alive = alive_;
  search_task_ = loop_.start_timer(kSearchDelay, [this, alive] {
    if (alive.expired()) return;
    search_task_.reset();
    recompute();
    ZUL_LOG_INFO("ZUL:viewer", "File Storage search '{}': {} of {} items shown", search_text_, display_items_.size(),
                 model_.items().size());
  });
}

void FilestorageViewModel::refresh() { list(model_.current_path()); }

// Only asks the session. The path, history and rows change later, when the browser's properties
// do; without a session nothing happens.
void FilestorageViewModel::list(const std::string &path) {
  if (session_) session_->list_folder(path);
}

void FilestorageViewModel::open_item(const StorageItem &item) {
  if (item.is_directory()) return list(item.path());
  if (download_available() && session_) session_->download(item);
}

void FilestorageViewModel::download_selection() {
  if (!download_available() || !session_) return;
  for (const auto &item : selected_items())
    if (!item.is_directory()) session_->download(item);
}

void FilestorageViewModel::remove_selected() {
  // Only what the user sees: a selected item the search hides stays.
  std::unordered_set<std::string_view> shown;
  shown.reserve(display_items_.size());
  for (const auto &row : display_items_) shown.insert(row.id());
  // The items are copied out before the selection is cleared, since clearing it would leave
  // selected_items() empty, and the removals then do not walk a listing that may change.
  std::vector<StorageItem> doomed;
  for (const auto &item : selected_items())
    if (shown.count(item.id()) != 0) doomed.push_back(item);
  set_selected_ids({});
  if (!session_) return;
  for (const auto &item : doomed) session_->remove_item(item);
}

// An id not in the listing changes nothing, and a rename already running goes on.
void FilestorageViewModel::begin_rename(const std::string &id) {
  auto it = std::find_if(model_.items().begin(), model_.items().end(),
                         [&id](const StorageItem &item) { return item.id() == id; });
  if (it == model_.items().end()) return;
  edit_name_ = it->name();
  editing_id_ = id;
  notify();
}

void FilestorageViewModel::commit_rename() {
  if (!editing_id_) return;
  std::string name = edit_name_;
  // Copied because the reset below destroys the stored id. Editing ends before the session is
  // called, and also when the item has left the listing, in which case nothing is renamed.
  std::string id = *editing_id_;
  editing_id_.reset();
  auto it = std::find_if(model_.items().begin(), model_.items().end(),
                         [&id](const StorageItem &item) { return item.id() == id; });
  if (it != model_.items().end() && session_) session_->rename(*it, name);
  notify();
}

void FilestorageViewModel::cancel_rename() {
  if (!editing_id_) return;
  editing_id_.reset();
  notify();
}

// The result only says whether the name was non-empty, not that the folder was created.
bool FilestorageViewModel::create_folder(const std::string &name) {
  if (name.empty()) return false;
  if (session_) session_->create_folder(name);
  return true;
}

void FilestorageViewModel::upload() {
  if (upload_available() && session_) session_->upload(model_.current_path());
}

void FilestorageViewModel::drop_files(const std::vector<std::string> &local_paths) {
  if (!upload_available() || local_paths.empty() || !session_) return;
  session_->upload_files(model_.current_path(), local_paths);
}

// Escape undoes one layer per press: first the rename, then the selection, and with neither it is
// ignored.
KeyResult FilestorageViewModel::key(StorageKey key, bool primary_only) {
  switch (key) {
    case StorageKey::Escape:
      if (editing_id_) {
        cancel_rename();
        return KeyResult::Handled;
      }
      if (!selected_ids_.empty()) {
        set_selected_ids({});
        return KeyResult::Handled;
      }
      return KeyResult::Ignored;
    case StorageKey::Return: {
      if (editing_id_ || selected_ids_.size() != 1) return KeyResult::Ignored;
      auto items = selected_items();
      // One selected id does not guarantee an item, as a newer listing may lack it.
      if (items.empty()) return KeyResult::Ignored;
      open_item(items.front());
      return KeyResult::Handled;
    }
    case StorageKey::Delete:
      // During a rename the key is ignored, so it cannot remove the item being edited.
      if (!primary_only || selected_ids_.empty() || editing_id_) return KeyResult::Ignored;
      remove_selected();
      return KeyResult::Handled;
  }
  return KeyResult::Ignored;
}

}  // namespace zul::viewer::storage
