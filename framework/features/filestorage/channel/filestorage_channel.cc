// ZulFileStorageChannel: the object and its two status properties, the
// request table that routes the server's answers to the waiting requests,
// listings, management commands, downloads, and the chunked upload
// machinery (acknowledgement window, outgoing-room pacing, upload events).
#include <zul/features/filestorage_channel.hpp>

#include <atomic>

#include <fmt/format.h>
#include <cmath>
#include <map>
#include <set>

#include <wuk/runtime/combinators.h>
#include <wuk/runtime/runtime.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/channel/channel_stream.hpp>
#include <zul/core/utf8.hpp>
#include <zul/features/filestorage_item.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-channel-utils.h>
#include <zul/zul-message-stream.h>

#include "channel/filestorage_channel_private.h"
#include "protocol/filestorage_protocol.h"

namespace fs = zul::features::filestorage;
namespace fsproto = zul::features::filestorage::protocol;
using fs::FileInfoData;
using fs::FsError;
using fs::UploadEvent;

namespace zul::features::filestorage {

// The literal variant copies the message as it stands, so a percent sign in a server's text or a
// path is not read as a format.
FsError fs_error(GQuark domain, int code, const std::string &message) {
  return FsError(g_error_new_literal(domain, code, message.c_str()));
}

}  // namespace zul::features::filestorage

namespace {

constexpr const char *kFsChannelTarget = "ZUL:filestorage";
constexpr std::size_t kFsChunkSize = 16384;
// 262144 bytes, the most fs_read_block gathers before the transfer loop cuts it into chunks.
constexpr std::size_t kFsReadAhead = 16 * kFsChunkSize;
// Chunks that may be unacknowledged at once. The transfer loop stops when the count reaches 100
// and goes on at 99.
constexpr std::uint16_t kFsAckWindow = 100;
// The patience for one window wait is this many upload intervals, but no less than
// ack_patience_least. At an interval of 10 ms the product is 1000 ms and the floor of 20000 ms
// wins; at 1000 ms the product is 100000 ms and it wins.
constexpr std::uint32_t kFsAckWaits = 100;
// The least an upload waits for the acknowledgement of a full window: 100
// short intervals are a second, and a mobile link stalls for longer than
// that while the session rides it out (the connection gives up on a
// silent network after some 10 to 15 s, and a channel closed with it ends
// the upload saying the connection was lost). An upload given up sooner
// failed in a hiccup the session itself lived through.
constexpr std::chrono::milliseconds kFsAckPatienceLeast{20000};
// Reads the channel's stream keeps asked for: an upload's acknowledgements
// come in bursts (one per chunk, up to a window of 100), and each read asked
// alone is a round trip to the stream's reader before the next one is seen.
constexpr std::size_t kFsReadsAhead = 16;
constexpr std::size_t kFsQueueRoom = 100;
// Room that must stay free in the queue for messages other than chunks, such as commands and
// cancels, which do not wait for room.
constexpr std::size_t kFsQueueFreeMin = 10;
constexpr std::uint32_t kFsIntervalMin = 10, kFsIntervalMax = 1000;
// Beyond this many entries a listing fails instead of growing without end.
constexpr std::size_t kFsListingCap = 1000000;

// One counter for every channel object in the process. Requests, downloads and uploads all draw
// from it, which is what lets one id select one of the three tables when a result arrives.
std::atomic<std::uint32_t> fs_next_request_id{1};

// GObject reserves property id 0, so the first entry only keeps the place and its slot in
// fs_channel_props stays null.
enum { FS_CHANNEL_PROP_0, FS_CHANNEL_PROP_UPLOAD_STATUS, FS_CHANNEL_PROP_DOWNLOAD_STATUS, FS_CHANNEL_N_PROPS };
GParamSpec *fs_channel_props[FS_CHANNEL_N_PROPS];

using FsOutcomeSender = wuk::rt::OneshotSender<FsError>;
using FsBatchSender = wuk::rt::UnboundedSender<std::vector<FileInfoData>>;

// A command waiting for its result. For a listing, stream is true and items carries the batches;
// for a one-shot command only slot is used. The slot takes an empty FsError for success.
struct FsRequestHandle {
  bool stream = false;
  FsOutcomeSender slot;
  std::optional<FsBatchSender> items;
  // Entries received so far, counted before names are filtered, and checked against kFsListingCap.
  std::size_t entries = 0;
};

// Set by whoever stops a transfer loop; the loop's wrapper sees it at its
// next poll and drops the loop.
struct FsAbortFlag {
  bool aborted = false;
  wuk::rt::Waker waker;
  void abort() {
    aborted = true;
    // The waker is moved out before it is used, so a poll that runs because of the wake can store
    // a fresh one without touching the one in use.
    wuk::rt::Waker w = std::move(waker);
    w.wake();
  }
};

// Fired by each acknowledgement: ends the window wait early.
struct FsAckSignal {
  bool fired = false;
  wuk::rt::Waker waker;
  void fire() {
    fired = true;
    wuk::rt::Waker w = std::move(waker);
    w.wake();
  }
};

// READY (no event) or the event that ends the upload before any chunk.
struct FsReadyValue {
  std::optional<UploadEvent> event;
};

// An upload starts in WaitingReady, moves to Transferring on the server's Ready, and to Ending
// once the end of the transfer or a cancel has been sent. The state decides what a command result
// means: OK is success only in Ending.
enum class FsUploadState { WaitingReady, Transferring, Ending };

// The table's half of an upload; the other half is the task inside UploadEvents. The entry lives
// from start_upload until the server's final result, a local abort or the channel's cleanup.
// Destroying it drops both senders, which is how the other half learns that nothing more will
// come.
struct FsPendingUpload {
  std::string remote_path;
  std::shared_ptr<FsAbortFlag> abort;
  // Used once, for the answer to the store request. If it is dropped unsent, the task reports that
  // the channel closed.
  std::optional<wuk::rt::OneshotSender<FsReadyValue>> ready;
  std::optional<wuk::rt::UnboundedSender<UploadEvent>> events;
  // The size announced to the server. It weighs in the shared upload interval and is reported as
  // the last progress value.
  std::uint64_t size = 0;
  FsUploadState state = FsUploadState::WaitingReady;
  // Chunks sent and not yet acknowledged. It is counted only when ack_enabled is set, and the
  // window keeps it at 100 or below.
  std::uint16_t pending_acks = 0;
  std::shared_ptr<FsAckSignal> ack;
};

}  // namespace

struct FileStorageChannelPrivate {
  // Null until the channel has connected; fs_enqueue and start_upload refuse to work without it.
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  bool ack_enabled = false;
  ZulFeatureStatus upload_status = ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  ZulFeatureStatus download_status = ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  // Listings and one-shot commands by request id. An entry is taken out before its slot is
  // answered, so each slot is answered at most once.
  std::map<std::uint32_t, FsRequestHandle> requests;
  // Downloads waiting for the server's answer to their retrieval: a
  // refusal is handed to the requester, an OK drops the sender.
  std::map<std::uint32_t, FsOutcomeSender> downloads;
  std::map<std::uint32_t, FsPendingUpload> uploads;
  // Zero until the channel connects. With a rate of zero and an upload in the table, the interval
  // is kFsIntervalMax.
  std::uint32_t upload_rate = 0;
  std::uint32_t upload_interval = kFsIntervalMin;
  std::chrono::milliseconds ack_patience_least = kFsAckPatienceLeast;
};

struct _ZulFileStorageChannel {
  ZulDataChannel parent_instance;
  // GObject allocates the instance as zeroed memory and runs no C++ constructors, so the maps and
  // smart pointers live in a separate object that init creates and finalize deletes.
  FileStorageChannelPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulFileStorageChannel, zul_filestorage_channel, ZUL_TYPE_DATA_CHANNEL)

