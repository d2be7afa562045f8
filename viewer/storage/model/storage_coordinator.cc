#include "storage/model/storage_coordinator.hpp"

#include <glib.h>

#include <algorithm>
#include <filesystem>

#include "app/constants.hpp"
#include "platform/i18n.hpp"
#include "storage/model/storage_downloads.hpp"
#include "zul/log.hpp"

namespace zul::viewer::storage {

namespace {
constexpr const char *kStorageLogTarget = "ZUL:viewer";

std::string storage_last_component(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}
}  // namespace

std::string user_downloads_folder() {
  const char *dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir) return dir;
  return (std::filesystem::path(g_get_home_dir()) / "Downloads").string();
}

StorageCoordinator::StorageCoordinator(StorageBrowser &browser, StorageTransferQueue &transfers,
                                       StorageCoordinatorHooks hooks)
    : browser_(browser), transfers_(transfers), hooks_(std::move(hooks)) {}

std::string storage_failure_reason(const StorageError &error, StorageTransfer::Kind kind) {
  // The framework's "closed" code: the channel went with the connection.
  if (error.domain == kStorageErrorDomain && error.code == 7)
    return kind == StorageTransfer::Kind::Upload
               ? tr("The connection to the server was lost before the upload finished.")
               : tr("The connection to the server was lost before the download finished.");
  return error.message;
}

void StorageCoordinator::attach(std::shared_ptr<RemoteFilestorage> filestorage, std::string host,
                                std::optional<std::string> download_folder) {
  const bool could = can_retry();
  fs_ = std::move(filestorage);
  host_ = std::move(host);
  download_folder_ = std::move(download_folder);
  if (could != can_retry()) failed_changed();
}

void StorageCoordinator::detach() {
  // What was still running was cut off: it says so, and can be retried once
  // connected again.
  std::vector<std::int64_t> cut;
  for (const auto &[id, t] : transfers_.items())
    if (running_.count(id)) cut.push_back(id);
  std::sort(cut.begin(), cut.end());
  const bool could = can_retry();
  fs_.reset();
  for (std::int64_t id : cut) {
    FailedTransfer f = std::move(running_[id]);
    const bool upload = f.kind == StorageTransfer::Kind::Upload;
    f.title = tr(upload ? "Upload Failed" : "Download Failed");
    f.label = storage_error_label(7, true);
    f.reason = storage_failure_reason(StorageError{kStorageErrorDomain, 7, ""}, f.kind);
    ZUL_LOG_WARN(kStorageLogTarget, "{} (cut off by the lost connection): {}", f.title, f.names);
    add_failed(std::move(f));
  }
  running_.clear();
  browser_.clear();
  transfers_.clear();
  if (cut.empty() && could) failed_changed();
}

void StorageCoordinator::fail(std::int64_t transfer_id, const StorageError &error, const std::string &title,
                              const std::string &detail) {
  auto it = running_.find(transfer_id);
  if (it != running_.end()) {
    FailedTransfer f = std::move(it->second);
    running_.erase(it);
    f.title = tr(title.c_str());
    f.label = storage_error_label(error.code, error.domain == kStorageErrorDomain);
    f.reason = storage_failure_reason(error, f.kind);
    add_failed(std::move(f));
  }
  handle_error(error, title, detail);
}

void StorageCoordinator::add_failed(FailedTransfer failed) {
  failed.id = next_failed_id_++;
  ZUL_LOG_WARN(kStorageLogTarget, "Transfer failed: {}: {} ({})", failed.title, failed.names, failed.reason);
  failed_.push_back(std::move(failed));
  failed_changed();
}

void StorageCoordinator::retry(std::int64_t failed_id) {
  if (!fs_) return;
  auto it = std::find_if(failed_.begin(), failed_.end(), [&](const FailedTransfer &f) { return f.id == failed_id; });
  if (it == failed_.end()) return;
  FailedTransfer f = std::move(*it);
  failed_.erase(it);
  ZUL_LOG_INFO(kStorageLogTarget, "Retrying the {} of {}",
               f.kind == StorageTransfer::Kind::Upload ? "upload" : "download", f.names);
  failed_changed();
  if (f.kind == StorageTransfer::Kind::Upload)
    upload_files(f.remote_folder, f.local_paths);
  else if (f.entry)
    download(StorageItem::make(*f.entry));
}

