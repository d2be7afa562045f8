// The file-storage channel's C++ operations, used by the file-storage
// component and the client interface. Main-context thread only: the
// asynchronous ones are tasks that the caller drives on that context (a
// local task of the context, spawn_local).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gio/gio.h>

#include <wuk/capi/errors.hpp>
#include <wuk/runtime/async_file.h>
#include <wuk/runtime/poll.h>
#include <wuk/runtime/result.h>
#include <wuk/runtime/sync.h>
#include <wuk/runtime/task.h>
#include <zul/core/io_error.hpp>
#include <zul/zul-channel-enums.h>
#include <zul/zul-filestorage-channel.h>
#include <zul/zul-filestorage-item.h>

namespace zul::features::filestorage {

// An owned GError (the one owning GError pointer): the outcome type of
// every request.
using FsError = wuk::capi::GErrorPtr;
FsError fs_error(GQuark domain, int code, const std::string &message);
inline FsError fs_io_error(int code, const std::string &message) { return fs_error(G_IO_ERROR, code, message); }

struct FsItemUnref {
  void operator()(ZulFilestorageItem *item) const noexcept {
    if (item != nullptr) g_object_unref(item);
  }
};
using ItemPtr = std::unique_ptr<ZulFilestorageItem, FsItemUnref>;
using Items = std::vector<ItemPtr>;

// One entry of a List batch as the server sent it.
struct FileInfoData {
  std::int32_t type = 0;
  std::string name;
  std::string display_name;
  std::string last_modified;
  std::uint64_t size = 0;
  std::string mime_type;
  // A text of the entry was not UTF-8 as the server sent it and holds
  // U+FFFD in place of its invalid sequences.
  bool repaired = false;
};

// What an upload reports to the component that started it.
struct UploadProgress { std::uint64_t bytes = 0; };
struct UploadFinished {};
struct UploadIoError { zul::IoError error; };
struct UploadFailed { FsError error; };
struct UploadCancelled {};
using UploadEvent = std::variant<UploadProgress, UploadFinished, UploadIoError, UploadFailed, UploadCancelled>;

struct UploadShared;

// The events of one upload; the upload moves only while it is polled.
// Dropping it before its last event cancels the upload towards the server.
class UploadEvents {
 public:
  explicit UploadEvents(std::unique_ptr<UploadShared> shared);
  UploadEvents(UploadEvents &&) noexcept;
  UploadEvents &operator=(UploadEvents &&) noexcept;
  ~UploadEvents();

  // The next event, or nothing after the last.
  wuk::rt::Poll<std::optional<UploadEvent>> poll_next(wuk::rt::Context &cx);
  struct NextFuture {
    UploadEvents *events;
    wuk::rt::Poll<std::optional<UploadEvent>> poll(wuk::rt::Context &cx) { return events->poll_next(cx); }
  };
  NextFuture next() { return NextFuture{this}; }
  std::uint32_t request_id() const;

 private:
  std::unique_ptr<UploadShared> shared_;
};

}  // namespace zul::features::filestorage

namespace zul::features::filestorage_channel {

using filestorage::FileInfoData;
using filestorage::FsError;
using filestorage::ItemPtr;
using filestorage::Items;
using filestorage::UploadEvents;

// The next request id of the process (shared by every file-storage channel).
std::uint32_t next_request_id();

// Lists a remote folder: the items in arrival order, or the first error
// (the server's outcome, an unconvertible entry, "Channel closed" at
// cleanup, "Listing too large" beyond 1,000,000 entries).
wuk::rt::Task<wuk::Result<Items, FsError>> list(ZulFileStorageChannel *self, std::string path);
wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> create_folder(ZulFileStorageChannel *self, std::string path);
wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> delete_item(ZulFileStorageChannel *self, std::string path,
                                                          bool is_directory);
wuk::rt::Task<wuk::Result<wuk::Ok, FsError>> relocate(ZulFileStorageChannel *self, std::string old_path,
                                                       std::string new_path, bool is_directory);
// Asks the server to offer the file as a resource. The receiver gives the
// server's refusal of the retrieval (or the failure to send the request);
// it ends without a value once the server has accepted it.
wuk::rt::OneshotReceiver<FsError> start_download(ZulFileStorageChannel *self, const std::string &path);

wuk::Result<ItemPtr, FsError> parse_into_fs_item(const std::string &directory, const FileInfoData &info);

// Starts one upload of `size` bytes from `file` (read from its current
// position) to `remote_path`.
wuk::Result<UploadEvents, FsError> start_upload(ZulFileStorageChannel *self, const std::string &remote_path,
                                                std::uint64_t size, wuk::rt::AsyncFile file);
wuk::Result<wuk::Ok, FsError> stop_upload(ZulFileStorageChannel *self, const std::string &remote_path);
// Fails every waiting request with "Channel closed" and cancels the uploads.
void cleanup_pending_uploads(ZulFileStorageChannel *self);

ZulFeatureStatus upload_status(ZulFileStorageChannel *self);
ZulFeatureStatus download_status(ZulFileStorageChannel *self);
gulong connect_upload_status_notify(ZulFileStorageChannel *self, GCallback callback, gpointer data,
                                    GClosureNotify destroy);
gulong connect_download_status_notify(ZulFileStorageChannel *self, GCallback callback, gpointer data,
                                      GClosureNotify destroy);

// A copy of the version the handshake negotiated (free it with
// zul_protocol_version_free), or null before it.
ZulProtocolVersion *negotiated_protocol_version(ZulFileStorageChannel *self);

// The current upload interval in milliseconds (10 to 1000).
std::uint32_t upload_interval_ms(ZulFileStorageChannel *self);
// The least an upload waits for a full window's acknowledgement before it
// gives up, however short 100 intervals are (20 s; tests shorten it).
void set_ack_patience_least(ZulFileStorageChannel *self, std::chrono::milliseconds least);
// Messages waiting in the outgoing queue (0 before connected).
std::size_t queue_length(ZulFileStorageChannel *self);
// Requests waiting for their result, downloads waiting for theirs, and
// pending uploads (tests and logs).
std::size_t pending_requests(ZulFileStorageChannel *self);
std::size_t pending_downloads(ZulFileStorageChannel *self);
std::size_t pending_uploads(ZulFileStorageChannel *self);

}  // namespace zul::features::filestorage_channel