namespace {

FileStorageChannelPrivate &fs_priv(ZulFileStorageChannel *self) { return *self->priv; }

std::string fs_remote(ZulFileStorageChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

// A strong reference held by a running operation.
struct FsChannelRef {
  explicit FsChannelRef(ZulFileStorageChannel *c) : channel(static_cast<ZulFileStorageChannel *>(g_object_ref(c))) {}
  FsChannelRef(FsChannelRef &&o) noexcept : channel(std::exchange(o.channel, nullptr)) {}
  FsChannelRef(const FsChannelRef &) = delete;
  ~FsChannelRef() {
    if (channel != nullptr) g_object_unref(channel);
  }
  ZulFileStorageChannel *channel;
};

// Returns an error only when there is no stream. A failure inside the stream is reported on the
// channel instead, and null is returned, so a caller that got null still has to wait for the
// server's result or for the channel's cleanup.
FsError fs_enqueue(ZulFileStorageChannel *self, const fsproto::ClientMessage &message, wuk::Bytes payload) {
  FileStorageChannelPrivate &p = fs_priv(self);
  if (!p.handles) return fs::fs_io_error(G_IO_ERROR_CLOSED, "Channel not connected");
  GError *error = nullptr;
  fsproto::with_envelope(message, [&](const ProtobufCMessage *envelope) {
    error = p.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, envelope, std::move(payload));
  });
  if (error != nullptr) {
    const std::string text = "Can't send message to " + fs_remote(self);
    // The text goes through "%s" because the remote description may contain percent signs.
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    g_error_free(error);
  }
  return nullptr;
}

// For messages whose sender has no way to act on a failure: the error is logged and the message is
// dropped.
void fs_send(ZulFileStorageChannel *self, const fsproto::ClientMessage &message, wuk::Bytes payload = {}) {
  FsError e = fs_enqueue(self, message, std::move(payload));
  if (e) ZUL_LOG_WARN(kFsChannelTarget, "Dropping {}: {}", fsproto::message_name(message), e->message);
}

// The field is written directly, not through g_object_set, so the notification has to be emitted
// by hand. It goes out even when the status has not changed.
void fs_set_status(ZulFileStorageChannel *self, guint prop, ZulFeatureStatus status) {
  FileStorageChannelPrivate &p = fs_priv(self);
  (prop == FS_CHANNEL_PROP_UPLOAD_STATUS ? p.upload_status : p.download_status) = status;
  g_object_notify_by_pspec(G_OBJECT(self), fs_channel_props[prop]);
}

// ---- uploads ----------------------------------------------------------------

void fs_update_upload_interval(ZulFileStorageChannel *self) {
  FileStorageChannelPrivate &p = fs_priv(self);
  if (p.uploads.empty()) {
    p.upload_interval = kFsIntervalMin;
    return;
  }
  // Long double keeps the sum of several 64-bit sizes from wrapping round.
  long double total = 0;
  for (const auto &[id, u] : p.uploads) {
    // An upload in Ending sends no more chunks and carries no weight. One still waiting for Ready
    // does count.
    if (u.state != FsUploadState::Ending) total += static_cast<long double>(u.size);
  }
  // The announced bytes become kilobits and are divided by the rate. With the rate 102400, uploads
  // of 1000000000 bytes in total give k = 8000000 and 78.125, so 78 ms; 1000000 bytes give k =
  // 8000 and 0, which is raised to 10 ms.
  const long double k = std::roundl(total * 8 / 1000);
  const long double interval = p.upload_rate == 0 ? kFsIntervalMax : std::floor(k / p.upload_rate);
  // The clamp comes before the cast, because converting a floating value that does not fit into a
  // 32-bit integer is undefined.
  p.upload_interval = static_cast<std::uint32_t>(
      std::clamp<long double>(interval, kFsIntervalMin, kFsIntervalMax));
}

// Turns a result that is not a success into the event that ends the upload. A cancel becomes
// UploadCancelled and not a failure, whoever asked for it.
UploadEvent fs_upload_failure(std::uint32_t id, std::int32_t code, const std::string &message,
                              const char *default_text) {
  if (code == fsproto::kCodeCancelled) return fs::UploadCancelled{};
  if (code == fsproto::kCodeAborted) {
    return fs::UploadFailed{fs::fs_io_error(G_IO_ERROR_FAILED, "The server aborted the upload: " + message)};
  }
  FsError e = fsproto::handle_command_result(id, code, message);
  // Some codes, OK among them, give no error, yet here they came at the wrong moment. The default
  // text makes sure that UploadFailed carries an error.
  if (!e) e = fs::fs_io_error(G_IO_ERROR_FAILED, default_text);
  return fs::UploadFailed{std::move(e)};
}

// Tells the server that no more chunks follow but keeps the entry: the server still has to say
// whether it stored the file. Leaving Transferring also makes later acknowledgements of this
// upload be ignored.
void fs_process_upload_terminated(ZulFileStorageChannel *self, std::uint32_t id, fsproto::TransferEndReason reason) {
  fs_send(self, fsproto::TransferEnd{id, reason});
  auto &uploads = fs_priv(self).uploads;
  if (auto it = uploads.find(id); it != uploads.end() && it->second.state == FsUploadState::Transferring) {
    it->second.state = FsUploadState::Ending;
  }
  fs_update_upload_interval(self);
}

// Does nothing unless the upload is still transferring. After stop_upload the state is already
// Ending and a cancel has gone out, and after a server abort or a cleanup the entry is gone; in
// neither case must a TransferEnd follow.
void fs_end_upload_transfer(ZulFileStorageChannel *self, std::uint32_t id, bool completed) {
  auto &uploads = fs_priv(self).uploads;
  auto it = uploads.find(id);
  if (it == uploads.end() || it->second.state != FsUploadState::Transferring) return;
  fs_process_upload_terminated(self, id,
                               completed ? fsproto::TransferEndReason::Completed : fsproto::TransferEndReason::Error);
}

// Gives an upload up from this side. An unknown id is ignored, so UploadShared's destructor can
// call it for an upload that has already finished.
void fs_abort_upload(ZulFileStorageChannel *self, std::uint32_t id) {
  auto &uploads = fs_priv(self).uploads;
  auto it = uploads.find(id);
  if (it == uploads.end()) return;
  // The entry leaves the table before anything is sent or woken, so code that runs as a result
  // does not find a half-ended upload. The local copy drops its senders on return.
  FsPendingUpload upload = std::move(it->second);
  uploads.erase(it);
  // Chunks may already be with the server in Transferring, so the transfer is ended with an error.
  // In the other states there is no open transfer, and the command itself is cancelled.
  if (upload.state == FsUploadState::Transferring) {
    fs_send(self, fsproto::TransferEnd{id, fsproto::TransferEndReason::Error});
  } else {
    fs_send(self, fsproto::CommandCancel{id});
  }
  upload.abort->abort();
  fs_update_upload_interval(self);
}

// Nothing is sent to the server here. The table is emptied first, so a woken task finds no entry
// and sends no TransferEnd. When the old map is destroyed, uploads waiting for Ready report a
// closed channel, and the others end as cancelled once their queued events are read.
void fs_cancel_all_uploads(ZulFileStorageChannel *self, const char *reason) {
  auto uploads = std::exchange(fs_priv(self).uploads, {});
  for (auto &[id, upload] : uploads) {
    ZUL_LOG_DEBUG(kFsChannelTarget, "Upload {}: stopping transfer on {}", id, reason);
    upload.abort->abort();
  }
  fs_update_upload_interval(self);
}

// No chunk is queued while the outgoing queue holds more than
// kFsQueueRoom - kFsQueueFreeMin - 1 messages.
bool fs_tx_upload_limit_reached(ZulFileStorageChannel *self) {
  // With 89 messages queued there are 11 places free and the chunk may go; with 90 there are 10
  // and the upload waits. The threshold given to poll_room, 100 - 10 - 1 = 89, has to stay in step
  // with this.
  const std::size_t len = fs_priv(self).handles ? fs_priv(self).handles->queue_length() : 0;
  const std::size_t free_room = len >= kFsQueueRoom ? 0 : kFsQueueRoom - len;
  return free_room <= kFsQueueFreeMin;
}

// The caller must have checked that the id is in the upload table, as on_message does; the
// iterator is used without a check. Ready keeps the entry, any other code removes it.
void fs_upload_result(ZulFileStorageChannel *self, const Zul__Filestorage__CommandResult &r) {
  auto &uploads = fs_priv(self).uploads;
  const std::uint32_t id = r.request_id;
  const std::int32_t code = wuk::wire::protobuf::enum_field_value(r.completion_code);
  const std::string message = r.message != nullptr ? r.message : "";
  auto it = uploads.find(id);
  if (code == fsproto::kCodeReady) {
    if (it->second.state == FsUploadState::WaitingReady) {
      // The task wakes from its wait on this value and starts the transfer loop. The sender is
      // then cleared, as it can be used only once.
      if (it->second.ready) it->second.ready->send(FsReadyValue{});
      it->second.ready.reset();
      it->second.state = FsUploadState::Transferring;
      it->second.pending_acks = 0;
    } else {
      ZUL_LOG_WARN(kFsChannelTarget, "Upload {}: unexpected Ready response, ignored", id);
    }
    fs_update_upload_interval(self);
    return;
  }
  FsPendingUpload upload = std::move(it->second);
  uploads.erase(it);
  // Upload here is the entry moved out of the table, still with the state it had when the result
  // came, and that state picks the outcome to report.
  switch (upload.state) {
    case FsUploadState::WaitingReady:
      ZUL_LOG_WARN(kFsChannelTarget, "Upload {}: refused by the server with code {}: {}", id, code, message);
      upload.abort->abort();
      // The task gets this event from its wait for Ready and returns it before it looks at the
      // abort flag, so raising the flag above does not hide the refusal.
      if (upload.ready) {
        upload.ready->send(FsReadyValue{fs_upload_failure(id, code, message, "The server did not accept the transfer")});
      }
      break;
    case FsUploadState::Transferring:
      ZUL_LOG_WARN(kFsChannelTarget, "Upload {}: aborted while transferring, code {}: {}", id, code, message);
      upload.abort->abort();
      if (upload.events) {
        (void)upload.events->send(
            fs_upload_failure(id, code, message, "The server ended the upload during the transfer"));
      }
      break;
    case FsUploadState::Ending:
      if (code == fsproto::kCodeOk) {
        ZUL_LOG_DEBUG(kFsChannelTarget, "Upload {}: stored by the server", id);
        // Acknowledgements no longer count in Ending, and a server below protocol 1.1 is not
        // expected to send them, so the full size is reported here before the end.
        if (upload.events) {
          (void)upload.events->send(fs::UploadProgress{upload.size});
          (void)upload.events->send(fs::UploadFinished{});
        }
      } else {
        ZUL_LOG_WARN(kFsChannelTarget, "Upload {}: not stored by the server, code {}: {}", id, code, message);
        if (upload.events) (void)upload.events->send(fs_upload_failure(id, code, message, "The server did not store the file"));
      }
      break;
  }
  fs_update_upload_interval(self);
}

void fs_upload_ack(ZulFileStorageChannel *self, const Zul__Filestorage__TransferChunkAck &ack) {
  auto &uploads = fs_priv(self).uploads;
  auto it = uploads.find(ack.request_id);
  // Late acknowledgements are normal: they may still arrive after the upload was stopped or its
  // last chunk was sent.
  if (it == uploads.end() || it->second.state != FsUploadState::Transferring) return;
  if (it->second.events) (void)it->second.events->send(fs::UploadProgress{ack.bytes_transfered});
  // The counter is unsigned and stays at zero when acknowledgements are not counted. Without the
  // check one more would wrap it to 65535, and the window would look full.
  if (it->second.pending_acks > 0) --it->second.pending_acks;
  it->second.ack->fire();
}

// ---- server messages --------------------------------------------------------

FileInfoData fs_copy_info(const Zul__Filestorage__FileInfo &info) {
  FileInfoData d;
  // The server may send any number: read as the int32 on the wire, never
  // as the enumeration type (which cannot hold it).
  d.type = wuk::wire::protobuf::enum_field_value(info.type);
  // The decoder lets an entry's texts through as the server sent them
  // (fsproto::decode_server_into): they become UTF-8 here.
  const auto text = [&d](const char *sent) {
    if (sent == nullptr) return std::string();
    if (zul::utf8_valid(sent)) return std::string(sent);
    // One repaired text is enough to mark the entry; fs_list counts marked entries for its single
    // warning.
    d.repaired = true;
    return zul::utf8_lossy(sent);
  };
  d.name = text(info.name);
  d.display_name = text(info.display_name);
  d.last_modified = text(info.last_modified);
  d.size = info.size;
  d.mime_type = text(info.mime_type);
  return d;
}

void fs_list_batch(ZulFileStorageChannel *self, const Zul__Filestorage__List &list) {
  auto &requests = fs_priv(self).requests;
  auto it = requests.find(list.request_id);
  if (it == requests.end() || !it->second.stream) {
    ZUL_LOG_WARN(kFsChannelTarget, "Received stream response for unknown command request id ({})", list.request_id);
    return;
  }
  FsRequestHandle &h = it->second;
  // The sum is compared by subtraction, which cannot wrap because entries never passes the cap.
  // With 999990 entries received, a batch of 10 still fits and a batch of 11 ends the listing.
  if (list.n_item > kFsListingCap - h.entries) {
    // The listing ends here: the batches already queued are dropped with
    // the queue, and the server's later messages for it find no entry.
    ZUL_LOG_WARN(kFsChannelTarget, "Listing of request {} passes {} entries, giving up", list.request_id,
                 kFsListingCap);
    // The handle is moved out before the erase because h refers into the map and dangles after it.
    FsRequestHandle gone = std::move(h);
    requests.erase(it);
    gone.items.reset();
    gone.slot.send(fs::fs_io_error(G_IO_ERROR_FAILED, "Listing too large"));
    return;
  }
  h.entries += list.n_item;
  std::vector<FileInfoData> batch;
  batch.reserve(list.n_item);
  for (std::size_t i = 0; i < list.n_item; ++i) batch.push_back(fs_copy_info(*list.item[i]));
  if (h.items) (void)h.items->send(std::move(batch));
}

// Answers whatever waits under this id, downloads first and then requests; uploads were picked out
// by on_message. An empty outcome stands for success.
void fs_command_result(ZulFileStorageChannel *self, const Zul__Filestorage__CommandResult &r) {
  FileStorageChannelPrivate &p = fs_priv(self);
  const std::int32_t code = wuk::wire::protobuf::enum_field_value(r.completion_code);
  const std::string message = r.message != nullptr ? r.message : "";
  ZUL_LOG_DEBUG(kFsChannelTarget, "Received result {} of command: {} ({})", r.request_id,
                fsproto::completion_code_name(code), code);
  FsError outcome = fsproto::handle_command_result(r.request_id, code, message);
  if (auto d = p.downloads.find(r.request_id); d != p.downloads.end()) {
    // On success this sender is destroyed unsent on return, so the requester's receiver ends with
    // no value. That is how it tells acceptance from a refusal.
    FsOutcomeSender refusal = std::move(d->second);
    p.downloads.erase(d);
    if (outcome) {
      ZUL_LOG_WARN(kFsChannelTarget, "Download with {} returned error {}", r.request_id, outcome->message);
      refusal.send(std::move(outcome));
    }
    return;
  }
  auto it = p.requests.find(r.request_id);
  if (it == p.requests.end()) {
    ZUL_LOG_WARN(kFsChannelTarget, "Received response for unknown command request id ({})", r.request_id);
    return;
  }
  FsRequestHandle h = std::move(it->second);
  p.requests.erase(it);
  h.slot.send(std::move(outcome));
  // Dropping the batch sender ends the reading loop in fs_list, which only then looks at the slot.
  // Without this the listing would wait for batches for ever.
  h.items.reset();
}

// A status value or a service that is not known leaves both properties as they were.
void fs_status_update(ZulFileStorageChannel *self, const Zul__Filestorage__StatusUpdate &u) {
  ZulFeatureStatus status;
  switch (wuk::wire::protobuf::enum_field_value(u.status)) {
    case ZUL__FILESTORAGE__STATUS_UPDATE__STORAGE_SERVICE_STATUS__Allowed: status = ZUL_FEATURE_STATUS_AVAILABLE; break;
    case ZUL__FILESTORAGE__STATUS_UPDATE__STORAGE_SERVICE_STATUS__NotAllowed:
      status = ZUL_FEATURE_STATUS_NOT_AVAILABLE;
      break;
    default: ZUL_LOG_WARN(kFsChannelTarget, "Received unsupported status update"); return;
  }
  switch (wuk::wire::protobuf::enum_field_value(u.service)) {
    case ZUL__FILESTORAGE__STATUS_UPDATE__STORAGE_SERVICE__Upload:
      fs_set_status(self, FS_CHANNEL_PROP_UPLOAD_STATUS, status);
      break;
    case ZUL__FILESTORAGE__STATUS_UPDATE__STORAGE_SERVICE__Download:
      fs_set_status(self, FS_CHANNEL_PROP_DOWNLOAD_STATUS, status);
      break;
    default: ZUL_LOG_WARN(kFsChannelTarget, "Received unsupported status update for unknown service");
  }
}

}  // namespace

