#include "storage/model/storage_coordinator.hpp"

#include <glib.h>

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

void StorageCoordinator::attach(std::shared_ptr<RemoteFilestorage> filestorage, std::string host,
                                std::optional<std::string> download_folder) {
  fs_ = std::move(filestorage);
  host_ = std::move(host);
  download_folder_ = std::move(download_folder);
}

void StorageCoordinator::detach() {
  fs_.reset();
  browser_.clear();
  transfers_.clear();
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
      me->handle_error(*error, "Download Failed", path);
      return;
    }
    ZUL_LOG_INFO(kStorageLogTarget, "Download complete: {}", path);
    me->handle_file_downloaded(path);
  });
}

void StorageCoordinator::download_item(
    const StorageItem &item, std::function<void(std::string, std::int64_t, std::optional<StorageError>)> completion) {
  if (!fs_) return;
  std::int64_t id = transfers_.add(item.name(), StorageTransfer::Kind::Download, item.path());
  fs_->download_file(
      *item.raw_item(),
      [completion = std::move(completion), id, name = item.name()](std::optional<StorageError> error,
                                                                  std::optional<std::string> path) {
        completion(path.value_or(name), id, std::move(error));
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
  fs_->upload_files(
      local_paths, remote_folder,
      [self = weak(), id, names](std::optional<StorageError> error) {
        auto me = self.lock();
        if (!me || !me->transfers_.remove(id)) return;
        if (error) return me->handle_error(*error, "Upload Failed", names);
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
  fs_->stop_download_file(remote);
}

void StorageCoordinator::stop_upload(const StorageTransfer &transfer) {
  if (!fs_ || !transfer.upload_id) return;
  ZUL_LOG_INFO(kStorageLogTarget, "Upload cancelled: {}", transfer.name);
  std::uint32_t upload_id = *transfer.upload_id;
  transfers_.remove(transfer.id);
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
    ZUL_LOG_ERROR(kStorageLogTarget, "Failed to set quarantine attribute on {}: {}", path, marked.error());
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
