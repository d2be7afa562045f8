// The file-storage component's C++ operations (the client interface's
// commands). Main-context thread only; the asynchronous ones are tasks the
// caller drives on that context (spawn_local).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include <zul/features/filestorage_channel.hpp>
#include <zul/session/resource_handler.hpp>
#include <zul/zul-filestorage.h>

namespace zul::features::filestorage_component {

using filestorage::FsError;

// Binds, replaces or drops the channel; the first resource handler given
// stays for the component's life.
void set_filestorage_channel(ZulFilestorage *self, ZulFileStorageChannel *channel,
                             std::optional<zul::session::ResourceHandler> handler);

// Lists "path" into the model. Completes with success also when the
// listing failed (the phase says so); fails only without a channel.
wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> refresh(ZulFilestorage *self);
wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> list_folder(ZulFilestorage *self, std::string path);
// The bound channel (borrowed; null without one): the client interface's
// folder, deletion and move commands go to it.
ZulFileStorageChannel *channel(ZulFilestorage *self);
// A new reference to the model (a GListModel of ZulFilestorageItem).
GListModel *model(ZulFilestorage *self);
void clear(ZulFilestorage *self);
std::string build_path(ZulFilestorage *self, const std::string &name);

// Downloads the item into the resource handler's download folder: the
// saved file's local path.
wuk::rt::Task<wuk::Result<std::string, FsError>> download(ZulFilestorage *self, ZulFilestorageItem *item,
                                                          std::optional<zul::session::ProgressSender> progress);
void stop_download(ZulFilestorage *self, const std::string &name);

// (transferred, total) of an upload; the stream ends with the upload.
using UploadProgressPair = std::pair<std::int64_t, std::int64_t>;
struct UploadStart {
  std::uint32_t id = 0;
  wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> completion;
  wuk::rt::Receiver<UploadProgressPair> progress;
};
UploadStart upload(ZulFilestorage *self, std::vector<std::string> local_paths, std::string remote_folder);
void stop_upload(ZulFilestorage *self, std::uint32_t id);

std::string path(ZulFilestorage *self);
ZulFilestoragePhase phase(ZulFilestorage *self);
ZulFeatureStatus status(ZulFilestorage *self);
ZulFeatureStatus upload_status(ZulFilestorage *self);
ZulFeatureStatus download_status(ZulFilestorage *self);
// Store the flag; only a change notifies the flag, "status" and the
// transfer's status, in this order.
void set_allow_upload(ZulFilestorage *self, bool allow);
void set_allow_download(ZulFilestorage *self, bool allow);
bool allow_upload(ZulFilestorage *self);
bool allow_download(ZulFilestorage *self);
std::size_t active_uploads(ZulFilestorage *self);

// ---- upload planning (no channel traffic) ----------------------------------

struct UploadEntry {
  bool folder = false;
  std::string local_path;
  std::string remote_path;
  std::int64_t size = 0;  // files only
};
struct UploadPlan {
  std::vector<UploadEntry> entries;
  std::uint64_t skipped = 0;
};
// base, '/', name (an empty base gives '/' and the name). Every local name
// is joined, also one beginning with '\': an upload never leaves the chosen
// remote folder.
std::string build_path_from_base(const std::string &base, const std::string &name);
// Absolute, with "." and ".." folded textually (nothing above the root).
wuk::Result<std::string, zul::IoError> normalize_upload_path(const std::string &path);
// The walk of the selection (blocking: run it on the blocking pool).
wuk::Result<UploadPlan, zul::IoError> upload_infos(const std::vector<std::string> &local_paths,
                                                   const std::string &remote_folder);

}  // namespace zul::features::filestorage_component