namespace zul::features::filestorage_channel {

// Entry point for every decoded server message. Upload results come as the same CommandResult as
// all others, so the upload table is asked first; only an id not found there goes to
// fs_command_result.
void on_message(ZulFileStorageChannel *self, const Zul__Filestorage__ServerMessage &m) {
  switch (m.msg_case) {
    case ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_COMMAND_RESULT:
      if (fs_priv(self).uploads.count(m.commandresult->request_id) > 0) {
        fs_upload_result(self, *m.commandresult);
      } else {
        fs_command_result(self, *m.commandresult);
      }
      return;
    case ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_LIST_MESSAGE: fs_list_batch(self, *m.listmessage); return;
    case ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_TRANSFER_CHUNK_ACK: fs_upload_ack(self, *m.transferchunkack); return;
    case ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_STATUS_UPDATE: fs_status_update(self, *m.statusupdate); return;
    case ZUL__FILESTORAGE__SERVER_MESSAGE__MSG_SERVER_PUSH_FILE_OPEN_COMMAND:
      ZUL_LOG_WARN(kFsChannelTarget, "Received wrong message type for status update request");
      return;
    // Any other message case is treated as a breach of the protocol and reported on the channel,
    // while the push command above is only logged.
    default: {
      const std::string text = "Unexpected data on filestorage channel with server " + fs_remote(self);
      zul_channel_handle_protocol_error(ZUL_CHANNEL(self), "%s", text.c_str());
    }
  }
}

}  // namespace zul::features::filestorage_channel