void StorageCoordinator::remove_failed(std::int64_t failed_id) {
  auto it = std::find_if(failed_.begin(), failed_.end(), [&](const FailedTransfer &f) { return f.id == failed_id; });
  if (it == failed_.end()) return;
  failed_.erase(it);
  failed_changed();
}

void StorageCoordinator::watch_failed(std::weak_ptr<void> owner, std::function<void()> changed) {
  failed_watchers_.emplace_back(std::move(owner), std::move(changed));
}

void StorageCoordinator::failed_changed() {
  // A watcher may add or drop watchers: the list is walked as it was.
  auto watchers = failed_watchers_;
  std::erase_if(failed_watchers_, [](const auto &w) { return w.first.expired(); });
  for (auto &[owner, changed] : watchers)
    if (!owner.expired() && changed) changed();
}

void StorageCoordinator::list_folder(std::optional<std::string> path) {
  if (!fs_) return;
  browser_.set_is_loading(true);
  std::optional<std::string> asked = path && !path->empty() ? path : std::nullopt;
  fs_->list_folder(asked, [self = weak(), asked](std::optional<StorageError> error, std::vector<RemoteEntry> entries) {
    auto me = self.lock();
    if (!me) return;
    me->browser_.set_is_loading(false);
    if (error) {
      me->handle_error(*error, "List Folder Failed", asked ? *asked : tr("File Storage"));
      return;
    }
    std::vector<StorageItem> items;
    items.reserve(entries.size());
    for (auto &e : entries) items.push_back(StorageItem::make(std::move(e)));
    ZUL_LOG_INFO(kStorageLogTarget, "Folder '{}' listed: {} items", asked.value_or(""), items.size());
    me->browser_.set_current_path(asked.value_or(""));
    me->browser_.set_items(std::move(items));
  });
}

void StorageCoordinator::download(const StorageItem &item) {
  ZUL_LOG_INFO(kStorageLogTarget, "Downloading file: {}", item.name());
  download_item(item, [self = weak()](std::string path, std::int64_t id, std::optional<StorageError> error) {
    auto me = self.lock();
    if (!me || !me->transfers_.remove(id)) return;
    if (error) {
      me->fail(id, *error, "Download Failed", path);
      return;
    }
    me->running_.erase(id);
    ZUL_LOG_INFO(kStorageLogTarget, "Download complete: {}", path);
    me->handle_file_downloaded(path);
  });
}

void StorageCoordinator::download_item(
    const StorageItem &item, std::function<void(std::string, std::int64_t, std::optional<StorageError>)> completion) {
  if (!fs_) return;
  std::int64_t id = transfers_.add(item.name(), StorageTransfer::Kind::Download, item.path());
  FailedTransfer again;
  again.kind = StorageTransfer::Kind::Download;
  again.names = item.name();
  again.entry = *item.raw_item();
  running_[id] = std::move(again);
  fs_->download_file(
      *item.raw_item(),
      [self = weak(), completion = std::move(completion), id, name = item.name()](std::optional<StorageError> error,
                                                                                 std::optional<std::string> path) {
        completion(path.value_or(name), id, std::move(error));
        if (auto me = self.lock()) me->running_.erase(id);
      },
      [self = weak(), id](std::uint64_t done, std::uint64_t total) {
        if (auto me = self.lock()) me->transfers_.update_progress(id, done, total);
      });
}

void StorageCoordinator::remove_item(const StorageItem &item) {
  if (!fs_) return;
  fs_->delete_file(*item.raw_item(), [self = weak(), name = item.name()](std::optional<StorageError> error) {
    auto me = self.lock();
    if (!me) return;
    if (error) return me->handle_error(*error, "Delete Failed", name);
    me->list_folder(me->browser_.current_path());
  });
}

void StorageCoordinator::upload(const std::string &remote_folder) {
  if (!fs_ || !hooks_.choose_files) return;
  hooks_.choose_files([self = weak(), remote_folder](std::vector<std::string> paths) {
    if (auto me = self.lock()) me->upload_files(remote_folder, paths);
  });
}

