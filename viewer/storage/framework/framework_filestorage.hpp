// The framework's file-storage component (ZulFilestorage) behind the
// interface the session's coordinator calls: every operation goes through
// the component's own operations and answers on the main context.
#pragma once

#include <glib-object.h>

#include <memory>

#include <zul/cocoa/feature_handlers.hpp>

#include "storage/model/storage_coordinator.hpp"

namespace zul::viewer::storage {

class FrameworkFilestorage final : public RemoteFilestorage {
 public:
  // Holds a reference to `component` (a ZulFilestorage).
  FrameworkFilestorage(GObject *component, zul::cocoa::FilestorageOps ops);
  ~FrameworkFilestorage() override;
  FrameworkFilestorage(const FrameworkFilestorage &) = delete;
  FrameworkFilestorage &operator=(const FrameworkFilestorage &) = delete;

  void list_folder(std::optional<std::string> path,
                   std::function<void(std::optional<StorageError>, std::vector<RemoteEntry>)> handler) override;
  void download_file(const RemoteEntry &entry,
                     std::function<void(std::optional<StorageError>, std::optional<std::string>)> completion,
                     Progress progress) override;
  void delete_file(const RemoteEntry &entry, Done handler) override;
  void move_file(const RemoteEntry &entry, const std::string &new_path, Done handler) override;
  void create_folder(const std::string &path, Done handler) override;
  void upload_files(const std::vector<std::string> &files, const std::string &remote_folder, Done completion,
                    Progress progress, std::function<void(std::uint32_t)> upload_id) override;
  void stop_download_file(const std::string &remote_path) override;
  void stop_upload_files(std::uint32_t upload_id) override;

 private:
  GObject *component_;
  zul::cocoa::FilestorageOps ops_;
};

// The component's own operations over a ZulFilestorage.
std::shared_ptr<RemoteFilestorage> framework_filestorage(GObject *component);

// A framework failure as the coordinator reads it (none for null).
std::optional<StorageError> storage_error_from(const GError *error);
// An entry of a framework listing as the coordinator reads it.
RemoteEntry remote_entry_from(zul::cocoa::feature::RemoteFile file);

}  // namespace zul::viewer::storage