namespace {

void fs_channel_connected(ZulChannel *channel) {
  ZulFileStorageChannel *self = ZUL_FILESTORAGE_CHANNEL(channel);
  FileStorageChannelPrivate &p = fs_priv(self);
  // An old stream is destroyed before the new one starts. The assignment alone would start the new
  // stream first and destroy the old one after it.
  p.handles.reset();
  // The receiver keeps a plain pointer to the channel and takes no reference. The handles belong
  // to the channel's own private data, which finalize deletes.
  p.handles = zul::channel::start_channel_stream(
      channel, fsproto::kSchema.server,
      zul::channel::schema_receiver(
          fsproto::kSchema,
          [self](const Zul__Filestorage__ServerMessage &message, const wuk::Bytes &, ZulReliabilityFlags) {
            zul::features::filestorage_channel::on_message(self, message);
          }),
      nullptr,
      [](const std::uint8_t *body, std::size_t size, std::string &error) {
        return fsproto::decode_server_into(body, size, zul_protobuf_c_allocator_get_default(), error);
      },
      kFsReadsAhead);
  const ZulProtocolVersion *v = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(channel));
  // Below version 1.1 uploads run without the acknowledgement window, paced only by the room in
  // the outgoing queue.
  p.ack_enabled = v != nullptr && zul_protocol_version_is_at_least(v, 1, 1);
  const bool statuses = v != nullptr && zul_protocol_version_is_at_least(v, 1, 2);
  // From version 1.2 on, the server announces both statuses, so they start as not available until
  // an update comes. An older server, or no negotiated version, gives no such news, and the
  // features count as available at once.
  const ZulFeatureStatus initial = statuses ? ZUL_FEATURE_STATUS_NOT_AVAILABLE : ZUL_FEATURE_STATUS_AVAILABLE;
  fs_set_status(self, FS_CHANNEL_PROP_UPLOAD_STATUS, initial);
  fs_set_status(self, FS_CHANNEL_PROP_DOWNLOAD_STATUS, initial);
  p.upload_rate = 102400;
}