void StorageCoordinator::upload_files(const std::string &remote_folder, const std::vector<std::string> &local_paths) {
  if (!fs_ || local_paths.empty()) return;
  std::string names;
  for (const auto &p : local_paths) {
    if (!names.empty()) names += '\n';
    names += storage_last_component(p);
  }
  ZUL_LOG_INFO(kStorageLogTarget, "Uploading {} file(s) to {}", local_paths.size(), remote_folder);
  std::int64_t id = transfers_.add(names, StorageTransfer::Kind::Upload, std::nullopt);
  FailedTransfer again;
  again.kind = StorageTransfer::Kind::Upload;
  again.names = names;
  again.local_paths = local_paths;
  again.remote_folder = remote_folder;
  running_[id] = std::move(again);
  fs_->upload_files(
      local_paths, remote_folder,
      [self = weak(), id, names](std::optional<StorageError> error) {
        auto me = self.lock();
        if (!me) return;
        if (!me->transfers_.remove(id)) return void(me->running_.erase(id));
        if (error) return me->fail(id, *error, "Upload Failed", names);
        me->running_.erase(id);
        ZUL_LOG_INFO(kStorageLogTarget, "Upload complete");
        me->list_folder(me->browser_.current_path());
      },
      [self = weak(), id](std::uint64_t done, std::uint64_t total) {
        if (auto me = self.lock()) me->transfers_.update_progress(id, done, total);
      },
      [self = weak(), id](std::uint32_t upload_id) {
        if (auto me = self.lock()) me->transfers_.set_upload_id(id, upload_id);
      });
}

void StorageCoordinator::stop_download(const StorageTransfer &transfer) {
  if (!fs_ || !transfer.remote_path) return;
  ZUL_LOG_INFO(kStorageLogTarget, "Download cancelled: {}", transfer.name);
  std::string remote = *transfer.remote_path;
  transfers_.remove(transfer.id);
  running_.erase(transfer.id);
  fs_->stop_download_file(remote);
}

void StorageCoordinator::stop_upload(const StorageTransfer &transfer) {
  if (!fs_ || !transfer.upload_id) return;
  ZUL_LOG_INFO(kStorageLogTarget, "Upload cancelled: {}", transfer.name);
  std::uint32_t upload_id = *transfer.upload_id;
  transfers_.remove(transfer.id);
  running_.erase(transfer.id);
  fs_->stop_upload_files(upload_id);
}

void StorageCoordinator::create_folder(const std::string &name) {
  if (!fs_) return;
  fs_->create_folder(name, [self = weak(), name](std::optional<StorageError> error) {
    auto me = self.lock();
    if (!me) return;
    if (error) return me->handle_error(*error, "Create Folder Failed", name);
    me->list_folder(me->browser_.current_path());
  });
}

void StorageCoordinator::rename(const StorageItem &item, const std::string &new_name) {
  if (!fs_ || new_name.empty() || new_name == item.name()) return;
  fs_->move_file(*item.raw_item(), new_name, [self = weak(), name = item.name()](std::optional<StorageError> error) {
    auto me = self.lock();
    if (!me) return;
    if (error) return me->handle_error(*error, "Rename Failed", name);
    me->list_folder(me->browser_.current_path());
  });
}

void StorageCoordinator::handle_file_downloaded(const std::string &name) {
  std::string folder = download_folder_.value_or(user_downloads_folder());
  // The framework reports what it wrote; only a single name inside the
  // download folder is offered to the user.
  auto target = download_target(folder, name);
  if (!target) {
    handle_error(StorageError{"", 1, target.error()}, "Download Failed", name);
    return;
  }
  complete_download(target.value());
}

void StorageCoordinator::complete_download(const std::string &path) {
  bool trusted = false;
  if (auto marked = quarantine_download(path, host_, app_name()); !marked) {
    ZUL_LOG_ERROR(kStorageLogTarget, "Failed to set quarantine attribute on {}: {} ({})", path, marked.error(),
                  g_strerror(marked.error()));
  } else {
    trusted = is_trusted_type(path);
  }
  if (hooks_.downloaded) hooks_.downloaded(DownloadNotice{path, storage_last_component(path), trusted});
}

void StorageCoordinator::handle_error(const StorageError &error, const std::string &title, const std::string &detail) {
  ZUL_LOG_ERROR(kStorageLogTarget, "{}: {}", title, error.message);
  StorageFailure failure{tr(title.c_str()), storage_error_label(error.code, error.domain == kStorageErrorDomain),
                         detail, error.message};
  if (hooks_.failure) hooks_.failure(failure);
}

}  // namespace zul::viewer::storage
