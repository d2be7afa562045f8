/*
 * Serves RemoteFilestorage from a component object and a table of operations, each of which takes
 * that component as its first argument. Answers arrive as a GError pointer plus data and are
 * converted before the caller's callback sees them. Most methods only forward; uploading also
 * reorders, so that the id comes before any progress or end.
 */
#include "storage/framework/framework_filestorage.hpp"

#include <zul/cocoa/default_feature_ops.hpp>

namespace zul::viewer::storage {

// A null GError means success. A null message becomes empty text, since a std::string must not be
// built from a null pointer.
std::optional<StorageError> storage_error_from(const GError *error) {
  if (error == nullptr) return std::nullopt;
  return StorageError{g_quark_to_string(error->domain), error->code, error->message != nullptr ? error->message : ""};
}

// Taken by value so that callers can move a file in and its strings are moved on, not copied.
RemoteEntry remote_entry_from(zul::cocoa::feature::RemoteFile file) {
  RemoteEntry entry;
  entry.item_type = file.item_type;
  entry.path = std::move(file.path);
  entry.mime_type = std::move(file.mime_type);
  entry.time_us = file.time_us;
  entry.size = file.size;
  return entry;
}

// Takes a reference of its own, so the component outlives this object whatever the caller does
// with theirs; the component must not be null.
FrameworkFilestorage::FrameworkFilestorage(GObject *component, zul::cocoa::FilestorageOps ops)
    : component_(G_OBJECT(g_object_ref(component))), ops_(std::move(ops)) {}

FrameworkFilestorage::~FrameworkFilestorage() { g_object_unref(component_); }

void FrameworkFilestorage::list_folder(
    std::optional<std::string> path,
    std::function<void(std::optional<StorageError>, std::vector<RemoteEntry>)> handler) {
  ops_.list(component_, std::move(path),
            [handler = std::move(handler)](const GError *error, std::vector<zul::cocoa::feature::RemoteFile> files) {
              std::vector<RemoteEntry> entries;
              entries.reserve(files.size());
              for (auto &f : files) entries.push_back(remote_entry_from(std::move(f)));
              handler(storage_error_from(error), std::move(entries));
            });
}

void FrameworkFilestorage::download_file(
    const RemoteEntry &entry, std::function<void(std::optional<StorageError>, std::optional<std::string>)> completion,
    Progress progress) {
  ops_.download(component_, entry.path, entry.item_type,
                [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
                  if (progress) progress(done, total);
                },
                [completion = std::move(completion)](const GError *error, std::optional<std::string> path) {
                  completion(storage_error_from(error), std::move(path));
                });
}

// The handler must be callable here, and likewise for moving and creating: it is invoked without a
// test.
void FrameworkFilestorage::delete_file(const RemoteEntry &entry, Done handler) {
  ops_.delete_item(component_, entry.path, entry.item_type,
                   [handler = std::move(handler)](const GError *e) { handler(storage_error_from(e)); });
}

void FrameworkFilestorage::move_file(const RemoteEntry &entry, const std::string &new_path, Done handler) {
  ops_.move_item(component_, entry.path, entry.item_type, new_path,
                 [handler = std::move(handler)](const GError *e) { handler(storage_error_from(e)); });
}

void FrameworkFilestorage::create_folder(const std::string &path, Done handler) {
  ops_.create_folder(component_, path, [handler = std::move(handler)](const GError *e) { handler(storage_error_from(e)); });
}

void FrameworkFilestorage::upload_files(const std::vector<std::string> &files, const std::string &remote_folder,
                                        Done completion, Progress progress,
                                        std::function<void(std::uint32_t)> upload_id) {
  // The component may report progress or the end before it returns the id;
  // the coordinator needs the id first, so those wait until it is known.
  struct Pending {
    bool id_known = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // The outer optional says whether the upload has ended, the inner one whether it failed. An
    // early success is therefore an outer value holding an empty inner one.
    std::optional<std::optional<StorageError>> done;
    Done completion;
    Progress on_progress;
  };
  // Shared by both callbacks, which may still run long after this method has returned.
  auto pending = std::make_shared<Pending>();
  pending->completion = std::move(completion);
  pending->on_progress = std::move(progress);
  const std::uint32_t id = ops_.upload(
      component_, files, remote_folder,
      [pending](std::uint64_t done, std::uint64_t total) {
        if (!pending->id_known) pending->progress.emplace_back(done, total);
        else if (pending->on_progress) pending->on_progress(done, total);
      },
      [pending](const GError *e) {
        if (!pending->id_known) pending->done = storage_error_from(e);
        else if (pending->completion) pending->completion(storage_error_from(e));
      });
  // Set before the replay, so that later reports go straight through; otherwise they would be
  // added to a list that is not read again, or that is being walked.
  pending->id_known = true;
  if (upload_id) upload_id(id);
  // Replayed in order of arrival. If (10, 100), (40, 100) and a success came before id 7 was
  // returned, the caller sees 7, then 10 of 100, 40 of 100, and last the end.
  for (auto [done, total] : pending->progress)
    if (pending->on_progress) pending->on_progress(done, total);
  pending->progress.clear();
  // Tests the outer optional only, so an early success is delivered too.
  if (pending->done && pending->completion) pending->completion(std::move(*pending->done));
}

void FrameworkFilestorage::stop_download_file(const std::string &remote_path) {
  ops_.stop_download(component_, remote_path);
}

// Takes the id that upload_files passed to its upload_id callback, whereas a download is stopped
// by its remote path.
void FrameworkFilestorage::stop_upload_files(std::uint32_t upload_id) { ops_.stop_upload(component_, upload_id); }

std::shared_ptr<RemoteFilestorage> framework_filestorage(GObject *component) {
  return std::make_shared<FrameworkFilestorage>(component, zul::cocoa::filestorage_component_ops());
}

}  // namespace zul::viewer::storage