void fs_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  FileStorageChannelPrivate &p = fs_priv(ZUL_FILESTORAGE_CHANNEL(object));
  switch (id) {
    case FS_CHANNEL_PROP_UPLOAD_STATUS: g_value_set_enum(value, p.upload_status); return;
    case FS_CHANNEL_PROP_DOWNLOAD_STATUS: g_value_set_enum(value, p.download_status); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void fs_channel_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  FileStorageChannelPrivate &p = fs_priv(ZUL_FILESTORAGE_CHANNEL(object));
  switch (id) {
    // g_object_set emits the notification itself after this returns, so none is sent from here.
    case FS_CHANNEL_PROP_UPLOAD_STATUS: p.upload_status = static_cast<ZulFeatureStatus>(g_value_get_enum(value)); return;
    case FS_CHANNEL_PROP_DOWNLOAD_STATUS:
      p.download_status = static_cast<ZulFeatureStatus>(g_value_get_enum(value));
      return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once; a second run finds the upload table empty. The private
// data stays until finalize, because methods can still be called in between.
void fs_channel_dispose(GObject *object) {
  auto *self = ZUL_FILESTORAGE_CHANNEL(object);
  fs_cancel_all_uploads(self, "channel dispose");
  ZUL_LOG_DEBUG(kFsChannelTarget, "FilestorageChannel disposed");
  G_OBJECT_CLASS(zul_filestorage_channel_parent_class)->dispose(object);
}

void fs_channel_finalize(GObject *object) {
  delete ZUL_FILESTORAGE_CHANNEL(object)->priv;
  G_OBJECT_CLASS(zul_filestorage_channel_parent_class)->finalize(object);
}

}  // namespace

static void zul_filestorage_channel_class_init(ZulFileStorageChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = fs_channel_get_property;
  object_class->set_property = fs_channel_set_property;
  object_class->dispose = fs_channel_dispose;
  object_class->finalize = fs_channel_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "filestorage");
  channel_class->protocol_version = zul_protocol_version_new(1, 2);
  channel_class->connected = fs_channel_connected;
  // G_PARAM_STATIC_STRINGS makes GObject keep the name pointers without copying, so the names have
  // to be literals or live as long as the type.
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  fs_channel_props[FS_CHANNEL_PROP_UPLOAD_STATUS] = g_param_spec_enum(
      "upload-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, rw);
  fs_channel_props[FS_CHANNEL_PROP_DOWNLOAD_STATUS] = g_param_spec_enum(
      "download-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, rw);
  g_object_class_install_properties(object_class, FS_CHANNEL_N_PROPS, fs_channel_props);
}

static void zul_filestorage_channel_init(ZulFileStorageChannel *self) { self->priv = new FileStorageChannelPrivate(); }

// ---- upload events ------------------------------------------------------------

namespace {

using FsLoopTask = wuk::rt::Task<std::optional<UploadEvent>>;

// Runs the transfer loop until it ends or its flag is raised; a raised flag
// drops the loop where it waits.
class FsAbortable {
 public:
  // Aborted means the loop was dropped before it ended. Otherwise an event says why the loop
  // failed, and no event means the whole file was sent.
  struct Out {
    bool aborted = false;
    std::optional<UploadEvent> event;
  };
  FsAbortable(FsLoopTask loop, std::shared_ptr<FsAbortFlag> flag) : loop_(std::move(loop)), flag_(std::move(flag)) {}
  wuk::rt::Poll<Out> poll(wuk::rt::Context &cx) {
    // The flag is looked at before the loop runs, so no further chunk goes out after an abort.
    // Resetting the loop destroys its frame, with the open file and the read ahead.
    if (flag_->aborted) {
      loop_.reset();
      return wuk::rt::Poll<Out>(Out{true, std::nullopt});
    }
    // Registered before the loop is polled: an abort raised while the loop itself runs, for
    // example by a failing send, still wakes this task.
    wuk::rt::update_waker(flag_->waker, cx.waker());
    auto r = loop_->poll(cx);
    if (!r.ready()) return wuk::rt::pending;
    std::optional<UploadEvent> ev = std::move(r.value());
    loop_.reset();
    return wuk::rt::Poll<Out>(Out{false, std::move(ev)});
  }

 private:
  std::optional<FsLoopTask> loop_;
  std::shared_ptr<FsAbortFlag> flag_;
};

// Completes when the ack signal fires (and re-arms it).
struct FsAckWait {
  std::shared_ptr<FsAckSignal> signal;
  wuk::rt::Poll<void> poll(wuk::rt::Context &cx) {
    if (signal->fired) {
      signal->fired = false;
      return wuk::rt::ready();
    }
    wuk::rt::update_waker(signal->waker, cx.waker());
    return wuk::rt::pending;
  }
};

// The timer that bounds the window waits of one upload. Each wait ends at
// the next acknowledgement or when this timer fires, which is at most one
// interval after the wait began: a timer still running from an earlier wait
// serves the next one (most waits end early, at an acknowledgement), so a
// wait does not arm and cancel a timer of its own.
struct FsWindowNap {
  std::optional<wuk::rt::Sleep> sleep;
  wuk::rt::Instant deadline{};
  void arm_within(std::chrono::milliseconds interval) {
    const auto now = wuk::rt::Clock::now();
    // With an interval of 10 ms, a timer armed at 0 runs to 10. A wait beginning at 5 keeps it and
    // ends by 10; one beginning at 12 finds it expired and arms it for 22. The last condition
    // replaces a timer that lies too far ahead because the interval has shrunk since.
    if (sleep && now < deadline && deadline <= now + interval) return;
    deadline = now + interval;
    sleep.emplace(wuk::rt::sleep_until(deadline));
  }
};

// Polls the nap's timer without owning it.
struct FsNapWait {
  FsWindowNap *nap;
  wuk::rt::Poll<void> poll(wuk::rt::Context &cx) { return nap->sleep->poll(cx); }
};

// An error number of zero means the failure did not come from the system, and then only the
// message describes it.
zul::IoError fs_io_error_of(const wuk::rt::FileReadError &e) {
  return e.os_error != 0 ? zul::IoError::from_errno(e.os_error) : zul::IoError::custom(zul::IoError::Kind::Other, e.message);
}

using FsBlockResult = wuk::Result<wuk::BytesMut, wuk::rt::FileReadError>;

// Reads one block of up to kFsReadAhead bytes (several reads when the system
// gives short ones); empty at the end of the file or of the announced size.
wuk::rt::Task<FsBlockResult> fs_read_block(wuk::rt::AsyncFile *file) {
  wuk::BytesMut buffer;
  while (buffer.size() < kFsReadAhead) {
    // Only the missing part is asked for: after a short read of 100000 bytes the next one asks for
    // 162144.
    auto read = file->read(kFsReadAhead - buffer.size());
    auto got = co_await std::move(read);
    // A failed read gives up the whole block, including bytes gathered by earlier reads.
    if (got.is_err()) co_return got;
    if (got.value().empty()) break;
    // The first read's buffer is taken over without a copy, and a full first read ends the loop at
    // once. The room reserved here serves the copies that follow short reads.
    if (buffer.empty()) {
      buffer = std::move(got.value());
      buffer.reserve(kFsReadAhead);
    } else {
      buffer.extend(got.value().data(), got.value().size());
    }
  }
  co_return FsBlockResult(std::move(buffer));
}

// The next block's read, started while the chunks of the current one are
// sent, so the upload does not stop for the blocking pool at every block.
class FsBlockAhead {
 public:
  explicit FsBlockAhead(wuk::rt::AsyncFile *file) : file_(file) {}
  // Starts the next read (its first poll hands it to the blocking pool).
  void start(wuk::rt::Context &cx) {
    task_.emplace(fs_read_block(file_));
    step(cx);
  }
  wuk::rt::Poll<FsBlockResult> poll(wuk::rt::Context &cx) {
    // A result that start already obtained is handed out without polling again. Otherwise this
    // poll also registers the current waker with the read.
    if (!done_) step(cx);
    if (!done_) return wuk::rt::pending;
    FsBlockResult out = std::move(*done_);
    done_.reset();
    return wuk::rt::Poll<FsBlockResult>(std::move(out));
  }

 private:
  void step(wuk::rt::Context &cx) {
    auto r = task_->poll(cx);
    if (!r.ready()) return;
    done_.emplace(std::move(r.value()));
    task_.reset();
  }
  wuk::rt::AsyncFile *file_;
  std::optional<wuk::rt::Task<FsBlockResult>> task_;
  std::optional<FsBlockResult> done_;
};

// Sends the file as chunks and returns nothing when the last one is queued, or the event that ends
// the upload. It sends no end message itself; fs_upload_task does that from the result. A file of
// zero bytes sends no chunk and ends normally.
FsLoopTask fs_transfer_loop(ZulFileStorageChannel *self, std::uint32_t id, wuk::rt::AsyncFile file,
                            std::shared_ptr<FsAckSignal> ack) {
  // The file is read in blocks of 16 chunks (one trip to the blocking pool
  // each), the next block while the current one is sent; every chunk is a
  // slice of its block, sent without a copy.
  wuk::Bytes block;
  FsWindowNap nap;
  // Points at the coroutine's own file parameter. Locals are destroyed before parameters, so a
  // dropped loop gives up the read before the file goes.
  FsBlockAhead ahead(&file);
  // start needs the polling context, and poll_fn is used only to get at it; the wait is over at
  // its first poll.
  auto first = wuk::rt::poll_fn([&ahead](wuk::rt::Context &cx) {
    ahead.start(cx);
    return wuk::rt::ready();
  });
  co_await std::move(first);
  for (;;) {
    if (block.empty()) {
      auto next = wuk::rt::poll_fn([&ahead](wuk::rt::Context &cx) { return ahead.poll(cx); });
      FsBlockResult got = co_await std::move(next);
      if (got.is_err()) co_return UploadEvent(fs::UploadIoError{fs_io_error_of(got.error())});
      if (got.value().empty()) {
        // The end of the data came while bytes of the announced size are still owed. Ending
        // normally here would tell the server that a truncated file is complete.
        if (file.remaining() > 0) {
          co_return UploadEvent(fs::UploadIoError{zul::IoError::custom(
              zul::IoError::Kind::UnexpectedEof, "The file is shorter than the size announced to the server")});
        }
        co_return std::nullopt;
      }
      block = std::move(got.value()).freeze();
      // Started only after the previous block was taken, so reads of the one file do not overlap
      // and the blocks keep their order.
      auto again = wuk::rt::poll_fn([&ahead](wuk::rt::Context &cx) {
        ahead.start(cx);
        return wuk::rt::ready();
      });
      co_await std::move(again);
    }
    // A file of 40000 bytes fits in one block and leaves as chunks of 16384, 16384 and 7232 bytes.
    wuk::Bytes payload = block.split_to(std::min(kFsChunkSize, block.size()));
    // Outgoing room: the stream's writer wakes the wait as it takes each
    // message, and when it ends (the channel closed under the upload).
    if (fs_tx_upload_limit_reached(self)) {
      ZUL_LOG_DEBUG(kFsChannelTarget, "Upload {}: waiting for channel capacity", id);
      auto room = wuk::rt::poll_fn([self](wuk::rt::Context &cx) -> wuk::rt::Poll<bool> {
        // Looked up at each poll and not kept across the wait, because the stream can be replaced
        // or removed meanwhile.
        const auto &handles = fs_priv(self).handles;
        if (!handles) return wuk::rt::Poll<bool>(false);
        return handles->poll_room(cx, kFsQueueRoom - kFsQueueFreeMin - 1);
      });
      if (!co_await std::move(room)) {
        co_return UploadEvent(
            fs::UploadFailed{fs::fs_io_error(G_IO_ERROR_CLOSED, "File storage channel closed during upload")});
      }
    }
    fs_send(self, fsproto::TransferChunk{id}, std::move(payload));
    FileStorageChannelPrivate &p = fs_priv(self);
    if (!p.ack_enabled) continue;
    // The entry can be gone by now, as the wait for room lets other code run and a failing send
    // may do so too; then there is nothing to count.
    if (auto it = p.uploads.find(id); it != p.uploads.end() && it->second.state == FsUploadState::Transferring) {
      ++it->second.pending_acks;
    }
    // The patience starts anew for every chunk, so it bounds the time without the one
    // acknowledgement needed to go on, not the time of the whole upload.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      auto it = fs_priv(self).uploads.find(id);
      // Looked up again on every turn, since the entry may vanish during a wait. When it is gone
      // or ending, this break does not stop the transfer; the abort flag, raised along with that
      // change, does.
      if (it == fs_priv(self).uploads.end() || it->second.state != FsUploadState::Transferring ||
          it->second.pending_acks < kFsAckWindow) {
        break;
      }
      const auto interval = std::chrono::milliseconds(fs_priv(self).upload_interval);
      const auto patience = std::max<std::chrono::milliseconds>(interval * kFsAckWaits, fs_priv(self).ack_patience_least);
      if (std::chrono::steady_clock::now() - started >= patience) {
        co_return UploadEvent(fs::UploadFailed{
            fs::fs_io_error(G_IO_ERROR_FAILED, "Failed to receive ack for upload chunk - aborting upload")});
      }
      // Ends at the next acknowledgement, at the latest after one interval.
      nap.arm_within(interval);
      auto wait = wuk::rt::select(FsAckWait{ack}, FsNapWait{&nap});
      co_await std::move(wait);
    }
  }
}

// Drives one upload from the wait for Ready to the last chunk. It returns an event only when it
// knows the outcome itself; otherwise it returns nothing and the outcome comes through the events
// queue. The ref parameter keeps the channel alive while self is used.
FsLoopTask fs_upload_task(FsChannelRef ref, std::uint32_t id, wuk::rt::OneshotReceiver<FsReadyValue> ready,
                          std::shared_ptr<FsAbortFlag> flag, std::shared_ptr<FsAckSignal> ack,
                          wuk::rt::AsyncFile file) {
  ZulFileStorageChannel *self = ref.channel;
  auto answer = co_await std::move(ready);
  if (!answer) {
    co_return UploadEvent(
        fs::UploadFailed{fs::fs_io_error(G_IO_ERROR_CLOSED, "File storage channel closed during upload")});
  }
  // The entry was already removed when this event was sent, so there is nothing to cancel at the
  // server.
  if (answer->event) co_return std::move(*answer->event);
  FsAbortable run(fs_transfer_loop(self, id, std::move(file), std::move(ack)), flag);
  FsAbortable::Out out = co_await std::move(run);
  if (out.aborted) {
    // The end message goes out only if the entry is still transferring, for example when a stop
    // came before Ready and the server answered Ready all the same.
    fs_end_upload_transfer(self, id, false);
    co_return std::nullopt;
  }
  if (out.event) {
    // The failure arose on this side, so the server has to be told and the entry removed. The
    // event then goes straight to the reader of the events.
    fs_abort_upload(self, id);
    co_return std::move(out.event);
  }
  // The entry stays in Ending; whether the upload succeeded is known only when the server's result
  // arrives.
  fs_end_upload_transfer(self, id, true);
  co_return std::nullopt;
}

}  // namespace

namespace zul::features::filestorage {

// What stands behind UploadEvents: the task that does the sending and the queue of events from the
// server's side.
struct UploadShared {
  UploadShared(ZulFileStorageChannel *c, std::uint32_t i, FsLoopTask t, wuk::rt::Receiver<UploadEvent> r)
      : guard(c), id(i), task(std::move(t)), rx(std::move(r)) {}
  // The guard: dropping the events aborts an upload that has not ended.
  ~UploadShared() {
    // The task goes first, so the transfer loop and its file are gone before the entry is aborted
    // and nothing sends a chunk afterwards.
    task.reset();
    fs_abort_upload(guard.channel, id);
  }
  // Declared first and so destroyed last: the channel is still there while the other members go.
  FsChannelRef guard;
  std::uint32_t id;
  std::optional<FsLoopTask> task;
  wuk::rt::Receiver<UploadEvent> rx;
  bool done = false;
};

UploadEvents::UploadEvents(std::unique_ptr<UploadShared> shared) : shared_(std::move(shared)) {}
UploadEvents::UploadEvents(UploadEvents &&) noexcept = default;
// Assigning over an object that still holds an unfinished upload destroys its shared part and with
// it aborts that upload.
UploadEvents &UploadEvents::operator=(UploadEvents &&) noexcept = default;
// Defined here, where UploadShared is complete, because unique_ptr needs the full type to delete
// it.
UploadEvents::~UploadEvents() = default;
std::uint32_t UploadEvents::request_id() const { return shared_->id; }

// Polling is also what moves the upload: the task runs only from here, so a caller that stops
// polling stops the sending. It gives any number of progress events, then one final event, then
// the end.
wuk::rt::Poll<std::optional<UploadEvent>> UploadEvents::poll_next(wuk::rt::Context &cx) {
  using P = wuk::rt::Poll<std::optional<UploadEvent>>;
  UploadShared &s = *shared_;
  if (s.done) return P(std::nullopt);
  // The task is polled before the queue. After a refusal the entry and its events sender are
  // already gone, and the queue alone would read as cancelled, while the task holds the real
  // reason.
  if (s.task) {
    auto r = s.task->poll(cx);
    if (r.ready()) {
      std::optional<UploadEvent> ev = std::move(r.value());
      s.task.reset();
      if (ev) {
        s.done = true;
        return P(std::move(ev));
      }
    }
  }
  auto r = s.rx.poll_recv(cx);
  if (!r.ready()) return wuk::rt::pending;
  std::optional<UploadEvent> ev = std::move(r.value());
  // The sender was dropped without a final event, as happens when the channel is cleaned up during
  // a transfer.
  if (!ev) {
    ZUL_LOG_DEBUG(kFsChannelTarget, "Upload {}: stopped without a server result", s.id);
    s.done = true;
    return P(std::optional<UploadEvent>(UploadCancelled{}));
  }
  if (!std::holds_alternative<UploadProgress>(*ev)) s.done = true;
  return P(std::move(ev));
}

}  // namespace zul::features::filestorage

// ---- operations -----------------------------------------------------------------

namespace zul::features::filestorage_channel {

using wuk::rt::Task;

std::uint32_t next_request_id() { return fs_next_request_id.fetch_add(1); }

namespace {

// Three outcomes: a slot dropped without an answer is an error, a filled FsError is the server's
// or the channel's refusal, and an empty one is success.
Task<wuk::Result<wuk::Ok, FsError>> fs_process_command_response(wuk::rt::OneshotReceiver<FsError> slot) {
  auto got = co_await std::move(slot);
  if (!got) co_return wuk::err(fs::fs_io_error(G_IO_ERROR_FAILED, "Failed to fetch value from handle channel"));
  if (*got) co_return wuk::err(std::move(*got));
  co_return wuk::Ok{};
}

// One-shot command: the id's entry, the request, the wait for its result.
Task<wuk::Result<wuk::Ok, FsError>> fs_oneshot(FsChannelRef ref, fsproto::Command command) {
  ZulFileStorageChannel *self = ref.channel;
  const std::uint32_t id = next_request_id();
  auto [tx, rx] = wuk::rt::oneshot<FsError>();
  FsRequestHandle h;
  h.slot = std::move(tx);
  // emplace does not overwrite, so an old entry under the same id, possible once the 32-bit
  // counter has wrapped, is removed first.
  fs_priv(self).requests.erase(id);
  fs_priv(self).requests.emplace(id, std::move(h));
  // The entry is in the table before the request leaves, so the answer cannot miss it. If there is
  // no stream, no answer will come and the entry is taken back.
  if (FsError e = fs_enqueue(self, fsproto::CommandRequest{id, std::move(command)}, {})) {
    fs_priv(self).requests.erase(id);
    co_return wuk::err(std::move(e));
  }
  auto wait = fs_process_command_response(std::move(rx));
  co_return co_await std::move(wait);
}

}  // namespace

namespace {

// Batches are read until their sender is dropped, and only then is the result awaited; items
// gathered before an error are discarded. The entries are in the order the server sent them.
Task<wuk::Result<Items, FsError>> fs_list(FsChannelRef ref, std::string path) {
  ZulFileStorageChannel *self = ref.channel;
  ZUL_LOG_DEBUG(kFsChannelTarget, "Requesting items list for path '{}'", path);
  const std::uint32_t id = next_request_id();
  auto [tx, rx] = wuk::rt::oneshot<FsError>();
  auto [items_tx, items_rx] = wuk::rt::unbounded_channel<std::vector<FileInfoData>>();
  FsRequestHandle h;
  h.stream = true;
  h.slot = std::move(tx);
  h.items.emplace(std::move(items_tx));
  fs_priv(self).requests.erase(id);
  fs_priv(self).requests.emplace(id, std::move(h));
  if (FsError e = fs_enqueue(self, fsproto::CommandRequest{id, fsproto::ListCommand{path}}, {})) {
    fs_priv(self).requests.erase(id);
    co_return wuk::err(std::move(e));
  }
  Items items;
  std::size_t not_entries = 0, repaired = 0;
  for (;;) {
    auto next = items_rx.recv();
    std::optional<std::vector<FileInfoData>> batch = co_await std::move(next);
    // The end of the queue says only that no more batches come, not that the listing succeeded;
    // the slot tells that.
    if (!batch) break;
    for (const FileInfoData &info : *batch) {
      // "." and ".." are the folder itself and its parent, no entries of it
      // (they showed as files), and a name that is empty or holds a slash
      // names none either.
      if (info.name.empty() || info.name == "." || info.name == ".." || info.name.find('/') != std::string::npos) {
        ++not_entries;
        continue;
      }
      auto item = parse_into_fs_item(path, info);
      // One entry of an unsupported type fails the whole listing. The request's entry stays until
      // the server's result removes it.
      if (item.is_err()) co_return wuk::err(std::move(item).error());
      if (info.repaired) ++repaired;
      items.push_back(std::move(item).value());
    }
  }
  auto wait = fs_process_command_response(std::move(rx));
  auto outcome = co_await std::move(wait);
  if (outcome.is_err()) co_return wuk::err(std::move(outcome).error());
  if (not_entries > 0)
    ZUL_LOG_WARN(kFsChannelTarget, "Left out {} names of the listing of '{}' that are no entry of it (\".\", \"..\", "
                 "empty or with a slash)", not_entries, path);
  if (repaired > 0)
    ZUL_LOG_WARN(kFsChannelTarget, "{} entries of the listing of '{}' have names that are not UTF-8, shown with "
                 "U+FFFD in place of their invalid bytes", repaired, path);
  ZUL_LOG_INFO(kFsChannelTarget, "List items request for path '{}' completed", path);
  co_return std::move(items);
}

Task<wuk::Result<wuk::Ok, FsError>> fs_logged_oneshot(FsChannelRef ref, fsproto::Command command, std::string done) {
  auto run = fs_oneshot(std::move(ref), std::move(command));
  auto r = co_await std::move(run);
  if (r.is_ok()) ZUL_LOG_INFO(kFsChannelTarget, "{}", done);
  co_return r;
}

}  // namespace

// The public operations take their references at the call, so that the
// objects outlive the task whenever it first runs.
Task<wuk::Result<Items, FsError>> list(ZulFileStorageChannel *self, std::string path) {
  return fs_list(FsChannelRef(self), std::move(path));
}

Task<wuk::Result<wuk::Ok, FsError>> create_folder(ZulFileStorageChannel *self, std::string path) {
  ZUL_LOG_DEBUG(kFsChannelTarget, "Creating new folder with remote path '{}'", path);
  std::string done = fmt::format("Create remote folder request for path '{}' completed", path);
  return fs_logged_oneshot(FsChannelRef(self), fsproto::CreateDirectory{path}, std::move(done));
}

Task<wuk::Result<wuk::Ok, FsError>> delete_item(ZulFileStorageChannel *self, std::string path, bool is_directory) {
  ZUL_LOG_DEBUG(kFsChannelTarget, "Deleting remote item '{}'", path);
  // Both branches need a common type, so the first is wrapped in Command explicitly and the second
  // converts to it.
  fsproto::Command command = is_directory ? fsproto::Command(fsproto::DeleteDirectory{path}) : fsproto::DeleteFile{path};
  std::string done = fmt::format("Delete of remote item '{}' completed", path);
  return fs_logged_oneshot(FsChannelRef(self), std::move(command), std::move(done));
}

Task<wuk::Result<wuk::Ok, FsError>> relocate(ZulFileStorageChannel *self, std::string old_path, std::string new_path,
                                              bool is_directory) {
  ZUL_LOG_DEBUG(kFsChannelTarget, "Moving item from remote path '{}' to new path '{}'", old_path, new_path);
  fsproto::Command command = is_directory ? fsproto::Command(fsproto::MoveDirectory{old_path, new_path})
                                          : fsproto::MoveFile{old_path, new_path};
  std::string done =
      fmt::format("Move remote item request completed, moved from path '{}' to '{}'", old_path, new_path);
  return fs_logged_oneshot(FsChannelRef(self), std::move(command), std::move(done));
}

// Failures come through the returned receiver, also when the request could not be sent, in which
// case the error is already waiting in it. A receiver that ends without a value means that no
// refusal came.
wuk::rt::OneshotReceiver<FsError> start_download(ZulFileStorageChannel *self, const std::string &path) {
  ZUL_LOG_DEBUG(kFsChannelTarget, "Downloading file from remote path '{}'", path);
  const std::uint32_t id = next_request_id();
  auto [tx, rx] = wuk::rt::oneshot<FsError>();
  if (FsError e = fs_enqueue(self, fsproto::CommandRequest{id, fsproto::RetrieveFile{path}}, {})) {
    ZUL_LOG_WARN(kFsChannelTarget, "Download of '{}' not requested: {}", path, e->message);
    tx.send(std::move(e));
    return std::move(rx);
  }
  fs_priv(self).downloads.insert_or_assign(id, std::move(tx));
  // rx is a structured binding, which a return statement does not move by itself, so the move has
  // to be written out.
  return std::move(rx);
}

wuk::Result<ItemPtr, FsError> parse_into_fs_item(const std::string &directory, const FileInfoData &info) {
  ZulFilestorageItemType type;
  switch (info.type) {
    case ZUL__FILESTORAGE__FILE_INFO__FILE_INFO_TYPE__File: type = ZUL_FILESTORAGE_ITEM_TYPE_FILE; break;
    case ZUL__FILESTORAGE__FILE_INFO__FILE_INFO_TYPE__Directory: type = ZUL_FILESTORAGE_ITEM_TYPE_DIRECTORY; break;
    default:
      return wuk::err(fs::fs_io_error(G_IO_ERROR_FAILED,
                                      "Received unsupported file type (" + std::to_string(info.type) + ") from server"));
  }
  GTimeZone *local = g_time_zone_new_local();
  // GLib uses the local zone only when the text names none, and returns null for a text it cannot
  // parse; the item is then created without a time.
  GDateTime *timestamp = g_date_time_new_from_iso8601(info.last_modified.c_str(), local);
  g_time_zone_unref(local);
  std::string path;
  // "/" and "a" give "/a", an empty directory gives "a", and "/docs//" gives "/docs/a". The name
  // is not checked here; fs_list filters out names with a slash before calling.
  if (directory == "/") {
    path = "/" + info.name;
  } else if (directory.empty()) {
    path = info.name;
  } else {
    std::string base = directory;
    while (!base.empty() && base.back() == '/') base.pop_back();
    path = base + "/" + info.name;
  }
  ItemPtr item(filestorage_item::create(type, path, info.display_name, info.mime_type, timestamp, info.size));
  if (timestamp != nullptr) g_date_time_unref(timestamp);
  return item;
}

// Registers the upload and sends the store request at once, but the chunks go out only while the
// returned events are polled. Dropping them aborts the upload.
wuk::Result<UploadEvents, FsError> start_upload(ZulFileStorageChannel *self, const std::string &remote_path,
                                                std::uint64_t size, wuk::rt::AsyncFile file) {
  FileStorageChannelPrivate &p = fs_priv(self);
  if (!p.handles) return wuk::err(fs::fs_io_error(G_IO_ERROR_CLOSED, "Channel not connected"));
  for (const auto &[id, u] : p.uploads) {
    // One upload per remote path. An entry in Ending blocks its path too, since the server has not
    // yet reported on it, and stop_upload could not tell two of them apart.
    if (u.remote_path == remote_path) {
      return wuk::err(fs::fs_io_error(G_IO_ERROR_FAILED, "Upload of " + remote_path + " is still in progress"));
    }
  }
  const std::uint32_t id = next_request_id();
  auto [ready_tx, ready_rx] = wuk::rt::oneshot<FsReadyValue>();
  auto [events_tx, events_rx] = wuk::rt::unbounded_channel<UploadEvent>();
  auto flag = std::make_shared<FsAbortFlag>();
  auto ack = std::make_shared<FsAckSignal>();
  FsPendingUpload upload;
  upload.remote_path = remote_path;
  upload.abort = flag;
  upload.ready.emplace(std::move(ready_tx));
  upload.events.emplace(std::move(events_tx));
  upload.size = size;
  upload.ack = ack;
  // Entered before the request is sent, so the server's answer is recognised as belonging to an
  // upload.
  p.uploads.emplace(id, std::move(upload));
  fs_send(self, fsproto::CommandRequest{id, fsproto::StoreFile{remote_path, size}});
  fs_update_upload_interval(self);
  auto task = fs_upload_task(FsChannelRef(self), id, std::move(ready_rx), flag, ack, std::move(file));
  // Both the task and the shared part take a reference of their own, as the shared part still
  // needs the channel after it has destroyed the task.
  return UploadEvents(std::make_unique<fs::UploadShared>(self, id, std::move(task), std::move(events_rx)));
}

// Asks the server to cancel and stops the sending, but leaves the entry in place: the server's
// result removes it and gives the reader the final event. Success here means only that the cancel
// was handed on.
wuk::Result<wuk::Ok, FsError> stop_upload(ZulFileStorageChannel *self, const std::string &remote_path) {
  ZUL_LOG_DEBUG(kFsChannelTarget, "Stopping upload of file to remote path '{}'", remote_path);
  auto &uploads = fs_priv(self).uploads;
  auto it = std::find_if(uploads.begin(), uploads.end(),
                         [&](const auto &entry) { return entry.second.remote_path == remote_path; });
  if (it == uploads.end()) {
    return wuk::err(fs::fs_io_error(
        G_IO_ERROR_FAILED, "Failed to fetch any active request attached to target id - ignoring upload cancel request"));
  }
  const std::uint32_t id = it->first;
  fs_send(self, fsproto::CommandCancel{id});
  // The send can report an error on the channel, so the iterator from before it is not reused.
  it = uploads.find(id);
  if (it != uploads.end()) {
    it->second.abort->abort();
    // Ending keeps the aborted task from sending a TransferEnd on top of the cancel. An upload in
    // WaitingReady keeps its state, because its task still waits on the ready slot and must get
    // the server's answer there.
    if (it->second.state != FsUploadState::WaitingReady) it->second.state = FsUploadState::Ending;
  }
  ZUL_LOG_INFO(kFsChannelTarget, "Stop upload item at remote path '{}' completed", remote_path);
  return wuk::Ok{};
}

// Answers every waiting listing and command with a closed error, then stops the uploads. The table
// is emptied first, so a request made by a woken caller goes into the new table and is not touched
// here.
void cleanup_pending_uploads(ZulFileStorageChannel *self) {
  auto requests = std::exchange(fs_priv(self).requests, {});
  for (auto &[id, h] : requests) {
    h.slot.send(fs::fs_io_error(G_IO_ERROR_CLOSED, "Channel closed"));
    if (h.stream) {
      // The closed error is already in the slot when the batch queue ends, so fs_list reads it
      // right after the loop.
      h.items.reset();
      ZUL_LOG_DEBUG(kFsChannelTarget, "Request {}: sent error to stream handle on channel cleanup", id);
    } else {
      ZUL_LOG_DEBUG(kFsChannelTarget, "Request {}: sent error to oneshot handle on channel cleanup", id);
    }
  }
  fs_cancel_all_uploads(self, "channel cleanup");
}

ZulFeatureStatus upload_status(ZulFileStorageChannel *self) { return fs_priv(self).upload_status; }
ZulFeatureStatus download_status(ZulFileStorageChannel *self) { return fs_priv(self).download_status; }

// Returns the handler id for g_signal_handler_disconnect. GObject calls destroy on data when the
// handler is removed or the channel goes away.
gulong connect_upload_status_notify(ZulFileStorageChannel *self, GCallback callback, gpointer data,
                                    GClosureNotify destroy) {
  return g_signal_connect_data(self, "notify::upload-status", callback, data, destroy, GConnectFlags(0));
}
gulong connect_download_status_notify(ZulFileStorageChannel *self, GCallback callback, gpointer data,
                                      GClosureNotify destroy) {
  return g_signal_connect_data(self, "notify::download-status", callback, data, destroy, GConnectFlags(0));
}

// The caller owns the copy; null means that no version has been negotiated.
ZulProtocolVersion *negotiated_protocol_version(ZulFileStorageChannel *self) {
  const ZulProtocolVersion *v = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(self));
  return v != nullptr ? zul_protocol_version_copy(v) : nullptr;
}

std::uint32_t upload_interval_ms(ZulFileStorageChannel *self) { return fs_priv(self).upload_interval; }
void set_ack_patience_least(ZulFileStorageChannel *self, std::chrono::milliseconds least) {
  fs_priv(self).ack_patience_least = least;
}
std::size_t queue_length(ZulFileStorageChannel *self) {
  return fs_priv(self).handles ? fs_priv(self).handles->queue_length() : 0;
}
std::size_t pending_requests(ZulFileStorageChannel *self) { return fs_priv(self).requests.size(); }
std::size_t pending_downloads(ZulFileStorageChannel *self) { return fs_priv(self).downloads.size(); }
std::size_t pending_uploads(ZulFileStorageChannel *self) { return fs_priv(self).uploads.size(); }

FsError enqueue(ZulFileStorageChannel *self, const fsproto::ClientMessage &message, wuk::Bytes payload) {
  return fs_enqueue(self, message, std::move(payload));
}

}  // namespace zul::features::filestorage_channel

