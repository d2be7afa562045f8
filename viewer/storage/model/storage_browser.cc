/*
 * Compares the entries of a listing, resets the browser's state and keeps the sort order in the
 * user defaults. Storing and loading share two keys and the words "name", "size" and "timestamp",
 * so both must change together.
 */
#include "storage/model/storage_browser.hpp"

namespace zul::viewer::storage {

// Descending swaps the operands instead of negating the result: two sizes of 5 then give false
// both ways, as the strict ordering of a sort requires.
bool StorageSort::before(const StorageItem &a, const StorageItem &b) const {
  const StorageItem &x = ascending ? a : b;
  const StorageItem &y = ascending ? b : a;
  switch (key) {
    case Key::Size:
      return x.size() < y.size();
    case Key::Timestamp:
      return x.timestamp() < y.timestamp();
    case Key::Path:
      return x.path() < y.path();
    case Key::Name:
      break;
  }
  // Byte order of UTF-8 is code-point order.
  return x.name() < y.name();
}

void StorageBrowser::clear() {
  set_current_path("");
  set_items({});
  set_is_loading(false);
  set_list_status(kStatusAvailable);
  set_download_status(kStatusAvailable);
  set_upload_status(kStatusAvailable);
}

std::vector<StorageSort> StorageBrowser::load_sort_order(const UserDefaults &defaults) {
  StorageSort sort;
  std::string column = "name";
  // A missing value, one of another type or an unknown column falls back to name ascending.
  if (auto v = defaults.object(kSortColumnKey); v && std::holds_alternative<std::string>(*v))
    column = std::get<std::string>(*v);
  if (auto v = defaults.object(kSortAscendingKey); v && std::holds_alternative<bool>(*v))
    sort.ascending = std::get<bool>(*v);
  if (column == "size")
    sort.key = StorageSort::Key::Size;
  else if (column == "timestamp")
    sort.key = StorageSort::Key::Timestamp;
  else
    sort.key = StorageSort::Key::Name;
  return {sort};
}

// Only the first comparator is kept, and one by Path is stored as "name".
void StorageBrowser::store_sort_order(UserDefaults &defaults, const std::vector<StorageSort> &order) {
  if (order.empty()) return;
  const StorageSort &first = order.front();
  const char *column = first.key == StorageSort::Key::Size        ? "size"
                       : first.key == StorageSort::Key::Timestamp ? "timestamp"
                                                                  : "name";
  defaults.set(kSortColumnKey, std::string(column));
  defaults.set(kSortAscendingKey, first.ascending);
}

}  // namespace zul::viewer::storage
