// The observable model of the browsed remote folder of one session window:
// its path, its entries in the server's order, the loading flag and the
// mirrored availability of the feature, downloads and uploads. The session's
// file-storage coordinator is its only writer. Every setter compares first
// and announces nothing for an equal value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/observable.hpp"
#include "platform/user_defaults.hpp"
#include "storage/model/storage_items.hpp"

namespace zul::viewer::storage {

// The framework's availability values (0 not available ... 6 active).
inline constexpr std::uint32_t kStatusNotAvailable = 0;
inline constexpr std::uint32_t kStatusAvailable = 2;

// One key-path comparator over items.
struct StorageSort {
  enum class Key { Name, Size, Timestamp, Path };
  Key key = Key::Name;
  bool ascending = true;
  bool operator==(const StorageSort &) const = default;
  // Strict "a before b" under this comparator (name: code-point order,
  // case-sensitive; no secondary key).
  bool before(const StorageItem &a, const StorageItem &b) const;
};

inline constexpr const char *kSortColumnKey = "filestoreSortColumn";
inline constexpr const char *kSortAscendingKey = "filestoreSortAscending";

class StorageBrowser {
 public:
  const std::string &current_path() const { return current_path_.get(); }
  const std::vector<StorageItem> &items() const { return items_.get(); }
  bool is_loading() const { return is_loading_.get(); }
  std::uint32_t list_status() const { return list_status_.get(); }
  std::uint32_t download_status() const { return download_status_.get(); }
  std::uint32_t upload_status() const { return upload_status_.get(); }

  void set_current_path(std::string v) { current_path_.set(std::move(v)); }
  void set_items(std::vector<StorageItem> v) { items_.set(std::move(v)); }
  void set_is_loading(bool v) { is_loading_.set(v); }
  void set_list_status(std::uint32_t v) { list_status_.set(v); }
  void set_download_status(std::uint32_t v) { download_status_.set(v); }
  void set_upload_status(std::uint32_t v) { upload_status_.set(v); }

  // Back to the values of a new model, each through its guarded setter.
  void clear();

  // The stored sort order: always one comparator ("name" ascending without
  // stored values).
  static std::vector<StorageSort> load_sort_order(const UserDefaults &defaults);
  // Stores the first comparator; an empty list stores nothing.
  static void store_sort_order(UserDefaults &defaults, const std::vector<StorageSort> &order);

  // One-shot change observations, for the views.
  const Observable<std::string> &current_path_property() const { return current_path_; }
  const Observable<std::vector<StorageItem>> &items_property() const { return items_; }
  const Observable<bool> &is_loading_property() const { return is_loading_; }
  const Observable<std::uint32_t> &download_status_property() const { return download_status_; }
  const Observable<std::uint32_t> &upload_status_property() const { return upload_status_; }
  const Observable<std::uint32_t> &list_status_property() const { return list_status_; }

 private:
  Observable<std::string> current_path_;
  Observable<std::vector<StorageItem>> items_;
  Observable<bool> is_loading_{false};
  Observable<std::uint32_t> list_status_{kStatusAvailable};
  Observable<std::uint32_t> download_status_{kStatusAvailable};
  Observable<std::uint32_t> upload_status_{kStatusAvailable};
};

}  // namespace zul::viewer::storage