namespace zul::features::filestorage_channel {

// Fills the tables with fixed entries: 1 is a listing, 2 a one-shot command, 3 a download, 4 an
// upload waiting for Ready and 5 one transferring with 3 chunks unacknowledged. The returned
// holder owns the receiving ends, and the caller keeps it so that the senders still have a peer.
// Ids already present are not replaced.
std::shared_ptr<void> install_stand_ins(ZulFileStorageChannel *self) {
  struct Held {
    std::vector<wuk::rt::OneshotReceiver<FsError>> slots;
    std::optional<wuk::rt::Receiver<std::vector<FileInfoData>>> items;
    std::vector<wuk::rt::OneshotReceiver<FsReadyValue>> ready;
    std::vector<wuk::rt::Receiver<UploadEvent>> events;
  };
  auto held = std::make_shared<Held>();
  FileStorageChannelPrivate &p = fs_priv(self);
  for (std::uint32_t id : {1u, 2u}) {
    auto [tx, rx] = wuk::rt::oneshot<FsError>();
    FsRequestHandle h;
    h.slot = std::move(tx);
    if (id == 1) {
      auto [items_tx, items_rx] = wuk::rt::unbounded_channel<std::vector<FileInfoData>>();
      h.stream = true;
      h.items.emplace(std::move(items_tx));
      held->items.emplace(std::move(items_rx));
    }
    held->slots.push_back(std::move(rx));
    p.requests.emplace(id, std::move(h));
  }
  p.downloads.emplace(3, FsOutcomeSender{});
  for (std::uint32_t id : {4u, 5u}) {
    auto [ready_tx, ready_rx] = wuk::rt::oneshot<FsReadyValue>();
    auto [events_tx, events_rx] = wuk::rt::unbounded_channel<UploadEvent>();
    FsPendingUpload u;
    u.remote_path = id == 4 ? "/w" : "/t";
    u.abort = std::make_shared<FsAbortFlag>();
    u.ack = std::make_shared<FsAckSignal>();
    u.events.emplace(std::move(events_tx));
    u.size = 1000;
    if (id == 4) {
      u.ready.emplace(std::move(ready_tx));
    } else {
      u.state = FsUploadState::Transferring;
      u.pending_acks = 3;
    }
    held->ready.push_back(std::move(ready_rx));
    held->events.push_back(std::move(events_rx));
    p.uploads.emplace(id, std::move(u));
  }
  // Both uploads count, 2000 bytes in all: k is 16, so a connected channel gets 10 ms and one
  // without a rate gets 1000 ms.
  fs_update_upload_interval(self);
  return held;
}

// Zero stands both for an id that is not in the table and for a listing without entries so far.
std::size_t listing_entries(ZulFileStorageChannel *self, std::uint32_t request_id) {
  auto &requests = fs_priv(self).requests;
  auto it = requests.find(request_id);
  return it == requests.end() ? 0 : it->second.entries;
}

}  // namespace zul::features::filestorage_channel
