/*
 * Lets code written against RemoteFilestorage drive a framework client's file storage. Requests
 * pass straight through with their strings as C pointers, and the answers come back through
 * lambdas that turn the client's errors and files into the model's own types. Those lambdas own
 * the caller's callbacks and do not refer to the adapter. The adapter is reached only through the
 * factory at the end, which keeps a null client from ever being wrapped.
 */
#include "storage/framework/client_filestorage.hpp"

#include <zul/cocoa/feature_objects.hpp>

#include "storage/framework/framework_filestorage.hpp"

namespace zul::viewer::storage {

// No error in gives none out, which is how the callbacks below report success.
std::optional<StorageError> storage_error_from(const std::optional<zul::cocoa::ObjcError> &error) {
  if (!error) return std::nullopt;
  return StorageError{error->domain, error->code, error->localized_description()};
}

namespace {

class ClientFilestorage final : public RemoteFilestorage {
 public:
  explicit ClientFilestorage(std::shared_ptr<ZulCocoaFilestorage> fs) : fs_(std::move(fs)) {}

  void list_folder(std::optional<std::string> path,
                   std::function<void(std::optional<StorageError>, std::vector<RemoteEntry>)> handler) override {
    // A missing path is handed on as a null pointer, which keeps it distinct from an empty string.
    fs_->listFolder(path ? path->c_str() : nullptr,
                    [handler = std::move(handler)](std::optional<zul::cocoa::ObjcError> error,
                                                   std::optional<std::vector<zul::cocoa::feature::RemoteFile>> files) {
                      std::vector<RemoteEntry> entries;
                      // An absent list becomes an empty one, so the handler tells a failed listing
                      // from an empty folder by the error alone.
                      if (files) {
                        entries.reserve(files->size());
                        for (auto &f : *files) entries.push_back(remote_entry_from(std::move(f)));
                      }
                      handler(storage_error_from(error), std::move(entries));
                    });
  }
  void download_file(const RemoteEntry &entry,
                     std::function<void(std::optional<StorageError>, std::optional<std::string>)> completion,
                     Progress progress) override {
    // The completion has to be callable, as it is invoked untested; progress may be left empty.
    fs_->downloadFile(
        entry.path.c_str(), entry.item_type,
        [completion = std::move(completion)](std::optional<zul::cocoa::ObjcError> error,
                                             std::optional<std::string> path) {
          completion(storage_error_from(error), std::move(path));
        },
        [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
          if (progress) progress(done, total);
        });
  }
  void delete_file(const RemoteEntry &entry, Done handler) override {
    fs_->deleteFile(entry.path.c_str(), entry.item_type, done_of(std::move(handler)));
  }
  void move_file(const RemoteEntry &entry, const std::string &new_path, Done handler) override {
    fs_->moveFile(entry.path.c_str(), entry.item_type, new_path.c_str(), done_of(std::move(handler)));
  }
  void create_folder(const std::string &path, Done handler) override {
    fs_->createFolder(path.c_str(), done_of(std::move(handler)));
  }
  void upload_files(const std::vector<std::string> &files, const std::string &remote_folder, Done completion,
                    Progress progress, std::function<void(std::uint32_t)> upload_id) override {
    // The client reports an upload's id before any of its progress.
    std::vector<std::optional<std::string>> paths(files.begin(), files.end());
    // The id arrives through a callback here, not as a return value, so reports can be forwarded
    // at once, without the holding back that FrameworkFilestorage::upload_files does.
    fs_->uploadFiles(
        paths, remote_folder.c_str(), done_of(std::move(completion)),
        [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
          if (progress) progress(done, total);
        },
        [upload_id = std::move(upload_id)](std::uint32_t id) {
          if (upload_id) upload_id(id);
        });
  }
  void stop_download_file(const std::string &remote_path) override { fs_->stopDownloadFile(remote_path.c_str()); }
  void stop_upload_files(std::uint32_t upload_id) override { fs_->stopUploadFiles(upload_id); }

 private:
  // Wraps a handler that may be empty: the client always gets a callable, and the test for
  // emptiness is made when the answer comes.
  static ZulCocoaFilestorage::Done done_of(Done handler) {
    return [handler = std::move(handler)](std::optional<zul::cocoa::ObjcError> error) {
      if (handler) handler(storage_error_from(error));
    };
  }
  // Shared with whoever else holds the client's storage, and used without null checks because the
  // factory has already refused null.
  std::shared_ptr<ZulCocoaFilestorage> fs_;
};

}  // namespace

std::shared_ptr<RemoteFilestorage> client_filestorage(std::shared_ptr<ZulCocoaFilestorage> filestorage) {
  // Callers must test the result: null here means there is no storage to talk to.
  if (!filestorage) return nullptr;
  return std::make_shared<ClientFilestorage>(std::move(filestorage));
}

}  // namespace zul::viewer::storage
