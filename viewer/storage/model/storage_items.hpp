// The values that carry remote files and running transfers through the
// file-storage window: one listed entry (`StorageItem`), one download or
// upload (`StorageTransfer`) and the observable set of a window's transfers
// (`StorageTransferQueue`). Plain data on the main thread; nothing here talks
// to the framework.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/observable.hpp"

namespace zul::viewer::storage {

using StorageClock = std::chrono::system_clock;
using StorageTime = std::chrono::time_point<StorageClock, std::chrono::microseconds>;

// The first day of the year 1: the time of an entry the server sent none for,
// so that every item sorts and compares by time.
StorageTime distant_past();

// One entry of a remote listing as the framework delivered it (immutable).
struct RemoteEntry {
  std::int32_t item_type = 1;  // 0 directory, 1 file
  std::string path;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> time_us;  // microseconds since 1970
  std::uint64_t size = 0;
};

class StorageItem {
 public:
  explicit StorageItem(std::shared_ptr<const RemoteEntry> entry);
  static StorageItem make(RemoteEntry entry) {
    return StorageItem(std::make_shared<const RemoteEntry>(std::move(entry)));
  }

  const std::shared_ptr<const RemoteEntry> &raw_item() const { return raw_; }
  const std::string &name() const { return name_; }
  const std::string &icon() const { return icon_; }
  std::uint64_t size() const { return raw_->size; }
  StorageTime timestamp() const;
  bool is_directory() const { return raw_->item_type == 0; }
  const std::string &path() const { return raw_->path; }
  const std::string &id() const { return raw_->path; }

  // Path, size, time and kind; not the name, icon or framework object.
  friend bool operator==(const StorageItem &a, const StorageItem &b);

 private:
  std::shared_ptr<const RemoteEntry> raw_;
  std::string name_;
  std::string icon_;
};

// The last component of a remote path ("/" for the root; a trailing "/" is
// ignored).
std::string storage_item_name(const std::string &path);
// The symbol name of an entry: "folder.fill" for a directory, else by the
// name's last dot-separated piece, lowercased.
std::string storage_item_icon(const std::string &name, bool is_directory);

struct StorageTransfer {
  enum class Kind { Download = 0, Upload = 1 };

  StorageTransfer(std::int64_t id, std::string name, Kind kind, std::optional<std::string> remote_path,
                  StorageClock::time_point start = StorageClock::now());

  std::int64_t id;
  std::string name;
  StorageClock::time_point start_time;
  Kind kind;
  std::optional<std::string> remote_path;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::optional<std::uint32_t> upload_id;

  // Seconds left: none before a total is known, while nothing moved, and for
  // the first half second.
  std::optional<double> eta(StorageClock::time_point now = StorageClock::now()) const;
};

class StorageTransferQueue {
 public:
  using Map = std::unordered_map<std::int64_t, StorageTransfer>;

  std::int64_t add(std::string name, StorageTransfer::Kind kind, std::optional<std::string> remote_path);
  void set_upload_id(std::int64_t id, std::uint32_t upload_id);
  void update_progress(std::int64_t id, std::uint64_t transferred, std::uint64_t total);
  bool remove(std::int64_t id);
  void clear();

  const Map &items() const { return items_.get(); }
  std::size_t count() const { return items_.get().size(); }
  bool is_empty() const { return items_.get().empty(); }
  std::int64_t next_id() const { return next_id_.get(); }

  // One-shot: the next change of `items` (every assignment and every change
  // of an entry, equal or not) or of `next_id`.
  void track_items(std::function<void()> on_change) const { items_.track(std::move(on_change)); }
  void track_next_id(std::function<void()> on_change) const { next_id_.track(std::move(on_change)); }

 private:
  Observable<std::int64_t> next_id_{0};
  Observable<Map> items_;
};

}  // namespace zul::viewer::storage
